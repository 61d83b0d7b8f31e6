// A master whose worker is held for ever inside a card exchange (a library
// call that never returns) keeps being heard while any exchange could still
// be under way, then falls silent, so that the set elects another master;
// it follows that one while it is held, and takes the office back as the
// lower index once its worker moves again.
//
// The set (roads_fixture.h): control terminals srva (the master) and srvb,
// linked terminal srvc, all fed by ups1. srva runs with a stand-in for the
// synchronous SNMP request preloaded (hold_exchange_preload.cc): while the
// file "rig-hold-card-exchange" is in its install root, the next request of
// its worker goes nowhere and does not return.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "election_watch.h"
#include "roads_fixture.h"
#include "status_reporter.h"

namespace tarvex::rig::roads {
namespace {

constexpr char kHoldFile[] = "rig-hold-card-exchange";
constexpr char kEnteredFile[] = "rig-hold-card-exchange.entered";
constexpr char kHeldLine[] = "YRserver report held: worker without progress for ";
constexpr char kResumedLine[] = "YRserver report resumed: worker moves again";
// How long a peer that may be master waits for a silent master.
constexpr double kCapableSilenceSeconds = 50;
constexpr double kBoundSeconds = linked::kWorkerStallLimitMs / 1000.0;
constexpr double kReportPeriodSeconds = linked::kReportPeriodMs / 1000.0;

// srva preloads the stand-in. A preloaded object comes before the address
// sanitizer's runtime in the daemon's library list, which that runtime
// refuses unless told not to check; elsewhere the option is ignored.
RigOptions HeldWorkerSet() {
  RigOptions o = RoadOptions({});
  std::string asan = std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
  if (!asan.empty()) asan += ":";
  o.servers[0].env = {std::string("LD_PRELOAD=") + HOLD_EXCHANGE_PRELOAD,
                      "ASAN_OPTIONS=" + asan + "verify_asan_link_order=0"};
  return o;
}

election::SetShape Shape(Rig& rig) {
  return {{rig.server("srva").address(), rig.server("srvb").address()},
          {rig.server("srvc").address()}};
}

// Empties the syslog captures (a full one makes the daemon's syslog() wait).
void Drain(Rig& rig) {
  for (int i = 0; i < static_cast<int>(rig.size()); ++i) {
    if (rig.server(i).syslog() != nullptr) rig.server(i).syslog()->Lines(0, 0);
  }
}

bool WaitDraining(Rig& rig, const std::function<bool()>& done, double seconds) {
  return test::WaitFor(
      [&] {
        Drain(rig);
        return done();
      },
      static_cast<int>(seconds * 1000), 200);
}

// The longest time between two of `frames` from `from` to `to`, both ends
// counted.
double LongestGap(const std::vector<Frame>& frames, RigClock::time_point from,
                  RigClock::time_point to) {
  RigClock::time_point last = from;
  double worst = 0;
  for (const Frame& f : frames) {
    if (f.time < from || f.time > to) continue;
    worst = std::max(worst, Seconds(f.time - last));
    last = f.time;
  }
  return std::max(worst, Seconds(to - last));
}

TEST(FaultsHeldWorker, MasterHeldInsideACardExchangeHandsOverAfterTheBoundAndReturns) {
  Rig rig(HeldWorkerSet());
  ASSERT_TRUE(rig.ok() && rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  ASSERT_TRUE(WaitSettled(rig, a, 90000)) << Explain(rig);
  Observer& obs = rig.observer();
  const size_t mark = obs.Mark();

  // srva's worker gets stuck in its next card read or probe.
  a.Write(kHoldFile, "");
  ASSERT_TRUE(WaitDraining(rig, [&] { return a.Exists(kEnteredFile); }, 30))
      << "srva's worker made no card request\n" << Explain(rig, mark);
  const auto held_at = RigClock::now();

  // srvb claims the office once srva has been silent for its limit: not
  // before the bound, and within the limit and a few cycles after it.
  const double claim_by = kBoundSeconds + kReportPeriodSeconds + kCapableSilenceSeconds + 40;
  const FramePredicate b_claims = election::MasterReportFrom(b.address());
  WaitDraining(rig, [&] { return obs.Count(b_claims, mark) > 0; },
               claim_by - Seconds(RigClock::now() - held_at));
  const std::optional<Frame> claim =
      obs.Count(b_claims, mark) > 0 ? std::optional<Frame>(obs.Frames(b_claims, mark)[0])
                                    : std::nullopt;
  const auto until = claim ? claim->time : RigClock::now();
  const std::string claimed =
      claim ? "srvb claimed the office " + std::to_string(Seconds(claim->time - held_at)) + " s in"
            : "srvb had not claimed the office " + std::to_string(Seconds(until - held_at)) +
                  " s in";
  std::vector<Frame> a_reports = obs.Frames(election::StatusReportFrom(a.address()));
  a_reports.erase(std::remove_if(a_reports.begin(), a_reports.end(),
                                 [&](const Frame& f) { return f.time > until; }),
                  a_reports.end());
  ASSERT_FALSE(a_reports.empty()) << obs.Dump();
  const double reported_for = Seconds(a_reports.back().time - held_at);
  // While an exchange could still be under way the master is heard as
  // before, as master, and nobody else claims the office.
  ASSERT_GE(reported_for, kBoundSeconds - 2 * kReportPeriodSeconds)
      << "srva's last report came " << reported_for << " s into the hold; " << claimed << "\n"
      << Explain(rig, mark);
  EXPECT_LT(LongestGap(a_reports, held_at, a_reports.back().time), kCapableSilenceSeconds);
  for (const Frame& f : a_reports) {
    if (f.time < held_at) continue;
    EXPECT_EQ(f.msg.type, PAVYR_M_MASTER) << f.Describe();
  }
  ASSERT_TRUE(claim) << claimed << "\n" << Explain(rig, mark);
  EXPECT_LE(reported_for, kBoundSeconds + kReportPeriodSeconds + 2);
  EXPECT_GE(Seconds(claim->time - a_reports.back().time), kCapableSilenceSeconds - 5);
  ASSERT_TRUE(a.WaitForLog(kHeldLine, 5000)) << LogTail(a);
  EXPECT_EQ(test::CountOf(a.Log(), kHeldLine), 1);

  // Held, srva follows srvb: it never claims the office while srvb holds it,
  // and the set settles on srvb.
  const size_t hand_over = claim->seq;
  EXPECT_TRUE(a.WaitForLog("YRserver: Master is (1)[srvb]", 20000)) << LogTail(a);
  EXPECT_TRUE(election::WaitSettled(obs, Shape(rig), b.address(), hand_over, seconds(60)))
      << obs.Dump(hand_over);
  EXPECT_EQ(obs.Count(election::MasterReportFrom(a.address()), hand_over), 0u)
      << "srva claimed the office while srvb held it";

  // Released, srva's worker moves again: its report resumes, it takes the
  // office back as the lower index, and srvb gives way at once.
  const size_t release = obs.Mark();
  ASSERT_EQ(unlink(a.Path(kHoldFile).c_str()), 0);
  EXPECT_TRUE(a.WaitForLog(kResumedLine, static_cast<int>(3 * kReportPeriodSeconds * 1000)))
      << LogTail(a);
  EXPECT_TRUE(election::WaitSettled(obs, Shape(rig), a.address(), release, seconds(90)))
      << obs.Dump(release);
  // At most a report of srvb's already on its way as srva's claim came.
  EXPECT_LE(election::DoubleMasterSeconds(obs, a.address(), release), 1.0)
      << "srvb went on claiming after srva took the office back";
  EXPECT_EQ(test::CountOf(a.Log(), kResumedLine), 1);
  EXPECT_EQ(test::CountOf(a.Log(), kHeldLine), 1);
  for (const char* name : {"srva", "srvb", "srvc"}) {
    EXPECT_TRUE(rig.server(name).ShutdownCommands().empty()) << name;
  }
  std::printf("held worker: srva reported for %.1f s into the hold, srvb claimed %.1f s in\n",
              reported_for, Seconds(claim->time - held_at));
}

}  // namespace
}  // namespace tarvex::rig::roads
