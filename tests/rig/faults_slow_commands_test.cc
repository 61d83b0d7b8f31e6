// UPS cards that take their time over each command, while a master
// commands them one after the other in one action step.
//
// The set: control terminals srva (the master), srvb and srvc, none fed by
// a UPS, and six linked terminals srvd..srvi, each in a sub-group of its
// own fed by one card (faults_fixture.h: the short wait, AutoReturn 0, so
// a master's switch-off of each card is its power-fail off). Every card
// answers through a relay and takes 5 s over each SET of the power-fail
// off (the sleep time, then the conserve-battery command, with the
// library's 1 s between them): one command takes about 11 s.
//
// The mains fails at all six cards and srva asks the six fed servers to
// shut down; it dies before it commands any card. srvb takes over once
// srva has been unheard for 50 s and finds six cards on battery whose
// servers are down: its first action step commands all six, about 66 s of
// commands. srvc must hear srvb meanwhile, or it claims the office too and
// commands the cards a second time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cards_fixture.h"

namespace tarvex::rig::cards {
namespace {

const std::vector<std::string> kControls = {"srva", "srvb", "srvc"};
const std::vector<std::string> kFed = {"srvd", "srve", "srvf", "srvg", "srvh", "srvi"};
constexpr int kCommandHoldMs = 5000;
const std::string kSleepTime = cardsim::UpsOid(".5.2.11.0");

RigOptions SixFedCards() {
  faults::FaultSetSpec spec;
  for (const std::string& name : kControls) spec.servers.push_back({name, kControl});
  spec.unfed = kControls;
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
// probes still write each card's settings.
bool PushesDone(Rig& rig, const std::string& server) {
  const std::string file = rig.server(server).Read("data/UPS/UPSinfo.ini");
  size_t n = 0;
  for (size_t at = file.find("\nDATE="); at != std::string::npos; at = file.find("\nDATE=", at + 1)) {
    ++n;
  }
  return n >= kFed.size();
}

FramePredicate PowerFailRequest(const std::string& from, const std::string& to) {
  return [from, to](const Frame& f) {
    return f.is_message && f.msg.type == PAVYR_SNMP_REQUEST_ACTION &&
           f.msg.param == PAVYR_M_POWER_FAIL_OFF && f.src == from && f.dst == to;
  };
}

size_t ConserveCommands(Rig& rig, size_t card) {
  return rig.card(static_cast<int>(card)).SetsOf(faults::kConserveBattery);
}

TEST(FaultsSlowCommands, NewMasterCommandingSlowCardsKeepsItsOfficeAlone) {
  Rig rig(SixFedCards());
  ASSERT_TRUE(rig.ok() && rig.StartAll()) << rig.error();
  const std::string a = rig.server("srva").address();
  const std::string b = rig.server("srvb").address();
  std::vector<std::string> others = kFed;
  others.insert(others.end(), {"srvb", "srvc"});
  ASSERT_TRUE(test::WaitFor(
      [&] {
        DrainSyslogs(rig);
        return AllShowMaster(rig, "srva") && faults::MasterKnows(rig, "srva", others, 0) &&
               std::all_of(kControls.begin(), kControls.end(),
                           [&](const std::string& s) { return PushesDone(rig, s); });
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
  for (const std::string& name : kFed) {
    ASSERT_TRUE(rig.observer().WaitFor(PowerFailRequest(a, rig.server(name).address()),
                                       std::chrono::seconds(60), mark))
        << "srva did not ask " << name << " to shut down\n" << RingLogTail(rig.server(0));
  }
  ASSERT_EQ(rig.server("srva").Kill(), 1);
  t.Lap("srva killed");
  for (size_t c = 0; c < kFed.size(); ++c) {
    ASSERT_EQ(ConserveCommands(rig, c), 0u) << "srva commanded the card of " << kFed[c]
                                            << " before it died";
  }

  const auto took_over = rig.observer().WaitFor(election::MasterReportFrom(b),
                                                std::chrono::seconds(120), mark);
  ASSERT_TRUE(took_over) << "srvb did not take over\n" << RingLogTail(rig.server(1));
  t.Lap("srvb master");
  const size_t since = took_over->seq;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        DrainSyslogs(rig);
        for (size_t c = 0; c < kFed.size(); ++c) {
          if (!faults::CardSwitchedOff(rig, static_cast<int>(c))) return false;
        }
        return true;
      },
      240000, 500))
      << faults::Explain(rig, {"srvb", "srvc"});
  t.Lap("all cards off");
  // A third master would claim within the silence limit and command the
  // cards again: watch that long past the last command.
  SleepDraining(rig, kCapableSilenceSeconds + 10);

  for (size_t c = 0; c < kFed.size(); ++c) {
    EXPECT_EQ(ConserveCommands(rig, c), 1u) << "card of " << kFed[c];
  }
  for (const std::string& name : kFed) {
    EXPECT_EQ(rig.server(name).ShutdownCommands().size(), 1u) << name;
  }
  for (const char* name : {"srvb", "srvc"}) {
    EXPECT_TRUE(rig.server(name).ShutdownCommands().empty()) << name;
  }
  const double gap = LongestReportGap(rig.observer(), b, since);
  EXPECT_LT(gap, kCapableSilenceSeconds);
  const std::vector<Frame> claims =
      rig.observer().Frames(election::MasterReportFrom(rig.server("srvc").address()), mark);
  EXPECT_TRUE(claims.empty()) << claims.size() << " claims of 192 by srvc, the first: "
                              << claims[0].Describe();
  std::printf("longest gap between srvb's reports %.1f s\n", gap);
  t.Print("new master commanding six slow cards");
}

}  // namespace
}  // namespace tarvex::rig::cards
