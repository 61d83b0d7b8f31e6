// UPS cards that take their time over each command, while the master
// commands them one after the other in its action step.
//
// The set: control terminals srva (the master, no UPS) and srvb (no UPS),
// and six linked terminals srvc..srvh, each in a sub-group of its own fed
// by one card (faults_fixture.h: the short wait, AutoReturn 0, so the
// master's switch-off of each card is its power-fail off). Every card
// answers through a relay. When the mains fails at all six cards, the
// master asks each fed server to shut down and, once it has, sends the
// card its power-fail off: six commands in the master's action steps, each
// a sleep-time SET and a conserve SET that the cards answer 5 s late. The
// master commands a card in the first action step after its server went
// down, one or two cards a step here; srvb must hear the master all along,
// or it takes the office too and commands the cards a second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cards_fixture.h"

namespace tarvex::rig::cards {
namespace {

const std::vector<std::string> kFed = {"srvc", "srvd", "srve", "srvf", "srvg", "srvh"};
// The power-fail off's two SETs (upsAdvConfigUpsSleepTime, then
// upsBasicControlConserveBattery) each answered 5 s late, within net-snmp's
// time-out and retries: one command takes about 11 s with the library's
// wait between them. Reads stay prompt, so the master sees all six cards
// on battery within one pass of its read order.
constexpr int kCommandHoldMs = 5000;
const std::string kSleepTime = cardsim::UpsOid(".5.2.11.0");

RigOptions SixFedCards() {
  faults::FaultSetSpec spec;
  spec.servers = {{"srva", kControl}, {"srvb", kControl}};
  spec.unfed = {"srva", "srvb"};
  for (size_t i = 0; i < kFed.size(); ++i) {
    spec.servers.push_back({kFed[i], kLinked});
    spec.fed.push_back({"Fed" + kFed[i], static_cast<int>(i), {kFed[i]}});
  }
  spec.cards = static_cast<int>(kFed.size());
  RigOptions o = faults::FaultOptions(spec);
  o.card_relays = true;
  return o;
}

// A control terminal has finished the configuration push of every card
// (UPS/UPSinfo.ini holds the time of each complete push); until then its
// probes still write each card's settings, eleven SETs a card.
bool PushesDone(Rig& rig, const std::string& server) {
  const std::string file = rig.server(server).Read("data/UPS/UPSinfo.ini");
  size_t n = 0;
  for (size_t at = file.find("\nDATE="); at != std::string::npos; at = file.find("\nDATE=", at + 1)) {
    ++n;
  }
  return n >= kFed.size();
}

TEST(FaultsSlowCommands, MainsFailureAtCardsSlowToTakeCommandsKeepsOneMaster) {
  Rig rig(SixFedCards());
  std::string why;
  ASSERT_TRUE(StartSettled(rig, &why)) << why;
  const std::string master = rig.server("srva").address();
  std::vector<std::string> others = kFed;
  others.push_back("srvb");
  ASSERT_TRUE(test::WaitFor(
      [&] {
        DrainSyslogs(rig);
        return faults::MasterKnows(rig, "srva", others, 0) && PushesDone(rig, "srva") &&
               PushesDone(rig, "srvb");
      },
      120000, 500))
      << RingLogTail(rig.server(0));

  for (size_t c = 0; c < kFed.size(); ++c) {
    ASSERT_TRUE(rig.card(static_cast<int>(c)).SetRelayFaults(
        {.object_hold_ms = {{kSleepTime, kCommandHoldMs},
                            {faults::kConserveBattery, kCommandHoldMs}}}));
  }
  const size_t mark = rig.observer().Mark();
  faults::Stopwatch t;
  for (size_t c = 0; c < kFed.size(); ++c) ASSERT_TRUE(faults::MainsFails(rig, static_cast<int>(c)));
  const auto all_off = [&] {
    for (size_t c = 0; c < kFed.size(); ++c) {
      if (!faults::CardSwitchedOff(rig, static_cast<int>(c))) return false;
      if (rig.server(kFed[c]).ShutdownCommands().empty()) return false;
    }
    return true;
  };
  ASSERT_TRUE(test::WaitFor(
      [&] {
        DrainSyslogs(rig);
        return all_off();
      },
      300000, 500))
      << faults::Explain(rig, {"srva", "srvb"});
  t.Lap("all cards off");
  // A second master would take over within its peers' silence limit and
  // command the cards again: watch that long past the road's end.
  SleepDraining(rig, kCapableSilenceSeconds + 10);

  for (size_t c = 0; c < kFed.size(); ++c) {
    EXPECT_EQ(rig.card(static_cast<int>(c)).SetsOf(faults::kConserveBattery), 1u)
        << "card of " << kFed[c];
    EXPECT_EQ(rig.server(kFed[c]).ShutdownCommands().size(), 1u) << kFed[c];
  }
  for (const char* name : {"srva", "srvb"}) {
    EXPECT_TRUE(rig.server(name).ShutdownCommands().empty()) << name;
  }
  const double gap = LongestReportGap(rig.observer(), master, mark);
  EXPECT_LT(gap, kCapableSilenceSeconds);
  const std::vector<Frame> claims = OtherMasterClaims(rig.observer(), master, mark);
  EXPECT_TRUE(claims.empty()) << claims.size() << " claims of 192, the first: "
                              << claims[0].Describe();
  std::printf("longest gap between srva's reports %.1f s\n", gap);
  t.Print("mains failure at six cards slow to take commands");
}

}  // namespace
}  // namespace tarvex::rig::cards
