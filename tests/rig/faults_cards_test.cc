// UPS cards that fall silent or answer slowly in a large set (cards_fixture.h).
//
// A card that does not answer costs each read of it net-snmp's time-out
// and retries; a master whose reads of a quarter of its cards run long must
// still be heard by its peers within their silence limit (50 s), or a
// second control terminal takes it for dead and claims 192.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "cards_fixture.h"

namespace tarvex::rig::cards {
namespace {

// Two, then four cards of one quarter fall silent; srv01 stays the master
// all along, and once the cards answer again the set is still settled on it.
TEST(FaultsCards, SilentCardsLeaveTheMasterInOffice) {
  Rig rig(LargeSet());
  std::string why;
  ASSERT_TRUE(StartSettled(rig, &why)) << why;
  const std::string master = rig.server(0).address();
  ASSERT_TRUE(WaitAllShowMaster(rig, "srv01", 60000));

  const size_t mark = rig.observer().Mark();
  for (int c : {0, 4}) ASSERT_TRUE(rig.card(c).Silence(true));
  ASSERT_TRUE(MasterHolds(rig, "srv01", 120, &why)) << "two silent cards: " << why;
  const double gap_two = LongestReportGap(rig.observer(), master, mark);
  const size_t mark4 = rig.observer().Mark();
  for (int c : {8, 12}) ASSERT_TRUE(rig.card(c).Silence(true));
  ASSERT_TRUE(MasterHolds(rig, "srv01", 90, &why)) << "four silent cards: " << why;
  const double gap_four = LongestReportGap(rig.observer(), master, mark4);

  const size_t back = rig.observer().Mark();
  for (int c : kOneQuarter) ASSERT_TRUE(rig.card(c).Silence(false));
  EXPECT_TRUE(WaitSettled(rig, master, back, 60));
  EXPECT_TRUE(OtherMasterClaims(rig.observer(), master, mark).empty());
  std::printf("silent cards: longest gap between srv01's reports %.1f s (two), %.1f s (four)\n",
              gap_two, gap_four);
}

// Four cards of one quarter hold each answer 0.8 s, one answer at a time:
// under the reads and probes of two control terminals, and net-snmp's
// retransmissions after 1 s, their answers queue. srv01 stays the master.
TEST(FaultsCards, SlowCardsLeaveTheMasterInOffice) {
  RigOptions o = LargeSet();
  o.observe_ports = {6000, 161};
  Rig rig(o);
  std::string why;
  ASSERT_TRUE(StartSettled(rig, &why)) << why;
  const std::string master = rig.server(0).address();
  ASSERT_TRUE(WaitAllShowMaster(rig, "srv01", 60000));

  const size_t mark = rig.observer().Mark();
  std::vector<std::string> slow;
  for (int c : kOneQuarter) {
    ASSERT_TRUE(rig.card(c).SetAnswerDelay(800));
    slow.push_back(rig.card(c).address());
  }
  const bool held = MasterHolds(rig, "srv01", 120, &why);
  const double gap = LongestReportGap(rig.observer(), master, mark);
  double longest_read = 0;
  for (const CardRead& r : CardReads(rig.observer(), master, slow, mark)) {
    longest_read = std::max(longest_read, r.seconds());
  }
  EXPECT_TRUE(held) << why << " (longest report gap " << gap << " s, longest read of a slow card "
                    << longest_read << " s)";
  const size_t back = rig.observer().Mark();
  for (int c : kOneQuarter) ASSERT_TRUE(rig.card(c).SetAnswerDelay(0));
  EXPECT_TRUE(WaitSettled(rig, master, back, 90));
  EXPECT_TRUE(OtherMasterClaims(rig.observer(), master, mark).empty());
  std::printf("slow cards: longest gap between srv01's reports %.1f s, longest read of a slow"
              " card %.1f s\n", gap, longest_read);
}

// The mains fails at the card of srv03..srv05 while four cards of one
// quarter are silent: those three shut down once each, nobody else does,
// the card gets its power-fail off, and srv01 stays the only master.
TEST(FaultsCards, MainsFailureWhileFourCardsAreSilent) {
  Rig rig(SplitSet());
  std::string why;
  ASSERT_TRUE(StartSettled(rig, &why)) << why;
  const std::string master = rig.server(0).address();
  // The items follow the tree: cards 0..15 in turn, so the card of
  // srv03..srv05 is read in another quarter than the silent ones.
  const std::string items = rig.server(0).Read("data/yr_e_net.vsk");
  for (int c = 1; c < kCards; ++c) {
    ASSERT_LT(items.find("IpAddress=" + CardAddress(c - 1) + "\n"),
              items.find("IpAddress=" + CardAddress(c) + "\n"))
        << c;
  }
  std::vector<std::string> names;
  for (int i = 1; i < kServers; ++i) names.push_back(ServerName(i));
  ASSERT_TRUE(test::WaitFor(
      [&] {
        DrainSyslogs(rig);
        return faults::MasterKnows(rig, "srv01", names, 0);
      },
      60000, 500))
      << RingLogTail(rig.server(0));

  const size_t mark = rig.observer().Mark();
  for (int c : kOneQuarter) ASSERT_TRUE(rig.card(c).Silence(true));
  faults::Stopwatch t;
  const auto t0 = RigClock::now();
  ASSERT_TRUE(faults::MainsFails(rig, kOwnCard));
  const auto down = [&](const std::string& name) {
    return !rig.server(name).ShutdownCommands().empty();
  };
  ASSERT_TRUE(test::WaitFor(
      [&] {
        DrainSyslogs(rig);
        return faults::CardSwitchedOff(rig, kOwnCard) &&
               std::all_of(kOwnCardServers.begin(), kOwnCardServers.end(), down);
      },
      300000, 500))
      << faults::Explain(rig, {"srv01", "srv03"});
  t.Lap("road");
  // The road is over; the set goes on with its silent cards a while longer.
  SleepDraining(rig, 100 - t.Now());
  for (int i = 0; i < kServers; ++i) {
    RigServer& s = rig.server(i);
    const bool fed = std::find(kOwnCardServers.begin(), kOwnCardServers.end(), s.name()) !=
                     kOwnCardServers.end();
    EXPECT_EQ(s.ShutdownCommands().size(), fed ? 1u : 0u) << s.name();
  }
  EXPECT_LT(LongestReportGap(rig.observer(), master, mark), kCapableSilenceSeconds);
  const std::vector<Frame> claims = OtherMasterClaims(rig.observer(), master, mark);
  EXPECT_TRUE(claims.empty()) << claims.size() << " claims of 192, the first "
                              << Seconds(claims[0].time - t0) << " s into the failure: "
                              << claims[0].Describe();
  for (int c : kOneQuarter) ASSERT_TRUE(rig.card(c).Silence(false));
  t.Print("mains failure while four cards are silent");
}

// A card that goes on battery and back on line every 10 s, each time well
// within its wait (60 s in the tree): nothing shuts down, its action ends
// where it began, and each stint on battery raises at most one power
// failure event and one restore.
TEST(FaultsCards, CardFlippingWithinItsWaitShutsNothingDown) {
  RigOptions o = LargeSet();
  std::vector<test::TreeLeaf> leaves;
  for (int c = 0; c < kCards; ++c) {
    leaves.push_back({"ups" + std::to_string(c + 1), CardAddress(c), 0, 0, {}});
  }
  constexpr int kFlipping = 1;
  leaves[kFlipping].keys = {{"PowerFailWatchTime", "60"}};
  o.tree = DefaultTree(o, leaves).Ini();
  Rig rig(o);
  std::string why;
  ASSERT_TRUE(StartSettled(rig, &why)) << why;
  const std::string master = rig.server(0).address();

  RigCard& card = rig.card(kFlipping);
  const std::string ups = " UPS(ups2):[IP=" + card.address() + "] ";
  const auto events = [&] {
    int n = 0;
    for (const test::SyslogLine& l : rig.server(0).syslog()->Lines(0, 0)) {
      n += l.message.find(ups) != std::string::npos;
    }
    return n;
  };
  const int events_before = events();
  const size_t mark = rig.observer().Mark();
  int stints = 0;
  faults::Stopwatch t;
  while (t.Now() < 300) {
    // 8 s on battery as the card counts it; the wait with the control
    // terminals' 10 s and AdjustTimePP is 75 s.
    ASSERT_TRUE(card.SetNumber(faults::kInputVoltage, 0) &&
                card.SetNumber(faults::kTimeOnBattery, 800) &&
                card.SetNumber(faults::kOutputStatus, faults::kOnBattery));
    ++stints;
    SleepDraining(rig, 10);
    ASSERT_TRUE(card.SetNumber(faults::kOutputStatus, 2) &&
                card.SetNumber(faults::kTimeOnBattery, 0) &&
                card.SetNumber(faults::kInputVoltage, 230));
    SleepDraining(rig, 10);
  }
  // The master's next read of the card finds it on line again.
  std::string file;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        DrainSyslogs(rig);
        file = rig.server(0).Read("data/yr_e_net_d.vsk");
        return IniValue(file, card.address(), "status") == "2";
      },
      60000, 500))
      << RingLogTail(rig.server(0), 100);
  EXPECT_EQ(IniValue(file, card.address(), "action"), "0") << file;
  for (int i = 0; i < kServers; ++i) {
    EXPECT_TRUE(rig.server(i).ShutdownCommands().empty()) << rig.server(i).name();
  }
  const int raised = events() - events_before;
  EXPECT_GE(raised, 1) << "no stint on battery was seen";
  EXPECT_LE(raised, 2 * stints);
  EXPECT_TRUE(OtherMasterClaims(rig.observer(), master, mark).empty());
  std::printf("flipping card: %d stints on battery, %d events\n", stints, raised);
}

}  // namespace
}  // namespace tarvex::rig::cards
