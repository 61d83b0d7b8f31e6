// A master that goes down alone beside a running control terminal.
//
// Two control terminals for redundancy, each fed by a unit of its own:
// srva (index 0, the master) by ups1, srvb (index 1) by ups2; with a
// third server, srvc (a linked terminal) shares ups1 with srva and goes
// down with it. srvb has no schedule and its mains holds. srva goes down,
// by its OFF time or by a mains failure at ups1; on its way down it still
// tells the set 192 while it commands ups1, and srvb takes the office once
// srva has fallen silent. Whoever commands ups1, it must be
// commanded exactly once (a second command would switch it again, or put
// it to sleep with another time), with srva's ON time for a sleep; ups2
// feeds the running srvb and is never commanded; srvb runs on and ends as
// the set's master.
//
// Every card answers through a relay that records the SETs it forwards.
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "election_watch.h"
#include "faults_fixture.h"

namespace tarvex::rig::faults {
namespace {

using std::chrono::seconds;

const std::string kUpsOff = cardsim::UpsOid(".6.2.1.0");     // upsBasicControl... off
const std::string kUpsSleep = cardsim::UpsOid(".6.2.3.0");   // ... sleep
const std::string kSleepTime = cardsim::UpsOid(".5.2.11.0");  // ticks
// A sleep leaves the card's shut-off delay (90 s), low-battery run time
// (120 s) and a 30 s margin before the ON time, cut down to a whole tenth
// of an hour.
constexpr int kCardLead = 90 + 120 + 30;
constexpr int kTenthHour = 360;
// srva's ON time tomorrow, and srvc's (earlier), minutes after the OFF minute.
constexpr int kOnMinutesA = 24 * 60 + 30;
constexpr int kOnMinutesC = 24 * 60 + 10;
// A master-capable server takes a master unheard this long for stopped.
constexpr int kCapableSilenceSeconds = 50;


// One group: srva (and srvc) fed by its power units, ups1; srvb, the
// second control terminal, in a group folder of its own with ups2, nested
// in the control-terminal folder of the first, so that both control
// terminals manage the same subtree (one table, the same indexes) while
// each is fed by its own unit.
std::string TwoTerminalTree(bool with_c) {
  using linked::kFolderControl;
  using linked::kFolderLinked;
  using linked::kFolderPowerUnits;
  const std::string g = std::string(linked::kNetworkSection) + "\\RigGroup";
  const std::string ctrl = g + "\\" + kFolderControl;
  const std::string spare = ctrl + "\\Spare";
  std::string out;
  const auto section = [&out](const std::string& name, const Keys& keys) {
    out += "[" + name + "]\n";
    for (const auto& [k, v] : keys) out += k + "=" + v + "\n";
    out += "\n";
  };
  const auto leaf = [&](const std::string& path, const std::string& name, const std::string& ip,
                        int type) {
    Keys keys = {{"name", name}, {"IpAddress", ip}, {"type", std::to_string(type)},
                 {"message", name + " msg"}};
    if (type == 0) {
      keys.push_back({"PowerFailWatchTime", "5"});
      keys.push_back({"AutoReturn", "0"});
    }
    section(path + "\\" + name, keys);
  };
  section(linked::kRootSection, {{"Item00", linked::kNetworkSection}, {"report_wait", "1"}});
  section(linked::kNetworkSection, {{"Item00", g}});
  Keys group = {{"GroupName", "RigGroup"}, {"Item00", g + "\\RigGroup"}, {"Item01", ctrl}};
  if (with_c) group.push_back({"Item02", g + "\\" + kFolderLinked});
  group.push_back({with_c ? "Item03" : "Item02", g + "\\" + kFolderPowerUnits});
  section(g, group);
  section(g + "\\RigGroup", GroupKeys("RigGroup"));
  section(ctrl, {{"GroupName", "RigGroup"}, {"Item00", ctrl + "\\srva"}, {"Item01", spare}});
  leaf(ctrl, "srva", ServerAddress(0), kControl);
  section(spare, {{"GroupName", "Spare"},
                  {"Item00", spare + "\\Spare"},
                  {"Item01", spare + "\\" + kFolderControl},
                  {"Item02", spare + "\\" + kFolderPowerUnits}});
  section(spare + "\\Spare", GroupKeys("Spare"));
  section(spare + "\\" + kFolderControl,
          {{"GroupName", "Spare"}, {"Item00", spare + "\\" + kFolderControl + "\\srvb"}});
  leaf(spare + "\\" + kFolderControl, "srvb", ServerAddress(1), kControl);
  section(spare + "\\" + kFolderPowerUnits,
          {{"GroupName", "Spare"}, {"Item00", spare + "\\" + kFolderPowerUnits + "\\ups2"}});
  leaf(spare + "\\" + kFolderPowerUnits, "ups2", CardAddress(1), 0);
  if (with_c) {
    const std::string linked_folder = g + "\\" + kFolderLinked;
    section(linked_folder, {{"GroupName", "RigGroup"}, {"Item00", linked_folder + "\\srvc"}});
    leaf(linked_folder, "srvc", ServerAddress(2), kLinked);
  }
  const std::string power = g + "\\" + kFolderPowerUnits;
  section(power, {{"GroupName", "RigGroup"}, {"Item00", power + "\\ups1"}});
  leaf(power, "ups1", CardAddress(0), 0);
  return out;
}

RigOptions TwoTerminals(bool with_c) {
  RigOptions o;
  o.servers = {{"srva", kControl}, {"srvb", kControl}};
  if (with_c) o.servers.push_back({"srvc", kLinked});
  for (ServerSpec& s : o.servers) {
    s.config = {{"SleepTime", "1"}};
    if (s.name != "srvb") {
      s.config.push_back({"CondExpr", "TIM"});
      s.config.push_back({"P0x", "080000000000000000"});
    }
  }
  o.tree = TwoTerminalTree(with_c);
  o.cards = 2;
  o.card_relays = true;
  return o;
}

struct Commands {
  size_t off = 0, sleep = 0, power_fail_off = 0;
  size_t all() const { return off + sleep + power_fail_off; }
};
Commands CommandsAt(RigCard& card) {
  return {card.SetsOf(kUpsOff), card.SetsOf(kUpsSleep), card.SetsOf(kConserveBattery)};
}
std::string Describe(const Commands& c) {
  return "off " + std::to_string(c.off) + ", sleep " + std::to_string(c.sleep) +
         ", power-fail off " + std::to_string(c.power_fail_off);
}

class Handover {
 public:
  explicit Handover(bool with_c) : with_c_(with_c), rig_(TwoTerminals(with_c)) {}

  // The set up and settled: srva the master, known running to it.
  void Start() {
    std::string why;
    ASSERT_TRUE(rig_.ok()) << rig_.error();
    ASSERT_TRUE(rig_.StartAll()) << rig_.error();
    ASSERT_TRUE(rig_.server("srva").WaitForLog(kMasterReady, 60000)) << LogTail(rig_.server(0));
    // Each control terminal is fed by its own unit alone.
    ASSERT_TRUE(rig_.server("srva").WaitForLog(" myIndex=(0) my.snmpCount=(1)", 1000))
        << LogTail(rig_.server(0));
    ASSERT_TRUE(rig_.server("srvb").WaitForLog(" myIndex=(1) my.snmpCount=(1)", 1000))
        << LogTail(rig_.server(1));
    std::vector<std::string> others = {"srvb"};
    if (with_c_) others.push_back("srvc");
    ASSERT_TRUE(MasterKnows(rig_, "srva", others, 60000)) << Explain(rig_, {"srva", "srvb"});
    mark_ = rig_.observer().Mark();
  }

  // srva's command reached ups1 and srva shut down; then srvb's take-over
  // and long enough after it for a second command to show.
  void WatchTheRoad(int timeout_s) {
    RigServer& a = rig_.server("srva");
    ASSERT_TRUE(test::WaitFor(
        [&] { return CommandsAt(rig_.card(0)).all() > 0 && !a.ShutdownCommands().empty(); },
        timeout_s * 1000, 200))
        << Describe(CommandsAt(rig_.card(0))) << "\n"
        << Explain(rig_, {"srva", "srvb"});
    card_wall_ = time(nullptr);
    down_at_ = RigClock::now();
    const std::string b = rig_.server("srvb").address();
    takeover_ = rig_.observer().WaitFor(election::MasterReportFrom(b), seconds(kCapableSilenceSeconds + 90),
                                        mark_);
    ASSERT_TRUE(takeover_) << "srvb never took the office\n" << Explain(rig_, {"srva", "srvb"});
    std::printf("srvb took the office %.1f s after srva's shutdown\n",
                Seconds(takeover_->time - down_at_));
    // The new master's first action steps, a full poll of the cards and a
    // second look after srva's silence limit.
    std::this_thread::sleep_for(seconds(30));
  }

  void ExpectOneMasterLeftRunning() {
    RigServer& a = rig_.server("srva");
    RigServer& b = rig_.server("srvb");
    EXPECT_EQ(a.ShutdownCommands().size(), 1u) << Explain(rig_, {"srva"});
    EXPECT_TRUE(b.ShutdownCommands().empty()) << Explain(rig_, {"srvb"});
    if (with_c_) {
      EXPECT_EQ(rig_.server("srvc").ShutdownCommands().size(), 1u);
    }
    const Commands ups2 = CommandsAt(rig_.card(1));
    EXPECT_EQ(ups2.all(), 0u) << "ups2 was commanded under srvb: " << Describe(ups2) << "\n"
                              << Explain(rig_, {"srvb"});
    // From its take-over on, every status srvb reports is the master's.
    for (const Frame& f : rig_.observer().Frames(election::StatusReportFrom(b.address()),
                                                 takeover_->seq)) {
      EXPECT_EQ(f.msg.type, PAVYR_M_MASTER) << "srvb left the office: " << f.Describe();
    }
  }

  Rig& rig() { return rig_; }
  time_t card_wall() const { return card_wall_; }

 private:
  bool with_c_;
  Rig rig_;
  size_t mark_ = 0;
  time_t card_wall_ = 0;
  RigClock::time_point down_at_{};
  std::optional<Frame> takeover_;
};

void OffTimeRoad(bool with_c) {
  Stopwatch t;
  Handover road(with_c);
  ASSERT_NO_FATAL_FAILURE(road.Start());
  t.Lap("settled");
  Rig& rig = road.rig();
  const time_t now = time(nullptr);
  const time_t minute = now - now % 60;
  // The minute may turn before the schedule thread reads the file.
  const std::string offs = ScheduleLine("OFF", minute) + ScheduleLine("OFF", minute + 60);
  rig.server("srva").Write("data/schedule.vsk", offs + ScheduleLine("ON", minute + 60 * kOnMinutesA));
  if (with_c) {
    rig.server("srvc").Write("data/schedule.vsk",
                             offs + ScheduleLine("ON", minute + 60 * kOnMinutesC));
  }
  ASSERT_NO_FATAL_FAILURE(road.WatchTheRoad(240));
  t.Lap("ups1 commanded, srvb master");
  ASSERT_NO_FATAL_FAILURE(road.ExpectOneMasterLeftRunning());
  const Commands ups1 = CommandsAt(rig.card(0));
  EXPECT_EQ(ups1.sleep, 1u) << Describe(ups1) << "\n" << Explain(rig, {"srva", "srvb"});
  EXPECT_EQ(ups1.all(), 1u) << Describe(ups1) << "\n" << Explain(rig, {"srva", "srvb"});
  // Asleep until the earliest ON time of the servers ups1 feeds.
  const time_t earliest = minute + 60 * (with_c ? kOnMinutesC : kOnMinutesA);
  const int64_t until = static_cast<int64_t>(earliest - road.card_wall()) - kCardLead;
  const std::optional<cardsim::Value> v = rig.card(0).Get(kSleepTime);
  ASSERT_TRUE(v.has_value());
  const int64_t sleep_s = v->number / 100;
  EXPECT_LE(sleep_s, until + 5) << Explain(rig, {"srva", "srvb"});
  EXPECT_GT(sleep_s, until - kTenthHour - 60) << Explain(rig, {"srva", "srvb"});
  t.Print(with_c ? "OFF time of srva and srvc beside srvb" : "OFF time of srva beside srvb");
}

TEST(FaultsHandover, MasterAtItsOffTimeBesideARunningTerminalSleepsItsUnitOnce) {
  OffTimeRoad(false);
}

TEST(FaultsHandover, MasterAndItsPeerAtTheirOffTimeBesideARunningTerminalSleepTheirUnitOnce) {
  OffTimeRoad(true);
}

TEST(FaultsHandover, MainsFailureAtTheMastersUnitAloneSwitchesItOffOnce) {
  Stopwatch t;
  Handover road(false);
  ASSERT_NO_FATAL_FAILURE(road.Start());
  t.Lap("settled");
  Rig& rig = road.rig();
  ASSERT_TRUE(MainsFails(rig, 0));
  ASSERT_NO_FATAL_FAILURE(road.WatchTheRoad(240));
  t.Lap("ups1 commanded, srvb master");
  ASSERT_NO_FATAL_FAILURE(road.ExpectOneMasterLeftRunning());
  const Commands ups1 = CommandsAt(rig.card(0));
  EXPECT_EQ(ups1.power_fail_off, 1u) << Describe(ups1) << "\n" << Explain(rig, {"srva", "srvb"});
  EXPECT_EQ(ups1.all(), 1u) << Describe(ups1) << "\n" << Explain(rig, {"srva", "srvb"});
  t.Print("mains failure at srva's unit beside srvb");
}

}  // namespace
}  // namespace tarvex::rig::faults
