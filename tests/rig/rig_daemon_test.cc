// Real tarvexd daemons in the rig: three start and stop cleanly, a crafted
// message reaches a daemon's UDP receiver, and one daemon is paused,
// resumed, killed and restarted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "rig.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

// Three servers, two of kind kControl and one kLinked, sharing one simulated card.
RigOptions ThreeServers() {
  return {.servers = {{"srva", kControl}, {"srvb", kControl}, {"srvc", kLinked}}, .cards = 1};
}

// The process state letter of /proc/PID/stat ('T' when stopped).
char StateOf(pid_t pid) {
  // Reads the single stat line. The state letter follows the last ')' and a space, because the
  // name in parentheses may itself hold spaces or ')'. For example, 123 (tarvexd) S 1 gives S, and
  // the result is '?' when the process is gone or the line is too short.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

TEST(RigDaemons, ThreeDaemonsStartAndStopCleanly) {
  Rig rig(ThreeServers());
  ASSERT_TRUE(rig.ok()) << rig.error();
  // Times StartAll, which must return once every daemon has reached its main loop.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  std::printf("3 daemons reached their main loop in %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  for (int i = 0; i < 3; ++i) {
    RigServer& s = rig.server(i);
    const std::string log = s.Log();
    // Exactly one start banner and one main-loop line each; a second of either would mean the
    // daemon started twice.
    EXPECT_EQ(test::CountOf(log, "############### tarvexd start!!"), 1) << s.name();
    EXPECT_EQ(test::CountOf(log, kMainLoopLine), 1) << s.name();
    EXPECT_EQ(log.find("myname not found"), std::string::npos) << s.name() << log;
    // Its receiver bound the set's port.
    EXPECT_TRUE(s.WaitForText("orvudp.log", "UDP_Serve start...", 5000)) << s.name();
    // One daemon process per server, and no call to the shutdown recorder yet.
    EXPECT_EQ(s.DaemonPids().size(), 1u) << s.name();
    EXPECT_TRUE(s.ShutdownCommands().empty());
    // Its syslog reaches the server's own capture.
    ASSERT_NE(s.syslog(), nullptr);
    const std::vector<test::SyslogLine> lines = s.syslog()->Lines(1, 5000);
    ASSERT_FALSE(lines.empty()) << s.name();
    // The first captured syslog line must carry the tarvexd tag.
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
    // Each daemon's log must end with the SIGTERM end line, showing it stopped through its own
    // signal handling.
    EXPECT_NE(s.Log().find("end...:signal SIGTERM("), std::string::npos) << s.name();
  }
}

// A status check (request sub-code 0x11) naming srvb is answered with a
// 165 to the asker by every daemon it reaches: the injector's unicast
// reaches only its target, its broadcast all three.
NetItemMessage StatusCheck() {
  return MakeNetItemMessage("rigCode", "srvb", PAVYR_SNMP_REQUEST_ACTION, kSubCodeStatusCheck);
}

FramePredicate AnswerTo(const std::string& asker) {
  // Captures asker by value so that the predicate outlives the argument. It matches only answer
  // messages addressed to that asker.
  return [asker](const Frame& f) {
    return f.is_message && f.msg.type == PAVYR_SNMP_REQUEST_OK && f.dst == asker;
  };
}

TEST(RigDaemons, InjectedMessageReachesTheDispatcher) {
  Rig rig(ThreeServers());
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& b = rig.server("srvb");
  // WaitFor and Count are given this mark so that they look only at frames seen after it, and
  // earlier traffic never counts.
  size_t mark = rig.observer().Mark();
  ASSERT_TRUE(rig.injector().Send(StatusCheck(), b.address()));
  auto answer = rig.observer().WaitFor(AnswerTo(kInjectorAddress), std::chrono::seconds(10), mark);
  ASSERT_TRUE(answer.has_value()) << rig.observer().Dump(mark);
  EXPECT_EQ(answer->src, b.address());
  // The answer carries the named record's address in place of its name.
  EXPECT_STREQ(answer->msg.name, b.address().c_str());
  // Waits half a second more so that a late duplicate answer would be counted; the unicast must
  // give exactly one.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(rig.observer().Count(AnswerTo(kInjectorAddress), mark), 1u)
      << rig.observer().Dump(mark);

  mark = rig.observer().Mark();
  ASSERT_TRUE(rig.injector().Send(StatusCheck(), kLimitedBroadcast));
  // The broadcast must draw three answers, and they must come from three distinct source
  // addresses, one per daemon.
  const auto all = rig.observer().WaitForCount(AnswerTo(kInjectorAddress), 3,
                                               std::chrono::seconds(10), mark);
  ASSERT_EQ(all.size(), 3u) << rig.observer().Dump(mark);
  std::set<std::string> from;
  for (const Frame& f : all) from.insert(f.src);
  EXPECT_EQ(from.size(), 3u);
}

TEST(RigDaemons, PausedDaemonCatchesUpOnResumeAndRestartsAfterAKill) {
  Rig rig({.servers = {{"srva", kControl}, {"srvb", kLinked}}, .cards = 1});
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  const std::vector<pid_t> pids = a.DaemonPids();
  ASSERT_EQ(pids.size(), 1u);

  // Pause must stop exactly the one daemon, and its process state must turn to 'T' within 2 s.
  ASSERT_EQ(a.Pause(), 1);
  EXPECT_TRUE(test::WaitFor([&] { return StateOf(pids[0]) == 'T'; }, 2000));
  const size_t mark = rig.observer().Mark();
  ASSERT_TRUE(rig.injector().Send(StatusCheck(), a.address()));
  // A stopped daemon cannot answer within 700 ms. The request waits for it, and because the same
  // mark is used, its answer after Resume still counts.
  EXPECT_FALSE(rig.observer().WaitFor(AnswerTo(kInjectorAddress), std::chrono::milliseconds(700),
                                      mark))
      << "a stopped daemon answered";
  ASSERT_EQ(a.Resume(), 1);
  EXPECT_TRUE(rig.observer().WaitFor(AnswerTo(kInjectorAddress), std::chrono::seconds(10), mark))
      << rig.observer().Dump(mark);

  ASSERT_EQ(a.Kill(), 1);
  // Waits until the killed process is gone before Restart, so that DaemonPids cannot still list
  // the old pid.
  EXPECT_TRUE(test::WaitFor([&] { return a.DaemonPids().empty(); }, 5000));
  ASSERT_TRUE(a.Restart()) << a.Log();
  // The log is kept across the restart, so the main-loop line now appears twice, and the new
  // daemon must have a fresh pid.
  EXPECT_EQ(test::CountOf(a.Log(), kMainLoopLine), 2);
  const std::vector<pid_t> again = a.DaemonPids();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], pids[0]);
}

}  // namespace
}  // namespace tarvex::rig
