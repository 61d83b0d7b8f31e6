// SIGTERM at each phase of the shutdown road, and a master restarted in the
// middle of it; daemons restarted around a scheduled shutdown.
//
// The set: srva, the master, and srve, a linked terminal, fed by no UPS;
// srvb, srvc and srvd fed by ups1 (card 0). A daemon that was told to stop
// before anything happened stops; once a power-fail order has started its
// shutdown, a SIGTERM (the one the OS sends while it goes down, or an
// operator's) must not cut the road short nor start it again: the server
// shuts down exactly once. Each fed server takes its SIGTERM at another
// phase: srvb while its power-fail job runs, srvc inside the OS shutdown
// sequence before the shutdown command, srvd after the command. The master
// is stopped once it has ordered the fed servers down and started again at
// once: it finds the failure again, and the card still gets its power-fail
// off.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "faults_fixture.h"

namespace tarvex::rig::faults {
namespace {

// A phase of one server's road: it opens with a line of the server's main
// log ("" = before the failure) and closes with another; a SIGTERM sent in
// it, and whether the daemon ends on it.
struct Phase {
  const char* server;
  const char* opens_at;
  const char* closes_at;
  bool stops;
  const char* name;
};

constexpr Phase kPhases[] = {
    {"srve", "", "", true, "idle, before the failure"},
    {"srvb", "YrPowerFailShutdownStart2...START", "OS Shutfdown Call Start!", false,
     "power-fail job running"},
    {"srvc", "clear Shutdown request_flag_file", "shutdown call... check", false,
     "OS shutdown sequence, before the command"},
    {"srvd", "wait for SIGTERM....", "", false, "after the shutdown command"},
};

RigOptions SignalSet() {
  // srvb's power-fail job takes 8 s, so its SIGTERM lands while it runs.
  ServerSpec b{"srvb", kLinked, {{"DownJob", "2"}, {"DownJobTm2", "1"}}};
  b.files = {{"data/downjob2.vsk", "sleep 8\n"}};
  return FaultOptions({.servers = {{"srva", kControl}, b, {"srvc", kLinked}, {"srvd", kLinked},
                                   {"srve", kLinked}},
                       .unfed = {"srva", "srve"},
                       .fed = {{"FedA", 0, {"srvb", "srvc", "srvd"}}}});
}

FramePredicate PowerFailOrder(const std::string& from) {
  return [from](const Frame& f) {
    return f.is_message && f.src == from && f.msg.type == PAVYR_SNMP_REQUEST_ACTION &&
           (f.msg.param == 0x31 || f.msg.param == 0x33);
  };
}

TEST(FaultsSignals, SigtermAtEachPhaseOfTheRoadAndAMasterRestartedInTheMiddle) {
  Rig rig(SignalSet());
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& master = rig.server("srva");
  ASSERT_TRUE(master.WaitForLog(kMasterReady, 30000)) << Explain(rig);
  Stopwatch t;

  // Each phase's SIGTERM goes as soon as the phase has opened; whether it
  // was still open then is checked by its closing line after the signal.
  bool signalled[std::size(kPhases)] = {};
  bool in_phase[std::size(kPhases)] = {};
  double at[std::size(kPhases)] = {};
  const auto signal_due = [&] {
    for (size_t i = 0; i < std::size(kPhases); ++i) {
      const Phase& p = kPhases[i];
      RigServer& s = rig.server(p.server);
      if (signalled[i]) continue;
      const std::string log = s.Log();
      if (p.opens_at[0] != '\0' && log.find(p.opens_at) == std::string::npos) continue;
      ASSERT_GE(s.Signal(SIGTERM), 1) << p.name;
      in_phase[i] = p.closes_at[0] == '\0' || log.find(p.closes_at) == std::string::npos;
      signalled[i] = true;
      at[i] = t.Now();
    }
  };
  ASSERT_NO_FATAL_FAILURE(signal_due());  // the idle phase
  ASSERT_TRUE(rig.server("srve").WaitForLog(kStopLine, 20000)) << Explain(rig, {"srve"});

  // The road, watched every 100 ms: the master is stopped once it has
  // ordered the fed servers down and is started again at once.
  const size_t mark = rig.observer().Mark();
  ASSERT_TRUE(MainsFails(rig, 0));
  // (The restart runs beside the watch, so no phase passes unseen.)
  std::thread restart;
  std::atomic<double> restarted{-1};
  std::atomic<bool> restart_ok{false};
  double ordered = -1, card_off = -1;
  const bool done = test::WaitFor(
      [&] {
        signal_due();
        if (ordered < 0 && rig.observer().Count(PowerFailOrder(master.address()), mark) > 0) {
          ordered = t.Now();
          EXPECT_EQ(master.Signal(SIGTERM), 1);
          restart = std::thread([&] {
            if (!test::WaitFor([&] { return master.DaemonPids().empty(); }, 20000)) return;
            restarted = t.Now();
            restart_ok = master.Start();
          });
        }
        if (card_off < 0 && CardSwitchedOff(rig, 0)) card_off = t.Now();
        for (const char* name : {"srvb", "srvc", "srvd"}) {
          if (rig.server(name).ShutdownCommands().empty()) return false;
        }
        for (bool s : signalled) {
          if (!s) return false;
        }
        return card_off >= 0;
      },
      180000, 100);
  if (restart.joinable()) restart.join();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(restart_ok) << Explain(rig);
  ASSERT_TRUE(done) << Explain(rig, {"srva", "srvb", "srvc", "srvd"});
  EXPECT_NE(master.Log().find(kStopLine), std::string::npos);
  EXPECT_EQ(test::CountOf(master.Log(), kMainLoopLine), 2) << Explain(rig);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  for (size_t i = 0; i < std::size(kPhases); ++i) {
    const Phase& p = kPhases[i];
    RigServer& s = rig.server(p.server);
    SCOPED_TRACE(std::string(p.server) + ", SIGTERM " + p.name);
    EXPECT_TRUE(in_phase[i]) << "the signal came after the phase had closed";
    if (p.stops) {
      EXPECT_TRUE(s.DaemonPids().empty());
      EXPECT_TRUE(s.ShutdownCommands().empty());
      continue;
    }
    // The signal changed nothing: one shutdown, and the daemon waits for
    // the end of the OS as before.
    EXPECT_EQ(s.ShutdownCommands().size(), 1u) << Explain(rig, {p.server});
    EXPECT_FALSE(s.DaemonPids().empty()) << Explain(rig, {p.server});
    EXPECT_EQ(s.Log().find(kStopLine), std::string::npos) << Explain(rig, {p.server});
  }
  // srvb's job ran to its end in spite of the signal.
  EXPECT_TRUE(rig.server("srvb").WaitForText("orvjob.log", "EndJob: Job[sleep 8] End!", 1000))
      << rig.server("srvb").Read("orvjob.log");
  EXPECT_TRUE(master.ShutdownCommands().empty());
  EXPECT_GE(card_off, restarted.load());
  EXPECT_GT(restarted.load(), ordered);
  std::printf("SIGTERM phases at");
  for (size_t i = 0; i < std::size(kPhases); ++i) std::printf(" %s %.1f s", kPhases[i].server, at[i]);
  std::printf("; master ordered %.1f s, restarted %.1f s, card off %.1f s; whole %.1f s\n", ordered,
              restarted.load(), card_off, t.Now());
}

// A fed server whose daemon dies (SIGKILL) right after it took its
// power-fail order and is started again at once: the server has not shut
// down, so the restarted daemon must still be brought down, once.
TEST(FaultsSignals, FedServerKilledAfterTakingItsOrderAndRestartedStillShutsDownOnce) {
  Rig rig(FaultOptions({.servers = {{"srva", kControl}, {"srvb", kLinked}, {"srvc", kLinked}},
                        .unfed = {"srva"},
                        .fed = {{"FedA", 0, {"srvb", "srvc"}}}}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& b = rig.server("srvb");
  ASSERT_TRUE(rig.server("srva").WaitForLog(kMasterReady, 30000)) << Explain(rig);
  ASSERT_TRUE(MasterKnows(rig, "srva", {"srvb", "srvc"})) << Explain(rig);
  Stopwatch t;
  ASSERT_TRUE(MainsFails(rig, 0));
  ASSERT_TRUE(b.WaitForLog(kTookOrder, 90000)) << Explain(rig, {"srva", "srvb"});
  ASSERT_EQ(b.Kill(), 1);
  const double killed = t.Now();
  ASSERT_TRUE(test::WaitFor([&] { return b.DaemonPids().empty(); }, 5000));
  ASSERT_TRUE(b.ShutdownCommands().empty()) << "the kill came too late to matter";
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(b.WaitRunning()) << Explain(rig, {"srvb"});
  const double restarted = t.Now();
  double down = -1, card_off = -1;
  const bool done = test::WaitFor(
      [&] {
        if (down < 0 && !b.ShutdownCommands().empty()) down = t.Now();
        if (card_off < 0 && CardSwitchedOff(rig, 0)) card_off = t.Now();
        return down >= 0 && card_off >= 0 && !rig.server("srvc").ShutdownCommands().empty();
      },
      120000, 200);
  std::printf("fed server killed %.1f s, restarted %.1f s, down %.1f s, card off %.1f s\n", killed,
              restarted, down, card_off);
  ASSERT_TRUE(done) << Explain(rig, {"srva", "srvb"});
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(b.ShutdownCommands().size(), 1u);
  EXPECT_EQ(rig.server("srvc").ShutdownCommands().size(), 1u);
}

// ---- restarts in the middle of a scheduled shutdown -----------------------------

const std::string kUpsOff = cardsim::UpsOid(".6.2.1.0");
const std::string kUpsSleep = cardsim::UpsOid(".6.2.3.0");

bool CardToldOffOrSleep(Rig& rig) {
  for (const std::string& oid : {kUpsOff, kUpsSleep}) {
    const std::optional<cardsim::Value> v = rig.card(0).Get(oid);
    if (v.has_value() && v->number != 1) return true;
  }
  return false;
}

// srvb, fed by ups1, has a power-off schedule ("TIM" in its condition)
// ten minutes ahead; srva, the master, has none. srvb is restarted once it
// has read its schedule; then its clock (through the clock seam) is moved
// to 15 s before the schedule's minute, so the test need not wait for the
// real one; the master is restarted once srvb reported its pending
// power-off. srvb still goes down once, and the card is told to switch off
// or sleep after the master came back.
TEST(FaultsSignals, RestartsBeforeAndDuringAScheduledShutdownStillTakeItOnce) {
  const time_t off_time = (time(nullptr) + 600) / 60 * 60;
  struct tm local {};
  localtime_r(&off_time, &local);
  char schedule[64];
  std::snprintf(schedule, sizeof schedule, "OFF=%04d/%02d/%02d-%02d:%02d\n", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
  OffsetFiles clock;
  clock.Set("srvb", "0");
  ServerSpec b{"srvb", kLinked, {{"CondExpr", "TIM"}}};
  b.files = {{"data/schedule.vsk", schedule}};
  b.env = {"TARVEX_WALL_OFFSET_FILE=" + clock.Path("srvb")};
  Rig rig(FaultOptions({.servers = {{"srva", kControl}, b},
                        .unfed = {"srva"},
                        .fed = {{"FedA", 0, {"srvb"}}}}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  Stopwatch t;
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& sb = rig.server("srvb");
  ASSERT_TRUE(a.WaitForLog(kMasterReady, 30000)) << Explain(rig);
  ASSERT_TRUE(MasterKnows(rig, "srva", {"srvb"})) << Explain(rig);
  ASSERT_TRUE(sb.WaitForLog("next schedule OFF is", 5000)) << Explain(rig, {"srvb"});

  // srvb restarted before its time: it reads the schedule again.
  ASSERT_TRUE(sb.Restart()) << Explain(rig, {"srvb"});
  ASSERT_TRUE(test::WaitFor([&] { return test::CountOf(sb.Log(), "next schedule OFF is") == 2; },
                            10000))
      << Explain(rig, {"srvb"});
  const double srvb_restarted = t.Now();
  clock.Set("srvb", std::to_string(off_time - 15 - time(nullptr)));
  ASSERT_TRUE(sb.WaitForLog("OFF Time comming!!", 120000)) << Explain(rig, {"srvb"});
  const double came = t.Now();

  // The master restarted once srvb reported its pending power-off.
  const size_t mark = rig.observer().Mark();
  ASSERT_TRUE(rig.observer().WaitFor(And(MessageOfType(3), MessageFrom(sb.address())),
                                     std::chrono::seconds(60), mark))
      << Explain(rig, {"srva", "srvb"});
  ASSERT_TRUE(a.Restart()) << Explain(rig);
  const double master_restarted = t.Now();

  double down = -1, card = -1;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        if (down < 0 && !sb.ShutdownCommands().empty()) down = t.Now();
        if (card < 0 && CardToldOffOrSleep(rig)) card = t.Now();
        return down >= 0 && card >= 0;
      },
      150000, 200))
      << Explain(rig, {"srva", "srvb"});
  EXPECT_GE(card, master_restarted);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(sb.ShutdownCommands().size(), 1u) << Explain(rig, {"srvb"});
  EXPECT_TRUE(a.ShutdownCommands().empty());
  EXPECT_EQ(test::CountOf(sb.Log(), "OFF Time comming!!"), 1);
  std::printf("schedule: srvb restarted %.1f s, its time came %.1f s, master restarted %.1f s, "
              "srvb down %.1f s, card told %.1f s\n",
              srvb_restarted, came, master_restarted, down, card);
}

}  // namespace
}  // namespace tarvex::rig::faults
