// CheckNetItemSnmpStatus over the fake UPS library: which cards one pass
// reads, the own-UPS rule, the readers it falls back to, the sync-group
// values, and what it emits after the decision.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "linked_control.h"
#include "status_file.h"
#include "ups_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class MonitorPass : public UpsTest {
 protected:
  MonitorPass() {
    me_ = AddServer("srva", "10.0.0.1", kServerTypeControl);
    for (int k = 0; k < 6; ++k) {
      const std::string name = "ups" + std::to_string(k);
      const std::string ip = "10.0.1." + std::to_string(k + 1);
      AddItem(name.c_str(), ip.c_str());
    }
    Feed(1, me_);
    SetMe(me_);
    SetMaster(me_);
  }
  // Drains the recorded library calls and keeps only status reads from either reader, so
  // sync-group reads and Set commands drop out. Each check then sees just the pass since the last
  // Take. rfind(prefix, 0) == 0 is a prefix test, and the opening parenthesis in each prefix stops
  // the two reader names from matching each other.
  std::vector<std::string> Reads() {
    std::vector<std::string> out;
    for (const std::string& c : TakeCalls()) {
      if (c.rfind("GetUpsDetailStatusFromSnmp2(", 0) == 0 ||
          c.rfind("GetUpsDetailStatusFromSnmp(", 0) == 0) {
        out.push_back(c);
      }
    }
    return out;
  }
  int me_ = 0;
};

// A pass reads the items whose index has the same remainder mod 4 as workerRound. Round 0 gives
// items 0 and 4, round 1 gives items 1 and 5, round 6 gives only item 2 because there is no item
// 6, and round 131 gives only item 3.
TEST_F(MonitorPass, EachPassReadsOneQuarterOfTheItems) {
  const struct {
    int round;
    std::vector<std::string> reads;
  } rows[] = {
      {0, {"GetUpsDetailStatusFromSnmp2(10.0.1.1)", "GetUpsDetailStatusFromSnmp2(10.0.1.5)"}},
      {1, {"GetUpsDetailStatusFromSnmp2(10.0.1.2)", "GetUpsDetailStatusFromSnmp2(10.0.1.6)"}},
      {6, {"GetUpsDetailStatusFromSnmp2(10.0.1.3)"}},
      {131, {"GetUpsDetailStatusFromSnmp2(10.0.1.4)"}},
  };
  for (const auto& row : rows) {
    netItem.workerRound = row.round;
    CheckNetItemSnmpStatus();
    EXPECT_EQ(Reads(), row.reads) << "workerRound " << row.round;
  }
}

// Item 4 has an empty address, so round 0 reads item 0 and never reaches it.
TEST_F(MonitorPass, AnItemWithoutAddressEndsThePass) {
  netItem.SnmpList[4].IpAddress[0] = '\0';
  netItem.workerRound = 0;
  CheckNetItemSnmpStatus();
  EXPECT_EQ(Reads(), std::vector<std::string>{"GetUpsDetailStatusFromSnmp2(10.0.1.1)"});
}

TEST_F(MonitorPass, OwnUpsIsReadOnlyWithCPort9) {
  World().readings["10.0.1.2"] = {CardReading{1, kUpsStatusOnBattery, 0, 50, 30}};
  netItem.workerRound = 1;
  pavyr->CPort = 0;
  CheckNetItemSnmpStatus();
  EXPECT_EQ(Reads(), std::vector<std::string>{"GetUpsDetailStatusFromSnmp2(10.0.1.6)"});
  EXPECT_EQ(netItem.SnmpList[1].status, kUpsStatusOnLine);
  EXPECT_EQ(netItem.SnmpList[1].Battrun, 0);

  pavyr->CPort = kCPortSnmp;
  CheckNetItemSnmpStatus();
  EXPECT_EQ(Reads(), (std::vector<std::string>{"GetUpsDetailStatusFromSnmp2(10.0.1.2)",
                                               "GetUpsDetailStatusFromSnmp2(10.0.1.6)"}));
  EXPECT_EQ(netItem.SnmpList[1].status, kUpsStatusOnBattery);
  EXPECT_EQ(netItem.SnmpList[1].Battrun, 30);
}

// Only the plain reader is bound here. Both round-0 items go through it, and its default 25
// degrees replaces the preset 40. batteryNeeds is 0 even though the default scripted reading has
// needs 1.
TEST_F(MonitorPass, PlainReaderStandsInForTheDetailedOne) {
  ups_table_.GetUpsDetailStatusFromSnmp2 = nullptr;
  NetItemSnmp& u = netItem.SnmpList[0];
  u.lastTemp = 40;
  // The plain reader gives 25 degrees: in range, so it is taken.
  CheckNetItemSnmpStatus();
  EXPECT_EQ(Reads(), (std::vector<std::string>{"GetUpsDetailStatusFromSnmp(10.0.1.1)",
                                               "GetUpsDetailStatusFromSnmp(10.0.1.5)"}));
  EXPECT_EQ(u.lastTemp, 25);
  EXPECT_EQ(u.batteryNeeds, 0);  // no indicator without the detailed reader
}

// With neither reader bound, item 0 counts as silent and errorSince takes the current virtual
// time.
TEST_F(MonitorPass, NoReaderBoundIsASilentCard) {
  ups_table_.GetUpsDetailStatusFromSnmp2 = nullptr;
  ups_table_.GetUpsDetailStatusFromSnmp = nullptr;
  CheckNetItemSnmpStatus();
  EXPECT_EQ(netItem.SnmpList[0].errorSince, Now());
}

// On the first pass scg_answers is false, so the configured SCG_MGN 7 becomes SCG_MGN_now and the
// member reads as disabled. On the second pass the card's five values land in SCG_MGN_now,
// SCGonoff, SCG_PSD, SCG_RBCO and SCGN, and sync_sts is copied into SyncSts.
TEST_F(MonitorPass, SyncGroupValuesComeFromTheCardOrStayPreset) {
  NetItemSnmp& u = netItem.SnmpList[0];
  u.SCG_MGN = 7;
  u.SCG_PSD = 120;
  u.SCG_RBCO = 10;
  // The card does not answer the group read: the configured number stands.
  CheckNetItemSnmpStatus();
  EXPECT_EQ(u.SCG_MGN_now, 7);
  EXPECT_EQ(u.SCGonoff, kSyncMemberDisabled);
  World().scg_answers = true;
  int answer[5] = {7, kSyncMemberEnabled, 90, 20, 3};
  std::copy(answer, answer + 5, World().scg);
  World().sync_sts = "0000010000000000";
  CheckNetItemSnmpStatus();
  EXPECT_EQ(u.SCG_MGN_now, 7);
  EXPECT_EQ(u.SCGonoff, kSyncMemberEnabled);
  EXPECT_EQ(u.SCG_PSD, 90);
  EXPECT_EQ(u.SCG_RBCO, 20);
  EXPECT_EQ(u.SCGN, 3);
  EXPECT_STREQ(u.SyncSts, "0000010000000000");
}

// Result 0 marks item 0's status read as failed, so the group reader must not be called for
// 10.0.1.1.
TEST_F(MonitorPass, SyncGroupIsNotReadAfterAFailedStatusRead) {
  World().readings["10.0.1.1"] = {CardReading{0, kNoItem, kNoItem, kNoItem, kNoItem}};
  CheckNetItemSnmpStatus();
  for (const std::string& c : TakeCalls()) EXPECT_NE(c, "GetUpsDetailStatusFromSnmp3(10.0.1.1)");
}

// partingLatch 99, with a card that reports the member disabled, makes the pass send the rejoin
// command for item 0 and log the parting restore. Item 4's battery reading logs a power failure,
// and the syslog keeps item order, 0 then 4.
TEST_F(MonitorPass, EmitsSyslogAndTheSyncReturnAfterTheDecision) {
  NetItemSnmp& u = netItem.SnmpList[0];
  u.SCG_MGN = 7;
  u.partingLatch = 99;
  World().scg_answers = true;
  int answer[5] = {7, kSyncMemberDisabled, 120, 10, 2};
  std::copy(answer, answer + 5, World().scg);
  World().readings["10.0.1.5"] = {CardReading{1, kUpsStatusOnBattery, 0, 50, 30}};
  CheckNetItemSnmpStatus();
  std::vector<std::string> commands;
  for (const std::string& c : TakeCalls()) {
    if (c.rfind("Set", 0) == 0) commands.push_back(c);
  }
  EXPECT_EQ(commands, std::vector<std::string>{"SetUpsSyncActivebySnmp(10.0.1.1,1)"});
  EXPECT_EQ(TakeSyslog(), (std::vector<std::string>{
                              "YR_SLOG_PARTING_RESTORE( UPS(ups0):[IP=10.0.1.1] )\n",
                              "YR_SLOG_SNMP_PFAIL( UPS(ups4):[IP=10.0.1.5] )\n"}));
}

// The status file carries an item's action over a restart but not the
// deadline of its watch: an item restored on battery in a watch times out
// at once, as it would on line, and power-fail handling can start anew.
TEST_F(MonitorPass, AWatchRestoredWithoutItsDeadlineTimesOutOnBattery) {
  const struct {
    int type;
    int32_t action;
    int32_t after;
  } rows[] = {
      {kItemTypeUps, kActionPowerFailWatch, kActionNormal},
      {kItemTypeUps, kActionPowerFailOff, kActionNormal},
      {kItemTypeUps, kActionRecoveryWatch, kActionNormal},
      {kItemTypeUps, kActionSleepOffWatch, kActionNormal},
      {kItemTypeUps, kActionSleepRecovery, kActionNormal},
      {kItemTypeDeviceFirst, kActionRecoveryWatch, kActionDeviceRestored},
  };
  // Each row reuses item 0 and resets status, action and actionTimer, so the status file alone
  // supplies the restored action and no deadline carries in.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    NetItemSnmp& u = netItem.SnmpList[0];
    u.type = row.type;
    u.status = kUpsStatusOnLine;
    u.action = kActionNormal;
    u.actionTimer = 0;
    // The file section is keyed by the item's address, and status=3 restores as
    // kUpsStatusOnBattery, as the assertion checks.
    root_.Write("data/yr_e_net_d.vsk",
                "[10.0.1.1]\nstatus=3\naction=" + std::to_string(row.action) + "\n");
    YRserverRestoreStatus();
    ASSERT_EQ(u.action, row.action);
    ASSERT_EQ(u.status, kUpsStatusOnBattery);
    World().readings["10.0.1.1"] = {CardReading{1, kUpsStatusOnBattery, 0, 80, 30}};
    netItem.workerRound = 0;
    // The first reading starts the watch's deadline; the unit keeps its
    // action, so the action step does not command it a second time.
    CheckNetItemSnmpStatus();
    EXPECT_EQ(u.action, row.action);
    ASSERT_NE(u.actionTimer, 0);
    // Moves the clock to one second past the deadline that the first reading set.
    Advance(u.actionTimer - Now() + 1);
    CheckNetItemSnmpStatus();
    EXPECT_EQ(u.action, row.after);
    EXPECT_EQ(u.status, kUpsStatusOnBattery);
  }
  // The log must show both outcomes: a UPS row timing out to normal, and the device row timing out
  // to the device-restored line.
  const std::string log = root_.Read("tarvexd.log");
  EXPECT_NE(log.find(" SNMP(0)[ups0]  [3](OFF監視) -timeout-> normal 2"), std::string::npos);
  EXPECT_NE(log.find(" SNMP(0)[ups0]  [3](復帰監視) =timeout=> 連動装置復旧！2"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
