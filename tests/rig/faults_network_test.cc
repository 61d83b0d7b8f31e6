// A mains failure on a network that loses packets or splits in two.
//
// The set: srva, the master, fed by no UPS; srvb and srvc fed by ups1
// (card 0). With a loss of 30 % both ways at every server the orders, the
// status reports and the card's SNMP are lost now and then: each fed server
// still shuts down exactly once and the card still gets its power-fail off.
// With srvc cut off (and srvd, fed by the healthy ups2) the master cannot
// reach srvc: it does not switch ups1 off while srvc runs, and srvd, whose
// UPS is fine, never goes down; once healed the road ends as usual.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "faults_fixture.h"

namespace tarvex::rig::faults {
namespace {

// When each thing first happened, in seconds from the failure (-1 never).
// (Taking the order comes first: the master acts on the server's report.)
struct Road {
  double b_took = -1, c_took = -1, b_down = -1, c_down = -1, card_off = -1;
};

void Watch(Rig& rig, const Stopwatch& t, Road* road) {
  if (road->b_took < 0 && rig.server("srvb").Log().find(kTookOrder) != std::string::npos) {
    road->b_took = t.Now();
  }
  if (road->c_took < 0 && rig.server("srvc").Log().find(kTookOrder) != std::string::npos) {
    road->c_took = t.Now();
  }
  if (road->b_down < 0 && !rig.server("srvb").ShutdownCommands().empty()) road->b_down = t.Now();
  if (road->c_down < 0 && !rig.server("srvc").ShutdownCommands().empty()) road->c_down = t.Now();
  if (road->card_off < 0 && CardSwitchedOff(rig, 0)) road->card_off = t.Now();
}

TEST(FaultsNetwork, ThirtyPercentLossEveryFedServerShutsDownOnceAndTheCardIsSwitchedOff) {
  Rig rig(FaultOptions({.servers = {{"srva", kControl}, {"srvb", kLinked}, {"srvc", kLinked}},
                        .unfed = {"srva"},
                        .fed = {{"FedA", 0, {"srvb", "srvc"}}}}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  ASSERT_TRUE(rig.server("srva").WaitForLog(kMasterReady, 30000)) << Explain(rig);
  ASSERT_TRUE(MasterKnows(rig, "srva", {"srvb", "srvc"})) << Explain(rig);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.server(i).SetLoss(30, 30));

  Stopwatch t;
  ASSERT_TRUE(MainsFails(rig, 0));
  Road road;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Watch(rig, t, &road);
        return road.b_down >= 0 && road.c_down >= 0 && road.card_off >= 0;
      },
      240000, 200))
      << Explain(rig, {"srva", "srvb"});
  // The card is told (its own shut-off delay then runs) only once both
  // servers it feeds have taken their order.
  EXPECT_GE(road.b_took, 0);
  EXPECT_GE(road.c_took, 0);
  EXPECT_GE(road.card_off, road.b_took);
  EXPECT_GE(road.card_off, road.c_took);
  // The master keeps repeating its order to whoever has not answered; a
  // server that has gone takes none a second time.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(rig.server("srvb").ShutdownCommands().size(), 1u) << Explain(rig, {"srvb"});
  EXPECT_EQ(rig.server("srvc").ShutdownCommands().size(), 1u) << Explain(rig, {"srvc"});
  EXPECT_TRUE(rig.server("srva").ShutdownCommands().empty());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(rig.server(i).DaemonPids().empty());
  std::printf("30%% loss: srvb took the order %.1f s, down %.1f s; srvc took it %.1f s, down %.1f s;"
              " card off %.1f s after the failure\n",
              road.b_took, road.b_down, road.c_took, road.c_down, road.card_off);
}

TEST(FaultsNetwork, PartitionDuringAFailureHoldsTheCardWhileAFedServerRunsAndDownsNobodyElse) {
  RigOptions o = FaultOptions({.servers = {{"srva", kControl},
                                            {"srvb", kLinked},
                                            {"srvc", kLinked},
                                            {"srvd", kControl}},
                                .unfed = {"srva"},
                                .fed = {{"FedA", 0, {"srvb", "srvc"}}, {"FedB", 1, {"srvd"}}},
                                .cards = 2});
  o.observe_ports = {6000, 161};  // the cards' answers tell a failure apart
  Rig rig(o);
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  ASSERT_TRUE(rig.server("srva").WaitForLog(kMasterReady, 30000)) << Explain(rig);
  ASSERT_TRUE(MasterKnows(rig, "srva", {"srvb", "srvc", "srvd"})) << Explain(rig);

  // srvc and srvd are cut off as the mains fails at ups1, until srvb (on
  // the master's side) has taken its order and the master has gone on
  // ordering srvc for 10 s more. That stays well below the master's
  // silence limit (50 s): until then srvc is a running server to it,
  // whatever it cannot hear.
  Stopwatch t;
  const size_t snmp_mark = rig.observer().Mark();
  ASSERT_TRUE(rig.Partition({"srvc", "srvd"}));
  ASSERT_TRUE(MainsFails(rig, 0));
  Road road;
  constexpr double kLongest = 40;
  while (t.Now() < kLongest && (road.b_took < 0 || t.Now() < road.b_took + 10)) {
    Watch(rig, t, &road);
    ASSERT_LT(road.card_off, 0) << "ups1 switched off while srvc runs\n" << Explain(rig);
    ASSERT_LT(road.c_took, 0) << Explain(rig, {"srvc"});
    ASSERT_TRUE(rig.server("srvd").ShutdownCommands().empty()) << Explain(rig, {"srvd"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GE(road.b_took, 0) << "srvb, on the master's side, took no order\n"
                            << Explain(rig, {"srvb"}) << "---- srva log:\n"
                            << LogTail(rig.server("srva"), 150, true) << "---- SNMP:\n"
                            << rig.observer().Dump(snmp_mark, 400);
  ASSERT_TRUE(rig.Heal());
  const double healed = t.Now();
  ASSERT_TRUE(test::WaitFor(
      [&] {
        Watch(rig, t, &road);
        return road.b_down >= 0 && road.c_down >= 0 && road.card_off >= 0;
      },
      120000, 200))
      << Explain(rig, {"srva", "srvc"});
  EXPECT_GE(road.c_took, healed);
  EXPECT_GE(road.card_off, road.c_took);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(rig.server("srvb").ShutdownCommands().size(), 1u);
  EXPECT_EQ(rig.server("srvc").ShutdownCommands().size(), 1u);
  // Those that must stay up did.
  EXPECT_TRUE(rig.server("srva").ShutdownCommands().empty()) << Explain(rig);
  EXPECT_TRUE(rig.server("srvd").ShutdownCommands().empty()) << Explain(rig, {"srvd"});
  EXPECT_FALSE(CardSwitchedOff(rig, 1));
  EXPECT_FALSE(rig.server("srvd").DaemonPids().empty());
  // No second master came up on either side.
  EXPECT_EQ(rig.server("srvd").Log().find("-> Master is me!"), std::string::npos)
      << Explain(rig, {"srvd"});
  std::printf("partition: srvb took the order %.1f s, healed %.1f s, srvc took it %.1f s, down %.1f s,"
              " card off %.1f s\n",
              road.b_took, healed, road.c_took, road.c_down, road.card_off);
}

}  // namespace
}  // namespace tarvex::rig::faults
