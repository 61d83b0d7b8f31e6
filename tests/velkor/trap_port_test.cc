// The trap session on UDP 162, each test inside a network namespace of its
// own (made with unshare, gone with the test process): the port is held
// during the wait and freed by the stop, a taken port gives the watch's
// answers instead, NO_TRAP Y never binds, and traps sent meanwhile do no harm.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "private_network.h"
#include "trap_state.h"
#include "velkor.h"
#include "velkor_env.h"
#include "virtual_clock.h"
#include "wait_and_count.h"

extern char** environ;

namespace velkor {
namespace {

using tarvex::test::EnterPrivateNetwork;
using test::VelkorEnv;
using Clock = std::chrono::steady_clock;

// A socket bound to UDP 162 of this namespace; -1 when the port is taken.
int BindTrapPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(162);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool TrapPortFree() {
  const int fd = BindTrapPort();
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool WaitUntilHeld() {
  const auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end) {
    if (!TrapPortFree()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// One SNMPv1 trap to this namespace's port 162 with the snmptrap command.
void SendTrap(int specific) {
  const std::string code = std::to_string(specific);
  const char* argv[] = {"snmptrap",
                        "-v",
                        "1",
                        "-c",
                        "quendy",
                        "127.0.0.1:162",
                        ".1.3.6.1.4.1.318",
                        "127.0.0.1",
                        "6",
                        code.c_str(),
                        "",
                        ".1.3.6.1.4.1.318.2.3.3.0",
                        "s",
                        "UPS: On battery power",
                        nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "snmptrap", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "snmptrap did not end";
    return;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "snmptrap failed";
}

class TrapPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateNetwork()) GTEST_SKIP() << "no network namespace here (needs CAP_SYS_ADMIN)";
  }
};

TEST_F(TrapPortTest, PortHeldDuringTheWaitAndFreedByTheStop) {
  VelkorEnv env("UPS_IP=10.0.0.1\n");
  for (int round = 0; round < 2; ++round) {  // the next call opens the port again
    SCOPED_TRACE(round);
    ASSERT_TRUE(TrapPortFree());
    char buffer[256] = {};
    std::atomic<int> rc{99};
    std::atomic<int> tid{0};
    std::thread waiter([&] {
      tid.store(static_cast<int>(gettid()));
      rc.store(KibVeskGet(9, nullptr, buffer));
    });
    EXPECT_TRUE(WaitUntilHeld());
    for (int i = 1; i <= 3; ++i) SendTrap(i);
    EXPECT_EQ(rc.load(), 99);  // traps do not end the wait

    // The traps were taken off the socket: the wait sleeps again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t woke = tarvex::test::ThreadContextSwitches(tid.load());
    const int64_t ran = tarvex::test::ThreadRunMs(tid.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_LE(tarvex::test::ThreadContextSwitches(tid.load()) - woke, 1);
    EXPECT_LT(tarvex::test::ThreadRunMs(tid.load()) - ran, 20) << "the wait spins";

    const auto asked = Clock::now();
    KibVeskStop();
    waiter.join();
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(200));
    EXPECT_EQ(rc.load(), 1);
    EXPECT_EQ(std::string(buffer), StopRecord());
    EXPECT_TRUE(TrapPortFree());
  }
  EXPECT_FALSE(env.Logged("[sleep start]"));
}

// Stops that race the opening of the session: each wait ends with the stop
// record and leaves the port free for the next.
TEST_F(TrapPortTest, StopRacingTheSessionOpenFreesThePort) {
  VelkorEnv env("UPS_IP=10.0.0.1\n");
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    char buffer[256] = {};
    std::atomic<int> rc{99};
    std::thread waiter([&] { rc.store(KibVeskGet(9, nullptr, buffer)); });
    std::this_thread::sleep_for(std::chrono::microseconds((round % 5) * 300));
    KibVeskStop();
    waiter.join();
    EXPECT_EQ(rc.load(), 1);
    EXPECT_EQ(std::string(buffer), StopRecord());
    EXPECT_TRUE(TrapPortFree());
  }
}

TEST_F(TrapPortTest, TakenPortGivesTheWatchAnswers) {
  const int holder = BindTrapPort();
  ASSERT_GE(holder, 0);
  VelkorEnv env("UPS_IP=10.0.0.1\nUPS_IP1=10.0.0.2\n");
  tarvex::test::VirtualClock clock;
  char buffer[256] = {};

  // Nothing to report: -1 after a second, again and again, logged once.
  EXPECT_EQ(KibVeskGet(9, nullptr, buffer), -1);
  EXPECT_EQ(KibVeskGet(9, nullptr, buffer), -1);
  EXPECT_EQ(clock.slept_ms(), 2000);
  int refusals = 0;
  for (const std::string& m : env.LogMessages())
    refusals += m.find("[sleep start]") != std::string::npos;
  EXPECT_EQ(refusals, 1);

  // One of two watched UPS units failed: it is left out, nothing reported.
  ups_X1[0][0] = 0x18;
  EXPECT_EQ(KibVeskGet(9, nullptr, buffer), -1);
  EXPECT_EQ(ups_X1[0][1], 0x80);

  // The last watched one fails too: its row is reported.
  ups_X1[1][0] = 0x18;
  EXPECT_EQ(KibVeskGet(9, nullptr, buffer), 0);
  EXPECT_EQ(std::string(buffer),
            "8010012"
            "18" +
                std::string(16, '0') + "00" + std::string(21, '0'));
  EXPECT_EQ(std::strlen(buffer), 48u);

  // A failed other UPS: slot 0's row with the other units' flags.
  g_other_x1_total.store(0x08);
  EXPECT_EQ(KibVeskGet(9, nullptr, buffer), 0);
  EXPECT_EQ(std::string(buffer),
            "8010012"
            "1880" +
                std::string(14, '0') + "08" + std::string(21, '0'));
  g_other_x1_total.store(0);

  // A stop is seen at once.
  KibVeskStop();
  EXPECT_EQ(KibVeskGet(9, nullptr, buffer), 1);
  EXPECT_EQ(std::string(buffer), StopRecord());
  close(holder);
}

TEST_F(TrapPortTest, NoTrapNeverBinds) {
  VelkorEnv env("NO_TRAP=Y\nUPS_IP=10.0.0.1\n");
  char buffer[256] = {};
  std::atomic<int> rc{99};
  std::thread waiter([&] { rc.store(KibVeskGet(9, nullptr, buffer)); });
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(TrapPortFree());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  SendTrap(1);
  KibVeskStop();
  waiter.join();
  EXPECT_EQ(rc.load(), 1);
}

}  // namespace
}  // namespace velkor
