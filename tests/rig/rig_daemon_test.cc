// Real tarvexd daemons in the rig: three start and stop cleanly, a crafted
// message reaches a daemon's UDP receiver, and one daemon is paused,
// resumed, killed and restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "rig.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

RigOptions ThreeServers() {
  return {.servers = {{"srva", kControl}, {"srvb", kControl}, {"srvc", kLinked}}, .cards = 1};
}

// The process state letter of /proc/PID/stat ('T' when stopped).
char StateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

TEST(RigDaemons, ThreeDaemonsStartAndStopCleanly) {
  Rig rig(ThreeServers());
  ASSERT_TRUE(rig.ok()) << rig.error();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  std::printf("3 daemons reached their main loop in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  for (int i = 0; i < 3; ++i) {
    RigServer& s = rig.server(i);
    const std::string log = s.Log();
    EXPECT_EQ(test::CountOf(log, "############### tarvexd start!!"), 1) << s.name();
    EXPECT_EQ(test::CountOf(log, kMainLoopLine), 1) << s.name();
    EXPECT_EQ(log.find("myname not found"), std::string::npos) << s.name() << log;
    // Its receiver bound the set's port.
    EXPECT_TRUE(s.WaitForText("orvudp.log", "UDP_Serve start...", 5000)) << s.name();
    EXPECT_EQ(s.DaemonPids().size(), 1u) << s.name();
    EXPECT_TRUE(s.ShutdownCommands().empty());
    // Its syslog reaches the server's own capture.
    ASSERT_NE(s.syslog(), nullptr);
    const std::vector<test::SyslogLine> lines = s.syslog()->Lines(1, 5000);
    ASSERT_FALSE(lines.empty()) << s.name();
    EXPECT_NE(lines[0].raw.find(" tarvexd: "), std::string::npos) << lines[0].raw;
  }
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.StopAll()) << rig.error();
  std::printf("3 daemons stopped in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t1)
                                         .count()));
  for (int i = 0; i < 3; ++i) {
    RigServer& s = rig.server(i);
    EXPECT_NE(s.Log().find("end...:signal SIGTERM("), std::string::npos) << s.name();
  }
}

// The linked set's dispatcher is not built yet: its stand-in logs each
// message it gets. When the dispatcher lands, this is the test to update.
TEST(RigDaemons, InjectedMessageReachesTheDispatcherStandIn) {
  Rig rig(ThreeServers());
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& b = rig.server("srvb");
  NetItemMessage m = MakeNetItemMessage("rigCode", "injector", PAVYR_REQUEST_INFO, 0);
  ASSERT_TRUE(rig.injector().Send(m, b.address()));
  const std::string line = "  message type=" + std::to_string(PAVYR_REQUEST_INFO) + " from [" +
                           kInjectorAddress + "] port " + std::to_string(rig.injector().port()) +
                           " not handled";
  ASSERT_TRUE(b.WaitForLog(line, 10000)) << b.Log();
  EXPECT_EQ(test::CountOf(b.Log(), "not built yet: YRserverRCVControl"), 1);
  // A broadcast reaches all three; a unicast only its target.
  m.type = PAVYR_M_MASTER;
  ASSERT_TRUE(rig.injector().Send(m, kLimitedBroadcast));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(rig.server(i).WaitForLog("  message type=" + std::to_string(PAVYR_M_MASTER) +
                                             " from [" + kInjectorAddress + "]",
                                         10000))
        << rig.server(i).name();
  }
  EXPECT_EQ(rig.server("srva").Log().find("type=" + std::to_string(PAVYR_REQUEST_INFO)),
            std::string::npos);
}

TEST(RigDaemons, PausedDaemonCatchesUpOnResumeAndRestartsAfterAKill) {
  Rig rig({.servers = {{"srva", kControl}, {"srvb", kLinked}}, .cards = 1});
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  const std::vector<pid_t> pids = a.DaemonPids();
  ASSERT_EQ(pids.size(), 1u);

  ASSERT_EQ(a.Pause(), 1);
  EXPECT_TRUE(test::WaitFor([&] { return StateOf(pids[0]) == 'T'; }, 2000));
  NetItemMessage m = MakeNetItemMessage("rigCode", "injector", PAVYR_REQUEST_INFO, 0);
  ASSERT_TRUE(rig.injector().Send(m, a.address()));
  const std::string line = "from [" + std::string(kInjectorAddress) + "]";
  EXPECT_FALSE(a.WaitForLog(line, 700)) << "a stopped daemon logged";
  ASSERT_EQ(a.Resume(), 1);
  EXPECT_TRUE(a.WaitForLog(line, 10000)) << a.Log();

  ASSERT_EQ(a.Kill(), 1);
  EXPECT_TRUE(test::WaitFor([&] { return a.DaemonPids().empty(); }, 5000));
  ASSERT_TRUE(a.Restart()) << a.Log();
  EXPECT_EQ(test::CountOf(a.Log(), kMainLoopLine), 2);
  const std::vector<pid_t> again = a.DaemonPids();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], pids[0]);
}

}  // namespace
}  // namespace tarvex::rig
