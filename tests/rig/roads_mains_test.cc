// Roads of the mains at the set's card, on real daemons: a failure that
// outlasts the wait takes the whole set down and the card to its
// power-fail switch-off; a short one leaves everything running; and a
// master killed halfway leaves the road to the next master.
//
// The set (roads_fixture.h): control terminals srva and srvb, linked
// terminal srvc, all fed by ups1. The card's wait is 5 s in the tree, 15 s
// on the control terminals; the card is read every fourth 2-second worker
// cycle, so the set acts 15-23 s into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "roads_fixture.h"

namespace tarvex::rig::roads {
namespace {

const std::vector<std::string> kAll = {"srva", "srvb", "srvc"};
constexpr int kSubCodeTellCode = 208;

// The card took its power-fail switch-off: conserve battery 2, sleep time
// 0, and no other command.
bool PowerFailOffSet(RigCard& card) { return CardNumber(card, kConserveBattery) == 2; }

void ExpectOnlyPowerFailOff(RigCard& card) {
  EXPECT_EQ(CardNumber(card, kConserveBattery), 2);
  EXPECT_EQ(CardNumber(card, kSleepTime), 0);
  EXPECT_EQ(CardNumber(card, kUpsOff), 1) << "switched off as well";
  EXPECT_EQ(CardNumber(card, kUpsSleep), 1) << "put to sleep as well";
}

TEST(MainsRoad, FailurePastTheWaitTakesEveryFedServerDownAndSwitchesTheCardOff) {
  const auto t_start = RigClock::now();
  Rig rig(RoadOptions({}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  const std::string master_address = WaitMaster(rig);
  RigServer* master = ServerAt(rig, master_address);
  ASSERT_NE(master, nullptr) << rig.observer().Dump();
  ASSERT_TRUE(master->WaitForLog(" I am Master or PowerFail Sub-Master. ready...", 30000))
      << Explain(rig);
  const auto t_up = RigClock::now();

  const size_t mark = rig.observer().Mark();
  Mains mains(rig.card(0));
  ASSERT_TRUE(mains.Fail());
  const auto at = WaitShutdowns(rig, kAll, 150000, [&] { return PowerFailOffSet(rig.card(0)); });
  const auto t_card = RigClock::now();
  for (size_t i = 0; i < kAll.size(); ++i) ASSERT_TRUE(at[i]) << kAll[i] << "\n" << Explain(rig, mark);
  ASSERT_TRUE(PowerFailOffSet(rig.card(0))) << Explain(rig, mark);
  mains.StopClock();

  // The power-fail off request went from the master to each other server,
  // and no other request went out (besides the group code the master
  // tells servers that fell silent, sub-code 208).
  for (const std::string& name : kAll) {
    RigServer& s = rig.server(name);
    const size_t n = rig.observer().Count(And(Request(PAVYR_M_POWER_FAIL_OFF), To(s.address())), mark);
    if (&s == master) {
      EXPECT_EQ(n, 0u) << "the master sent itself a request";
    } else {
      EXPECT_GE(n, 1u) << name << "\n" << Explain(rig, mark);
    }
  }
  for (const Frame& f : rig.observer().Frames(Request(-1), mark)) {
    if (f.msg.param == kSubCodeTellCode) continue;
    EXPECT_EQ(f.src, master_address) << f.Describe();
    EXPECT_EQ(f.msg.param, PAVYR_M_POWER_FAIL_OFF) << f.Describe();
    EXPECT_STREQ(f.msg.code, kCode) << f.Describe();
    RigServer* target = ServerAt(rig, f.dst);
    ASSERT_NE(target, nullptr) << f.Describe();
    EXPECT_EQ(target->name(), f.msg.name) << f.Describe();
  }
  // Each server ran its power-fail jobs, not its normal ones, and shut
  // down once; nothing more comes a few seconds later.
  std::this_thread::sleep_for(seconds(3));
  for (const std::string& name : kAll) {
    RigServer& s = rig.server(name);
    EXPECT_EQ(s.ShutdownCommands(), std::vector<std::string>{"shutdown -h now"}) << name;
    EXPECT_TRUE(s.Exists(kPowerFailJobMarker)) << name;
    EXPECT_FALSE(s.Exists(kNormalJobMarker)) << name;
    EXPECT_EQ(SyslogCount(s, "[YR_SLOG_PFAIL_SHUTDOWN]"), 1) << name;
    EXPECT_EQ(SyslogCount(s, "[YR_SLOG_SRV_SHUTDOWN]"), 0) << name;
  }
  ExpectOnlyPowerFailOff(rig.card(0));
  // Every control terminal saw the card on battery once; the master
  // raised the power-fail shutdown of each other server once.
  for (const char* name : {"srva", "srvb"}) {
    EXPECT_EQ(SyslogCount(rig.server(name), "[YR_SLOG_SNMP_PFAIL]"), 1) << name;
  }
  for (const std::string& name : kAll) {
    if (&rig.server(name) == master) continue;
    const std::string event = "[YR_SLOG_SNMP_PFAIL_SHUTDOWN]( Server(" + name + "):[IP=" +
                              rig.server(name).address() + "] )";
    EXPECT_EQ(SyslogCount(*master, event), 1) << event;
  }
  EXPECT_NE(master->Log().find(" V00: SNMP PowerFail OFF request!!!"), std::string::npos);

  const auto first_request = rig.observer().WaitFor(Request(PAVYR_M_POWER_FAIL_OFF), seconds(0), mark);
  std::printf("mains failure road: set up %.1f s; failure to first 0x31 %.1f s;", Seconds(t_up - t_start),
              Seconds(first_request->time - mains.failed_at()));
  for (size_t i = 0; i < kAll.size(); ++i) {
    std::printf(" %s down %.1f s;", kAll[i].c_str(), Seconds(*at[i] - mains.failed_at()));
  }
  std::printf(" card off by %.1f s; whole road %.0f s\n", Seconds(t_card - mains.failed_at()),
              Seconds(RigClock::now() - t_start));
}

TEST(MainsRoad, PowerBackWithinTheWaitLeavesTheSetRunning) {
  const auto t_start = RigClock::now();
  Rig rig(RoadOptions({}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer* master = ServerAt(rig, WaitMaster(rig));
  ASSERT_NE(master, nullptr) << rig.observer().Dump();
  ASSERT_TRUE(master->WaitForLog(" I am Master or PowerFail Sub-Master. ready...", 30000))
      << Explain(rig);

  const size_t mark = rig.observer().Mark();
  Mains mains(rig.card(0));
  ASSERT_TRUE(mains.Fail());
  // Every control terminal reads the card on battery within two passes of
  // the cursor (8 s each).
  for (const char* name : {"srva", "srvb"}) {
    ASSERT_TRUE(test::WaitFor(
        [&] { return SyslogCount(rig.server(name), "[YR_SLOG_SNMP_PFAIL]") == 1; }, 20000, 100))
        << name << "\n" << Explain(rig, mark);
  }
  const double on_battery = Seconds(RigClock::now() - mains.failed_at());
  ASSERT_LT(on_battery, kPowerFailWait - 2) << "too slow to stay within the wait";
  ASSERT_TRUE(mains.Return());
  for (const char* name : {"srva", "srvb"}) {
    EXPECT_TRUE(test::WaitFor(
        [&] { return SyslogCount(rig.server(name), "[YR_SLOG_SNMP_PFAIL_RESTORE]") == 1; }, 20000,
        100))
        << name << "\n" << Explain(rig, mark);
  }
  // Past the time the set would have acted: still no order, no shutdown.
  std::this_thread::sleep_until(mains.failed_at() + seconds(kPowerFailWait + 10));
  EXPECT_EQ(rig.observer().Count(Request(-1), mark), 0u) << Explain(rig, mark);
  for (const std::string& name : kAll) {
    RigServer& s = rig.server(name);
    EXPECT_TRUE(s.ShutdownCommands().empty()) << name << "\n" << Joined(s.ShutdownCommands());
    EXPECT_FALSE(s.Exists(kPowerFailJobMarker)) << name;
    EXPECT_FALSE(s.Exists(kNormalJobMarker)) << name;
    EXPECT_EQ(SyslogCount(s, "[YR_SLOG_PFAIL_SHUTDOWN]"), 0) << name;
    EXPECT_EQ(s.DaemonPids().size(), 1u) << name;
  }
  for (const char* name : {"srva", "srvb"}) {
    EXPECT_EQ(SyslogCount(rig.server(name), "[YR_SLOG_SNMP_PFAIL]"), 1) << name;
    EXPECT_EQ(SyslogCount(rig.server(name), "[YR_SLOG_SNMP_PFAIL_RESTORE]"), 1) << name;
  }
  EXPECT_EQ(CardNumber(rig.card(0), kConserveBattery), 1);
  EXPECT_EQ(CardNumber(rig.card(0), kUpsOff), 1);
  EXPECT_EQ(CardNumber(rig.card(0), kUpsSleep), 1);
  std::printf("short failure road: on battery %.1f s; whole road %.0f s\n", on_battery,
              Seconds(RigClock::now() - t_start));
}

TEST(MainsRoad, MasterKilledAfterItsRequestsTheNextMasterFinishesTheRoad) {
  const auto t_start = RigClock::now();
  Rig rig(RoadOptions({}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  const std::string first_master = WaitMaster(rig);
  RigServer* master = ServerAt(rig, first_master);
  ASSERT_NE(master, nullptr) << rig.observer().Dump();
  ASSERT_TRUE(master->WaitForLog(" I am Master or PowerFail Sub-Master. ready...", 30000))
      << Explain(rig);
  std::vector<std::string> others;
  for (const std::string& name : kAll) {
    if (rig.server(name).address() != first_master) others.push_back(name);
  }

  const size_t mark = rig.observer().Mark();
  Mains mains(rig.card(0));
  ASSERT_TRUE(mains.Fail());
  // The master's requests go out to both other servers; then it dies.
  const auto requests = rig.observer().WaitForCount(
      And(Request(PAVYR_M_POWER_FAIL_OFF), MessageFrom(first_master)), 2, seconds(60), mark);
  ASSERT_EQ(requests.size(), 2u) << Explain(rig, mark);
  ASSERT_EQ(master->Kill(), 1);
  const auto t_kill = RigClock::now();
  ASSERT_TRUE(test::WaitFor([&] { return master->DaemonPids().empty(); }, 5000));
  const bool master_down_before = !master->ShutdownCommands().empty();

  const auto at = WaitShutdowns(rig, others, 150000, [&] { return PowerFailOffSet(rig.card(0)); });
  for (size_t i = 0; i < others.size(); ++i) {
    ASSERT_TRUE(at[i]) << others[i] << "\n" << Explain(rig, mark);
  }
  ASSERT_TRUE(PowerFailOffSet(rig.card(0))) << Explain(rig, mark);
  const auto t_card = RigClock::now();
  mains.StopClock();
  // A control terminal took the master's place and sent the card its
  // command.
  std::string new_master;
  for (const std::string& name : others) {
    if (rig.server(name).Log().find(" V00: SNMP PowerFail OFF request!!!") != std::string::npos) {
      new_master = name;
    }
  }
  EXPECT_FALSE(new_master.empty()) << Explain(rig, mark);
  EXPECT_EQ(new_master, "srvb") << Explain(rig, mark);
  std::this_thread::sleep_for(seconds(3));
  for (const std::string& name : others) {
    RigServer& s = rig.server(name);
    EXPECT_EQ(s.ShutdownCommands().size(), 1u) << name << "\n" << Joined(s.ShutdownCommands());
    EXPECT_TRUE(s.Exists(kPowerFailJobMarker)) << name;
    EXPECT_EQ(SyslogCount(s, "[YR_SLOG_PFAIL_SHUTDOWN]"), 1) << name;
  }
  EXPECT_EQ(master->ShutdownCommands().size(), master_down_before ? 1u : 0u);
  ExpectOnlyPowerFailOff(rig.card(0));
  std::printf("master lost road: killed %.1f s into the failure;", Seconds(t_kill - mains.failed_at()));
  for (size_t i = 0; i < others.size(); ++i) {
    std::printf(" %s down %.1f s after the kill;", others[i].c_str(), Seconds(*at[i] - t_kill));
  }
  std::printf(" card off by %.1f s after; whole road %.0f s\n", Seconds(t_card - t_kill),
              Seconds(RigClock::now() - t_start));
}

}  // namespace
}  // namespace tarvex::rig::roads
