// The scheduled power-off on real daemons: every server of the set holds
// an OFF time that has come (this minute, or the next one when the minute
// turns while the daemons start) and ON times tomorrow. Each reports
// pending, the master orders each other server off (0x32), each runs its
// normal shutdown jobs and shuts down, and the master puts the card to
// sleep for the seconds until the earliest ON time of the servers it feeds
// (less the card's own delays). Without any ON time the card is switched
// off instead.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "roads_fixture.h"

namespace tarvex::rig::roads {
namespace {

const std::vector<std::string> kAll = {"srva", "srvb", "srvc"};
// ON times tomorrow, minutes after this minute; srvb's is the earliest.
constexpr int kOnMinutes[] = {24 * 60 + 30, 24 * 60 + 10, 24 * 60 + 20};
// The sleep command leaves the card's shut-off delay (90 s), low-battery
// run time (120 s) and a 30 s margin before the ON time, cut down to a
// whole tenth of an hour.
constexpr int kCardLead = 90 + 120 + 30;
constexpr int kTenthHour = 360;


// This minute's start (local time, seconds 0).
time_t ThisMinute() {
  const time_t now = time(nullptr);
  return now - now % 60;
}

RoadShape ScheduledSet(bool with_on_times, time_t minute) {
  RoadShape shape;
  for (int i = 0; i < 3; ++i) {
    std::string schedule = ScheduleLine("OFF", minute) + ScheduleLine("OFF", minute + 60);
    Keys config = {{"CondExpr", "TIM"}};
    if (with_on_times) {
      schedule += ScheduleLine("ON", minute + 60 * kOnMinutes[i]);
      config.emplace_back("P0x", "080000000000000000");
    }
    shape.config.push_back(config);
    shape.files.push_back({{"data/schedule.vsk", schedule}});
  }
  return shape;
}

// A read that gets no answer (-1, a loaded machine) says nothing: only a
// value the card holds other than 1 shows a command.
bool CardCommanded(RigCard& card) {
  const auto commanded = [](int64_t v) { return v != 1 && v != -1; };
  return commanded(CardNumber(card, kUpsSleep)) || commanded(CardNumber(card, kUpsOff));
}

struct Road {
  std::string master;
  RigClock::time_point t_start, t_up;
  std::vector<std::optional<RigClock::time_point>> down;
  RigClock::time_point t_card;
  time_t card_wall = 0;
};

void RunScheduledRoad(Rig& rig, Road* road) {
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  road->t_up = RigClock::now();
  // The control terminal of the lowest index wins the election (srvb may
  // announce itself for a moment at start-up).
  RigServer* master = &rig.server("srva");
  road->master = master->address();
  ASSERT_FALSE(WaitMaster(rig).empty()) << rig.observer().Dump();
  for (const std::string& name : kAll) {
    EXPECT_TRUE(rig.server(name).WaitForLog("OFF Time comming!!", 120000)) << name << "\n"
                                                                         << Explain(rig);
  }
  road->down = WaitShutdowns(rig, kAll, 180000, [&] { return CardCommanded(rig.card(0)); });
  road->t_card = RigClock::now();
  road->card_wall = time(nullptr);
  for (size_t i = 0; i < kAll.size(); ++i) ASSERT_TRUE(road->down[i]) << kAll[i] << "\n" << Explain(rig);
  ASSERT_TRUE(CardCommanded(rig.card(0))) << Explain(rig);

  // The master ordered each other server off, once it was pending; no
  // power-fail request went out.
  for (const std::string& name : kAll) {
    RigServer& s = rig.server(name);
    const size_t n = rig.observer().Count(And(Request(PAVYR_M_POWER_OFF), To(s.address())));
    if (s.address() == road->master) {
      EXPECT_EQ(n, 0u);
    } else {
      EXPECT_GE(n, 1u) << name << "\n" << Explain(rig);
    }
    for (const Frame& f : rig.observer().Frames(And(Request(PAVYR_M_POWER_OFF), To(s.address())))) {
      EXPECT_EQ(f.src, road->master) << f.Describe();
      EXPECT_STREQ(f.msg.name, name.c_str()) << f.Describe();
    }
  }
  EXPECT_EQ(rig.observer().Count(Request(PAVYR_M_POWER_FAIL_OFF)), 0u) << Explain(rig);
  std::this_thread::sleep_for(seconds(3));
  for (const std::string& name : kAll) {
    RigServer& s = rig.server(name);
    ExpectShutDownOnce(s, false);
    EXPECT_EQ(SyslogCount(s, "[YR_SLOG_SRV_SHUTDOWN]"), 1) << name;
    EXPECT_EQ(SyslogCount(s, "[YR_SLOG_PFAIL_SHUTDOWN]"), 0) << name;
    if (s.address() == road->master) continue;
    const std::string event = "[YR_SLOG_SNMP_SHUTDOWN]( Server(" + name + "):[IP=" +
                              s.address() + "] )";
    EXPECT_EQ(SyslogCount(*master, event), 1) << event;
  }
  EXPECT_EQ(CardNumber(rig.card(0), kConserveBattery), 1) << "no power-fail switch-off";
}

void PrintRoad(const char* what, const Road& road) {
  std::printf("%s: set up %.1f s;", what, Seconds(road.t_up - road.t_start));
  for (size_t i = 0; i < kAll.size(); ++i) {
    std::printf(" %s down %.1f s;", kAll[i].c_str(), Seconds(*road.down[i] - road.t_up));
  }
  std::printf(" card commanded by %.1f s; whole road %.0f s\n", Seconds(road.t_card - road.t_up),
              Seconds(RigClock::now() - road.t_start));
}

TEST(ScheduleRoad, OffTimeTakesTheSetDownAndTheCardSleepsUntilTheEarliestOnTime) {
  Road road;
  road.t_start = RigClock::now();
  const time_t minute = ThisMinute();
  Rig rig(RoadOptions(ScheduledSet(true, minute)));
  ASSERT_NO_FATAL_FAILURE(RunScheduledRoad(rig, &road));
  RigCard& card = rig.card(0);
  EXPECT_EQ(CardNumber(card, kUpsSleep), 3) << Explain(rig);
  EXPECT_EQ(CardNumber(card, kUpsOff), 1) << Explain(rig);
  // Asleep until srvb's ON time, the earliest (the ON lines counted from
  // the minute the schedule was written for).
  const time_t earliest = minute + 60 * kOnMinutes[1];
  const int64_t until = static_cast<int64_t>(earliest - road.card_wall) - kCardLead;
  const int64_t sleep_s = CardNumber(card, kSleepTime) / 100;
  EXPECT_LE(sleep_s, until + 5) << Explain(rig);
  EXPECT_GT(sleep_s, until - kTenthHour - 60) << Explain(rig);
  EXPECT_EQ(sleep_s % kTenthHour, 0);
  PrintRoad("scheduled road", road);
}

TEST(ScheduleRoad, OffTimeWithoutOnTimeSwitchesTheCardOff) {
  Road road;
  road.t_start = RigClock::now();
  Rig rig(RoadOptions(ScheduledSet(false, ThisMinute())));
  ASSERT_NO_FATAL_FAILURE(RunScheduledRoad(rig, &road));
  RigCard& card = rig.card(0);
  EXPECT_EQ(CardNumber(card, kUpsOff), 3) << Explain(rig);
  EXPECT_EQ(CardNumber(card, kUpsSleep), 1) << Explain(rig);
  PrintRoad("scheduled road without ON time", road);
}

// ---- a peer whose shutdown jobs take two minutes ------------------------------------

// Replaces the value of `key` in a server's config.vsk keys (or adds it).
void SetKey(Keys* keys, const std::string& key, const std::string& value) {
  for (auto& kv : *keys) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  keys->emplace_back(key, value);
}

// srva (the master) and srvb share ups1 and reach their OFF time together;
// srvb's shutdown job takes two minutes (its job time-out, and the master's
// view of it, three). The master orders srvb at its own last action steps
// and then waits: the card is commanded only once srvb has shut down, and
// it sleeps until srvb's ON time, the earlier of the two, so both come back.
TEST(ScheduleRoad, SharedUpsWaitsForThePeersSlowJobsAndSleepsUntilItsOnTime) {
  const auto t_start = RigClock::now();
  const time_t minute = ThisMinute();
  RoadShape shape = ScheduledSet(true, minute);
  shape.servers = 2;
  RigOptions options = RoadOptions(shape);
  constexpr int kPeerJobSeconds = 120;
  for (ServerSpec& s : options.servers) SetKey(&s.config, "DownJobTm", "3");
  for (auto& [path, content] : options.servers[1].files) {
    if (path == "data/downjob.vsk") {
      content = "sleep " + std::to_string(kPeerJobSeconds) + "; touch $TARVEX_ROOT/" +
                kNormalJobMarker + "\n";
    }
  }
  Rig rig(options);
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  ASSERT_EQ(WaitMaster(rig), rig.server("srva").address()) << rig.observer().Dump();
  RigServer& master = rig.server("srva");
  RigServer& peer = rig.server("srvb");
  RigCard& card = rig.card(0);

  // The card is looked at every 100 ms. srvb's report of its OS shutdown
  // (status 4, sent as its OS shutdown begins) must be on the wire before
  // the card's first command; its shutdown command follows within the
  // card's shut-off delay.
  std::optional<RigClock::time_point> card_at, peer_down;
  test::WaitFor(
      [&] {
        if (!card_at && CardCommanded(card)) card_at = RigClock::now();
        if (!peer_down && !peer.ShutdownCommands().empty()) peer_down = RigClock::now();
        return card_at.has_value() && peer_down.has_value() &&
               !master.ShutdownCommands().empty();
      },
      (60 + 60 + kPeerJobSeconds + 240) * 1000, 100);
  ASSERT_TRUE(card_at) << Explain(rig);
  ASSERT_TRUE(peer_down) << Explain(rig);
  const std::vector<Frame> reports =
      rig.observer().Frames(And(MessageFromName("srvb"), MessageOfType(PAVYR_POWEROFF_REQUEST)));
  ASSERT_FALSE(reports.empty()) << Explain(rig);
  EXPECT_LT(reports.front().time, *card_at)
      << "the card was commanded before srvb reported its OS shutdown\n" << Explain(rig);
  EXPECT_LT(Seconds(*peer_down - *card_at), 90) << Explain(rig);
  EXPECT_GE(Seconds(*card_at - t_start), kPeerJobSeconds) << "the card did not wait for the jobs";
  const time_t card_wall = time(nullptr);
  ASSERT_TRUE(master.WaitForLog(" UPS peers are down...", 5000)) << LogTail(master);

  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(CardNumber(card, kUpsSleep), 3) << Explain(rig);
  EXPECT_EQ(CardNumber(card, kUpsOff), 1) << Explain(rig);
  // Asleep until srvb's ON time, which only its off report brought.
  const time_t earliest = minute + 60 * kOnMinutes[1];
  const int64_t until = static_cast<int64_t>(earliest - card_wall) - kCardLead;
  const int64_t sleep_s = CardNumber(card, kSleepTime) / 100;
  EXPECT_LE(sleep_s, until + 5) << Explain(rig);
  EXPECT_GT(sleep_s, until - kTenthHour - 60) << Explain(rig);
  for (RigServer* s : {&master, &peer}) ExpectShutDownOnce(*s, false);
  std::printf("shared UPS, slow peer: srvb reported %.1f s before the card; whole road %.0f s\n",
              Seconds(*card_at - reports.front().time), Seconds(RigClock::now() - t_start));
}

// ---- a server fed by two units beside a neighbour on the second -----------------

// srva (the master) and srvb are fed by ups1 and ups2; srvc, in a sub-group
// of its own, by ups2 alone. srva and srvb reach their OFF time, srvc has
// no schedule and runs on: ups1 is put to sleep, ups2 keeps srvc powered
// and never gets an off, sleep or power-fail command.
TEST(ScheduleRoad, SecondUnitOfTheServersGoingDownKeepsTheirRunningNeighbourPowered) {
  const auto t_start = RigClock::now();
  const time_t minute = ThisMinute();
  RoadShape shape = ScheduledSet(true, minute);
  shape.config.resize(2);
  shape.files.resize(2);
  shape.own_card_for_c = true;
  shape.sub_group = std::string(linked::kFolderPowerUnits) + "Sub";
  Rig rig(RoadOptions(shape));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  ASSERT_EQ(WaitMaster(rig), rig.server("srva").address()) << rig.observer().Dump();
  RigServer& master = rig.server("srva");
  RigServer& neighbour = rig.server("srvc");
  // Both units feed the master, ups2 feeds srvc as well.
  ASSERT_TRUE(master.WaitForLog(" myIndex=(0) my.snmpCount=(2)", 30000)) << LogTail(master);

  const auto down = WaitShutdowns(rig, {"srva", "srvb"}, 240000,
                                  [&] { return CardCommanded(rig.card(0)); });
  ASSERT_TRUE(down[0] && down[1]) << Explain(rig);
  ASSERT_TRUE(CardCommanded(rig.card(0))) << Explain(rig);
  // The master's shutdown command follows its UPS command: a look at the
  // card (a command still being retried would show by now) and at srvc.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_TRUE(Untouched(rig.card(1))) << "ups2 was commanded under srvc\n" << Explain(rig);
  EXPECT_TRUE(master.WaitForLog(" UPS Off cancel (1)[ups2]", 1000)) << LogTail(master);
  EXPECT_TRUE(neighbour.ShutdownCommands().empty()) << Explain(rig);
  EXPECT_EQ(rig.observer().Count(And(Request(-1), To(neighbour.address()))), 0u)
      << "srvc was ordered\n" << Explain(rig);
  // ups1 sleeps until srvb's ON time, the earliest of the servers it feeds.
  EXPECT_EQ(CardNumber(rig.card(0), kUpsSleep), 3) << Explain(rig);
  std::printf("two units beside a running neighbour: whole road %.0f s\n",
              Seconds(RigClock::now() - t_start));
}

}  // namespace
}  // namespace tarvex::rig::roads
