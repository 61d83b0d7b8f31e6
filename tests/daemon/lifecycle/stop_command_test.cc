// -stop against stand-in processes that ignore SIGTERM: SIGKILL from the
// 32nd one-second poll on, on the virtual clock (so no test waits 32 s).
// The stand-ins are copies of sleep(1) under a name unique to this test
// process, so another test running at the same time is never touched.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "command_line.h"
#include "temp_root.h"
#include "virtual_clock.h"
#include "wait_and_count.h"

namespace {

using tarvex::test::TempRoot;

std::string CopyOfSleep(const TempRoot& root, const std::string& name) {
  const std::string path = root.Path(name);
  std::ifstream in("/bin/sleep", std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  out << in.rdbuf();
  out.close();
  chmod(path.c_str(), 0755);
  return path;
}

pid_t StartStandIn(const std::string& path, const std::string& name, bool ignore_term) {
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // not in the test's process group (pidof_signal spares that)
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (ignore_term) signal(SIGTERM, SIG_IGN);  // survives exec
    execl(path.c_str(), name.c_str(), "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

bool Alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

struct StopCase {
  bool ignore_term;
  int64_t min_ms, max_ms;  // virtual time the stop takes
  bool killed;
};

class StopCommand : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopCommand, EndsTheOtherProcessesOfTheName) {
  const StopCase c = GetParam();
  TempRoot root;
  const std::string name = "tvs" + std::to_string(getpid());
  const std::string path = CopyOfSleep(root, name);
  // Two of them: the caller of -stop is normally one process of the name,
  // so the probe wants two numbers before it reports another one.
  pid_t a = StartStandIn(path, name, c.ignore_term);
  pid_t b = StartStandIn(path, name, c.ignore_term);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  // Let both exec before the first probe.
  for (int i = 0; i < 200 && pidofproc(name.c_str()) == -1; ++i) usleep(5000);
  ASSERT_NE(pidofproc(name.c_str()), -1);

  tarvex::test::VirtualClock clock;
  // The stand-ins are children of this test: reap them as the stop polls.
  clock.OnSleep([a, b](uint32_t) {
    waitpid(a, nullptr, WNOHANG);
    waitpid(b, nullptr, WNOHANG);
  });
  const int64_t start = clock.now_ms();
  daemon_stop(name.c_str());
  const int64_t took = clock.now_ms() - start;
  EXPECT_GE(took, c.min_ms);
  EXPECT_LE(took, c.max_ms);
  // The probe reports "nothing else runs" once one of the two is gone (the
  // caller is taken for the other), so the second may still be ending when
  // the stop returns: give it a moment of real time on a loaded machine.
  EXPECT_TRUE(tarvex::test::WaitFor([&] { return !Alive(a) && !Alive(b); }, 5000));
  EXPECT_EQ(pidofproc(name.c_str()), -1);

  const std::string log = root.Read("tarvexd.log");
  for (pid_t p : {a, b}) {
    EXPECT_NE(log.find("KILL PID=[" + std::to_string(p) + "] Signal=(15)"), std::string::npos);
    EXPECT_EQ(log.find("KILL PID=[" + std::to_string(p) + "] Signal=(9)") != std::string::npos,
              c.killed);
  }
  kill(a, SIGKILL);
  kill(b, SIGKILL);
  waitpid(a, nullptr, 0);
  waitpid(b, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopCommand,
    ::testing::Values(StopCase{false, 1000, 2000, false},     // SIGTERM is enough
                      StopCase{true, 32000, 34000, true}));  // SIGKILL from the 32nd poll

TEST(StopCommandProbe, NothingRunningIsReportedWithoutSignals) {
  TempRoot root;
  const std::string name = "tvn" + std::to_string(getpid());
  tarvex::test::VirtualClock clock;
  daemon_stop(name.c_str());
  EXPECT_EQ(clock.slept_ms(), 0);
  EXPECT_EQ(root.Read("tarvexd.log").find("KILL PID="), std::string::npos);
}

}  // namespace

namespace {

// The daemon blocks the stop signals in every thread and ignores SIGPIPE; a
// forked child that restores its signals before exec ends on SIGTERM the
// usual way and gets SIGPIPE back.
TEST(ForkedChild, EndsOnSigtermAfterRestoringItsSignals) {
  sigset_t stop_signals, old;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    tarvex::daemon::RestoreChildSignals();
    const bool pipe_default = signal(SIGPIPE, SIG_DFL) == SIG_DFL;
    if (write(ready[1], pipe_default ? "d" : "i", 1) != 1) _exit(2);
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, old_pipe);
  char flag = 0;
  ASSERT_EQ(read(ready[0], &flag, 1), 1);
  EXPECT_EQ(flag, 'd');
  close(ready[0]);
  close(ready[1]);
  usleep(50000);  // let it exec
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 400 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(5000);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child still running";
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
