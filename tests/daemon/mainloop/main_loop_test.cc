// The main loop pass by pass on the virtual clock: the cluster connection
// step, the roads through the decision states to the OS shutdown, and the
// guards the loop acknowledges.
#include "main_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clock.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "mainloop_fixture.h"
#include "net_item.h"
#include "net_item_message.h"
#include "power_off_decision.h"
#include "schedule.h"
#include "shutdown_jobs.h"

namespace {

using mainloop_test::Creation;
using mainloop_test::g_script;
using mainloop_test::MainLoopTest;
using mainloop_test::Syslog;
using tarvex::daemon::FirstLoopState;
using tarvex::daemon::LoopState;
using tarvex::daemon::MainLoopPass;

constexpr unsigned kUpBit = 0x02000000;

class LoopPasses : public MainLoopTest {
 protected:
  int32_t Pass() {
    const int32_t s = MainLoopPass(state_);
    clock_.Advance(1000);
    return s;
  }
  // Passes until the state is `want` (at most `limit`); the number taken.
  int PassesUntil(int32_t want, int limit = 200) {
    for (int i = 1; i <= limit; ++i) {
      if (Pass() == want) return i;
    }
    return -1;
  }
  void ConnectCluster() {
    g_script->link = 1;
    g_script->init_result = 1;
    g_script->local_status = kUpBit;
    pavyr->ClusterWaitMin = 6;
    state_ = FirstLoopState();
  }
  LoopState state_;
};

TEST_F(LoopPasses, EveryPassServesTheRequestFileAndStoresTheDecision) {
  pavyr->Time = 1;
  EXPECT_EQ(Pass(), 3);
  EXPECT_EQ(Pass(), 3);
  EXPECT_EQ(g_script->serves, 2);
  EXPECT_EQ(pavyr->DecisionState.load(), 3);
  EXPECT_EQ(Count(MainLog(), "CheckPowerOff [0x2]->[0x3]"), 1);
}

TEST_F(LoopPasses, ClusterConnectsAndReportsCommunication) {
  ConnectCluster();
  EXPECT_EQ(Pass(), 64);
  EXPECT_EQ(g_script->link, 2);
  EXPECT_EQ(pavyr->ApiHandle.load(), 77);
  EXPECT_EQ(pavyr->ClusterUp.load(), 1);
  EXPECT_EQ(pavyr->ClusterCommOK.load(), 1);
  EXPECT_EQ(Syslog(), std::vector<std::string>{"CL_CONNECT\n"});
  g_script->local_status = 0;  // up bit gone
  EXPECT_EQ(Pass(), 2);
  EXPECT_EQ(pavyr->ClusterCommOK.load(), 0);
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, "Hux link : GO!"), 1);
  EXPECT_EQ(Count(log, " Hux Communication : OK [clus]"), 1);
  EXPECT_EQ(Count(log, " GetClusterStatus2(HUX_LOCAL_SERVER):0x2000000"), 1);
  EXPECT_EQ(Count(log, " GetClusterStatus2(HUX_LOCAL_SERVER):0x0"), 1);
}

TEST_F(LoopPasses, ConnectTimeoutIsReportedOnceThenTheRestart) {
  g_script->link = 1;
  g_script->init_result = 0;
  pavyr->ClusterWaitMin = 1;
  state_ = FirstLoopState();
  EXPECT_EQ(state_.connect_countdown, 61);
  for (int i = 0; i < 61; ++i) Pass();
  EXPECT_TRUE(Syslog().empty());
  for (int i = 0; i < 30; ++i) Pass();
  EXPECT_EQ(Syslog(), std::vector<std::string>{"CL_CONNECT_ERR\n"});
  EXPECT_EQ(g_script->init_calls, 91);  // tried every pass
  g_script->init_result = 1;
  Pass();
  EXPECT_EQ(Syslog(), (std::vector<std::string>{"CL_CONNECT_ERR\n", "CL_CONNECT_RESTART\n", "CL_CONNECT\n"}));
  EXPECT_EQ(Count(MainLog(), "Cluster down?...(timeout:1) "), 1);
}

TEST_F(LoopPasses, FailedEnumerationEndsTheConnectionAttempt) {
  g_script->link = 1;
  g_script->init_result = 1;
  g_script->enumerate_result = 0;
  Pass();
  EXPECT_EQ(g_script->link, 1);
  EXPECT_EQ(pavyr->ClusterCommOK.load(), 0);
}

TEST_F(LoopPasses, NoConnectionWorkOnceAClusterShutdownIsAccepted) {
  g_script->link = 1;
  g_script->init_result = 1;
  pavyr->ClusterAccepted = 1;
  Pass();
  EXPECT_EQ(g_script->init_calls, 0);
}

TEST_F(LoopPasses, ClusterRequestRoadToTheJobsAndTheOsShutdown) {
  ConnectCluster();
  root_.Write("data/downjob.vsk", "touch " + root_.Path("normal-job-ran") + "\n");
  pavyr->EJ = 1;
  EXPECT_EQ(Pass(), 64);
  pavyr->Ctrl = 1;
  g_script->multi = 2;
  EXPECT_EQ(Pass(), 65);  // the others are not pending yet
  g_script->multi = 3;
  EXPECT_EQ(Pass(), 66);  // cluster shutdown requested once
  EXPECT_EQ(Pass(), 66);
  EXPECT_EQ(g_script->shutdown_calls, 1);
  // The cluster manager's notice arrives through the request file.
  pavyr->ClusterAccepted = 1;
  pavyr->ClusterKind = 2;
  g_script->multi = 3;
  EXPECT_EQ(Pass(), 67);  // jobs ran inline: guard finished
  EXPECT_TRUE(root_.Exists("normal-job-ran"));
  EXPECT_EQ(pavyr->EJState.load(), 3);
  EXPECT_EQ(term_main.load(), 0);
  EXPECT_EQ(Pass(), 67);  // reported 4, the others not yet
  g_script->multi = 4;
  EXPECT_EQ(Pass(), 4);
  EXPECT_EQ(g_script->os_shutdowns, 1);
  EXPECT_EQ(pavyr->LinkStatus.load(), 50);
  EXPECT_EQ(Pass(), 4);
  EXPECT_EQ(g_script->os_shutdowns, 1);  // EndFlag set: once only
  const std::vector<int> want_reports{3, 3, 4, 4};
  EXPECT_EQ(std::vector<int>(g_script->reports.begin(), g_script->reports.begin() + 4), want_reports);
}

TEST_F(LoopPasses, FailedClusterShutdownRequestCountsAsClusterKind) {
  pavyr->DecisionState = 66;
  g_script->shutdown_result = 0;
  EXPECT_EQ(Pass(), 66);
  EXPECT_EQ(pavyr->ClusterKind.load(), 2);
  EXPECT_EQ(Count(MainLog(), "...TANVERLOCK shutdown Call NG...**** Skip ! ****"), 1);
  EXPECT_EQ(Pass(), 67);
  EXPECT_EQ(g_script->shutdown_calls, 1);
}

TEST_F(LoopPasses, PowerFailUnderClusterWaitsThirtyPassesThenTimesOutIn69) {
  ConnectCluster();
  EXPECT_EQ(Pass(), 64);
  pavyr->PF = 1;
  pavyr->pfail_cldown = 1;
  pavyr->ClusterPowerFailWait = 0;
  g_script->multi = 2;  // another server does not report the power fail
  EXPECT_EQ(PassesUntil(69), 31);
  EXPECT_EQ(pavyr->ClusterServerOnly.load() & 1, 1);
  EXPECT_EQ(g_script->shutdown_calls, 1);
  EXPECT_EQ(Pass(), 69);  // countdown armed: 0 minutes + 1
  EXPECT_EQ(Pass(), 70);  // second pass after entering 69
  const std::vector<std::string> lines = Syslog();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "CL_PF_TIMEOUT\n"), 1);
  EXPECT_EQ(pavyr->PFJState.load(), 3);  // PFJ 0: no jobs, finished inline
  EXPECT_EQ(Pass(), 70);                 // others not powering off yet
  g_script->multi = 4;
  EXPECT_EQ(Pass(), 4);
  EXPECT_EQ(g_script->os_shutdowns, 1);
}

TEST_F(LoopPasses, ScheduledRebootEndsInReboot) {
  pavyr->Time = 1;
  pavyr->SchedReboot = 1;
  EXPECT_EQ(Pass(), 50);
  EXPECT_EQ(pavyr->Reboot.load(), 1);
  EXPECT_EQ(pavyr->EJState.load(), 3);  // EJ 0: nothing to run
  EXPECT_EQ(Pass(), 53);
  EXPECT_EQ(pavyr->Mode.load() & 2, 2);
  EXPECT_EQ(g_script->os_shutdowns, 1);
}

TEST_F(LoopPasses, PowerFailDuringNormalJobsRunsThePowerFailJobsOnTheirOwnFlag) {
  root_.Write("data/downjob2.vsk", "true\n");
  pavyr->Ctrl = 1;
  pavyr->EJ = 1;
  pavyr->PFJ = 2;
  pavyr->PFJTimeout = 1;
  g_script->job_threads = Creation::kLate;
  EXPECT_EQ(Pass(), 50);
  ASSERT_EQ(g_script->late.size(), 1u);
  // The normal thread has begun; its runner finishes while the power-fail
  // thread waits.
  pavyr->EJState = 1;
  g_script->late.clear();
  clock_.OnSleep([](uint32_t) { pavyr->EndJobDone = 1; });
  pavyr->PF = 1;
  g_script->job_threads = Creation::kInline;
  g_script->runners = Creation::kLate;  // the power-fail runner never reports
  const int64_t before = clock_.now_ms();
  EXPECT_EQ(Pass(), 49);
  EXPECT_EQ(pavyr->EJState.load(), 2);  // acknowledged
  EXPECT_EQ(pavyr->PFJState.load(), 3);
  // The power-fail thread waited its own time-out despite EndJobDone.
  EXPECT_GE(clock_.now_ms() - before, 60 * 1000);
  EXPECT_EQ(Count(MainLog(), "endjob(pow fail) timeout. shutdown start..."), 1);
  clock_.OnSleep(nullptr);
  EXPECT_EQ(Pass(), 4);
  EXPECT_EQ(g_script->os_shutdowns, 1);
}

// At the quiet log levels the power-fail starter switches the ring logs
// off for its jobs. When the attempt ends without the thread (given up
// after 16 passes, refused by the system) the logs come back, so the
// decision and the OS shutdown that follow are on record.
TEST_F(LoopPasses, PowerFailAttemptWithoutItsThreadSwitchesTheLogsBackOn) {
  struct Case {
    const char* name;
    Creation creation;
    int passes;              // passes run
    int32_t last_decision;   // what the last one decided
    std::vector<std::string> lines;  // logged after the logs went off
  } const cases[] = {
      {"thread never begins", Creation::kLate, 17, 4,
       {"YrPowerFailShutdownStart2...cannot work!", "CheckPowerOff [0x31]->[0x4]"}},
      {"creation refused", Creation::kFail, 1, 49,
       {"YrPowerFailShutdownStart3 pthread_create error...(11)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write("tarvexd.log", "");
    g_LogRecordLevel = 500;
    LogRecordCancel = 0;
    pavyr->DecisionState = 2;
    pavyr->PFJState = 0;
    pavyr->EndFlag = 0;
    pavyr->PF = 1;
    g_script->job_threads = c.creation;
    g_script->late.clear();
    g_script->os_shutdowns = 0;
    int32_t last = 0;
    for (int i = 0; i < c.passes; ++i) last = Pass();
    EXPECT_EQ(last, c.last_decision);
    EXPECT_EQ(LogRecordCancel.load(), 0);
    const std::string log = MainLog();
    EXPECT_EQ(Count(log, " Log cancel start..."), 1);
    for (const std::string& line : c.lines) EXPECT_EQ(Count(log, line), 1) << line;
    // A thread that begins after all leaves the logs on.
    RunLateThreads();
    EXPECT_EQ(LogRecordCancel.load(), 0);
  }
}

TEST_F(LoopPasses, AcknowledgedNormalGuardIsNotStartedAgainAndFinishedGuardIsReset) {
  pavyr->EJState = 0xC1;  // requested, not begun
  EXPECT_EQ(Pass(), 2);   // idle pass acknowledges it
  EXPECT_EQ(pavyr->EJState.load(), 2);
  pavyr->EJState = 3;
  EXPECT_EQ(Pass(), 2);
  EXPECT_EQ(pavyr->EJState.load(), 0);
}

// ---- the ON time of this server's off report ------------------------------------

std::vector<NetItemMessage> g_reports;

int RecordReport(int, const char*, int, const void* data, int len) {
  NetItemMessage m{};
  if (len == static_cast<int>(sizeof m)) memcpy(&m, data, sizeof m);
  g_reports.push_back(m);
  return 1;
}

class OffReportOnTime : public LoopPasses {
 protected:
  void SetUp() override {
    LoopPasses::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    seams_linked_ = tarvex::linked::DefaultLinkedSeams();
    seams_linked_.send = RecordReport;
    tarvex::linked::SetLinkedSeams(&seams_linked_);
    memset(&netItem, 0, sizeof netItem);
    netItem.ServerCount = 2;
    for (int i = 0; i < 2; ++i) {
      snprintf(netItem.ServerList[i].name, sizeof netItem.ServerList[i].name, "srv%d", i);
      snprintf(netItem.ServerList[i].Code, sizeof netItem.ServerList[i].Code, "grp");
      netItem.ServerList[i].RunFlag = 2;
    }
    netItem.myIndex = 1;
    netItem.MasterIndex = 0;
    pavyr->schedule = 1;
    g_script->job_threads = Creation::kLate;  // the jobs run on
  }
  void TearDown() override {
    tarvex::linked::SetLinkedSeams(nullptr);
    LoopPasses::TearDown();
  }
  // The schedule's ON line for `on` (a whole minute), read as the schedule
  // thread reads it.
  void ScheduleOn(time_t on) {
    struct tm t {};
    gmtime_r(&on, &t);
    char line[64];
    snprintf(line, sizeof line, "ON=%04d/%02d/%02d-%02d:%02d\n", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min);
    root_.Write("data/schedule.vsk", line);
    ASSERT_EQ(ReadScheduleTime(tarvex::daemon::kScheduleOn), on);
  }
  // The master's order reaches this server: its shutdown jobs begin.
  void Ordered() {
    pavyr->Ctrl = 1;
    ASSERT_EQ(Pass(), tarvex::daemon::kStateNormalJobs);
  }
  int32_t ReportedOnTime() {
    g_reports.clear();
    YRserverSetMyStatus(PAVYR_POWEROFF_REQUEST);
    EXPECT_EQ(g_reports.size(), 1u);
    return g_reports.empty() ? -1 : GetOnTime(g_reports[0]);
  }
  time_t Minute(int64_t from_now_s) const {
    const int64_t t = tarvex::WallSeconds() + from_now_s;
    return static_cast<time_t>(t - t % 60);
  }
  tarvex::linked::LinkedSeams seams_linked_{};
};

// OFF at one minute, ON five minutes later, and jobs that take ten: the
// ON time comes while the server goes down. Its off report still carries
// it (the master makes a passed time now + 60 s), so the UPS wakes it as
// soon as it can instead of never.
TEST_F(OffReportOnTime, OnTimeThatCameDuringTheJobsIsStillCarried) {
  const time_t on = Minute(300);
  ScheduleOn(on);
  Ordered();
  clock_.Advance(600 * 1000);
  EXPECT_EQ(ReportedOnTime(), static_cast<int32_t>(on));
}

// An ON time that had passed before the shutdown began (held from an
// earlier day, no later ON line) names no power-on of this shutdown.
TEST_F(OffReportOnTime, OnTimeThatPassedBeforeTheShutdownIsNotCarried) {
  const time_t on = Minute(300);
  ScheduleOn(on);
  clock_.Advance(400 * 1000);
  Ordered();
  clock_.Advance(200 * 1000);
  EXPECT_EQ(ReportedOnTime(), 0);
}

}  // namespace
