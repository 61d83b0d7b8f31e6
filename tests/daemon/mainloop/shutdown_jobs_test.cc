// Start guards of the shutdown-job threads with a thread creator that
// fails or is late, and the job threads' waits by ControlMode and time-out.
#include "shutdown_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mainloop_fixture.h"

namespace {

using mainloop_test::Creation;
using mainloop_test::g_script;
using mainloop_test::MainLoopTest;
using mainloop_test::Syslog;
using tarvex::daemon::GuardAction;
using tarvex::daemon::PlanGuardStep;

// Counts exact whole-line matches, unlike the fixture's Count, which counts substrings inside one
// text.
int CountOf(const std::vector<std::string>& lines, const std::string& what) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), what));
}

// From guard 0 with a thread that never begins, both the normal and the power-fail plan create on
// call 1, rework on call 8 and give up on call 16, leaving the guard at 3 so the shutdown can go
// on.
TEST(GuardPlan, SixteenCallsWithoutTheThreadBeginning) {
  for (bool normal : {true, false}) {
    SCOPED_TRACE(normal ? "normal" : "power fail");
    int32_t guard = 0;
    std::vector<int> creates, reworks, give_ups;
    for (int call = 1; call <= 16; ++call) {
      const auto step = PlanGuardStep(guard, normal);
      guard = step.guard;
      if (step.action == GuardAction::kCreate) creates.push_back(call);
      if (step.action == GuardAction::kRework) reworks.push_back(call);
      if (step.action == GuardAction::kGiveUp) give_ups.push_back(call);
    }
    EXPECT_EQ(creates, std::vector<int>{1});
    EXPECT_EQ(reworks, std::vector<int>{8});
    EXPECT_EQ(give_ups, std::vector<int>{16});
    EXPECT_EQ(guard, 3);
  }
}

// Guard 1 is left alone either way; 2 is left alone only for the normal plan, while the power-fail
// plan turns it into 0xF1 and creates; 0xF1 becomes 0xE1, 0x91 reworks into 0x81, and 0x11 gives
// up to 3.
TEST(GuardPlan, RunningAndAcknowledgedGuardsAreLeftAlone) {
  struct Case {
    int32_t guard;
    bool normal;
    int32_t after;
    GuardAction action;
  } const cases[] = {
      {1, true, 1, GuardAction::kNothing},    {1, false, 1, GuardAction::kNothing},
      {2, true, 2, GuardAction::kNothing},    {2, false, 0xF1, GuardAction::kCreate},
      {3, true, 0xF1, GuardAction::kCreate},  {0xF1, true, 0xE1, GuardAction::kNothing},
      {0x91, true, 0x81, GuardAction::kRework}, {0x11, false, 3, GuardAction::kGiveUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guard);
    const auto step = PlanGuardStep(c.guard, c.normal);
    EXPECT_EQ(step.guard, c.after);
    EXPECT_EQ(step.action, c.action);
  }
}

using Guards = MainLoopTest;

// The creator's EAGAIN (11) is logged and the guard goes back to 0, so the next call creates
// again; with an inline creator that thread runs through to 3.
TEST_F(Guards, FailingCreatorFallsBackToIdleAndIsAskedAgain) {
  g_script->job_threads = Creation::kFail;
  YrCommonShutdownStart2();
  EXPECT_EQ(pavyr->EJState.load(), 0);
  EXPECT_EQ(Count(MainLog(), "YrCommonShutdownStart3 pthread_create error...(11)"), 1);
  g_script->job_threads = Creation::kInline;
  YrCommonShutdownStart2();
  EXPECT_EQ(pavyr->EJState.load(), 3);
}

// EJ is 0, so no job file is needed; over eight passes the late creator keeps two bodies, the
// first request and the rework, and the guard ends at 0x81. Run together, only the first sends
// SRV_SHUTDOWN and sets 3; the second logs the late start and does nothing.
TEST_F(Guards, LateThreadsRunTheJobsOnceAfterARework) {
  g_script->job_threads = Creation::kLate;
  pavyr->EJ = 0;
  for (int pass = 0; pass < 8; ++pass) YrCommonShutdownStart2();
  EXPECT_EQ(pavyr->EJState.load(), 0x81);
  EXPECT_EQ(g_script->late.size(), 2u);  // first request and the rework
  EXPECT_EQ(Count(MainLog(), "YrCommonShutdownStart2...rework!"), 1);
  RunLateThreads();  // both begin now: only the first runs
  EXPECT_EQ(CountOf(Syslog(), "SRV_SHUTDOWN\n"), 1);
  EXPECT_EQ(pavyr->EJState.load(), 3);
  EXPECT_EQ(Count(MainLog(), "YrCommonShutdownStart3...late start, not run"), 1);
}

// After sixteen passes the power-fail guard has given up at 3; a late thread started afterwards
// sends no syslog line and leaves the guard at 3.
TEST_F(Guards, GivenUpGuardLetsTheShutdownGoOnAndALateThreadDoesNothing) {
  g_script->job_threads = Creation::kLate;
  for (int pass = 0; pass < 16; ++pass) YrPowerFailShutdownStart2();
  EXPECT_EQ(pavyr->PFJState.load(), 3);
  EXPECT_EQ(Count(MainLog(), "YrPowerFailShutdownStart2...cannot work!"), 1);
  RunLateThreads();
  EXPECT_TRUE(Syslog().empty());
  EXPECT_EQ(pavyr->PFJState.load(), 3);
}

// SetUp puts 4242 in term_main; the first power-fail request sets it to 0 even though the creator
// returns EAGAIN.
TEST_F(Guards, FirstRequestEndsSigtermStopsEvenWhenTheThreadCannotStart) {
  g_script->job_threads = Creation::kFail;
  ASSERT_EQ(term_main.load(), 4242);
  YrPowerFailShutdownStart2();
  EXPECT_EQ(term_main.load(), 0);
}

// A late normal thread that finds its guard changed to 2 before it begins ends at once, with no
// syslog line and the guard left at 2.
TEST_F(Guards, AcknowledgedNormalGuardMakesALateThreadEndWithoutJobs) {
  g_script->job_threads = Creation::kLate;
  YrCommonShutdownStart2();
  pavyr->EJState = 2;  // the loop moved on to the power-fail jobs
  RunLateThreads();
  EXPECT_EQ(pavyr->EJState.load(), 2);
  EXPECT_TRUE(Syslog().empty());
}

// At log level 500 the request sets LogRecordCancel to 1 before the thread runs; the thread's end
// sets it back to 0.
TEST_F(Guards, PowerFailThreadSilencesTheMainLogAtQuietLevels) {
  g_LogRecordLevel = 500;
  g_script->job_threads = Creation::kLate;
  YrPowerFailShutdownStart2();
  EXPECT_EQ(LogRecordCancel.load(), 1);
  RunLateThreads();
  EXPECT_EQ(LogRecordCancel.load(), 0);
  EXPECT_EQ(pavyr->PFJState.load(), 3);
  EXPECT_EQ(Syslog(), std::vector<std::string>{"PFAIL_SHUTDOWN\n"});
}

// The normal job thread's wait, with a runner that reports at once, never,
// or cannot be started.
TEST_F(Guards, NormalJobThreadWaitsByControlModeAndTimeout) {
  // kDone is an inline runner that reports at once, kSilent a late runner that never runs, and
  // kNoThread a creator that refuses every time.
  enum class Runner { kDone, kSilent, kNoThread };
  struct Case {
    const char* name;
    int32_t control_mode;
    Runner runner;
    int64_t waited_ms;  // virtual time the thread took
    const char* last_syslog;
    bool timeout2_logged;
  } const cases[] = {
      {"mode 1, runner done", 1, Runner::kDone, 0, "ENDJOB_END\n", false},
      {"mode 1, runner silent", 1, Runner::kSilent, 3 * 60000, "ENDJOB_START_TIMEOUT...\n", false},
      {"mode 0, runner done", 0, Runner::kDone, 3 * 60000, "ENDJOB_END\n", true},
      {"mode 0, runner silent", 0, Runner::kSilent, 3 * 60000, "ENDJOB_START_TIMEOUT...\n", true},
      // 10 creation tries, 2 s apart, count against the time-out.
      {"mode 1, no runner thread", 1, Runner::kNoThread, 3 * 60000, "ENDJOB_START_TIMEOUT...\n", false},
  };
  // Each case resets the job files, syslog, flags and guard, so results cannot carry over;
  // EJTimeout 3 means a full wait of 3 * 60000 ms of virtual time, checked within 1000 ms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write("data/downjob.vsk", "true\n");
    root_.Write("orvjob.log", "");
    g_script->syslog.clear();
    pavyr->EJ = 1;
    pavyr->EJTimeout = 3;
    pavyr->ControlMode = c.control_mode;
    pavyr->EJState = 0;
    pavyr->EndJobDone = 0;
    g_script->job_threads = Creation::kInline;
    // The job thread is inline, so YrCommonShutdownStart2 returns only after its whole wait and
    // the elapsed virtual time can be measured around the call.
    g_script->runners = c.runner == Runner::kDone     ? Creation::kInline
                        : c.runner == Runner::kSilent ? Creation::kLate
                                                      : Creation::kFail;
    const int64_t start = clock_.now_ms();
    YrCommonShutdownStart2();
    const int64_t waited = clock_.now_ms() - start;
    // With ControlMode 1 a runner that reports ends the wait at once (0 ms); with ControlMode 0
    // the thread waits the full time-out even after the runner reports.
    EXPECT_GE(waited, c.waited_ms);
    EXPECT_LE(waited, c.waited_ms + 1000);
    const std::vector<std::string> lines = Syslog();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "SRV_SHUTDOWN(job started)\n");
    EXPECT_EQ(lines.back(), c.last_syslog);
    // SERVICE_FATAL_ERR appears only when the runner thread could never be created.
    EXPECT_EQ(CountOf(lines, "SERVICE_FATAL_ERR(EndJob)\n"), c.runner == Runner::kNoThread ? 1 : 0);
    EXPECT_EQ(Count(JobLog(), "EndJob: timeout2 (ControlMode=0)... :") == 1, c.timeout2_logged);
    EXPECT_EQ(pavyr->EJState.load(), 3);
    // Bodies kept by the late creator are dropped unrun so the next case starts with an empty
    // list.
    g_script->late.clear();
  }
}

// PFJ 0 runs no jobs and sends only PFAIL_SHUTDOWN; PFJ 2 with an inline runner ends normally, and
// with a late runner it times out; each case leaves the guard at 3.
TEST_F(Guards, PowerFailJobThreadReportsItsResult) {
  struct Case {
    const char* name;
    int32_t pfj;
    Creation runner;
    std::vector<std::string> syslog;
    const char* result;
  } const cases[] = {
      {"no power-fail jobs", 0, Creation::kInline, {"PFAIL_SHUTDOWN\n"}, "power fail occured. shutdown start..."},
      {"jobs ended", 2, Creation::kInline, {"PFAIL_SHUTDOWN(job started : power fail)\n", "ENDJOB_END\n"},
       "endjob(pow fail) ended. shutdown start..."},
      {"jobs timed out", 2, Creation::kLate,
       {"PFAIL_SHUTDOWN(job started : power fail)\n", "ENDJOB_START_TIMEOUT...\n"},
       "endjob(pow fail) timeout. shutdown start..."},
  };
  // Written once for the cases with PFJ 2, which run this job file.
  root_.Write("data/downjob2.vsk", "true\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script->syslog.clear();
    pavyr->PFJ = c.pfj;
    pavyr->PFJState = 0;
    g_script->runners = c.runner;
    YrPowerFailShutdownStart2();
    EXPECT_EQ(Syslog(), c.syslog);
    // At least one, because the main log keeps the lines of earlier cases.
    EXPECT_GE(Count(MainLog(), c.result), 1);
    EXPECT_EQ(pavyr->PFJState.load(), 3);
    g_script->late.clear();
  }
}

// With PFJTimeout 1 and a late runner, every simulated sleep sets the normal EndJobDone, yet the
// wait still times out, because it watches PowerFailEndJobDone instead.
TEST_F(Guards, NormalRunnerNeverEndsThePowerFailWait) {
  root_.Write("data/downjob2.vsk", "true\n");
  pavyr->PFJ = 2;
  pavyr->PFJTimeout = 1;
  g_script->runners = Creation::kLate;
  // The normal runner finishes while the power-fail thread waits.
  clock_.OnSleep([](uint32_t) { pavyr->EndJobDone = 1; });
  YrPowerFailShutdownStart2();
  clock_.OnSleep(nullptr);
  EXPECT_EQ(Syslog().back(), "ENDJOB_START_TIMEOUT...\n");
  // And the power-fail runner reports on its own flag only.
  pavyr->EndJobDone = 0;
  // EndJob(2) returns 1, sets PowerFailEndJobDone and leaves the normal EndJobDone at 0.
  EXPECT_EQ(EndJob(2), 1);
  EXPECT_EQ(tarvex::daemon::PowerFailEndJobDone.load(), 1);
  EXPECT_EQ(pavyr->EndJobDone.load(), 0);
}

}  // namespace
