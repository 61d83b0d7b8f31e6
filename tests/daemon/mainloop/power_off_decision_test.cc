// The power-off decision: one table of flags in, state and side effects out;
// then the apply step on the daemon state record.
#include "power_off_decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mainloop_fixture.h"

namespace {

using tarvex::daemon::ClusterQuery;
using tarvex::daemon::DecidePowerOff;
using tarvex::daemon::DecisionResult;
using tarvex::daemon::DecisionSnapshot;
using SO = tarvex::daemon::ServerOnlyChange;

// Stands in for the cluster query that DecidePowerOff is given: it keeps every status it is told
// to report and answers MultiStatus with the one number fixed for the row, counting how often it
// was asked.
class FakeCluster : public ClusterQuery {
 public:
  explicit FakeCluster(int multi) : multi_(multi) {}
  // Reports are kept in call order, so a row can compare the whole sequence, such as {3} or {5},
  // and an empty vector proves nothing was reported.
  void ReportStatus(int status) override { reports.push_back(status); }
  int MultiStatus() override {
    ++multi_calls;
    return multi_;
  }
  std::vector<int> reports;
  int multi_calls = 0;

 private:
  int multi_;
};

// One table row: the snapshot going in, what MultiStatus answers, and the expected state, reports
// and server-only change; the -1 defaults mean the field must come out as it went in.
struct Case {
  const char* name;
  DecisionSnapshot in;
  int multi;  // what CheckMultiServerStatus answers
  int32_t state;
  std::vector<int> reports = {};
  SO server_only = SO::kKeep;
  // With -1 the expected value is derived at the comparison below: 1 when the snapshot's mode has
  // bit 2 set, else the snapshot's own reboot.
  int32_t reboot = -1;        // -1: as it came in
  int32_t pf_countdown = -1;  // -1: as it came in
  int32_t wait_count = -1;    // -1: as it came in
  bool pf_timeout = false;
};

// Builds a snapshot with only the state set and every other field at its default.
DecisionSnapshot S(int32_t state) {
  DecisionSnapshot s;
  s.state = state;
  return s;
}

// Lets a row set its flags through a generic lambda on a copy built by S, keeping each row to one
// expression.
template <typename F>
DecisionSnapshot With(int32_t state, F f) {
  DecisionSnapshot s = S(state);
  f(s);
  return s;
}

// Cluster up and connected.
void Up(DecisionSnapshot& s) {
  s.link = 2;
  s.comms = 1;
}

// Worked rows: state 64 with wait_count 7 and MultiStatus 2 stays 64 with wait_count 8, but at 30
// it becomes 31 and moves to 69 with the server-only bit set. In state 69, pf_wait_minutes 2 arms
// the countdown to 121, a countdown of 5 drops to 4, and a countdown of 1 drops to 0 and moves to
// 70 with pf_timeout set.
const Case kCases[] = {
    {"start-up is idle", S(1), 0, 2},
    {"idle stays idle", S(2), 0, 2},
    {"idle with cluster comms", With(2, [](auto& s) { s.comms = 1; }), 0, 64},
    {"schedule time pending", With(2, [](auto& s) { s.time = 1; }), 0, 3},
    {"manual request pending under cluster", With(64, [](auto& s) { s.manual = 1; s.comms = 1; }), 0, 65},
    {"ordered power-off without cluster", With(3, [](auto& s) { s.ctrl = 1; }), 0, 50},
    {"reboot alone without cluster link", With(2, [](auto& s) { s.reboot = 1; }), 0, 50},
    {"scheduled reboot sets Reboot", With(3, [](auto& s) { s.time = 1; s.sched_reboot = 1; }), 0, 50,
     {}, SO::kKeep, 1},
    {"ordered, cluster bound but not connected", With(3, [](auto& s) { s.ctrl = 1; s.link = 1; }), 0, 66,
     {3}, SO::kSet},
    {"ordered, every cluster server pending", With(65, [](auto& s) { Up(s); s.ctrl = 1; }), 3, 66, {3},
     SO::kClear},
    {"ordered, others not yet pending", With(64, [](auto& s) { Up(s); s.ctrl = 1; }), 2, 65, {3}},
    {"normal jobs running", With(50, [](auto& s) { s.ej_state = 1; }), 0, 50},
    {"power fail during normal jobs", With(50, [](auto& s) { s.ej_state = 1; s.pf = 1; }), 0, 49},
    {"power fail during cluster jobs", With(67, [](auto& s) { s.ej_state = 0xF1; s.pf = 1; }), 0, 70},
    {"normal jobs done", With(50, [](auto& s) { s.ej_state = 3; }), 0, 4},
    {"normal jobs done, reboot bit in Mode", With(50, [](auto& s) { s.ej_state = 3; s.mode = 2; }), 0, 53,
     {}, SO::kKeep, 1},
    {"cluster jobs done, others not powering off",
     With(67, [](auto& s) { Up(s); s.ej_state = 3; s.kind = 2; s.accepted = 1; }), 3, 67, {4}},
    {"cluster jobs done, all powering off",
     With(67, [](auto& s) { Up(s); s.ej_state = 3; s.kind = 2; s.accepted = 1; }), 4, 4, {4}},
    {"server-only jobs done do not wait",
     With(67, [](auto& s) { Up(s); s.ej_state = 3; s.kind = 1; s.accepted = 1; }), 0, 4, {4}},
    {"power-fail jobs running", With(49, [](auto& s) { s.pfj_state = 1; }), 0, 49},
    {"power-fail jobs done reboot flag ignored", With(49, [](auto& s) { s.pfj_state = 3; s.reboot = 1; }),
     0, 4},
    {"cluster power-fail jobs done, others not off",
     With(70, [](auto& s) { Up(s); s.pfj_state = 3; }), 5, 70, {4}},
    {"power fail, cluster bound only", With(2, [](auto& s) { s.pf = 1; s.link = 1; }), 0, 49},
    {"power fail, cluster down-switch off", With(64, [](auto& s) { Up(s); s.pf = 1; }), 0, 49},
    {"power fail, cluster comms lost",
     With(2, [](auto& s) { s.pf = 1; s.link = 2; s.pfail_cldown = 1; }), 0, 69, {5}, SO::kSet},
    {"power fail seen by every cluster server",
     With(64, [](auto& s) { Up(s); s.pf = 1; s.pfail_cldown = 1; }), 5, 69, {5}, SO::kClear},
    {"power fail, waiting for the others",
     With(64, [](auto& s) { Up(s); s.pf = 1; s.pfail_cldown = 1; s.wait_count = 7; }), 2, 64, {5},
     SO::kKeep, -1, -1, 8},
    {"power fail, waited long enough",
     With(64, [](auto& s) { Up(s); s.pf = 1; s.pfail_cldown = 1; s.wait_count = 30; }), 2, 69, {5},
     SO::kSet, -1, -1, 31},
    {"69 arms its countdown", With(69, [](auto& s) { s.pf_wait_minutes = 2; }), 0, 69, {}, SO::kKeep, -1,
     121},
    {"69 counts down", With(69, [](auto& s) { s.pf_countdown = 5; }), 0, 69, {}, SO::kKeep, -1, 4},
    {"69 times out", With(69, [](auto& s) { s.pf_countdown = 1; }), 0, 70, {}, SO::kKeep, -1, 0, -1,
     true},
    {"69 with the cluster shutdown accepted", With(69, [](auto& s) { s.kind = 2; s.pf_countdown = 9; }), 0,
     70},
    {"66 waits for acceptance", S(66), 0, 66},
    {"66 accepted as server shutdown", With(66, [](auto& s) { s.kind = 1; }), 0, 67},
    {"66 with power fail", With(66, [](auto& s) { s.pf = 1; }), 0, 69},
    {"accepted from idle, kind unknown", With(2, [](auto& s) { s.accepted = 1; }), 0, 66},
    {"accepted from idle with power fail", With(64, [](auto& s) { s.accepted = 1; s.kind = 2; s.pf = 1; }),
     0, 70},
    {"power-off is final", With(4, [](auto& s) { s.pf = 0; s.ctrl = 1; }), 0, 4},
    {"reboot is final", With(53, [](auto& s) { s.pf = 1; }), 0, 53},
};

// Each row gets a fresh FakeCluster so reports from one row cannot show up in the next.
TEST(PowerOffDecision, TableOfFlagsAndStates) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeCluster cluster(c.multi);
    const DecisionResult r = DecidePowerOff(c.in, cluster);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(cluster.reports, c.reports);
    EXPECT_EQ(r.server_only, c.server_only);
    // Mode bit 2 forces the expected reboot to 1 even when the row's own reboot is 0.
    EXPECT_EQ(r.reboot, c.reboot == -1 ? (c.in.mode & 2 ? 1 : c.in.reboot) : c.reboot);
    EXPECT_EQ(r.pf_countdown, c.pf_countdown == -1 ? c.in.pf_countdown : c.pf_countdown);
    EXPECT_EQ(r.wait_count, c.wait_count == -1 ? c.in.wait_count : c.wait_count);
    EXPECT_EQ(r.pf_timeout, c.pf_timeout);
  }
}

// Reboot and mode bit 2 are made to agree in both directions while other mode bits survive: mode
// 0x10 with reboot 1 gives 0x12, and mode 2 alone gives reboot 1 with mode unchanged.
TEST(PowerOffDecision, ModeAndRebootAreSynchronisedBothWays) {
  FakeCluster cluster(0);
  DecisionResult r = DecidePowerOff(With(2, [](auto& s) { s.reboot = 1; s.mode = 0x10; }), cluster);
  EXPECT_EQ(r.mode, 0x12);
  r = DecidePowerOff(With(2, [](auto& s) { s.mode = 2; }), cluster);
  EXPECT_EQ(r.reboot, 1);
  EXPECT_EQ(r.mode, 2);
}

// Ctrl, PF, Time, Manual and Reboot print as 0 or 1, so PF 7 prints 0 and Reboot prints 1 from the
// mode bit; the job states print as plain decimals, 0xE1 as 225.
TEST(PowerOffDecision, CheckLineShowsFlagsAsTruthValuesAndGuardsAsNumbers) {
  FakeCluster cluster(0);
  const DecisionResult r = DecidePowerOff(With(50, [](auto& s) {
                                            s.ctrl = 1;
                                            s.pf = 7;  // only 1 counts
                                            s.mode = 2;
                                            s.comms = 1;
                                            s.kind = 2;
                                            s.ej_state = 0xE1;
                                            s.pfj_state = 3;
                                          }),
                                          cluster);
  EXPECT_EQ(r.check_line, "Check(Ctrl:1 PF:0 Time:0 Manual:0 Reboot:1 HUX:1-0/1 Job:225-3)");
}

// The result is 1 when any of the five integers is nonzero, -1 included, and the string, even
// nullptr or empty, has no effect on it.
TEST(PowerOffDecision, CheckConditionIsAnyOfFiveIntegers) {
  EXPECT_EQ(CheckCondition(0, 0, 0, 0, 0, "x"), 0);
  EXPECT_EQ(CheckCondition(0, 0, 0, 0, -1, nullptr), 1);
  EXPECT_EQ(CheckCondition(0, 0, 3, 0, 0, ""), 1);
}

using mainloop_test::MainLoopTest;

// Time pending moves idle state 2 to 3 and later calls keep returning 3; the main log gets a check
// line only when its text differs from the last one, so three identical calls log once and setting
// Manual logs a second line, which LastCheckLine then holds.
TEST_F(MainLoopTest, ApplyLogsTheCheckLineOnlyWhenItChanges) {
  pavyr->Time = 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CheckPowerOff(), 3);
  pavyr->Manual = 1;
  EXPECT_EQ(CheckPowerOff(), 3);
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, "Check(Ctrl:0 PF:0 Time:1 Manual:0"), 1);
  EXPECT_EQ(Count(log, "Check(Ctrl:0 PF:0 Time:1 Manual:1"), 1);
  EXPECT_STREQ(pavyr->LastCheckLine, "Check(Ctrl:0 PF:0 Time:1 Manual:1 Reboot:0 HUX:0-0/0 Job:0-0)");
}

// First call: link 2 without comms, under a power fail with pfail_cldown, sets server-only bit
// 0x1, so 0x6 becomes 0x7, and Reboot turns mode 0x10 into 0x12. Second call, now connected with
// MultiStatus 5, clears just that bit and leaves 0x6.
TEST_F(MainLoopTest, ApplyOnlyAddsToFlagsOtherThreadsWrite) {
  pavyr->Mode = 0x10;
  pavyr->Reboot = 1;
  pavyr->ClusterServerOnly = 0x6;  // bits of no concern to the decision
  pavyr->PF = 1;
  pavyr->pfail_cldown = 1;
  mainloop_test::g_script->link = 2;
  CheckPowerOff();  // comms down: server-only bit set
  EXPECT_EQ(pavyr->Mode.load(), 0x12);
  EXPECT_EQ(pavyr->ClusterServerOnly.load(), 0x7);
  pavyr->ClusterCommOK = 1;
  mainloop_test::g_script->multi = 5;
  CheckPowerOff();  // every server sees the power fail: bit cleared
  EXPECT_EQ(pavyr->ClusterServerOnly.load(), 0x6);
}

// From state 69 a countdown of 1 reaches 70, and the time-out goes both to the syslog seam and, as
// its own line, to the main log.
TEST_F(MainLoopTest, ApplyReportsTheClusterPowerFailTimeout) {
  pavyr->DecisionState = 69;
  pavyr->PFClusterCountdown = 1;
  EXPECT_EQ(CheckPowerOff(), 70);
  EXPECT_EQ(mainloop_test::Syslog(), std::vector<std::string>{"CL_PF_TIMEOUT\n"});
  EXPECT_EQ(Count(MainLog(), "Hux ShutDown TimeOut..."), 1);
}

}  // namespace
