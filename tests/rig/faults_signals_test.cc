// SIGTERM at each phase of the shutdown road, and a master restarted in the
// middle of it.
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
// off, once every fed server has gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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

}  // namespace
}  // namespace tarvex::rig::faults
