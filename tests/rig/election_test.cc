// The election of a linked set with real daemons: control terminals srva
// (index 0) and srvb (index 1), linked terminal srvc, one simulated card.
// The lowest index among the master-capable servers that hear each other is
// the master; a silent master is marked 193 after the silence limit of a
// master-capable server (50 s; a linked terminal waits 180 s) and the next
// one takes over; a returning lower index asks the master in office for
// every server's state (194, 500 ms apart) and then takes over.
//
// What the wire shows (election_watch.h): status reports are broadcasts of
// the sender's RunFlag, 192 from the master, every eighth two-second cycle
// (16 s) and on every change; a linked terminal polls the master it follows
// with unicast 194 requests, or every master-capable server when it knows
// none. Every worker starts after SleepTime 1 s; srva gets a SleepTime above
// one report period when it comes back, so it hears the master in office
// before its first cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "card_value.h"
#include "election_watch.h"
#include "rig.h"
#include "road_helpers.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

using election::ActionDataRequest;
using election::DoubleMasterSeconds;
using election::MasterReportFrom;
using election::MasterSenders;
using election::SetShape;
using election::StatusReportFrom;
using election::WaitSettled;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Two servers' 192 announcements overlapping by more than this took more
// than one exchange (a report there, the hand-over report back) even on a
// loaded machine.
constexpr double kOneExchangeSeconds = 4.0;
constexpr int kReportPeriodSeconds = 16;
constexpr int kCycleSeconds = 2;
// Silence limits: a master-capable server's, a linked terminal's.
constexpr int kCapableSilenceSeconds = 50;
constexpr int kLinkedSilenceSeconds = 180;
constexpr char kReturnSleepTime[] = "20";

// The card's settings as the tree gives them, and where the push puts them.
struct CardSetting {
  const char* key;
  const char* value;
  const char* oid;  // under the UPS MIB
  int64_t on_card;  // seconds become hundredths
};
const CardSetting kCardSettings[] = {
    {"ShutoffDelay", "300", ".5.2.10.0", 30000},
    {"ReturnDelay", "30", ".5.2.9.0", 3000},
    {"HighTransferVolt", "250", ".5.2.2.0", 250},
    {"LowTransferVolt", "200", ".5.2.3.0", 200},
    {"ConfigAlarm", "2", ".5.2.4.0", 2},
    {"ConfigAlarmTimer", "30", ".5.2.5.0", 3000},
    {"MinReturnCapacity", "50", ".5.2.6.0", 50},
    {"Sensitivity", "2", ".5.2.7.0", 2},
    {"LowBatteryRunTime", "240", ".5.2.8.0", 24000},
    {"BattExhaustThresh", "60", ".5.2.14.0", 6000},
    {"TestDiagnosticSchedule", "4", ".7.2.1.0", 4},
};

// `card`: the set's UPS card on the main bridge, as the card probe needs.
RigOptions ElectionSet(bool card = true) {
  RigOptions o;
  o.cards = card ? 1 : 0;
  for (const auto& [name, role] :
       {std::pair{"srva", kControl}, std::pair{"srvb", kControl}, std::pair{"srvc", kLinked}}) {
    o.servers.push_back({name, role, {{"SleepTime", "1"}}});
  }
  // The rig's default tree, with the card's settings on the UPS leaf.
  std::vector<test::TreeLeaf> cards;
  if (card) {
    Keys ups;
    for (const CardSetting& s : kCardSettings) ups.emplace_back(s.key, s.value);
    cards.push_back({"ups1", CardAddress(0), 0, 0, ups});
  }
  o.tree = DefaultTree(o, cards).Ini();
  return o;
}

SetShape Shape(Rig& rig, bool with_a = true) {
  SetShape s;
  if (with_a) s.capable.push_back(rig.server("srva").address());
  s.capable.push_back(rig.server("srvb").address());
  s.linked.push_back(rig.server("srvc").address());
  return s;
}

// The RunFlag `viewer` holds for `subject` in its status file.
std::string RunFlagIn(const RigServer& viewer, const RigServer& subject) {
  return IniValue(viewer.Read("data/yr_e_net_d.vsk"), subject.address(), "RunFlag");
}

// The log lines of a server that are not the main loop's once-a-second
// condition trace, the last `max` of them.
std::string LogTail(const RigServer& s, size_t max = 60) {
  std::vector<std::string> lines;
  const std::string text = s.Log();
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (line.find("CheckCondition(") == std::string::npos) lines.push_back(line);
  }
  std::string out;
  for (size_t i = lines.size() > max ? lines.size() - max : 0; i < lines.size(); ++i) {
    out += "  " + lines[i] + "\n";
  }
  return out;
}

std::string Explain(Rig& rig, size_t mark) {
  std::string out;
  for (const char* name : {"srva", "srvb", "srvc"}) {
    out += std::string(name) + " log:\n" + LogTail(rig.server(name));
  }
  return out + "wire:\n" + rig.observer().Dump(mark, 120);
}

// Starts the set and waits for it to settle on srva. The seconds from the
// last daemon's main loop to one master (srva announced 192, srvb's latest
// report is not 192) and to the whole set on it (srvc polls srva).
struct StartTimes {
  double one_master = -1;
  double settled = -1;
};
StartTimes StartAndSettleOnA(Rig& rig) {
  StartTimes out;
  if (!rig.StartAll()) {
    ADD_FAILURE() << rig.error();
    return out;
  }
  const auto t0 = RigClock::now();
  const std::string a = rig.server("srva").address();
  SetShape capable = Shape(rig);
  capable.linked.clear();
  const auto one = WaitSettled(rig.observer(), capable, a, 0, seconds(90));
  const auto all = WaitSettled(rig.observer(), Shape(rig), a, 0, seconds(90));
  if (!one || !all) {
    ADD_FAILURE() << "no single master after the start\n" << Explain(rig, 0);
    return out;
  }
  out.one_master = Seconds(*one - t0);
  out.settled = Seconds(*all - t0);
  return out;
}

// How often `what` is in a server's log.
int Count(const RigServer& s, const std::string& what) { return test::CountOf(s.Log(), what); }

TEST(Election, StartElectsTheFirstControlTerminalAndItProbesTheCard) {
  Rig rig(ElectionSet());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  RigServer& c = rig.server("srvc");
  const StartTimes start = StartAndSettleOnA(rig);
  ASSERT_GE(start.settled, 0);
  std::printf("start: one master (srva) %.1f s and the whole set on it %.1f s after the last "
              "daemon reached its main loop\n",
              start.one_master, start.settled);
  // Workers start a second after the main loop. srva may come second and
  // take over from srvb (two requests 500 ms apart first). The linked
  // terminal may have taken srvb's start announcement, and then follows
  // srva at srva's next report, two polls later.
  EXPECT_LT(start.one_master, 20.0) << Explain(rig, 0);
  EXPECT_LT(start.settled, 20.0 + kReportPeriodSeconds + 4 * kCycleSeconds) << Explain(rig, 0);

  // srvb's start announcement, if it made one, was answered in one exchange.
  EXPECT_LE(DoubleMasterSeconds(rig.observer(), a.address(), 0), kOneExchangeSeconds)
      << Explain(rig, 0);
  // Over one report period from here only srva announces 192; srvb reports
  // normal operation.
  const size_t mark = rig.observer().Mark();
  ASSERT_TRUE(rig.observer().WaitFor(StatusReportFrom(b.address()),
                                     seconds(kReportPeriodSeconds + 10), mark))
      << Explain(rig, mark);
  ASSERT_TRUE(rig.observer().WaitFor(MasterReportFrom(a.address()),
                                     seconds(kReportPeriodSeconds + 10), mark))
      << Explain(rig, mark);
  EXPECT_EQ(MasterSenders(rig.observer(), mark), std::vector<std::string>{a.address()})
      << Explain(rig, mark);
  for (const Frame& f : rig.observer().Frames(StatusReportFrom(b.address()), mark)) {
    EXPECT_EQ(f.msg.type, 2) << f.Describe();
  }
  // srvc polls srva, and srva answers.
  EXPECT_TRUE(rig.observer().WaitFor(ActionDataRequest(c.address(), a.address()), seconds(10)))
      << Explain(rig, 0);
  EXPECT_TRUE(rig.observer().WaitFor(
      [&](const Frame& f) {
        return f.is_message && f.msg.type == PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2 &&
               f.src == a.address() && f.dst == c.address();
      },
      seconds(10)))
      << Explain(rig, 0);

  // Each worker writes the status file: srva is the master in every one.
  for (RigServer* s : {&a, &b, &c}) {
    EXPECT_TRUE(test::WaitFor(
        [&] {
          return RunFlagIn(*s, a) == "192" && RunFlagIn(*s, b) == "2" && RunFlagIn(*s, c) == "2";
        },
        10000))
        << s->name() << ":\n"
        << s->Read("data/yr_e_net_d.vsk");
  }

  // The master's probe sweep (the first entry in its first cycle) records
  // the card and pushes the UPS settings of the tree.
  ASSERT_TRUE(a.WaitForText("data/velkor.log", "ConfigData Set:OK", 30000))
      << a.Read("data/velkor.log") << LogTail(a);
  const std::string info = a.Read("data/UPS/UPSinfo.ini");
  EXPECT_EQ(IniValue(info, "index", CardAddress(0)), "1000") << info;
  EXPECT_EQ(IniValue(info, "1000", "IP"), CardAddress(0)) << info;
  EXPECT_NE(IniValue(info, "1000", "CardInfo").find("Simulated UPS network card"),
            std::string::npos)
      << info;
  EXPECT_FALSE(IniValue(info, "1000", "CardMIBrev").empty()) << info;
  EXPECT_NE(IniValue(info, "1000", "UPS_type").find("Smart-UPS 1500"), std::string::npos) << info;
  EXPECT_NE(IniValue(info, "1000", "UPS_Sno.").find("AS0123456789"), std::string::npos) << info;
  for (const CardSetting& s : kCardSettings) {
    const auto v = rig.card(0).Get(cardsim::UpsOid(s.oid));
    ASSERT_TRUE(v.has_value()) << s.key;
    EXPECT_EQ(v->number, s.on_card) << s.key;
  }
  // The linked terminal only reads the card (no push from there).
  EXPECT_EQ(test::CountOf(c.Read("data/velkor.log"), "ConfigData Set:OK"), 0);
}

TEST(Election, KilledMasterIsReplacedAndTakesOverAgainWhenBack) {
  Rig rig(ElectionSet());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  RigServer& c = rig.server("srvc");
  ASSERT_GE(StartAndSettleOnA(rig).settled, 0);
  Observer& obs = rig.observer();

  // ---- srva dies ------------------------------------------------------------
  const size_t kill_mark = obs.Mark();
  const auto t_kill = RigClock::now();
  ASSERT_EQ(a.Kill(), 1);
  ASSERT_TRUE(test::WaitFor([&] { return a.DaemonPids().empty(); }, 5000));
  const std::optional<Frame> last_a = election::LastHeard(obs, a.address(), "srva", b.address());
  ASSERT_TRUE(last_a);

  // srvb marks it 193 once it was silent for the limit, and takes over in
  // its next cycle.
  const std::string stopped = "YRserver check: [srva] status:0xc0 -> PAVYR_M_MASTER_STOPED";
  ASSERT_TRUE(b.WaitForLog(stopped, (kCapableSilenceSeconds + kReportPeriodSeconds + 30) * 1000))
      << Explain(rig, kill_mark);
  const auto t_193 = RigClock::now();
  const auto b192 = obs.WaitFor(MasterReportFrom(b.address()), seconds(30), kill_mark);
  ASSERT_TRUE(b192) << Explain(rig, kill_mark);
  const double silent_to_193 = Seconds(t_193 - last_a->time);
  const double silent_to_192 = Seconds(b192->time - last_a->time);
  std::printf(
      "kill: srvb last heard srva %.1f s before the kill; marked it 193 %.1f s and "
      "announced 192 %.1f s after that (%.1f s after the kill)\n",
      Seconds(t_kill - last_a->time), silent_to_193, silent_to_192, Seconds(b192->time - t_kill));
  EXPECT_GE(silent_to_193, kCapableSilenceSeconds - 1.0);
  EXPECT_LE(silent_to_193, kCapableSilenceSeconds + 3 * kCycleSeconds + 4.0);
  EXPECT_LE(Seconds(b192->time - t_193), 2 * kCycleSeconds + 4.0);
  EXPECT_TRUE(test::WaitFor([&] { return RunFlagIn(b, a) == "193"; }, 10000))
      << b.Read("data/yr_e_net_d.vsk");

  // srvc follows once srva was silent for its own limit (180 s): it marks
  // srva 193 and takes srvb at srvb's next report.
  const auto on_b = WaitSettled(obs, Shape(rig, false), b.address(), kill_mark,
                                seconds(kLinkedSilenceSeconds + 2 * kReportPeriodSeconds + 30));
  ASSERT_TRUE(on_b) << Explain(rig, kill_mark);
  const std::optional<Frame> c_heard = election::LastHeard(obs, a.address(), "srva", c.address());
  ASSERT_TRUE(c_heard);
  std::printf("kill: srvc followed srvb %.1f s after it last heard srva\n",
              Seconds(*on_b - c_heard->time));
  EXPECT_GE(Seconds(*on_b - c_heard->time), kLinkedSilenceSeconds - 1.0);
  EXPECT_GE(Count(c, stopped), 1) << LogTail(c);
  EXPECT_GE(Count(c, "YRserver: Master is (1)[srvb]"), 1) << LogTail(c);
  // Nobody but srvb announced 192 since the kill.
  EXPECT_EQ(MasterSenders(obs, kill_mark), std::vector<std::string>{b.address()});

  // ---- srva comes back, with a start delay above one report period -----------
  {
    std::string config = a.Read("data/config.vsk");
    const size_t at = config.find("SleepTime=1\n");
    ASSERT_NE(at, std::string::npos) << config;
    config.replace(at, 12, std::string("SleepTime=") + kReturnSleepTime + "\n");
    a.Write("data/config.vsk", config);
  }
  const size_t back_mark = obs.Mark();
  const auto t_back = RigClock::now();
  ASSERT_TRUE(a.Restart()) << a.Log();
  // Its first cycle finds srvb in office (heard during the delay): one 194
  // per other server to srvb, 500 ms apart, srvb answering each; then 192.
  const auto a192 = obs.WaitFor(MasterReportFrom(a.address()), seconds(60), back_mark);
  ASSERT_TRUE(a192) << Explain(rig, back_mark);
  std::vector<Frame> asks;
  for (const Frame& f : obs.Frames(ActionDataRequest(a.address(), b.address()), back_mark)) {
    if (f.time < a192->time) asks.push_back(f);
  }
  ASSERT_EQ(asks.size(), 2u) << Explain(rig, back_mark);
  EXPECT_STREQ(asks[0].msg.name, "srvb");
  EXPECT_EQ(asks[0].msg.param, 1);
  EXPECT_STREQ(asks[0].msg.code, "rigCode");
  EXPECT_STREQ(asks[1].msg.name, "srvc");
  EXPECT_EQ(asks[1].msg.param, 2);
  EXPECT_GE(Seconds(asks[1].time - asks[0].time), 0.4);
  EXPECT_GE(Seconds(a192->time - asks[1].time), 0.4);
  const size_t answers = obs.Count(
      [&](const Frame& f) {
        return f.is_message && f.msg.type == PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2 &&
               f.src == b.address() && f.dst == a.address() && f.time < a192->time;
      },
      back_mark);
  EXPECT_EQ(answers, 2u) << Explain(rig, back_mark);
  EXPECT_GE(Count(a, " now Master is (1). I am (0). Master Data read(0 to 3)"), 1) << LogTail(a);

  // srvb hands over at once; srvc leaves srvb when it reports normal
  // operation, and takes srva at its next report.
  const auto on_a =
      WaitSettled(obs, Shape(rig), a.address(), back_mark, seconds(2 * kReportPeriodSeconds + 30));
  ASSERT_TRUE(on_a) << Explain(rig, back_mark);
  std::printf(
      "back: srva announced 192 %.1f s after its restart (start delay %s s); the set "
      "settled on it %.1f s after the restart\n",
      Seconds(a192->time - t_back), kReturnSleepTime, Seconds(*on_a - t_back));
  EXPECT_LE(Seconds(*on_a - a192->time), kReportPeriodSeconds + 2 * kCycleSeconds + 6.0);
  EXPECT_LE(DoubleMasterSeconds(obs, a.address(), back_mark), kOneExchangeSeconds)
      << Explain(rig, back_mark);
  EXPECT_GE(Count(b, "YRserver: Master is (0)[srva]"), 1) << LogTail(b);
  EXPECT_GE(Count(c, "YRserver: Master is Changed! (1) -> (0)[srva]"), 1) << LogTail(c);
  EXPECT_TRUE(
      test::WaitFor([&] { return RunFlagIn(c, a) == "192" && RunFlagIn(c, b) == "2"; }, 10000))
      << c.Read("data/yr_e_net_d.vsk");
}

// Without a card: the card would stay on one side, and a control terminal
// that cannot reach its card waits out SNMP time-outs in its cycles, which
// stretches its report period far beyond 16 s.
TEST(Election, PartitionedSidesElectTheirOwnAndMergeOnHeal) {
  Rig rig(ElectionSet(false));
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  ASSERT_GE(StartAndSettleOnA(rig).settled, 0);
  Observer& obs = rig.observer();

  // ---- srva alone on the second bridge -----------------------------------------
  const size_t cut_mark = obs.Mark();
  const auto t_cut = RigClock::now();
  ASSERT_TRUE(a.Partition());
  // The last srvb heard from srva: on the main bridge, also while the link
  // was being moved.
  const std::optional<Frame> last_a = election::LastHeard(obs, a.address(), "srva", b.address(), 0);
  ASSERT_TRUE(last_a);
  // srvb's side loses its master and elects srvb; srva stays master of its
  // own side.
  const auto b192 =
      obs.WaitFor(MasterReportFrom(b.address()),
                  seconds(kCapableSilenceSeconds + kReportPeriodSeconds + 30), cut_mark);
  ASSERT_TRUE(b192) << Explain(rig, cut_mark);
  EXPECT_EQ(b192->segment, 0);
  std::printf(
      "partition: srvb took over %.1f s after the cut (%.1f s after it last heard "
      "srva)\n",
      Seconds(b192->time - t_cut), Seconds(b192->time - last_a->time));
  const auto a192 =
      obs.WaitFor(MasterReportFrom(a.address()), seconds(kReportPeriodSeconds + 10), b192->seq);
  ASSERT_TRUE(a192) << Explain(rig, cut_mark);
  EXPECT_EQ(a192->segment, 1);

  // ---- healed -------------------------------------------------------------------
  const size_t heal_mark = obs.Mark();
  const auto t_heal = RigClock::now();
  ASSERT_TRUE(a.Heal());
  // (srvc never left srva: the cut was shorter than its silence limit; its
  // polls, one every fourth cycle without a card, went on to srva.)
  const auto settled = WaitSettled(obs, Shape(rig), a.address(), heal_mark,
                                   seconds(kReportPeriodSeconds + 2 * kCycleSeconds + 40), 1);
  ASSERT_TRUE(settled) << Explain(rig, heal_mark);
  const double heal_to_one = Seconds(*settled - t_heal);
  std::printf("heal: one master (srva) %.1f s after the heal\n", heal_to_one);
  EXPECT_LE(heal_to_one, kReportPeriodSeconds + 2 * kCycleSeconds + 6.0) << Explain(rig, heal_mark);
  EXPECT_LE(DoubleMasterSeconds(obs, a.address(), heal_mark), kOneExchangeSeconds)
      << Explain(rig, heal_mark);
  EXPECT_GE(Count(b, "YRserver: Master is (0)[srva]"), 1) << LogTail(b);
  // srvb's reports of 192 after the heal may reach srva before srva's own
  // reach srvb: srva names the wrong master once per sender.
  for (const char* name : {"srva", "srvb", "srvc"}) {
    RigServer& s = rig.server(name);
    for (const char* sender : {"(0)(srva)]", "(1)(srvb)]", "(2)(srvc)]"}) {
      EXPECT_LE(Count(s, std::string("Wrong Master found [") + sender), 1) << name << LogTail(s);
    }
  }
}

TEST(Election, MasterStoppedForAMinuteLeavesOneMasterWhenResumed) {
  Rig rig(ElectionSet());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  ASSERT_GE(StartAndSettleOnA(rig).settled, 0);
  Observer& obs = rig.observer();

  const size_t stop_mark = obs.Mark();
  const auto t_stop = RigClock::now();
  ASSERT_EQ(a.Pause(), 1);
  // srvb takes over during the minute (50 s of silence after srva's last
  // report, which came at most one report period before the stop).
  const auto b192 = obs.WaitFor(MasterReportFrom(b.address()), seconds(60), stop_mark);
  std::this_thread::sleep_until(t_stop + seconds(60));
  const size_t resume_mark = obs.Mark();
  const auto t_resume = RigClock::now();
  ASSERT_EQ(a.Resume(), 1);
  if (b192) {
    std::printf("stop: srvb took over %.1f s into srva's stop\n", Seconds(b192->time - t_stop));
  } else {
    std::printf("stop: srvb did not take over within srva's stop\n");
  }
  // srva, with the lower index, is the one master again.
  const auto settled =
      WaitSettled(obs, Shape(rig), a.address(), stop_mark, seconds(kReportPeriodSeconds + 40));
  ASSERT_TRUE(settled) << Explain(rig, stop_mark);
  std::printf("stop: one master (srva) %.1f s after the resume\n", Seconds(*settled - t_resume));
  EXPECT_TRUE(WaitSettled(obs, Shape(rig), a.address(), resume_mark, seconds(30)))
      << Explain(rig, resume_mark);
  EXPECT_LE(DoubleMasterSeconds(obs, a.address(), resume_mark), kOneExchangeSeconds)
      << Explain(rig, resume_mark);
  // ... and stays it: over the next report period srva alone announces 192.
  const size_t after = obs.Mark();
  ASSERT_TRUE(obs.WaitFor(MasterReportFrom(a.address()), seconds(kReportPeriodSeconds + 10), after))
      << Explain(rig, after);
  ASSERT_TRUE(obs.WaitFor(StatusReportFrom(b.address()), seconds(kReportPeriodSeconds + 10), after))
      << Explain(rig, after);
  EXPECT_EQ(MasterSenders(obs, after), std::vector<std::string>{a.address()})
      << Explain(rig, after);
}

}  // namespace
}  // namespace tarvex::rig
