// The status rules of the dispatcher: the 192 election, the OFF reports
// with the ON-time rule and the ghost filter, the normal reports with the
// UPS reset.
#include <gtest/gtest.h>

#include "exchange_fixture.h"
#include "liveness.h"
#include "status_rules.h"
#include "ups_action.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

constexpr int32_t kDay = 86400;

class StatusRulesTest : public ExchangeTest {
 protected:
  // Four control terminals; this server is srv1.
  StatusRulesTest() { Servers({1, 1, 1, 1}, 1); }

  void MakeMeMaster() {
    netItem.MasterIndex = 1;
    netItem.ServerList[1].RunFlag = PAVYR_M_MASTER;
  }
  int Events1437() {
    int n = 0;
    for (const auto& e : record.events) n += e.first == 1437;
    return n;
  }
};

TEST_F(StatusRulesTest, ElectionRows) {
  struct Case {
    const char* what;
    int32_t master;            // MasterIndex before
    int32_t master_run_flag;   // its RunFlag (when a record)
    int32_t own;               // this server's RunFlag
    int32_t phase;             // PavPcStatus
    int from;                  // sender
    int32_t param;             // param of its report
    int32_t want_master;
    int32_t want_sender_flag;
    int32_t want_own;
    int want_frames;           // own announcements
    int32_t want_frame_type;
  };
  const Case cases[] = {
      {"no master yet", kNoItem, 0, 2, 2, 2, 2, 2, 192, 2, 0, 0},
      {"lower index takes the master role from me", 1, 192, 192, 2, 0, 0, 0, 192, 2, 1, 2},
      {"hand-over phase gives the role to a higher index", 1, 192, 192, 5, 3, 3, 3, 192, 7, 1, 7},
      {"higher index with its own index: I re-announce", 1, 192, 192, 2, 3, 3, 1, 0, 192, 1, 192},
      {"I am powering off: no answer", 1, 192, 4, 2, 3, 3, 1, 0, 4, 0, 0},
      {"another master still in 192: kept", 0, 192, 2, 2, 2, 2, 0, 0, 2, 0, 0},
      {"another master fallen silent: changed", 0, 193, 2, 2, 2, 2, 2, 192, 2, 0, 0},
      {"the master's own report: kept", 0, 192, 2, 2, 0, 0, 0, 192, 2, 0, 0},
  };
  for (const Case& c : cases) {
    for (auto& s : netItem.ServerList) s.RunFlag = 0;
    netItem.MasterIndex = c.master;
    if (ValidIndex(c.master, kMaxServers)) netItem.ServerList[c.master].RunFlag = c.master_run_flag;
    netItem.ServerList[1].RunFlag = c.own;
    pavyr->PavPcStatus = c.phase;
    record.Clear();
    Dispatch(From(c.from, PAVYR_M_MASTER, c.param));
    EXPECT_EQ(netItem.MasterIndex, c.want_master) << c.what;
    if (c.from != 1) {
      EXPECT_EQ(netItem.ServerList[c.from].RunFlag, c.want_sender_flag) << c.what;
    }
    EXPECT_EQ(netItem.ServerList[1].RunFlag, c.want_own) << c.what;
    const auto frames = record.Frames();
    ASSERT_EQ(static_cast<int>(frames.size()), c.want_frames) << c.what;
    if (c.want_frames == 1) {
      EXPECT_EQ(frames[0].msg.type, c.want_frame_type) << c.what;
    }
  }
}

TEST_F(StatusRulesTest, MasterReportFromAnotherGroupIsOnlyStored) {
  netItem.ServerCount = 2;  // srv2 and srv3 belong to another group
  Dispatch(From(3, PAVYR_M_MASTER, 3));
  EXPECT_EQ(netItem.ServerList[3].RunFlag, PAVYR_M_MASTER);
  EXPECT_EQ(netItem.MasterIndex, kNoItem);
}

// A second master that reports periodically (param 0) is reported once per
// sender, until it reports normally again.
TEST_F(StatusRulesTest, WrongMasterOncePerSender) {
  MakeMeMaster();
  Dispatch(From(3, PAVYR_M_MASTER, 0));
  Dispatch(From(3, PAVYR_M_MASTER, 0));
  Dispatch(From(2, PAVYR_M_MASTER, 0));
  EXPECT_EQ(Events1437(), 2);
  ASSERT_FALSE(record.events.empty());
  EXPECT_EQ(record.events[0].second, " サーバ(srv3)");
  EXPECT_EQ(netItem.ServerList[3].wrongMaster, 99);
  EXPECT_EQ(netItem.MasterIndex, 1);
  EXPECT_TRUE(record.Frames().empty());
  Dispatch(From(3, kRunFlagNormal));
  EXPECT_EQ(netItem.ServerList[3].wrongMaster, 0);
  EXPECT_NE(Log().find("Wrong Master -> normal [(3)(srv3)]:Get[(0)(srv0)]"), std::string::npos);
  Dispatch(From(3, PAVYR_M_MASTER, 0));
  EXPECT_EQ(Events1437(), 3);
}

TEST_F(StatusRulesTest, OffReportOnTimeRule) {
  struct Case {
    const char* what;
    int32_t type;
    int64_t on_offset;   // ON time - now (s)
    int32_t stored_on;
    int32_t want_on_offset_or_abs;  // expected Ontime - now, unless absolute
    bool absolute;
  };
  const Case cases[] = {
      {"an hour ahead is kept", 4, 3600, 0, 3600, false},
      {"10 s ahead becomes now + 60", 4, 10, 0, 60, false},
      {"in the past becomes now + 60", 50, -100, 0, 60, false},
      {"366 days ahead is kept", 4, 366LL * kDay - 10, 0, 366 * kDay - 10, false},
      {"367 days ahead clears it", 4, 367LL * kDay, 1797000000, 0, true},
      {"367 days back clears it", 51, -367LL * kDay, 1797000000, 0, true},
      {"no ON time clears it", 4, -kWall, 1797000000, 0, true},
  };
  for (const Case& c : cases) {
    netItem.ServerList[2].RunFlag = kRunFlagNormal;
    netItem.ServerList[2].Ontime = c.stored_on;
    NetItemMessage m = From(2, c.type);
    SetOnTime(&m, static_cast<int32_t>(kWall + c.on_offset));
    Dispatch(m);
    const int32_t want = c.absolute ? c.want_on_offset_or_abs : kWall + c.want_on_offset_or_abs;
    EXPECT_EQ(netItem.ServerList[2].Ontime, want) << c.what;
    EXPECT_EQ(netItem.ServerList[2].RunFlag, c.type) << c.what;
  }
  EXPECT_NE(Log().find("OnTime 1year after"), std::string::npos);
  const std::string log = Log();
  int before = 0;
  for (size_t p = log.find("OnTime 1year before"); p != std::string::npos;
       p = log.find("OnTime 1year before", p + 1)) {
    ++before;
  }
  EXPECT_EQ(before, 2) << "367 days back, and a report without an ON time";
}

// Ontime 49 marks a server ordered off by power failure.
TEST_F(StatusRulesTest, OffReportPowerFailMarker) {
  struct Case {
    const char* what;
    int32_t stored_flag;
    int32_t stored_on;
    int32_t type;
    int32_t want_flag;
    int32_t want_on;
  };
  const Case cases[] = {
      {"stored 49: ON time becomes the marker", 49, 0, 4, 4, 49},
      {"marker set: the server is off after power failure", 2, 49, 50, 14, 49},
      {"marker set under the cluster manager: stored", 64, 49, 50, 50, 49},
      {"marker set, cluster shutdown in progress", 51, 49, 4, 4, 49},
  };
  for (const Case& c : cases) {
    auto& s = netItem.ServerList[2];
    s.RunFlag = c.stored_flag;
    s.Ontime = c.stored_on;
    NetItemMessage m = From(2, c.type);
    SetOnTime(&m, kWall + 3600);
    Dispatch(m);
    EXPECT_EQ(s.RunFlag, c.want_flag) << c.what;
    EXPECT_EQ(s.Ontime, c.want_on) << c.what;
  }
}

// A 50 or 51 within 60 s of the previous message of a server already in 4
// is a ghost: measured on the monotonic clock, whatever the wall clock does.
TEST_F(StatusRulesTest, GhostFilterOnTheMonotonicClock) {
  auto& s = netItem.ServerList[2];
  Dispatch(From(2, PAVYR_POWEROFF_REQUEST));
  ASSERT_EQ(s.RunFlag, PAVYR_POWEROFF_REQUEST);
  clock.Advance(30000);
  clock.SetWall(kWall + 7200);  // the wall clock jumps: no effect on the filter
  Dispatch(From(2, PAVYR_M_POWER_OFF));
  EXPECT_EQ(s.RunFlag, PAVYR_POWEROFF_REQUEST);
  clock.Advance(59000);
  Dispatch(From(2, PAVYR_M_POWER_OFF));
  EXPECT_EQ(s.RunFlag, PAVYR_POWEROFF_REQUEST) << "59 s after the previous (ghost) message";
  clock.Advance(61000);
  Dispatch(From(2, PAVYR_M_CLUSTER_SHUTDOWN));
  EXPECT_EQ(s.RunFlag, PAVYR_M_CLUSTER_SHUTDOWN);
  // A 4 is never a ghost.
  Dispatch(From(2, PAVYR_POWEROFF_REQUEST));
  EXPECT_EQ(s.RunFlag, PAVYR_POWEROFF_REQUEST);
}

TEST_F(StatusRulesTest, OffReportStartsTheIcmbCountdown) {
  pavyr->everythingCon = 1;
  netItem_a.Ipmi[2].PowerOffTimer = 30;
  netItem_a.Ipmi[2].PowerControl = 1;
  NetItemMessage m = From(2, PAVYR_POWEROFF_REQUEST);
  SetOnTime(&m, kWall + 3600);
  Dispatch(m);
  EXPECT_EQ(netItem_a.Ipmi[2].OffCountdown, 60);
  EXPECT_EQ(netItem_a.Ipmi[2].IpmiState, 4);
}

// A normal report clears the sender's marks and, when it comes back from an
// off state, resets its UPS units (a device waiting for power-on keeps
// waiting while its UPS reports no output).
TEST_F(StatusRulesTest, NormalReportAndUpsReset) {
  struct Case {
    const char* what;
    int32_t stored;
    int32_t type;
    int32_t ups_action, ups_status;
    int32_t want_flag, want_action;
  };
  const Case cases[] = {
      {"off after power failure: up again", 14, 2, 4, 2, 2, 0},
      {"waiting for power-on", 15, 64, 12, 2, 64, 0},
      {"power-fail shutdown", 49, 2, 2, 2, 2, 0},
      {"unfixed", 0, 1, 4, 2, 1, 0},
      {"waiting device keeps waiting while off", 14, 2, 17, 7, 2, 17},
      {"waiting device with output on is reset", 50, 2, 17, 2, 2, 0},
      {"a running server leaves its UPS alone", 3, 2, 4, 2, 2, 4},
      {"ordered off stays off", 4, 2, 4, 2, 4, 4},
  };
  Ups(0, {2});
  Ups(1, {2}, 5);  // a linked device is never reset here
  for (const Case& c : cases) {
    auto& s = netItem.ServerList[2];
    s.RunFlag = c.stored;
    netItem.SnmpList[0].action = c.ups_action;
    netItem.SnmpList[0].status = c.ups_status;
    netItem.SnmpList[1].action = 4;
    Dispatch(From(2, c.type));
    EXPECT_EQ(s.RunFlag, c.want_flag) << c.what;
    EXPECT_EQ(netItem.SnmpList[0].action, c.want_action) << c.what;
    EXPECT_EQ(netItem.SnmpList[1].action, 4) << c.what;
  }
}

TEST_F(StatusRulesTest, NormalReportClearsMarksAndTheWaitForPowerOn) {
  auto& s = netItem.ServerList[2];
  s.RunFlag = kRunFlagOffAfterPowerFail;
  s.request_RunFlag = kRunFlagWaitPowerOn;
  s.pfailLogged = 99;
  s.offLogged = 99;
  s.actionCheck = 1;
  s.actionCheck2 = 1;
  s.Ontime = kOntimeMainsReturn;
  Dispatch(From(2, kRunFlagNormal));
  EXPECT_EQ(s.request_RunFlag, kRunFlagNormal);
  EXPECT_EQ(s.Ontime, 0);
  EXPECT_EQ(s.pfailLogged, 0);
  EXPECT_EQ(s.offLogged, 0);
  EXPECT_EQ(s.actionCheck + s.actionCheck2, 0);
  s.Ontime = kWall + 100;
  Dispatch(From(2, kRunFlagStarting));
  EXPECT_EQ(s.Ontime, 0) << "a starting server has no ON time";
}

}  // namespace
}  // namespace tarvex::test
