// The OS shutdown sequence: its decisions over small netItem fixtures and
// whole runs with every outside call recorded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "main_loop.h"
#include "mainloop_seams.h"
#include "os_shutdown_fixture.h"
#include "shutdown_jobs.h"
#include "ups_action.h"

namespace tarvex::test {
namespace {

using daemon::kStatePowerOff;
using daemon::kStateReboot;
using linked::kNoItem;

// ---- decisions ------------------------------------------------------------------

TEST(OsShutdownDecisions, MasterOnlyWhenInTheSet) {
  static linked::NetItem t;
  std::snprintf(t.ServerList[0].name, sizeof t.ServerList[0].name, "srva");
  std::snprintf(t.ServerList[2].name, sizeof t.ServerList[2].name, "srvc");
  struct Case {
    int32_t my, master;
    bool expected;
  } cases[] = {{0, 0, true}, {2, 2, true}, {1, 0, false}, {kNoItem, kNoItem, false},
               {kNoItem, 0, false}, {-1, -1, false}};
  for (const Case& c : cases) {
    t.myIndex = c.my;
    t.MasterIndex = c.master;
    EXPECT_EQ(daemon::IsMaster(t), c.expected) << c.my << "/" << c.master;
  }
  // A server missing from the tree leaves the set empty with both indexes
  // 0: it must not take the master's endless first wait.
  t.ServerList[0].name[0] = '\0';
  t.myIndex = 0;
  t.MasterIndex = 0;
  EXPECT_FALSE(daemon::IsMaster(t));
}

TEST(OsShutdownDecisions, MasterWaitsFollowTheDecisionState) {
  struct Case {
    const char* name;
    bool master;
    int32_t service, state, cport, everything;
    bool expected;
  } cases[] = {
      {"linked master, power off", true, 900, 4, 9, 0, true},
      {"IPMI linkage master", true, 900, 4, 0, 2, true},
      {"reboot state never waits", true, 900, 53, 9, 0, false},
      {"not master", false, 900, 4, 9, 0, false},
      {"subordinate service", true, 1, 4, 9, 0, false},
      {"no linkage, CPort not 9", true, 900, 4, 0, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(daemon::NeedsMasterWaits(c.master, c.service, c.state, c.cport, c.everything),
              c.expected)
        << c.name;
  }
}

TEST(OsShutdownDecisions, PowerFailFeedWait) {
  static linked::NetItem t;
  struct Case {
    const char* name;
    int32_t snmp_count;
    int32_t ups_type, ups_action;
    int32_t disk, disk_action;
    bool over;
  } cases[] = {
      {"UPS still counting down (16)", 1, 0, 16, kNoItem, 0, false},
      {"UPS done", 1, 0, 2, kNoItem, 0, true},
      {"UPS action 1 counts only for a device", 1, 0, 1, kNoItem, 0, true},
      {"device with action 1 waits", 1, 5, 1, kNoItem, 0, false},
      {"storage done (2)", 0, 0, 0, 7, 2, true},
      {"storage done (17)", 0, 0, 0, 7, 17, true},
      {"storage off without return (3)", 0, 0, 0, 7, 3, true},
      {"storage done (100)", 0, 0, 0, 7, 100, true},
      {"storage still busy", 0, 0, 0, 7, 16, false},
      {"nothing feeds it", 0, 0, 0, kNoItem, 0, true},
  };
  for (const Case& c : cases) {
    memset(&t, 0, sizeof t);
    t.myIndex = 1;
    auto& me = t.ServerList[1];
    me.snmpCount = c.snmp_count;
    me.snmp[0] = 3;
    me.disk_action = c.disk;
    t.SnmpList[3].type = c.ups_type;
    t.SnmpList[3].action = c.ups_action;
    if (c.disk != kNoItem) t.SnmpList[c.disk].action = c.disk_action;
    EXPECT_EQ(daemon::PowerFailFeedWaitOver(t), c.over) << c.name;
  }
}

TEST(OsShutdownDecisions, CountsOnlyTheSetsServers) {
  static linked::NetItem t;
  memset(&t, 0, sizeof t);
  t.ServerCount = 3;
  t.ServerList[0].RunFlag = 51;
  t.ServerList[2].RunFlag = 70;
  t.ServerList[3].RunFlag = 51;  // beyond ServerCount
  EXPECT_EQ(daemon::CountServersWithRunFlag(t, {51, 68, 69, 70}), 2);
  EXPECT_EQ(daemon::CountServersWithRunFlag(t, {50}), 0);
}

TEST(OsShutdownDecisions, ShutdownCommandChoice) {
  static std::set<std::string> exec;
  auto is_exec = [](const char* p) { return exec.count(p) > 0; };
  struct Case {
    const char* name;
    int32_t state, pf, pfp_flag;
    const char* pfp;
    const char* pfpp;
    const char* command;
    std::set<std::string> executable;
    const char* expected;
    bool reboot;
    const char* log;
  } cases[] = {
      {"power-fail program", 4, 1, 1, "/opt/pf", "-x now", "", {"/opt/pf"}, "/opt/pf -x now",
       false, nullptr},
      {"power-fail program missing", 4, 1, 1, "/opt/pf", "-x", "", {}, "shutdown -h now", false,
       "[/opt/pf] cannot execute..."},
      {"program only on power fail", 4, 0, 1, "/opt/pf", "-x", "", {"/opt/pf"},
       "shutdown -h now", false, "shutdown cmd:[shutdown -h now]"},
      {"configured command", 4, 0, 0, "", "", "/opt/off --now", {}, "/opt/off --now", false,
       "shutdown cmd:[/opt/off --now]"},
      {"reboot with /sbin/shutdown", 53, 0, 0, "", "", "/opt/off", {"/sbin/shutdown"},
       "/sbin/shutdown -r now", true, nullptr},
      {"reboot without it", 53, 1, 1, "/opt/pf", "", "/opt/off", {"/opt/pf"},
       "shutdown -r now", true, nullptr},
  };
  for (const Case& c : cases) {
    exec = c.executable;
    daemon::ShutdownChoice got =
        daemon::ChooseShutdownCommand(c.state, c.pf, c.pfp_flag, c.pfp, c.pfpp, c.command, is_exec);
    EXPECT_EQ(got.command, c.expected) << c.name;
    EXPECT_EQ(got.reboot, c.reboot) << c.name;
    if (c.log != nullptr) {
      EXPECT_NE(std::find(got.log_lines.begin(), got.log_lines.end(), c.log), got.log_lines.end())
          << c.name;
    }
  }
}

// ---- whole runs ---------------------------------------------------------------------

class OsShutdownRun : public OsShutdownFixture {};

TEST_F(OsShutdownRun, NonMasterPowerOff) {
  pavyr->NextOnTime = 1800000000;
  const auto& trace = Run(kStatePowerOff);
  EXPECT_EQ(trace, (std::vector<std::string>{"status:4", "frame:4:1800000000",
                                             "frame:4:1800000000", "frame:4:1800000000",
                                             "stop:EndFlag=1", "run:shutdown -h now"}));
  EXPECT_EQ(pavyr->StatusFrame.type, 4);
  EXPECT_EQ(pavyr->StatusFrame.param, 0);
  EXPECT_EQ(memcmp(&pavyr->StatusFrame, &pavyr->CommandFrame, sizeof pavyr->StatusFrame), 0);
  EXPECT_EQ(pavyr->PavPcStatus, 7);
  EXPECT_EQ(pavyr->EndFlag, 1);
  EXPECT_FALSE(root_.Exists(daemon_request_file_));
  EXPECT_TRUE(Logged(" I am not master...(myIndex:1 MasterIndex:0)"));
  // Two 1 s gaps between the frames and the final 60 s wait for SIGTERM.
  EXPECT_EQ(clock_.slept_ms(), 62000);
}

TEST_F(OsShutdownRun, ServerOutsideTheSetGoesTheNonMasterWay) {
  netItem.myIndex = kNoItem;
  netItem.MasterIndex = kNoItem;
  clock_.OnSleep([this](uint32_t) {
    if (clock_.slept_ms() > 600000) pavyr->PF = 1;  // would hang in the master's first wait
  });
  Run(kStatePowerOff);
  EXPECT_LT(clock_.slept_ms(), 600000);
  EXPECT_EQ(Count("status:4"), 1);
  EXPECT_EQ(CountPrefix("frame:"), 3);
  EXPECT_EQ(CountPrefix("server_action"), 0);
}

TEST_F(OsShutdownRun, NonMasterPowerFailSendsNothingToTheConsole) {
  pavyr->PF = 1;
  Run(kStatePowerOff);
  EXPECT_EQ(CountPrefix("frame:"), 0);
  EXPECT_EQ(Count("status:4"), 1);
  EXPECT_EQ(Count("run:shutdown -h now"), 1);
}

TEST_F(OsShutdownRun, RebootSendsNoUpsCommandAndWaits30s) {
  MakeMaster();
  pavyr->PF = 1;
  world_.executable = {"/sbin/shutdown"};
  pavyr->Mode = 0;  // the state decides, not Mode
  const auto& trace = Run(kStateReboot);
  EXPECT_EQ(CountPrefix("server_action"), 0);
  EXPECT_EQ(CountPrefix("action"), 0) << "no master waits for a reboot";
  EXPECT_EQ(trace.back(), "run:/sbin/shutdown -r now");
  EXPECT_EQ(pavyr->StatusFrame.type, 53);
  EXPECT_EQ(clock_.slept_ms(), 90000);
}

TEST_F(OsShutdownRun, NonMasterRebootAnnounces53) {
  pavyr->Mode = 0;
  Run(kStateReboot);
  EXPECT_EQ(Count("status:53"), 1);
  EXPECT_EQ(CountPrefix("frame:53:"), 3);
  EXPECT_EQ(world_.trace.back(), "run:shutdown -r now");
}

// A reboot command that fails leaves the OS up with the daemon's threads
// ended: the other reboot forms follow, each only while the one before it
// failed, and never a power-off (the server was ordered to come back).
TEST_F(OsShutdownRun, FailedRebootTriesTheOtherRebootForms) {
  struct Case {
    const char* what;
    bool sbin_shutdown;                 // /sbin/shutdown is executable
    std::map<std::string, int> status;  // exit status per command (else 0)
    std::vector<std::string> runs;
  };
  const Case cases[] = {
      {"chosen form works", true, {}, {"/sbin/shutdown -r now"}},
      {"/sbin form fails", true, {{"/sbin/shutdown -r now", 1}},
       {"/sbin/shutdown -r now", "shutdown -r now"}},
      {"both shutdown forms fail", true,
       {{"/sbin/shutdown -r now", -1}, {"shutdown -r now", 127}},
       {"/sbin/shutdown -r now", "shutdown -r now", "reboot"}},
      {"path form chosen and fails", false, {{"shutdown -r now", 127}},
       {"shutdown -r now", "reboot"}},
      {"every form fails", false, {{"shutdown -r now", 1}, {"reboot", 1}},
       {"shutdown -r now", "reboot"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    world_.trace.clear();
    world_.executable = c.sbin_shutdown ? std::set<std::string>{"/sbin/shutdown"}
                                        : std::set<std::string>{};
    world_.run_status_of = c.status;
    daemon::ShutdownStepCommand(kStateReboot);
    std::vector<std::string> runs;
    for (const std::string& t : world_.trace) {
      if (t.rfind("run:", 0) == 0) runs.push_back(t.substr(4));
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(Count("run:shutdown -h now"), 0) << "a reboot never powers off";
  }
  EXPECT_TRUE(Logged("[reboot] shutdown command failed(1)"));
}

TEST_F(OsShutdownRun, MasterWaitsForClusterServersUntilTimeout) {
  MakeMaster();
  pavyr->cldown_timeout = 2;
  pavyr->LinkStatus = 4;  // the master's order went out
  netItem.ServerList[2].RunFlag = 68;
  snprintf(pavyr->NextOnText[0], 11, "2701020800");
  world_.time_change_result = 1798876800;
  world_.link_state = 2;
  pavyr->ApiHandle = 77;
  Run(kStatePowerOff);
  EXPECT_TRUE(Logged(" Timeout...(time:120   result:120)")) << MainLog();
  EXPECT_EQ(world_.time_change_text, "2701020800");
  EXPECT_EQ(netItem.ServerList[0].Ontime, 1798876800);
  EXPECT_EQ(netItem.ServerList[0].RunFlag, 4);
  EXPECT_EQ(Count("action"), 4);
  EXPECT_EQ(Count("server_action:0:4"), 1);
  EXPECT_EQ(CountPrefix("status:"), 0) << "the master does not announce";
  EXPECT_EQ(CountPrefix("frame:"), 0) << "the master sends no console frames";
  // Cluster API released before the trap listener is stopped.
  EXPECT_LT(IndexOf("term:77"), IndexOf("unload"));
  EXPECT_LT(IndexOf("unload"), IndexOf("link:0"));
  EXPECT_LT(IndexOf("link:0"), IndexOf("stop:EndFlag=1"));
  // 120 s of waiting, 8 s before the own RunFlag, 4 x 1 s actions, 60 s at the end.
  EXPECT_EQ(clock_.slept_ms(), (120 + 8 + 4 + 60) * 1000);
}

TEST_F(OsShutdownRun, MasterWaitsForStorageGroupUntilTimeout) {
  MakeMaster();
  pavyr->GroupControl = 1;
  pavyr->GroupControlTm = 1;
  pavyr->LinkStatus = 4;
  netItem.ServerList[1].RunFlag = 50;
  Run(kStatePowerOff);
  EXPECT_TRUE(Logged(" GC Timeout...(time:60   result:60)")) << MainLog();
  EXPECT_EQ(Count("server_action:0:4"), 1);
}

// A power-fail master with a console reboot pending (Mode bit 1) still waits
// for its UPS before switching it off, and with a broken SNMP link sends no
// UPS command: the link error survives the wait.
TEST_F(OsShutdownRun, PowerFailMasterKeepsLinkError) {
  MakeMaster();
  pavyr->PF = 1;
  pavyr->Mode = 2;
  pavyr->LinkStatus = kLinkStatusSnmpError;
  netItem.ServerList[0].snmpCount = 1;
  netItem.ServerList[0].snmp[0] = 4;
  netItem.SnmpList[4].action = 16;
  int sleeps = 0;
  clock_.OnSleep([&](uint32_t) {
    // The storage sequence ends; the unit's card still does not answer.
    if (++sleeps == 5) netItem.SnmpList[4].action = linked::kActionNotMonitored;
  });
  Run(kStatePowerOff);
  EXPECT_GE(sleeps, 5);
  EXPECT_EQ(pavyr->LinkStatus, kLinkStatusSnmpError);
  EXPECT_EQ(netItem.ServerList[0].RunFlag, 49);
  EXPECT_EQ(Count("action"), 4);
  EXPECT_EQ(CountPrefix("server_action"), 0);
  EXPECT_TRUE(Logged(" SNMP Link error: OS shutdown!!!"));
}

// The whole road from the main loop's pass: the power-fail jobs are done
// (state 49 moves to 4) while the master's UPS link is broken. The pass
// that decides 4 hands over to the OS shutdown, whose UPS step must still
// see the link error and send nothing.
TEST_F(OsShutdownRun, LinkErrorSurvivesTheMainLoopPassIntoTheUpsStep) {
  MakeMaster();
  pavyr->PF = 1;
  pavyr->LinkStatus = kLinkStatusSnmpError;
  pavyr->DecisionState = daemon::kStatePowerFailJobs;
  pavyr->PFJState = daemon::kGuardFinished;
  netItem.ServerList[0].snmpCount = 1;
  netItem.ServerList[0].snmp[0] = 4;
  netItem.SnmpList[4].action = linked::kActionNotMonitored;  // its card still silent
  daemon::LoopSeams seams = daemon::DefaultLoopSeams();
  seams.serve_request = [] {};
  daemon::SetLoopSeams(&seams);
  daemon::LoopState state;
  const int32_t decided = daemon::MainLoopPass(state);
  daemon::SetLoopSeams(nullptr);
  EXPECT_EQ(decided, kStatePowerOff);
  EXPECT_EQ(pavyr->EndFlag, 1) << "the OS shutdown ran";
  EXPECT_EQ(pavyr->LinkStatus, kLinkStatusSnmpError);
  EXPECT_TRUE(Logged(" SNMP Link error: OS shutdown!!!")) << MainLog();
  EXPECT_FALSE(Logged(" V00: SNMP PowerFail OFF request!!!"));
  EXPECT_EQ(CountPrefix("server_action"), 0);
  EXPECT_EQ(world_.trace.back(), "run:shutdown -h now");
}

// The master's own UPS link broke while it ran on battery (LinkStatus 52
// kept from then on). At the UPS step what counts is the link as it is: a
// unit whose card answers again gets the power-fail off, so the servers
// come back with mains; a unit still in link error gets nothing. The same
// with (CPort 9) and without (CPort 0, no master waits) the master waits.
TEST_F(OsShutdownRun, PowerFailUpsCommandFollowsTheLinkAtTheUpsStep) {
  struct Case {
    const char* name;
    int32_t cport;
    std::vector<int32_t> actions;  // of the units that feed the master
    bool command;
  };
  const Case cases[] = {
      {"answers again, no master waits", 0, {linked::kActionPowerFail}, true},
      {"answers again, master waits", 9, {linked::kActionPowerFail}, true},
      {"answered, normal again", 0, {linked::kActionNormal}, true},
      {"still silent, noted", 0, {linked::kActionNotMonitored}, false},
      {"still silent, master waits", 9, {linked::kActionLinkError}, false},
      {"one of two answers", 0, {linked::kActionLinkError, linked::kActionPowerFail}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.trace.clear();
    daemon::BeginShutdownSequence();
    root_.Write("tarvexd.log", "");
    pavyr->EndFlag = 0;
    MakeMaster();
    pavyr->CPort = c.cport;
    pavyr->PF = 1;
    pavyr->LinkStatus = kLinkStatusSnmpError;
    netItem.ServerList[0].snmpCount = static_cast<int32_t>(c.actions.size());
    for (size_t k = 0; k < c.actions.size(); ++k) {
      netItem.ServerList[0].snmp[k] = static_cast<int32_t>(4 + k);
      netItem.SnmpList[4 + k].action = c.actions[k];
    }
    Run(kStatePowerOff);
    EXPECT_EQ(Count("server_action:0:13"), c.command ? 1 : 0);
    EXPECT_EQ(Logged(" V00: SNMP PowerFail OFF request!!!"), c.command);
    EXPECT_EQ(Logged(" SNMP Link error: OS shutdown!!!"), !c.command);
    EXPECT_EQ(world_.trace.back(), "run:shutdown -h now");
  }
}

TEST_F(OsShutdownRun, PowerFailMasterSwitchesItsUpsOff) {
  MakeMaster();
  pavyr->PF = 1;
  pavyr->Mode = 2;
  pavyr->everythingCon = 1;
  world_.control_busy = 3;
  netItem.ServerList[0].snmpCount = 1;
  netItem.ServerList[0].snmp[0] = 4;
  Run(kStatePowerOff);
  EXPECT_EQ(pavyr->LinkStatus, 4);
  EXPECT_EQ(world_.control_busy, 0) << "waited for the IPMI-controlled peers";
  EXPECT_EQ(Count("server_action:0:13"), 1);
  EXPECT_EQ(world_.trace.back(), "run:shutdown -h now");
}

// A peer that stays in the IPMI power-off countdown (it never reports
// again once it is off) holds the master at most 600 s.
TEST_F(OsShutdownRun, IpmiPowerOffWaitIsBounded) {
  MakeMaster();
  pavyr->everythingCon = 1;
  pavyr->LinkStatus = 4;
  ops_.check_my_control_power_off = [] { return 1; };
  const int64_t before = clock_.now_ms();
  Run(kStatePowerOff);
  EXPECT_TRUE(Logged(" IPMI power-off wait timeout...(time:600)"));
  EXPECT_GE(clock_.now_ms() - before, 600 * 1000);
  EXPECT_LT(clock_.now_ms() - before, 700 * 1000) << "the sequence's own waits are short";
  EXPECT_EQ(world_.trace.back(), "run:shutdown -h now") << "the shutdown goes on";
}

// The IPMI check refused the daemon mutex (-1) every time: its refusals
// count against the sequence's bound, so the wait ends long before its
// 600 s, the sequence goes on without the mutex and still powers off.
TEST_F(OsShutdownRun, RefusedIpmiChecksEndTheWaitWithTheSequencesBound) {
  MakeMaster();
  pavyr->everythingCon = 1;
  pavyr->LinkStatus = 4;
  ops_.check_my_control_power_off = [] { return -1; };
  const int64_t before = clock_.now_ms();
  Run(kStatePowerOff);
  EXPECT_LT(clock_.now_ms() - before, 120 * 1000);
  EXPECT_TRUE(Logged(" OS shutdown: mymutex refused 12 times")) << MainLog();
  EXPECT_FALSE(Logged("IPMI power-off wait timeout"));
  EXPECT_EQ(CountPrefix("server_action"), 0) << "no UPS command without the mutex";
  EXPECT_EQ(world_.trace.back(), "run:shutdown -h now");
}

TEST_F(OsShutdownRun, MasterWithoutLinkageWaitsOnlyForTheOrder) {
  MakeMaster();
  pavyr->CPort = 0;
  int sleeps = 0;
  clock_.OnSleep([&](uint32_t) {
    if (++sleeps == 7) pavyr->LinkStatus = 4;
  });
  Run(kStatePowerOff);
  EXPECT_TRUE(Logged(" YRserver: shutdown wait check(1)..."));
  EXPECT_FALSE(Logged("shutdown wait check(2)"));
  EXPECT_EQ(Count("action"), 0);
  EXPECT_EQ(Count("server_action:0:4"), 1);
  EXPECT_EQ(clock_.slept_ms(), (7 + 60) * 1000);
}

// A master without linkage mode (CPort 0) waits at the first master wait
// for the off order its own power-off step gives once the set is down
// (LinkStatus 4). Orders that never get it end the wait at once: a reboot
// (console 0xE0, -downrequest ShutdownReboot) and a shutdown of this server
// alone (the cluster manager's server shutdown, or its server-only
// request). A power-off whose order never comes (no action step runs)
// waits at most the jobs' time-out and two minutes.
TEST_F(OsShutdownRun, FirstMasterWaitEndsForEveryOrder) {
  struct Case {
    const char* name;
    int32_t state;
    int32_t cluster_kind;
    int32_t server_only;
    int64_t slept_s;  // the whole run: the wait, then a reboot's 30 s and the final 60 s
    const char* command;
  };
  const Case cases[] = {
      {"console reboot", kStateReboot, 0, 0, 30 + 60, "run:shutdown -r now"},
      {"cluster server shutdown", kStatePowerOff, kClusterKindServer, 0, 60,
       "run:shutdown -h now"},
      {"server-only request", kStatePowerOff, kClusterKindCluster, 1, 60, "run:shutdown -h now"},
      {"power-off, order never comes", kStatePowerOff, 0, 0, 10 * 60 + 120 + 60,
       "run:shutdown -h now"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.trace.clear();
    daemon::BeginShutdownSequence();
    root_.Write(daemon_request_file_, "From-Plud To-YR : ShutdownRequest\n");
    pavyr->EndFlag = 0;
    MakeMaster();
    pavyr->CPort = 0;
    pavyr->EJTimeout = 10;
    pavyr->LinkStatus = kLinkStatusPowerOffOrdered;
    pavyr->ClusterKind = c.cluster_kind;
    pavyr->ClusterAccepted = c.cluster_kind != 0 ? 1 : 0;
    pavyr->ClusterServerOnly = c.server_only;
    const int64_t start = clock_.now_ms();
    bool stuck = false;
    clock_.OnSleep([&](uint32_t) {
      // An endless wait must not hang the test: a day is enough.
      if (clock_.now_ms() - start > 24LL * 3600 * 1000) {
        stuck = true;
        pavyr->LinkStatus = kLinkStatusOrdered;
      }
    });
    Run(c.state);
    clock_.OnSleep(nullptr);
    EXPECT_FALSE(stuck) << "the wait never ended";
    EXPECT_TRUE(Logged(" YRserver: shutdown wait check(1)..."));
    EXPECT_EQ((clock_.now_ms() - start) / 1000, c.slept_s);
    EXPECT_EQ(world_.trace.back(), c.command);
  }
}

// A master without PF whose off order (LinkStatus 4) never comes: a
// shutdown of this server alone, or a peer on its UPS that stays up. Every
// wait for the order ends (with CPort 9 in the feeding wait, with CPort 0
// in the first master wait), and the off or sleep command goes out only
// when no running server shares one of its units. An order that comes
// keeps the road as it was.
TEST_F(OsShutdownRun, MasterWaitForTheOrderEndsAndSparesARunningPeer) {
  struct Case {
    const char* name;
    int32_t cport;
    int32_t cluster_kind;
    bool peer_shares_unit;    // srv1 (RunFlag 2) is fed by the master's unit
    int64_t order_after_s;    // LinkStatus 4 set after this long (-1 never)
    int64_t slept_s;          // the whole run
    bool ups_command;
  };
  const Case cases[] = {
      {"server shutdown, peer on the UPS runs", 9, kClusterKindServer, true, -1, 8 + 4 + 60,
       false},
      {"server shutdown, alone on its UPS", 9, kClusterKindServer, false, -1, 8 + 4 + 60, true},
      {"power-off, a peer on the UPS stays up", 9, 0, true, -1, 720 + 8 + 4 + 60, false},
      {"power-off, the order comes", 9, 0, false, 30, 30 + 8 + 4 + 60, true},
      // A master that skipped the master waits still leaves 192 and runs its
      // last four action steps before its own command.
      {"CPort 0 server shutdown, peer on the UPS runs", 0, kClusterKindServer, true, -1,
       8 + 4 + 60, false},
      {"CPort 0 power-off, a peer on the UPS stays up", 0, 0, true, -1, 720 + 8 + 4 + 60, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.trace.clear();
    daemon::BeginShutdownSequence();
    root_.Write(daemon_request_file_, "From-Plud To-YR : ShutdownRequest\n");
    root_.Write("tarvexd.log", "");
    pavyr->EndFlag = 0;
    MakeMaster();
    pavyr->CPort = c.cport;
    pavyr->EJTimeout = 10;
    pavyr->PF = 0;
    pavyr->LinkStatus = kLinkStatusPowerOffOrdered;
    pavyr->ClusterKind = c.cluster_kind;
    pavyr->ClusterAccepted = c.cluster_kind != 0 ? 1 : 0;
    netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
    netItem.ServerList[0].snmpCount = 1;
    netItem.ServerList[0].snmp[0] = 4;
    netItem.ServerList[1].RunFlag = kRunFlagNormal;
    netItem.ServerList[1].snmpCount = 1;
    netItem.ServerList[1].snmp[0] = c.peer_shares_unit ? 4 : 5;
    const int64_t start = clock_.now_ms();
    bool stuck = false;
    clock_.OnSleep([&](uint32_t) {
      const int64_t passed = clock_.now_ms() - start;
      if (c.order_after_s >= 0 && passed >= c.order_after_s * 1000) {
        pavyr->LinkStatus = kLinkStatusOrdered;
      }
      // An endless wait must not hang the test: a day is enough.
      if (passed > 24LL * 3600 * 1000 && !stuck) {
        stuck = true;
        pavyr->LinkStatus = kLinkStatusOrdered;
      }
    });
    Run(kStatePowerOff);
    clock_.OnSleep(nullptr);
    EXPECT_FALSE(stuck) << "the wait for the order never ended";
    EXPECT_EQ((clock_.now_ms() - start) / 1000, c.slept_s);
    EXPECT_EQ(Count("server_action:0:4"), c.ups_command ? 1 : 0);
    EXPECT_EQ(Logged(" UPS Off cancel ... server(1)[srv1] still runs [0x02]: no UPS command"),
              !c.ups_command);
    EXPECT_EQ(world_.trace.back(), "run:shutdown -h now");
  }
  pavyr->ClusterKind = 0;
  pavyr->ClusterAccepted = 0;
}

TEST_F(OsShutdownRun, SubordinateServiceSendsNoUpsCommand) {
  MakeMaster();
  pavyr->service = 1;
  pavyr->CPort = 9;
  Run(kStatePowerOff);
  EXPECT_EQ(CountPrefix("server_action"), 0);
}

TEST_F(OsShutdownRun, ConsoleOrderWaitsElevenSeconds) {
  pavyr->ConsoleOffReceived = 1;
  Run(kStatePowerOff);
  EXPECT_TRUE(Logged("Wex/GUI Shutdown Wait"));
  EXPECT_EQ(clock_.slept_ms(), (2 + 11 + 60) * 1000);
}

TEST_F(OsShutdownRun, FailedCommandIsReported) {
  world_.run_status = 1;
  snprintf(pavyr->ShutdownCommand, sizeof pavyr->ShutdownCommand, "/opt/off");
  Run(kStatePowerOff);
  EXPECT_EQ(Count("run:/opt/off"), 1);
  EXPECT_TRUE(Logged("[/opt/off] shutdown command failed(1)"));
  EXPECT_TRUE(Logged("wait for SIGTERM...."));
}

TEST_F(OsShutdownRun, FailedConfiguredCommandIsFollowedByThePlainPowerOff) {
  // The UPS may already be counting down: a configured command that failed
  // in any way (not found, could not start, a non-zero exit) must not leave
  // the OS up.
  struct Case {
    int configured_status;
    int expected_fallbacks;
  } cases[] = {{127, 1}, {-1, 1}, {1, 1}, {2, 1}, {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured_status);
    world_.trace.clear();
    world_.run_status_of = {{"/opt/off now", c.configured_status}};
    snprintf(pavyr->ShutdownCommand, sizeof pavyr->ShutdownCommand, "/opt/off now");
    Run(kStatePowerOff);
    EXPECT_EQ(Count("run:/opt/off now"), 1);
    EXPECT_EQ(Count("run:shutdown -h now"), c.expected_fallbacks);
  }
}

// A configured command that was ended by a signal before it could shut the
// OS down (killed by an operator, by the OOM killer) would leave the OS up
// while the UPS counts down: the plain power-off follows it. Run through
// the real runner with a command that kills itself.
TEST_F(OsShutdownRun, ConfiguredCommandEndedBySignalIsFollowedByThePlainPowerOff) {
  static std::string configured;
  configured = root_.Path("killed-off");
  root_.Write("killed-off", "#!/bin/sh\nkill -KILL $$\n");
  ASSERT_EQ(chmod(configured.c_str(), 0755), 0);
  snprintf(pavyr->ShutdownCommand, sizeof pavyr->ShutdownCommand, "%s", configured.c_str());
  ops_.run_command = [](const char* text) {
    Trace(std::string("run:") + text);
    if (text == configured) return daemon::RunShellCommand(text);
    return 0;
  };
  Run(kStatePowerOff);
  EXPECT_EQ(Count("run:" + configured), 1);
  EXPECT_EQ(world_.trace.back(), "run:shutdown -h now");
  // The shell reports its command's signal as 128 + 9, or dies by it.
  EXPECT_TRUE(Logged("killed-off] shutdown command failed(")) << MainLog();
}

// The administrator's ShutdownCommand (snmp.vsk) is a shell line: run by
// the real runner it keeps its syntax, and a line that fails in any way is
// followed by the plain power-off (recorded here, never run).
TEST_F(OsShutdownRun, ShutdownCommandIsAShellLineAndAnyFailureFallsBack) {
  root_.Write("bin/rec",
              "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/record\"\nexit $1\n");
  ASSERT_EQ(chmod(root_.Path("bin/rec").c_str(), 0755), 0);
  const std::string rec = root_.Path("bin/rec");
  static std::string configured;
  struct Case {
    std::string line;
    std::string record;
    int fallbacks;
  } cases[] = {
      {rec + " 0 sync && " + rec + " 0 off", "0|sync|0|off|", 0},
      {rec + " 0 sync && " + rec + " 2 off", "0|sync|2|off|", 1},
      {rec + " 0 sync; exit 1", "0|sync|", 1},
      {root_.Path("bin/missing") + " -h now", "", 1},
  };
  ops_.run_command = [](const char* text) {
    Trace(std::string("run:") + text);
    return text == configured ? daemon::RunShellCommand(text) : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    world_.trace.clear();
    root_.Write("bin/record", "");
    configured = c.line;
    snprintf(pavyr->ShutdownCommand, sizeof pavyr->ShutdownCommand, "%s", c.line.c_str());
    daemon::ShutdownStepCommand(kStatePowerOff);
    EXPECT_EQ(root_.Read("bin/record"), c.record);
    EXPECT_EQ(Count("run:" + c.line), 1);
    EXPECT_EQ(Count("run:shutdown -h now"), c.fallbacks);
  }
}

TEST_F(OsShutdownRun, UnboundStopEntryIsLogged) {
  pavyr->UpsEntry.KibVeskStop = nullptr;
  Run(kStatePowerOff);
  EXPECT_EQ(CountPrefix("stop:"), 0);
  EXPECT_TRUE(Logged("KibVeskStop is NULL"));
  EXPECT_EQ(pavyr->EndFlag, 1);
}

}  // namespace
}  // namespace tarvex::test
