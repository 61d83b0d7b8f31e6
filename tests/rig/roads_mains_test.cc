// Roads of the mains at the set's card, on real daemons: a failure that
// outlasts the wait takes the whole set down and the card to its
// power-fail switch-off; a short one leaves everything running; and a
// master killed halfway leaves the road to the next master.
//
// The set (roads_fixture.h): control terminals srva and srvb, linked
// terminal srvc, all fed by ups1. The card's wait is 5 s in the tree, 15 s
// on the control terminals, and the battery time must pass it by 5 s; the
// card is read every fourth 2-second worker cycle, so the set acts 20-28 s
// into a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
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
  std::string why;
  RigServer* master = StartSettled(rig, &why);
  ASSERT_NE(master, nullptr) << why;
  const std::string master_address = master->address();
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
    ExpectShutDownOnce(s, true);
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
  std::string why;
  RigServer* master = StartSettled(rig, &why);
  ASSERT_NE(master, nullptr) << why;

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
  std::this_thread::sleep_until(mains.failed_at() + seconds(kFailureCounts + 10));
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

// The master is killed right after its power-fail request went out. The
// failing card is ups2, which feeds srvc alone: a control terminal that
// got the request itself stops its worker (its status is then 49) and
// cannot take over, so the road is finished by srvb, which ups1 feeds.
TEST(MainsRoad, MasterKilledAfterItsRequestsTheNextMasterFinishesTheRoad) {
  const auto t_start = RigClock::now();
  RoadShape shape;
  shape.own_card_for_c = true;
  Rig rig(RoadOptions(shape));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  RigServer& c = rig.server("srvc");
  ASSERT_EQ(WaitMaster(rig), a.address()) << rig.observer().Dump();
  ASSERT_TRUE(WaitSettled(rig, a)) << Explain(rig);

  const size_t mark = rig.observer().Mark();
  Mains mains(rig.card(1));
  ASSERT_TRUE(mains.Fail());
  const auto request = rig.observer().WaitFor(
      And(Request(PAVYR_M_POWER_FAIL_OFF), MessageFrom(a.address())), seconds(60), mark);
  ASSERT_TRUE(request) << Explain(rig, mark);
  EXPECT_EQ(request->dst, c.address());
  ASSERT_EQ(a.Kill(), 1);
  const auto t_kill = RigClock::now();
  ASSERT_TRUE(test::WaitFor([&] { return a.DaemonPids().empty(); }, 5000));
  EXPECT_TRUE(Untouched(rig.card(1))) << "the card was commanded before the kill";

  // srvb sees the master silent, takes over, finds srvc down and sends
  // the card its power-fail switch-off.
  const auto at = WaitShutdowns(rig, {"srvc"}, 60000);
  ASSERT_TRUE(at[0]) << Explain(rig, mark);
  ASSERT_TRUE(test::WaitFor([&] { return PowerFailOffSet(rig.card(1)); }, 150000, 200))
      << Explain(rig, mark);
  const auto t_card = RigClock::now();
  mains.StopClock();
  const auto took_over = rig.observer().WaitFor(
      And(MessageOfType(PAVYR_M_MASTER), MessageFrom(b.address())), seconds(0), mark);
  ASSERT_TRUE(took_over) << Explain(rig, mark);
  EXPECT_LT(took_over->time, t_card);
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(c.ShutdownCommands(), std::vector<std::string>{"shutdown -h now"});
  EXPECT_TRUE(c.Exists(kPowerFailJobMarker));
  EXPECT_EQ(SyslogCount(c, "[YR_SLOG_PFAIL_SHUTDOWN]"), 1);
  EXPECT_TRUE(a.ShutdownCommands().empty());
  EXPECT_TRUE(b.ShutdownCommands().empty());
  EXPECT_EQ(b.DaemonPids().size(), 1u);
  ExpectOnlyPowerFailOff(rig.card(1));
  EXPECT_TRUE(Untouched(rig.card(0)));
  // srvc got its request once, from the first master; the new master did
  // not ask again, since srvc had followed.
  EXPECT_EQ(rig.observer().Count(And(Request(PAVYR_M_POWER_FAIL_OFF), To(c.address())), mark), 1u)
      << Explain(rig, mark);
  std::printf("master lost road: killed %.1f s into the failure; srvc down %.1f s after the kill;"
              " srvb master %.1f s after; card off %.1f s after; whole road %.0f s\n",
              Seconds(t_kill - mains.failed_at()), Seconds(*at[0] - t_kill),
              Seconds(took_over->time - t_kill), Seconds(t_card - t_kill),
              Seconds(RigClock::now() - t_start));
}

// srva (the master) and srvb are fed by ups1 and ups2; srvc, in a sub-group
// of its own, by ups2 alone. The mains fail at ups2 only: srvc would lose
// its only unit, so the failure is a full one, but srva and srvb stay up on
// ups1, which they are fed by for exactly this. srvc alone is ordered down
// and shuts down on its power-fail jobs; ups2 gets its power-fail
// switch-off once srvc has followed; srva and srvb are never ordered, keep
// running and keep reporting, and ups1 is never commanded.
TEST(MainsRoad, SharedSecondUnitFailingOrdersItsLoneNeighbourDown) {
  const auto t_start = RigClock::now();
  RoadShape shape;
  shape.own_card_for_c = true;
  shape.sub_group = std::string(linked::kFolderPowerUnits) + "Sub";
  Rig rig(RoadOptions(shape));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  RigServer& c = rig.server("srvc");
  ASSERT_EQ(WaitMaster(rig), a.address()) << rig.observer().Dump();
  ASSERT_TRUE(WaitSettled(rig, a)) << Explain(rig);
  ASSERT_TRUE(a.WaitForLog(" myIndex=(0) my.snmpCount=(2)", 30000)) << LogTail(a);

  const size_t mark = rig.observer().Mark();
  Mains mains(rig.card(1));
  ASSERT_TRUE(mains.Fail());
  std::optional<RigClock::time_point> card_at;
  const auto at = WaitShutdowns(rig, {"srvc"}, 150000, [&] {
    if (!card_at && PowerFailOffSet(rig.card(1))) card_at = RigClock::now();
    return card_at.has_value();
  });
  mains.StopClock();
  ASSERT_TRUE(at[0]) << "srvc never shut down\n" << Explain(rig, mark);
  ASSERT_TRUE(card_at) << Explain(rig, mark);
  const size_t after_card = rig.observer().Mark();

  const auto ordered = rig.observer().WaitFor(
      And(Request(PAVYR_M_POWER_FAIL_OFF), To(c.address())), seconds(0), mark);
  ASSERT_TRUE(ordered) << "srvc was never ordered down\n" << Explain(rig, mark);
  const auto followed = rig.observer().WaitFor(
      And(MessageOfType(PAVYR_M_POWER_FAIL_OFF), MessageFrom(c.address())), seconds(0), mark);
  ASSERT_TRUE(followed) << "srvc never reported its power-fail shutdown\n" << Explain(rig, mark);
  EXPECT_LT(ordered->time, followed->time);
  EXPECT_LT(followed->time, *card_at) << "ups2 was commanded before srvc had followed";

  // The two servers fed by ups1 as well run on: still reporting after ups2
  // went (srvb its normal state, srva its mastership), never ordered.
  EXPECT_TRUE(rig.observer().WaitFor(And(MessageOfType(kRunFlagNormal), MessageFrom(b.address())),
                                     seconds(40), after_card))
      << "srvb fell silent after ups2 went\n" << Explain(rig, mark);
  EXPECT_TRUE(rig.observer().WaitFor(And(MessageOfType(PAVYR_M_MASTER), MessageFrom(a.address())),
                                     seconds(40), after_card))
      << "srva left its mastership after ups2 went\n" << Explain(rig, mark);
  for (RigServer* s : {&a, &b}) {
    EXPECT_EQ(rig.observer().Count(And(Request(-1), To(s->address())), mark), 0u)
        << s->name() << " was sent a request\n" << Explain(rig, mark);
    EXPECT_TRUE(s->ShutdownCommands().empty()) << s->name() << "\n" << Joined(s->ShutdownCommands());
    EXPECT_FALSE(s->Exists(kPowerFailJobMarker)) << s->name();
    EXPECT_FALSE(s->Exists(kNormalJobMarker)) << s->name();
    EXPECT_EQ(SyslogCount(*s, "[YR_SLOG_PFAIL_SHUTDOWN]"), 0) << s->name();
    EXPECT_EQ(s->DaemonPids().size(), 1u) << s->name();
  }
  ExpectShutDownOnce(c, true);
  EXPECT_EQ(SyslogCount(c, "[YR_SLOG_PFAIL_SHUTDOWN]"), 1);
  EXPECT_EQ(SyslogCount(a, "[YR_SLOG_PFAIL_PARTING]"), 0) << "ups2 was separated alone";
  ExpectOnlyPowerFailOff(rig.card(1));
  EXPECT_TRUE(Untouched(rig.card(0))) << "ups1 was commanded";
  std::printf("shared second unit road: srvc ordered %.1f s into the failure; followed %.1f s;"
              " ups2 commanded %.1f s; srvc down %.1f s; whole road %.0f s\n",
              Seconds(ordered->time - mains.failed_at()), Seconds(followed->time - mains.failed_at()),
              Seconds(*card_at - mains.failed_at()), Seconds(*at[0] - mains.failed_at()),
              Seconds(RigClock::now() - t_start));
}

}  // namespace
}  // namespace tarvex::rig::roads
