// A card that answers late, or never answers some of its objects, is still
// a card: when its mains fails, the set acts on it as on any other.
//
// The set (roads_fixture.h): control terminals srva (the master) and srvb,
// linked terminal srvc, all fed by ups1, which answers through a relay
// that holds each request or drops the requests for chosen objects. The
// set settles with a prompt card; the card turns slow (or starts dropping)
// before its mains fails, and stays on battery well past its wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "roads_fixture.h"

namespace tarvex::rig::roads {
namespace {

const std::vector<std::string> kAll = {"srva", "srvb", "srvc"};
// upsBasicStateOutputState and upsAdvBatteryReplaceIndicator: objects a
// status read asks but can do without.
const std::string kStateFlags = cardsim::UpsOid(".11.1.1.0");
const std::string kReplaceIndicator = cardsim::UpsOid(".2.2.4.0");

RigOptions RelayedRoad() {
  RigOptions o = RoadOptions({});
  o.card_relays = true;
  return o;
}

// The mains fails at a card with `fault` and stays failed: every server
// shuts down once, after its power-fail jobs, the master sends the card
// its power-fail off, and no other server claims the master's office
// meanwhile. `limit_s`: how long the road may take from the failure to the
// card's switch-off.
void FailedMainsAtAFaultyCard(const cardsim::RelayFaults& fault, int limit_s, const char* what) {
  Rig rig(RelayedRoad());
  ASSERT_TRUE(rig.ok() && rig.StartAll()) << rig.error();
  // srva, the lowest index, ends as the master even when srvb's worker
  // started first and announced itself for a moment.
  RigServer* master = &rig.server("srva");
  ASSERT_TRUE(WaitSettled(rig, *master, 90000)) << Explain(rig);
  RigCard& card = rig.card(0);
  ASSERT_TRUE(card.SetRelayFaults(fault));

  const size_t mark = rig.observer().Mark();
  Mains mains(card);
  ASSERT_TRUE(mains.Fail());
  // Seen once is enough: a later read of the card may time out under load.
  std::optional<RigClock::time_point> t_off;
  const auto off = [&] {
    if (!t_off && CardNumber(card, kConserveBattery) == 2) t_off = RigClock::now();
    return t_off.has_value();
  };
  const auto at = WaitShutdowns(rig, kAll, limit_s * 1000, off);
  mains.StopClock();
  for (size_t i = 0; i < kAll.size(); ++i) {
    ASSERT_TRUE(at[i]) << kAll[i] << " did not shut down\n" << Explain(rig, mark);
  }
  ASSERT_TRUE(t_off) << "the card got no power-fail off\n" << Explain(rig, mark);
  EXPECT_GE(card.SetsOf(kConserveBattery), 1u) << "the power-fail off did not come by the card";

  // Nothing more a few seconds on: one shutdown each, after the power-fail
  // jobs; the master saw the power failure once.
  std::this_thread::sleep_for(seconds(3));
  for (const std::string& name : kAll) ExpectShutDownOnce(rig.server(name), true);
  EXPECT_EQ(SyslogCount(*master, "[YR_SLOG_SNMP_PFAIL]"), 1);
  const std::string master_address = master->address();
  const auto other_master = [&](const Frame& f) {
    return MessageOfType(PAVYR_M_MASTER)(f) && f.src != master_address;
  };
  EXPECT_EQ(rig.observer().Count(other_master, mark), 0u) << Explain(rig, mark);

  const auto last = *std::max_element(at.begin(), at.end());
  std::printf("%s: last server down %.1f s after the failure, card off %.1f s after\n", what,
              Seconds(*last - mains.failed_at()), Seconds(*t_off - mains.failed_at()));
}

// Each request answered 2 s after it came: a status read takes about 20 s
// and a probe about 40 s, and net-snmp takes each answer at its first
// retransmission's second.
TEST(FaultsSlowCard, CardAnsweringTwoSecondsLateIsActedOn) {
  FailedMainsAtAFaultyCard({.hold_ms = 2000}, 300, "card answering in 2 s");
}

// Each request answered 5 s after it came, within net-snmp's last retry: a
// status read takes about 50 s and a probe about 95 s, far longer than the
// peers wait for the master's report, which leaves on its own schedule.
// The road takes 4-5 minutes: the failure is seen at a whole read, and the
// master's own power-fail off waits for a later action step.
TEST(FaultsSlowCard, CardAnsweringFiveSecondsLateIsActedOn) {
  FailedMainsAtAFaultyCard({.hold_ms = 5000}, 420, "card answering in 5 s");
}

// A prompt card that never answers its state flags nor its battery
// replacement indicator: each read waits out two of net-snmp's time-outs
// and still gets the output status and the battery time.
TEST(FaultsSlowCard, CardDroppingItsOptionalObjectsIsActedOn) {
  FailedMainsAtAFaultyCard({.dropped = {kStateFlags, kReplaceIndicator}}, 240,
                           "card dropping two objects");
}

}  // namespace
}  // namespace tarvex::rig::roads
