// The serve step of the request file: one table of commands against a real
// file, the server-shutdown answer that stays, the shared-disk request that
// waits across passes, and the service phase seen through the file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cluster_link.h"
#include "event_log.h"
#include "net_item.h"
#include "pav_pc.h"
#include "reqfile_test_util.h"
#include "request_file.h"
#include "request_serve.h"
#include "temp_root.h"
#include "virtual_clock.h"
#include "web_request.h"

namespace {

using reqfile_test::Posted;
using reqfile_test::ReadRecord;
using reqfile_test::WriteRecord;
using tarvex::daemon::ClusterNoticeFlags;
using tarvex::daemon::ServeHooks;
using tarvex::daemon::ServeView;

// The fake daemon behind the hooks.
struct FakeDaemon {
  ServeView view;
  std::vector<std::string> syslog;
  int applied = 0;
  bool ready = true;
  int write_result = 0;
  int writes = 0;
};
FakeDaemon g_fake;

const ServeHooks kFakeHooks{
    [] { return g_fake.view; },
    [](const ClusterNoticeFlags& f, uint32_t which) {
      using namespace tarvex::daemon;
      ClusterNoticeFlags& to = g_fake.view.flags;
      if (which & kSetClusterNotice) to.ClusterNotice = f.ClusterNotice;
      if (which & kSetClusterAccepted) to.ClusterAccepted = f.ClusterAccepted;
      if (which & kSetClusterNoticeStep) to.ClusterNoticeStep = f.ClusterNoticeStep;
      if (which & kSetClusterKind) to.ClusterKind = f.ClusterKind;
      if (which & kSetReboot) to.Reboot = f.Reboot;
      ++g_fake.applied;
      return true;
    },
    [](const char* text) { g_fake.syslog.push_back(text); },
    [] { return g_fake.ready; },
    [] {
      ++g_fake.writes;
      return g_fake.write_result;
    },
};

class ServeStep : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeDaemon{};
    tarvex::daemon::ResetServeState();
    // Catalogue texts named after their buffers, so the order is visible.
    std::strcpy(YR_SLOG_CL_SHUTDOWN_START, "START");
    std::strcpy(YR_SLOG_CL_SHUTDOWN_S_END, "S_END");
    std::strcpy(YR_SLOG_CL_SHUTDOWN_C_END, "C_END");
    std::strcpy(YR_SLOG_CL_SHUTDOWN_REBOOT, "REBOOT");
    path_ = ApiShareFilePath();
  }
  void Serve() { tarvex::daemon::ServeApiRequestWith(kFakeHooks); }

  tarvex::test::TempRoot root_;
  tarvex::test::VirtualClock clock_;
  std::string path_;
};

struct Case {
  const char* name;
  uint32_t toservice, senddata;
  bool linked;
  ClusterNoticeFlags before;
  // Expected answer.
  uint32_t tolibrary;
  int32_t result;
  uint32_t recvdata;
  int32_t ecode;
  ClusterNoticeFlags after;
  std::vector<std::string> syslog;
};

ClusterNoticeFlags Flags(int notice, int accepted, int step, int kind, int reboot) {
  return {notice, accepted, step, kind, reboot};
}

TEST_F(ServeStep, CommandTable) {
  const ClusterNoticeFlags none{};
  const ClusterNoticeFlags noticed = Flags(1, 1, 0, 0, 0);
  const Case cases[] = {
      {"notice, cluster not linked", 1, 0, false, none, 1, 2, 0, 1, none, {}},
      {"server shutdown, not linked", 1, 2, false, none, 1, 2, 0, 1, none, {}},
      {"shutdown start", 1, 0, true, none, 1, 1, 0, 0, Flags(1, 1, 0, 0, 0), {"START"}},
      {"server shutdown without start", 1, 2, true, none, 255, 1, 0, 0, Flags(0, 1, 2, 1, 0),
       {"S_END"}},
      {"server reboot after start", 1, 6, true, noticed, 255, 1, 0, 0, Flags(1, 1, 2, 1, 1),
       {"S_END", "REBOOT"}},
      {"cluster shutdown 1", 1, 1, true, noticed, 1, 1, 0, 0, Flags(1, 1, 1, 2, 0), {"C_END"}},
      {"cluster shutdown 3", 1, 3, true, none, 1, 1, 0, 0, Flags(0, 1, 1, 2, 0), {"C_END"}},
      {"cluster shutdown 7", 1, 7, true, noticed, 1, 1, 0, 0, Flags(1, 1, 1, 2, 0), {"C_END"}},
      {"cluster reboot 5", 1, 5, true, noticed, 1, 1, 0, 0, Flags(1, 1, 1, 2, 1),
       {"C_END", "REBOOT"}},
      {"unknown mode 4", 1, 4, true, none, 1, 2, 0, 1, none, {}},
      {"unknown mode 8", 1, 8, true, noticed, 1, 2, 0, 1, noticed, {}},
      {"status, linked", 2, 0, true, none, 1, 1, 3, 0, none, {}},
      {"status, not linked", 2, 9, false, none, 1, 1, 2, 0, none, {}},
      {"no-op", 3, 0, false, none, 1, 1, 0, 0, none, {}},
      {"unknown command", 9, 0, true, none, 1, -1, 0, 0, none, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fake = FakeDaemon{};
    g_fake.view.cluster_linked = c.linked;
    g_fake.view.flags = c.before;
    tarvex::daemon::ResetServeState();
    PavPcApiDataArea_t posted = Posted(c.toservice, c.senddata);
    posted.result = 77;  // left from an earlier answer
    ASSERT_TRUE(WriteRecord(path_, posted));
    Serve();
    const PavPcApiDataArea_t got = ReadRecord(path_);
    EXPECT_EQ(got.toservice, c.toservice);  // the daemon never clears it
    EXPECT_EQ(got.senddata, c.senddata);
    EXPECT_EQ(got.tolibrary, c.tolibrary);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.recvdata, c.recvdata);
    EXPECT_EQ(got.ecode, c.ecode);
    EXPECT_EQ(got.ServiceRunningFlag, 2u);
    EXPECT_TRUE(g_fake.view.flags == c.after);
    EXPECT_EQ(g_fake.applied, c.after == c.before ? 0 : 1);
    EXPECT_EQ(g_fake.syslog, c.syslog);
  }
}

// The log lines of the answers, printed as the signed words the record's
// fields are read as (a client may write any 32-bit value).
TEST(AnswerLogLines, TextsAndCodes) {
  struct Row {
    const char* name;
    uint32_t toservice, senddata;
    bool linked;
    int32_t cluster_switch;
    std::vector<tarvex::daemon::ServeEvent> logs;
  };
  using tarvex::daemon::ServeEvent;
  const Row rows[] = {
      {"status, linked", 2, 0, true, 1, {{ServeEvent::kLog, "pavyr->cluster=1  cluster stat=3", 0}}},
      {"status, not linked", 2, 0, false, 0, {{ServeEvent::kLog, "pavyr->cluster=0  cluster stat=2", 0}}},
      {"unknown command", 9, 0, true, 0, {{ServeEvent::kLog, "Unkown command(9)...", 0}}},
      {"unknown command, all bits", 0xffffffffu, 0, true, 0,
       {{ServeEvent::kLog, "Unkown command(-1)...", 0}}},
      {"notice, not linked", 1, 4, false, 0,
       {{ServeEvent::kLog, "command(1)...", 4},
        {ServeEvent::kLog, "libdrasen request: unknown", 4},
        {ServeEvent::kLog, " TOLVEX/YR status : TANVERLOCK not support...", 0}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ServeView view;
    view.cluster_linked = r.linked;
    view.cluster_switch = r.cluster_switch;
    const auto answer = tarvex::daemon::AnswerCommand(Posted(r.toservice, r.senddata), view, 0);
    EXPECT_EQ(answer.events, r.logs);
  }
}

TEST_F(ServeStep, NothingPendingIsNeverWrittenBack) {
  struct Idle {
    const char* name;
    uint32_t toservice, tolibrary;
  };
  // An empty slot, and an answer its client has not taken yet (running the
  // command again would repeat its effects).
  const Idle idle[] = {{"empty slot", 0, 0}, {"answer not yet taken", 1, 1}};
  for (const Idle& c : idle) {
    SCOPED_TRACE(c.name);
    g_fake = FakeDaemon{};
    g_fake.view.cluster_linked = true;
    PavPcApiDataArea_t rec = Posted(c.toservice, 0);
    rec.tolibrary = c.tolibrary;
    rec.result = 77;
    rec.recvdata = 88;
    rec.ecode = 99;
    ASSERT_TRUE(WriteRecord(path_, rec));
    Serve();
    const PavPcApiDataArea_t got = ReadRecord(path_);
    EXPECT_EQ(0, std::memcmp(&got, &rec, sizeof rec));
    EXPECT_TRUE(g_fake.syslog.empty());
    EXPECT_EQ(g_fake.applied, 0);
  }
}

TEST_F(ServeStep, ServerShutdownAnswerStaysForLaterCommands) {
  g_fake.view.cluster_linked = true;
  ASSERT_TRUE(WriteRecord(path_, Posted(1, 2)));
  Serve();
  EXPECT_EQ(ReadRecord(path_).tolibrary, 255u);
  // A client that posts anyway (clearing tolibrary as posts do).
  ASSERT_TRUE(WriteRecord(path_, Posted(3, 0)));
  Serve();
  const PavPcApiDataArea_t got = ReadRecord(path_);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(got.tolibrary, 255u);
}

// A client that dies between posting and taking its answer: the answer
// stays for kUntakenAnswerMs of passes (a live client takes its answer
// within 1,336 s even on its slowest road), then the slot is freed (only the
// client's own words, toservice and senddata; the answer, 255 included,
// stays), once and with one line, and the next client is served. A command
// still waiting for its answer is never freed.
TEST_F(ServeStep, AnswerNobodyTakesIsFreedAfterItsBound) {
  struct Case {
    const char* name;
    uint32_t toservice, senddata;
    bool ready;          // shared-disk worker ready
    uint32_t tolibrary;  // the answer (0: none yet)
  };
  const Case cases[] = {
      {"status answer", 3, 7, true, 1},
      {"server shutdown answer", 1, 2, true, 255},
      {"shared disk still waiting for the worker", 4, 0, false, 0},
  };
  const std::string line = "answer not taken in 1400 s: request slot freed";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fake = FakeDaemon{};
    g_fake.view.cluster_linked = true;
    g_fake.ready = c.ready;
    tarvex::daemon::ResetServeState();
    root_.Write("tarvexd.log", "");
    ASSERT_TRUE(WriteRecord(path_, Posted(c.toservice, c.senddata)));
    Serve();
    EXPECT_EQ(ReadRecord(path_).tolibrary, c.tolibrary);
    for (int64_t ms = 1000; ms < kUntakenAnswerMs; ms += 1000) {
      clock_.Advance(1000);
      Serve();
    }
    EXPECT_EQ(ReadRecord(path_).toservice, c.toservice) << "a live client still has time";
    clock_.Advance(1000);
    Serve();
    clock_.Advance(1000);
    Serve();
    const PavPcApiDataArea_t got = ReadRecord(path_);
    const std::string log = root_.Read("tarvexd.log");
    if (c.tolibrary == 0) {
      EXPECT_EQ(got.toservice, c.toservice);
      EXPECT_EQ(log.find(line), std::string::npos);
      continue;
    }
    EXPECT_EQ(got.toservice, 0u);
    EXPECT_EQ(got.senddata, 0u);
    EXPECT_EQ(got.tolibrary, c.tolibrary);
    EXPECT_EQ(got.result, 1);
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once";
    ASSERT_TRUE(WriteRecord(path_, Posted(2, 0)));
    Serve();
    EXPECT_EQ(ReadRecord(path_).tolibrary, c.tolibrary) << "the next client is served";
  }
}

// A live client that is slow to take its answer (its write lock refused
// by other processes for minutes) keeps its slot for its whole road: freed
// under it, a second client could post there, and the first would take the
// second one's answer as its own, or clear its command unserved. The
// client's slowest road in one-second waits (the client library's counts):
// the poll's sleep and its open and read retries, then the take's open
// retries, lock requests (each of 61 tries 1 s apart), read and write
// retries.
TEST_F(ServeStep, AnswerStaysThroughTheClientsSlowestTake) {
  constexpr int64_t kOpens = 12, kIos = 12, kLockRequests = 21, kLockRetries = 60;
  constexpr int64_t poll_s = 1 + (kOpens - 1) + (kIos - 1);
  constexpr int64_t take_s =
      (kOpens - 1) + (kLockRequests - 1) + kLockRequests * kLockRetries + 2 * (kIos - 1);
  static_assert(poll_s + take_s == 1336);
  g_fake.view.cluster_linked = true;
  ASSERT_TRUE(WriteRecord(path_, Posted(3, 7)));
  Serve();
  ASSERT_EQ(ReadRecord(path_).tolibrary, 1u);
  for (int64_t s = 1; s <= poll_s + take_s; ++s) {
    clock_.Advance(1000);
    Serve();
  }
  const PavPcApiDataArea_t got = ReadRecord(path_);
  EXPECT_EQ(got.toservice, 3u) << "the slot was freed under a live client";
  EXPECT_EQ(got.senddata, 7u);
}

TEST_F(ServeStep, ShareDiskRequestWaitsWithoutBlockingThePass) {
  g_fake.ready = false;
  ASSERT_TRUE(WriteRecord(path_, Posted(4, 0)));
  // Passes one second apart: each returns at once and answers nothing.
  for (int pass = 0; pass < 10; ++pass) {
    const int64_t before = clock_.now_ms();
    Serve();
    EXPECT_EQ(clock_.now_ms(), before);
    EXPECT_EQ(ReadRecord(path_).tolibrary, 0u);
    clock_.Advance(1000);
  }
  g_fake.ready = true;
  Serve();
  PavPcApiDataArea_t got = ReadRecord(path_);
  EXPECT_EQ(g_fake.writes, 1);
  EXPECT_EQ(got.tolibrary, 1u);
  EXPECT_EQ(got.result, 0);
  EXPECT_EQ(got.ecode, 0);
}

TEST_F(ServeStep, ShareDiskOutcomes) {
  struct Outcome {
    const char* name;
    bool ready;
    int write_result;
    int64_t waited_ms;  // virtual time between the first and the second pass
    uint32_t tolibrary;
    int32_t result, ecode;
  };
  const Outcome cases[] = {
      {"written", true, 0, 0, 1, 0, 0},
      {"file error", true, 5, 0, 1, 1, 5},
      {"worker late, deadline not passed", false, 0, kShareDiskWaitMs - 1000, 0, 0, 0},
      {"worker never ready", false, 0, kShareDiskWaitMs, 1, 1, 6},
  };
  for (const Outcome& c : cases) {
    SCOPED_TRACE(c.name);
    g_fake = FakeDaemon{};
    g_fake.ready = c.ready;
    g_fake.write_result = c.write_result;
    tarvex::daemon::ResetServeState();
    ASSERT_TRUE(WriteRecord(path_, Posted(4, 0)));
    Serve();
    clock_.Advance(c.waited_ms);
    Serve();
    const PavPcApiDataArea_t got = ReadRecord(path_);
    EXPECT_EQ(got.tolibrary, c.tolibrary);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.ecode, c.ecode);
    EXPECT_EQ(g_fake.writes, c.ready ? 1 : 0);
  }
}

TEST_F(ServeStep, AbandonedShareDiskRequestDoesNotShortenTheNextOnesWait) {
  g_fake.ready = false;
  ASSERT_TRUE(WriteRecord(path_, Posted(4, 0)));
  Serve();
  clock_.Advance(200 * 1000);
  // The client gave up and cleared the slot; a new request comes later.
  ASSERT_TRUE(WriteRecord(path_, Posted(0, 0)));
  Serve();
  ASSERT_TRUE(WriteRecord(path_, Posted(4, 0)));
  Serve();
  clock_.Advance(100 * 1000);
  Serve();
  EXPECT_EQ(ReadRecord(path_).tolibrary, 0u);
  clock_.Advance(kShareDiskWaitMs);
  Serve();
  EXPECT_EQ(ReadRecord(path_).ecode, 6);
}

TEST_F(ServeStep, ServiceRunningFlagSeenThroughTheFile) {
  // A stale record from an earlier run is replaced at start.
  PavPcApiDataArea_t stale = Posted(1, 2);
  stale.tolibrary = 255;
  ASSERT_TRUE(WriteRecord(path_, stale));
  ASSERT_EQ(StartApiShareMem(), 1);
  PavPcApiDataArea_t got = ReadRecord(path_);
  EXPECT_EQ(got.DataAreaSize, 48u);
  EXPECT_EQ(got.ServiceRunningFlag, 1u);
  EXPECT_EQ(got.toservice, 0u);
  EXPECT_EQ(got.tolibrary, 0u);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  MarkApiServiceRunning();
  EXPECT_EQ(ReadRecord(path_).ServiceRunningFlag, 2u);

  ASSERT_TRUE(WriteRecord(path_, Posted(3, 0)));  // a request in flight at stop
  EXPECT_EQ(EndApiShareMem(), 1);
  got = ReadRecord(path_);
  PavPcApiDataArea_t expected{};
  expected.DataAreaSize = 48;
  EXPECT_EQ(0, std::memcmp(&got, &expected, sizeof got));
  EXPECT_EQ(drasen.load(), nullptr);
  MarkApiServiceRunning();  // after the reset it must not touch the file
  EXPECT_EQ(ReadRecord(path_).ServiceRunningFlag, 0u);
  // Nor is anything served any more: a late pass of the main loop must not
  // write its record back over the reset.
  PavPcApiDataArea_t late = Posted(3, 0);
  late.ServiceRunningFlag = 0;
  ASSERT_TRUE(WriteRecord(path_, late));
  Serve();
  EXPECT_EQ(ReadRecord(path_).tolibrary, 0u);
}

TEST_F(ServeStep, DescriptorsAreClosedOnceAndMarked) {
  int fd = -1;
  EXPECT_EQ(CloseApiShareFile(&fd), 1);
  ASSERT_EQ(OpenApiShareFile(&fd), 1);
  ASSERT_GE(fd, 0);
  // A record shorter than 48 bytes cannot be read: the file is closed.
  ASSERT_EQ(truncate(path_.c_str(), 10), 0);
  PavPcApiDataArea_t rec{};
  EXPECT_EQ(ReadApiShareFile(&fd, &rec), -1);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(CloseApiShareFile(&fd), 1);
  EXPECT_EQ(WriteApiShareFile(&fd, &rec), 0);
  // A pass over the short file serves nothing and leaves it alone.
  Serve();
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
}

// An emptied or cut request file (recreated empty when it was removed)
// must not hold the main loop: its passes pace the cluster waits.
TEST_F(ServeStep, ShortRecordFailsThePassWithoutWaiting) {
  for (off_t size : {0, 10, 47}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(WriteRecord(path_, Posted(3, 0)));
    ASSERT_EQ(truncate(path_.c_str(), size), 0);
    const int64_t slept = clock_.slept_ms();
    Serve();
    EXPECT_EQ(clock_.slept_ms(), slept);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, size);
  }
}

// An open error that lasts (here a directory where the file belongs, as
// a read-only file system or a missing permission would) fails the pass at
// once instead of after seven tries a second apart.
TEST_F(ServeStep, LastingOpenErrorFailsThePassWithoutWaiting) {
  ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
  Serve();
  EXPECT_EQ(clock_.slept_ms(), 0);
  EXPECT_NE(root_.Read("tarvexd.log").find("OpenApiShareFile:open err:Is a directory"),
            std::string::npos);
  rmdir(path_.c_str());
}

TEST_F(ServeStep, ClientLockKeepsThePassOut) {
  ASSERT_TRUE(WriteRecord(path_, Posted(3, 0)));
  int go[2], held[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(held), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A client writing the record: it holds a shared lock on the file.
    const int fd = open(path_.c_str(), O_RDWR);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    const bool ok = fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0;
    char c = ok ? 'y' : 'n';
    if (write(held[1], &c, 1) != 1) _exit(2);
    if (read(go[0], &c, 1) != 1) _exit(3);
    _exit(ok ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Serve();
  EXPECT_EQ(ReadRecord(path_).tolibrary, 0u);  // nothing served while locked
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {go[0], go[1], held[0], held[1]}) close(fd);
  Serve();
  EXPECT_EQ(ReadRecord(path_).tolibrary, 1u);
}

// Read and write calls this thread has made so far (/proc/thread-self/io),
// counting the one read that takes the figures (parsed by hand, without
// library calls the sanitizers intercept).
int64_t ThreadIoCalls() {
  char text[512] = {};
  const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  int64_t calls = 0;
  // Lines "syscr: N" and "syscw: N".
  for (ssize_t i = 0; i + 7 < n; ++i) {
    if (text[i] != 's' || text[i + 1] != 'y' || text[i + 2] != 's' || text[i + 3] != 'c' ||
        (text[i + 4] != 'r' && text[i + 4] != 'w') || text[i + 5] != ':') {
      continue;
    }
    int64_t v = 0;
    for (ssize_t j = i + 7; j < n && text[j] >= '0' && text[j] <= '9'; ++j) v = v * 10 + (text[j] - '0');
    calls += v;
  }
  return calls;
}

// With the file mapped, a pass that finds nothing posted looks at the
// mapping only: no read or write of the file (nor of a log), so an idle
// daemon's main loop costs no file I/O. A posted command is still read
// from the file and answered at the next pass.
TEST_F(ServeStep, IdlePassLooksAtTheMappingOnly) {
  ASSERT_EQ(StartApiShareMem(), 1);
  MarkApiServiceRunning();
  const int64_t a = ThreadIoCalls();
  const int64_t own = ThreadIoCalls() - a;  // what one look at the figures costs
  ASSERT_GE(a, 0);
  struct Idle {
    const char* name;
    uint32_t toservice, tolibrary;
  };
  const Idle idle[] = {{"empty slot", 0, 0}, {"answer not yet taken", 1, 1},
                       {"answer taken", 0, 1}, {"shutdown answered", 0, 255}};
  for (const Idle& c : idle) {
    SCOPED_TRACE(c.name);
    PavPcApiDataArea_t rec = Posted(c.toservice, 0);
    rec.tolibrary = c.tolibrary;
    ASSERT_TRUE(WriteRecord(path_, rec));
    Serve();  // first: the sanitizer runtimes write once when first used here
    const int64_t before = ThreadIoCalls();
    for (int pass = 0; pass < 20; ++pass) Serve();
    EXPECT_EQ(ThreadIoCalls() - before, own) << "an idle pass did file I/O";
    const PavPcApiDataArea_t got = ReadRecord(path_);
    EXPECT_EQ(0, std::memcmp(&rec, &got, sizeof rec));
  }
  ASSERT_TRUE(WriteRecord(path_, Posted(3, 0)));
  const int64_t before = ThreadIoCalls();
  Serve();
  EXPECT_GT(ThreadIoCalls() - before, own);
  const PavPcApiDataArea_t got = ReadRecord(path_);
  EXPECT_EQ(got.tolibrary, 1u);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(EndApiShareMem(), 1);
}

// When the mapped file is no longer the request file (removed, perhaps
// made anew) or is cut short, the pass goes to the file by its path as it
// always did: a new file's command is served, a cut file does not bring
// the daemon down through its mapping.
TEST_F(ServeStep, MappingThatCannotBeTrustedSendsThePassToTheFile) {
  struct Case {
    const char* name;
    bool remove;
    off_t cut_to;  // -1: not cut
    uint32_t tolibrary;
  };
  const Case cases[] = {
      {"removed and made anew", true, -1, 1},
      {"cut to nothing", false, 0, 0},
      {"cut short", false, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvex::daemon::ResetServeState();
    ASSERT_EQ(StartApiShareMem(), 1);
    MarkApiServiceRunning();
    if (c.remove) {
      ASSERT_EQ(unlink(path_.c_str()), 0);
    }
    ASSERT_TRUE(WriteRecord(path_, Posted(3, 0)));
    if (c.cut_to >= 0) {
      ASSERT_EQ(truncate(path_.c_str(), c.cut_to), 0);
    }
    Serve();
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    if (c.cut_to >= 0) {
      EXPECT_EQ(st.st_size, c.cut_to);
    } else {
      EXPECT_EQ(ReadRecord(path_).tolibrary, c.tolibrary);
    }
    EXPECT_EQ(EndApiShareMem(), 1);
  }
}

// The daemon's own hooks: the flags a cluster notice sets reach PavPc, and
// a flag another thread sets while the command is answered is kept. Here
// the web console's reboot request is applied (as the schedule thread does)
// just after the pass has looked at the flags.
class DaemonServe : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvex::daemon::ResetServeState();
    StartCommonShareMem();
    huxapi_link = kClusterLinkBound;
    path_ = ApiShareFilePath();
  }
  void TearDown() override {
    huxapi_link = kClusterLinkNone;
    pavyr->MutexMode = 0;
  }
  static ServeHooks Hooks() {
    ServeHooks hooks = tarvex::daemon::DaemonServeHooks();
    hooks.syslog = [](const char*) {};
    return hooks;
  }

  tarvex::test::TempRoot root_;
  tarvex::test::VirtualClock clock_;
  std::string path_;
};

TEST_F(DaemonServe, RebootRequestedMeanwhileIsKept) {
  ServeHooks hooks = Hooks();
  hooks.view = [] {
    const ServeView v = tarvex::daemon::DaemonServeHooks().view();
    bool set_here = false;
    tarvex::daemon::ApplyWebRequest(tarvex::daemon::WebRequest::kReboot, &set_here);
    return v;
  };
  ASSERT_TRUE(WriteRecord(path_, Posted(1, 1)));  // cluster shutdown, no reboot of its own
  tarvex::daemon::ServeApiRequestWith(hooks);
  EXPECT_EQ(ReadRecord(path_).tolibrary, 1u);
  EXPECT_EQ(pavyr->ClusterAccepted.load(), 1);
  EXPECT_EQ(pavyr->ClusterKind.load(), 2);
  EXPECT_EQ(pavyr->ClusterNoticeStep.load(), 1);
  EXPECT_EQ(pavyr->Manual.load(), 1);
  EXPECT_EQ(pavyr->Reboot.load(), 1) << "the web console's reboot request was undone";
}

// The action step keeps the daemon mutex across its UPS commands, pass
// after pass, for longer than a client polls for its answer (150 s): a
// cluster notice is served at the pass that finds it, in both modes, with
// its lines written once, and is not left to a pass that the client's
// give-up would come before.
TEST_F(DaemonServe, ClusterNoticeIsServedWhileTheDaemonMutexIsBusy) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    tarvex::daemon::ResetServeState();
    root_.Write("tarvexd.log", "");
    pavyr->MutexMode = mode;
    pavyr->Reboot = 0;
    pavyr->ClusterAccepted = 0;
    pavyr->ClusterKind = 0;
    ASSERT_TRUE(WriteRecord(path_, Posted(1, 5)));  // cluster shutdown with reboot
    std::atomic<int> step{0};
    std::thread holder([&step] {
      pthread_mutex_lock(&mymutex);
      step = 1;
      while (step.load() != 2) std::this_thread::yield();
      pthread_mutex_unlock(&mymutex);
    });
    while (step.load() != 1) std::this_thread::yield();
    for (int pass = 0; pass < 3; ++pass) tarvex::daemon::ServeApiRequestWith(Hooks());
    const PavPcApiDataArea_t got = ReadRecord(path_);
    const bool flags = pavyr->ClusterAccepted.load() == 1 && pavyr->ClusterKind.load() == 2 &&
                       pavyr->Reboot.load() == 1;
    step = 2;
    holder.join();
    EXPECT_EQ(got.tolibrary, 1u) << "the notice waited for the mutex";
    EXPECT_EQ(got.result, 1);
    EXPECT_TRUE(flags);
    const std::string log = root_.Read("tarvexd.log");
    size_t n = 0;
    for (size_t at = log.find("command(1)..."); at != std::string::npos;
         at = log.find("command(1)...", at + 1)) {
      ++n;
    }
    EXPECT_EQ(n, 1u) << "the command's lines are written once";
  }
}

// Another thread keeps the daemon mutex (the action step across a UPS
// command sequence) and lets go only when told, or after 3 s of real time.
class TimedHolder {
 public:
  TimedHolder() {
    thread_ = std::thread([this] {
      pthread_mutex_lock(&mymutex);
      held_ = true;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!go_.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (!go_.load()) timed_out_ = true;
      pthread_mutex_unlock(&mymutex);
    });
    while (!held_.load()) std::this_thread::yield();
  }
  ~TimedHolder() { Release(); }
  void LetGo() { go_ = true; }
  void Release() {
    LetGo();
    if (thread_.joinable()) thread_.join();
  }
  // The holder let go by its own timer (the caller was still waiting).
  bool timed_out() const { return timed_out_.load(); }

 private:
  std::atomic<bool> held_{false};
  std::atomic<bool> go_{false};
  std::atomic<bool> timed_out_{false};
  std::thread thread_;
};

// The pass never waits for the daemon mutex, in both modes: it neither
// blocks on it (MutexMode 0) nor spends the try-lock's 5 s on it (MutexMode
// 1). A cluster notice needs it not; a shared-disk request, which reads the
// linked set, waits for a pass that finds it free.
TEST_F(DaemonServe, PassNeverWaitsForTheDaemonMutex) {
  struct Case {
    const char* name;
    int mode;
    uint32_t toservice, senddata;
    uint32_t answer_while_held;
  };
  const Case cases[] = {
      {"cluster shutdown, blocking mode", 0, 1, 5, 1},
      {"cluster shutdown, try-lock mode", 1, 1, 5, 1},
      {"shared disk, blocking mode", 0, 4, 0, 0},
      {"shared disk, try-lock mode", 1, 4, 0, 0},
  };
  netItem.CheckCounter = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvex::daemon::ResetServeState();
    pavyr->MutexMode = c.mode;
    pavyr->Reboot = 0;
    pavyr->ClusterAccepted = 0;
    ASSERT_TRUE(WriteRecord(path_, Posted(c.toservice, c.senddata)));
    TimedHolder holder;
    // A pass that retries the lock without end must not hang the test.
    clock_.OnSleep([&](uint32_t) {
      if (clock_.slept_ms() > 3600 * 1000) holder.LetGo();
    });
    const int64_t before = clock_.slept_ms();
    tarvex::daemon::ServeApiRequestWith(Hooks());
    const bool waited = holder.timed_out() || clock_.slept_ms() - before > 3600 * 1000;
    holder.Release();
    clock_.OnSleep(nullptr);
    EXPECT_FALSE(waited) << "the pass waited for the holder";
    EXPECT_EQ(clock_.slept_ms() - before, 0);
    EXPECT_EQ(ReadRecord(path_).tolibrary, c.answer_while_held);
    tarvex::daemon::ServeApiRequestWith(Hooks());
    EXPECT_EQ(ReadRecord(path_).tolibrary, 1u) << "served once the mutex is free";
  }
  netItem.CheckCounter = 0;
}

// A client that holds the file's lock through a pass: nothing is served,
// and the pass's give-up is one line naming the client, not a line for
// every refused request.
TEST_F(DaemonServe, BusyClientCostsOneLineNamingIt) {
  ASSERT_TRUE(WriteRecord(path_, Posted(3, 0)));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open(path_.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &l) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char x = 0;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  tarvex::daemon::ServeApiRequestWith(Hooks());
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(ReadRecord(path_).tolibrary, 0u);
  const std::string log = root_.Read("tarvexd.log");
  EXPECT_EQ(log.find("already locked"), std::string::npos) << log;
  const std::string give_up = "fcntl retry over(F_WRLCK)-p(" + std::to_string(holder) + ")";
  const size_t at = log.find(give_up);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(give_up, at + 1), std::string::npos);
  EXPECT_NE(log.find("OpenApiShareFile:another process accessing..."), std::string::npos);
}

}  // namespace
