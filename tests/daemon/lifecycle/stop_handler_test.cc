// The stop handler itself, in a forked copy of the test: whether it ends the
// process and whether it runs the stop steps (the request file reset is the
// visible one), by the state of term_main when it looks under the mutex.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cluster_link.h"
#include "command_line.h"
#include "drasen_records.h"
#include "mutex_wrappers.h"
#include "pav_pc.h"
#include "../reqfile/reqfile_test_util.h"
#include "request_file.h"
#include "request_serve.h"
#include "stop_handler.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace {

using tarvex::test::TempRoot;

// Exit code of a child that came back from SigTerm.
constexpr int kReturned = 42;

void* CallSigTerm(void*) {
  SigTerm(SIGTERM);
  return nullptr;
}

class StopHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommonShareMem();
    term_main = 0;
  }
  void TearDown() override { term_main = 0; }

  TempRoot root_;
  tarvex::test::VirtualClock clock_;
};

// The shutdown begins (the job starter clears term_main) while the stop
// waits for the daemon mutex: the daemon stays up to finish it and leaves
// the request file alone.
TEST_F(StopHandler, ShutdownBegunWhileWaitingForTheMutexKeepsTheDaemon) {
  EXPECT_EXIT(
      {
        // The stop's bounded tries run on the virtual clock: its first
        // pause holds it until the shutdown has begun and the mutex is free.
        std::atomic<bool> waiting{false};
        std::atomic<bool> begun{false};
        clock_.OnSleep([&](uint32_t) {
          waiting = true;
          while (!begun.load()) usleep(1000);
        });
        term_main = static_cast<int32_t>(getpid());
        pthread_mutex_lock(&mymutex);
        pthread_t t;
        if (pthread_create(&t, nullptr, CallSigTerm, nullptr) != 0) _exit(2);
        while (!waiting.load()) usleep(1000);
        term_main = 0;
        pthread_mutex_unlock(&mymutex);
        begun = true;
        pthread_join(t, nullptr);
        _exit(root_.Exists("DrasenMemory") ? 3 : kReturned);
      },
      ::testing::ExitedWithCode(kReturned), "");
}

// A shared-disk command keeps the request file's lock while it asks for the
// daemon mutex; a stop that holds the daemon mutex and then resets the
// request file must not wait for that pass for ever.
std::atomic<int> g_in_serve{0};

const tarvex::daemon::ServeHooks kSlowShareDiskHooks{
    [] { return tarvex::daemon::ServeView{}; },
    [](const tarvex::daemon::ClusterNoticeFlags&, uint32_t) { return true; },
    [](const char*) {},
    [] {
      g_in_serve = 1;
      usleep(200 * 1000);  // the stop takes the daemon mutex meanwhile
      MyMutexLock lock(0);
      return true;
    },
    [] { return 0; },
};

void* ServeOnce(void*) {
  tarvex::daemon::ServeApiRequestWith(kSlowShareDiskHooks);
  return nullptr;
}

TEST_F(StopHandler, StopDuringASharedDiskCommandEnds) {
  ASSERT_EQ(StartApiShareMem(), 1);
  EXPECT_EXIT(
      {
        alarm(20);  // a stop stuck in a deadlock ends by SIGALRM instead
        PavPcApiDataArea_t rec{};
        rec.DataAreaSize = 48;
        rec.toservice = 4;
        const int fd = open(ApiShareFilePath().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || pwrite(fd, &rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) _exit(2);
        close(fd);
        term_main = static_cast<int32_t>(getpid());
        pthread_t t;
        if (pthread_create(&t, nullptr, ServeOnce, nullptr) != 0) _exit(3);
        pthread_detach(t);  // still running when the stop ends the process
        while (g_in_serve.load() == 0) usleep(1000);
        SigTerm(SIGTERM);
        _exit(kReturned);
      },
      ::testing::ExitedWithCode(0), "");
}

// The cluster manager's enumeration calls back into the daemon, which
// records each server under the daemon mutex; a stop that holds the daemon
// mutex and then releases the library must not wait for that call for ever.
std::atomic<int> g_in_enum{0};

int SlowEnumeration(HuxEnumCallback callback, int) {
  g_in_enum = 1;
  usleep(200 * 1000);  // the stop takes the daemon mutex meanwhile
  callback("peer");
  return 1;
}

void* EnumerateOnce(void*) {
  GetPavHuxInfo2();
  return nullptr;
}

TEST_F(StopHandler, StopDuringAClusterEnumerationEnds) {
  EXPECT_EXIT(
      {
        alarm(20);  // a stop stuck in a deadlock ends by SIGALRM instead
        pavyr->HuxApi.HuxEnumServer = SlowEnumeration;
        huxapi_link = 1;
        term_main = static_cast<int32_t>(getpid());
        pthread_t t;
        if (pthread_create(&t, nullptr, EnumerateOnce, nullptr) != 0) _exit(3);
        pthread_detach(t);  // still running when the stop ends the process
        while (g_in_enum.load() == 0) usleep(1000);
        SigTerm(SIGTERM);
        _exit(kReturned);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StopHandler, EndsTheProcessByTermMain) {
  struct Case {
    const char* name;
    bool own_pid;       // term_main holds this process's id, else another one
    bool steps_run;     // the request file is reset
  };
  const Case cases[] = {
      {"recorded main process", true, true},
      {"another process", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(ApiShareFilePath().c_str());
    EXPECT_EXIT(
        {
          term_main = c.own_pid ? static_cast<int32_t>(getpid()) : 1;
          SigTerm(SIGTERM);
          _exit(kReturned);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(root_.Exists("DrasenMemory"), c.steps_run);
  }
}

// A client process holding the request file's write lock: it takes the
// lock, reports, and lets go when told (or when the test's process ends).
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) {
    if (pipe(to_) != 0 || pipe(from_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to_[1]);
      close(from_[0]);
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0) _exit(1);
      (void)!write(from_[1], "L", 1);
      char c;
      (void)!read(to_[0], &c, 1);  // a byte, or the end of the test's process
      close(fd);
      (void)!write(from_[1], "U", 1);
      _exit(0);
    }
    close(to_[0]);
    close(from_[1]);
    char c = 0;
    held_ = read(from_[0], &c, 1) == 1 && c == 'L';
  }
  ~LockHolder() {
    if (pid_ <= 0) return;
    close(to_[1]);
    waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }
  // Lets go of the lock and waits until it has.
  void Release() {
    char c = 0;
    (void)!write(to_[1], "R", 1);
    (void)!read(from_[0], &c, 1);
  }

 private:
  int to_[2] = {-1, -1};
  int from_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The shared send socket is the client socket's published copy: once the
// stop has closed the one, the senders must not be handed the other, a
// number the next socket or file may take. Looked at from the step that
// follows the closes (the cluster API's release).
TEST_F(StopHandler, StopClearsTheSendSocketWithTheClientSocket) {
  constexpr int kStillPublished = 7;
  EXPECT_EXIT(
      {
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) _exit(2);
        pavyr->ClientFD = s;
        pavyr->SendSocket = s;
        pavyr->HuxApi.HuxTerminateApi = [](int) {
          if (pavyr->SendSocket.load() != -1) _exit(kStillPublished);
          return 1;
        };
        huxapi_link = kClusterLinkConnected;
        term_main = static_cast<int32_t>(getpid());
        SigTerm(SIGTERM);
        _exit(kReturned);
      },
      ::testing::ExitedWithCode(0), "");
}

// A client holds the request file's lock while the daemon stops: the stop
// waits for it a while and then rewrites the record; a holder that never
// lets go still sees the daemon as not running (the flag is written through
// the daemon's own mapping) and the give-up is logged once.
TEST_F(StopHandler, StopMarksTheRequestFileNotRunningPastABusyClient) {
  struct Case {
    const char* name;
    bool holder_lets_go;      // at the stop's first pause
    uint32_t toservice_after;  // 0: the whole record was reset
    int give_up_lines;
  };
  const Case cases[] = {
      {"client lets go after a moment", true, 0, 0},
      {"client keeps the lock", false, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write("tarvexd.log", "");
    ASSERT_EQ(StartApiShareMem(), 1);
    MarkApiServiceRunning();
    drasen.load()->toservice = 3;  // a client's command, posted under its lock
    EXPECT_EXIT(
        {
          LockHolder holder(ApiShareFilePath());
          if (!holder.held()) _exit(2);
          if (c.holder_lets_go) {
            clock_.OnSleep([&holder](uint32_t ms) {
              static bool released = false;
              if (ms < 1000 && !released) {
                released = true;
                holder.Release();
              }
            });
          }
          term_main = static_cast<int32_t>(getpid());
          SigTerm(SIGTERM);
          _exit(kReturned);
        },
        ::testing::ExitedWithCode(0), "");
    const PavPcApiDataArea_t got = reqfile_test::ReadRecord(ApiShareFilePath());
    EXPECT_EQ(got.ServiceRunningFlag, 0u);
    EXPECT_EQ(got.toservice, c.toservice_after);
    const std::string log = root_.Read("tarvexd.log");
    EXPECT_EQ(Occurrences(log, "already locked"), 0) << log;
    EXPECT_EQ(Occurrences(log, "fcntl retry over(F_WRLCK)-p("), c.give_up_lines) << log;
    EXPECT_EQ(Occurrences(log, "fcntl retry over(F_WRLCK)-p(0)"), 0) << "the holder is named";
  }
}

// The stop steps and the duplicate check ask pidof whether another daemon
// runs. A daemon started with its standard streams closed gets the pipe as
// descriptors 0 and 1; pidof's answer must still arrive.
TEST(Pidof, AnswerArrivesWithStandardStreamsClosed) {
  EXPECT_EXIT(
      {
        close(STDIN_FILENO);
        close(STDOUT_FILENO);
        std::string out;
        const bool ran = tarvex::daemon::RunPidof(program_invocation_short_name, 2047, &out);
        const bool listed =
            tarvex::daemon::ParsePidList(out).size() >= 1 &&
            out.find(std::to_string(getpid())) != std::string::npos;
        _exit(ran && listed ? kReturned : 1);
      },
      ::testing::ExitedWithCode(kReturned), "");
}

}  // namespace

namespace {

// Another thread keeps the daemon mutex and never lets go, as an action
// step keeps it across its UPS commands for minutes. In either MutexMode
// the stop waits for it at most its bound (2 refusals, about 10 s), then
// goes on without it, resets the request file to "not running" and ends the
// process, all within kStopWaitBoundMs, well before the stop command's
// SIGKILL. The same when the cluster manager refuses to end the connection
// (a minute of calls elsewhere), or when the library is inside an
// enumeration whose callback waits for the kept mutex (the stop must then
// neither wait for the API lock nor unload the library under that call).
enum class Cluster { kNone, kRefusesTermination, kEnumerationWaits };

std::atomic<bool> g_mutex_kept{false};

int EnumerationIntoKeptMutex(HuxEnumCallback callback, int) {
  g_in_enum = 1;
  while (!g_mutex_kept.load()) usleep(1000);
  callback("peer");  // waits for the kept mutex, inside the library's call
  return 1;
}

TEST_F(StopHandler, KeptDaemonMutexStillEndsTheStop) {
  constexpr int kStuck = 7;
  struct Case {
    const char* what;
    int mutex_mode;
    Cluster cluster;
  };
  const Case cases[] = {
      {"MutexMode 0, the default", 0, Cluster::kNone},
      {"MutexMode 1", 1, Cluster::kNone},
      {"cluster manager refuses the termination", 0, Cluster::kRefusesTermination},
      {"enumeration waits for the mutex inside the library", 0, Cluster::kEnumerationWaits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root_.Write("tarvexd.log", "");
    ASSERT_EQ(StartApiShareMem(), 1);
    MarkApiServiceRunning();
    EXPECT_EXIT(
        {
          alarm(30);  // a stop that waits for ever ends by SIGALRM instead
          pavyr->MutexMode = c.mutex_mode;
          if (c.cluster != Cluster::kNone) huxapi_link = kClusterLinkConnected;
          pavyr->HuxApi.HuxTerminateApi = [](int) { return 0; };
          pavyr->HuxApi.HuxEnumServer = EnumerationIntoKeptMutex;
          if (c.cluster == Cluster::kEnumerationWaits) {
            std::thread([] { GetPavHuxInfo2(); }).detach();
            while (g_in_enum.load() == 0) usleep(1000);
          }
          std::thread holder([] {
            pthread_mutex_lock(&mymutex);
            g_mutex_kept = true;
            for (;;) pause();
          });
          holder.detach();
          while (!g_mutex_kept.load()) usleep(1000);
          const int64_t start = clock_.now_ms();
          clock_.OnSleep([start, this](uint32_t) {
            if (clock_.now_ms() - start > tarvex::daemon::kStopWaitBoundMs) _exit(kStuck);
          });
          term_main = static_cast<int32_t>(getpid());
          SigTerm(SIGTERM);
          _exit(kReturned);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(reqfile_test::ReadRecord(ApiShareFilePath()).ServiceRunningFlag, 0u);
    const std::string log = root_.Read("tarvexd.log");
    EXPECT_EQ(Occurrences(log, " stop: mymutex refused 2 times"), 1) << log;
    EXPECT_EQ(Occurrences(log, "HuxAPI busy"), c.cluster == Cluster::kEnumerationWaits ? 1 : 0)
        << log;
  }
}

}  // namespace
