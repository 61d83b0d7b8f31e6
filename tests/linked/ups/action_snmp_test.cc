// Carrying out an SNMP item's action: partial and full power failures of
// this server's UPS and of other servers' UPS units, the link-error
// shutdown, the storage sequences, and the two power-fail switch-offs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "action_step.h"
#include "linked_control.h"
#include "mutex_holder.h"
#include "ups_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// srva (master, 0) is fed by u0 and u1 (one folder); srvb (1) and srvc (2)
// by u2; d3 is a linked device used by srvb.
class SnmpAction : public UpsTest {
 protected:
  // u2 and d3 get their own folder names, and d3 is of item type 3. AddUser(3, 1) records srvb as
  // a user of d3. Feed takes the unit first and the server second.
  SnmpAction() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvb", "10.0.0.2");
    AddServer("srvc", "10.0.0.3");
    AddItem("u0", "10.0.1.1");
    AddItem("u1", "10.0.1.2");
    AddItem("u2", "10.0.1.3", kItemTypeUps, "f2");
    AddItem("d3", "10.0.1.4", 3, "f3");
    Feed(0, 0);
    Feed(1, 0);
    Feed(2, 1);
    Feed(2, 2);
    AddUser(3, 1);
    SetMe(0);
    SetMaster(0);
    S(0).RunFlag = PAVYR_M_MASTER;
  }
  NetItemServer& S(int i) { return netItem.ServerList[i]; }
  NetItemSnmp& U(int k) { return netItem.SnmpList[k]; }
  // One action step for item k: the stage is forced first, so each call re-enters that stage even
  // if the previous step moved the item on.
  void Act(int k, int32_t action) {
    U(k).action = action;
    ActionNetItemSnmp(k);
  }
  // The master's own units both on battery: u0's failure leaves it without
  // power.
  void OwnUnitsOnBattery() { U(0).Battrun = U(1).Battrun = 66; }
  std::vector<std::string> Syslog() { return TakeSyslog(); }
};

// With AutoReturn 1 a partial failure gives a plain off with 3. The unit moves to power-fail watch
// with its timer at now+570, and snmpScan records item 2.
TEST_F(SnmpAction, PartialFailureSwitchesTheUnitOffOnce) {
  U(2).AutoReturn = 1;
  Act(2, kActionPartialPowerFail);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.3,3)"});
  EXPECT_EQ(U(2).action, kActionPowerFailWatch);
  EXPECT_EQ(U(2).actionTimer, Now() + 570);
  EXPECT_EQ(U(2).actionDone, 1);
  EXPECT_EQ(netItem.snmpScan, 2);
  // The repeat step, with actionDone already 1, still leaves a single parting line in the log.
  Act(2, kActionPartialPowerFail);
  EXPECT_EQ(Syslog(), std::vector<std::string>{"YR_SLOG_PFAIL_PARTING( UPS(u2):[IP=10.0.1.3] )\n"});
}

// A refused command keeps the partial-failure stage, sets no timer and writes no log line, so a
// later step tries again.
TEST_F(SnmpAction, PartialFailureThatFailsIsRetriedLater) {
  U(2).AutoReturn = 1;
  World().answers["SetUpsOffbySnmp"] = {0};
  Act(2, kActionPartialPowerFail);
  EXPECT_EQ(U(2).action, kActionPartialPowerFail);
  EXPECT_EQ(U(2).actionTimer, 0);
  EXPECT_EQ(Syslog(), std::vector<std::string>{});
}

// Without AutoReturn the unit gets the power-fail off. As a sync member it is then taken out of
// group 2, and the log line carries the auto-reboot note.
TEST_F(SnmpAction, PartialFailureLeavesItsSyncGroup) {
  U(2).SCG_MGN = U(2).SCG_MGN_now = 2;
  U(2).SCGonoff = kSyncMemberEnabled;
  Act(2, kActionPartialPowerFail);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.3)",
                                                   "SetUpsSyncActivebySnmp(10.0.1.3,2)"}));
  EXPECT_EQ(Syslog(), std::vector<std::string>{
                          "YR_SLOG_PFAIL_PARTING( UPS(u2):[IP=10.0.1.3] (auto reboot) )\n"});
}

// No server here is of control type, so the 30-second delay applies. The first step records now+30
// and sends nothing. At +20 the step still waits; at +30 it sends the command, moves to watch and
// clears the start time.
TEST_F(SnmpAction, DelayedPowerFailOffWaitsItsTimeWithoutMasterCapableServers) {
  U(2).PowerFailOffDelayTime = 30;
  Act(2, kActionPartialPowerFail);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(U(2).PowerFailOffStartTime, Now() + 30);
  Advance(20);
  Act(2, kActionPartialPowerFail);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  Advance(10);
  Act(2, kActionPartialPowerFail);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.3)"});
  EXPECT_EQ(U(2).action, kActionPowerFailWatch);
  EXPECT_EQ(U(2).PowerFailOffStartTime, 0);
}

// srvc, which u2 feeds, is of control type, so SetUpsPowerFailOffbySnmp2 skips the delay and sends
// the command at once, returning 1.
TEST_F(SnmpAction, DelayedPowerFailOffIsImmediateForAMasterCapableServer) {
  U(2).PowerFailOffDelayTime = 30;
  S(2).type = kServerTypeControl;
  EXPECT_EQ(SetUpsPowerFailOffbySnmp2(2), 1);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.3)"});
}

// Trace: the first call only sets the start to now+30 and returns 0. At +30 the command is
// answered 0, the call returns 0 and the start stays at the current time. The next call sends
// again, is answered 1, returns 1 and clears the start.
TEST_F(SnmpAction, DelayedPowerFailOffRetriesAnUnansweredCommand) {
  U(2).PowerFailOffDelayTime = 30;
  World().answers["SetUpsPowerFailOffbySnmp"] = {0, 1};
  EXPECT_EQ(SetUpsPowerFailOffbySnmp2(2), 0);
  Advance(30);
  EXPECT_EQ(SetUpsPowerFailOffbySnmp2(2), 0);
  EXPECT_EQ(U(2).PowerFailOffStartTime, Now());  // still due
  EXPECT_EQ(SetUpsPowerFailOffbySnmp2(2), 1);
  EXPECT_EQ(U(2).PowerFailOffStartTime, 0);
}

// The first step asks srvb and srvc to follow with 0x33 and holds the unit while they run. A
// server counts as having followed in either power-fail-off or poweroff-request state; then the
// unit is switched and both servers settle.
TEST_F(SnmpAction, OtherServersUpsWaitsUntilItsServersHaveFollowed) {
  Act(2, kActionPowerFail);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{"YrserverRequestServers([1 2],0x33)"});
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});  // srvb and srvc still run
  EXPECT_EQ(U(2).action, kActionPowerFail);
  S(1).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  S(2).RunFlag = PAVYR_POWEROFF_REQUEST;
  Act(2, kActionPowerFail);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.3)"});
  EXPECT_EQ(U(2).action, kActionPowerFailWatch);
  for (int i : {1, 2}) {
    EXPECT_EQ(S(i).RunFlag, kRunFlagOffAfterPowerFail);
    EXPECT_EQ(S(i).request_RunFlag, kRunFlagWaitPowerOn);
  }
}

// When the server request is answered 0, the unit is held even though both servers already show
// power-fail-off, and their RunFlag is left as it was.
TEST_F(SnmpAction, UnansweredRequestHoldsTheUps) {
  S(1).RunFlag = S(2).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  World().op_answers["YrserverRequestServers"] = 0;
  Act(2, kActionPowerFail);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(S(1).RunFlag, PAVYR_M_POWER_FAIL_OFF);
}

TEST_F(SnmpAction, UpsFeedingNobodyIsSwitchedAndRaisesItsParting) {
  // AddItem returns the new item's index. This unit feeds no server, so no server request is sent
  // and the unit is switched at once.
  const int lone = AddItem("u4", "10.0.1.5", kItemTypeUps, "f4");
  U(lone).AutoReturn = 1;
  Act(lone, kActionPowerFail);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{});
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.5,3)"});
  EXPECT_EQ(Syslog(), std::vector<std::string>{"YR_SLOG_PFAIL_PARTING( UPS(u4):[IP=10.0.1.5] )\n"});
}

// The first pass, without AutoReturn, sleeps the group with 1005 and a zero delay. The second
// pass, with AutoReturn 1, sends a plain off with 6.
TEST_F(SnmpAction, SyncGroupUpsOfOtherServersSleepsOrGoesOffWithItsGroup) {
  U(2).SCG_MGN = U(2).SCG_MGN_now = 2;
  U(2).SCGonoff = kSyncMemberEnabled;
  S(1).RunFlag = S(2).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  Act(2, kActionPowerFail);
  U(2).AutoReturn = 1;
  Act(2, kActionPowerFail);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsSleepOffbySnmp(10.0.1.3,1005,0)",
                                                   "SetUpsOffbySnmp(10.0.1.3,6)"}));
}

// srvd is added as index 3 and fed by u1 alone, and srvb is also fed by u1. The master's own
// failure sets PF and Ctrl to 1 and LinkStatus to 4, but sends no UPS command yet, and the unit
// stays in power-fail stage.
TEST_F(SnmpAction, OwnUpsWaitsForThePowerFailShutdown) {
  const int d = AddServer("srvd", "10.0.0.4");
  Feed(1, d);
  Feed(1, 1);
  OwnUnitsOnBattery();
  Act(0, kActionPowerFail);
  EXPECT_EQ(pavyr->PF.load(), 1);
  EXPECT_EQ(pavyr->Ctrl.load(), 1);
  EXPECT_EQ(pavyr->LinkStatus.load(), 4);
  // srvd, on u1 alone, which the master's switch-off takes, is told; srvb,
  // on u1 and on u2, which stays on mains, is not.
  EXPECT_EQ(TakeOps(), (std::vector<std::string>{"YrserverOffRequest(1)",
                                                 "YrserverRequestServers([3],0x33)"}));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(U(0).action, kActionPowerFail);
}

// Once the master is in power-fail-off, u0 gets the power-fail off and u1, with AutoReturn 1, a
// plain off. Both go to watch with timer now+570, and the master settles.
TEST_F(SnmpAction, OwnUpsGroupGoesOffOnceThisServerShutsDown) {
  OwnUnitsOnBattery();
  U(1).AutoReturn = 1;
  S(0).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  Act(0, kActionPowerFail);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.1)",
                                                   "SetUpsOffbySnmp(10.0.1.2,3)"}));
  for (int k : {0, 1}) {
    EXPECT_EQ(U(k).action, kActionPowerFailWatch);
    EXPECT_EQ(U(k).actionTimer, Now() + 570);
  }
  EXPECT_EQ(S(0).RunFlag, kRunFlagOffAfterPowerFail);
}

// A nonzero VmMainteWord makes MasterUpsPowerFailOff return 0 with no command sent.
TEST_F(SnmpAction, MasterPowerFailOffRespectsVmMaintenance) {
  pavyr->VmMainteWord = 1;
  EXPECT_EQ(MasterUpsPowerFailOff(0), 0);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  pavyr->VmMainteWord = 0;
  // u0 is refused and stays normal, while u1 is accepted and moves to watch. The result is 0
  // because the master's own unit refused.
  World().answers["SetUpsPowerFailOffbySnmp"] = {0, 1};
  EXPECT_EQ(MasterUpsPowerFailOff(0), 0);  // its own card refused
  EXPECT_EQ(U(0).action, kActionNormal);
  EXPECT_EQ(U(1).action, kActionPowerFailWatch);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.1)",
                                                   "SetUpsPowerFailOffbySnmp(10.0.1.2)"}));
}

// Both units are in sync group 6. Only u0 gets the sleep-off, and u1 follows into watch with the
// same timer and no command.
TEST_F(SnmpAction, OwnUpsInASyncGroupSleepsTheGroup) {
  for (int k : {0, 1}) {
    U(k).SCG_MGN = U(k).SCG_MGN_now = 6;
    U(k).SCGonoff = kSyncMemberEnabled;
  }
  OwnUnitsOnBattery();
  S(0).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  Act(0, kActionPowerFail);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsSleepOffbySnmp(10.0.1.1,1005,0)"});
  EXPECT_EQ(U(1).action, kActionPowerFailWatch);
  EXPECT_EQ(U(1).actionTimer, U(0).actionTimer);
}

// With both links lost, the first step sets LinkStatus to 52, moves u0 to not-monitored and sends
// one off request. The step for u1 then leaves it in link-error stage with no second request.
TEST_F(SnmpAction, OwnUpsLinkErrorMarksTheLinkOnce) {
  OwnUnitsOnBattery();
  U(0).active = U(1).active = 0;  // both links lost
  Act(0, kActionLinkError);
  EXPECT_EQ(pavyr->LinkStatus.load(), 52);
  EXPECT_EQ(U(0).action, kActionNotMonitored);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{"YrserverOffRequest(1)"});
  Act(1, kActionLinkError);
  EXPECT_EQ(U(1).action, kActionLinkError);
}

// A link error on other servers' unit sends them the 0x33 request, sends no UPS command and moves
// the unit to not-monitored, and srvb's request settles.
TEST_F(SnmpAction, OtherServersLinkErrorSendsThemDown) {
  S(1).RunFlag = S(2).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  Act(2, kActionLinkError);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{"YrserverRequestServers([1 2],0x33)"});
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(U(2).action, kActionNotMonitored);
  EXPECT_EQ(S(1).request_RunFlag, kRunFlagWaitPowerOn);
}

TEST_F(SnmpAction, DeviceGoesThroughTheStorageSequences) {
  // Each storage call's scripted answer decides the stage. A 0 from PowerOffMDisk or PowerOnMDisk
  // keeps the current stage.
  World().op_answers["PowerOffMDisk"] = 0;
  Act(3, kActionPowerFail);
  EXPECT_EQ(U(3).action, kActionPowerFail);
  World().op_answers["PowerOffMDisk"] = 1;
  // With AutoReturnSw and AutoReturn set, a successful power-off moves the device to waiting to
  // come back on.
  U(3).AutoReturnSw = 1;
  U(3).AutoReturn = 1;
  Act(3, kActionPowerFail);
  EXPECT_EQ(U(3).action, kActionWaitDeviceOn);
  World().op_answers["PowerOnMDisk"] = 0;
  Act(3, kActionWarmUpOn);
  EXPECT_EQ(U(3).action, kActionWarmUpOn);
  World().op_answers["PowerOnMDisk"] = 1;
  Act(3, kActionDeviceRestored);
  EXPECT_EQ(U(3).action, kActionNormal);
  // The disk-watch stage calls SleepMDisk. Across the whole sequence the only UPS command is a
  // plain off to the device's address.
  Act(3, kActionDiskWatch);
  EXPECT_EQ(TakeOps(), (std::vector<std::string>{"PowerOffMDisk(3)", "PowerOffMDisk(3)",
                                                 "PowerOnMDisk(3)", "PowerOnMDisk(3)",
                                                 "SleepMDisk(3)"}));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.4,3)"});
}

TEST_F(SnmpAction, StorageDeviceIsSwitchedByItsOwnSequenceOnly) {
  // With the Storage flag set, the power-fail step runs only the disk power-off and sends no UPS
  // command to the device.
  netItem.StorageBlock.Storage = 1;
  Act(3, kActionPowerFail);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{"PowerOffMDisk(3)"});
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(U(3).action, kActionPowerFail);
}

// A set whose servers hang on the linked-device folder: the device feeds
// this server too, and still its power failure and its link error go
// through the storage sequence, not through this server's own UPS path
// (which would wait for this server's shutdown while the shutdown waits
// for the device).
TEST_F(SnmpAction, DeviceFeedingThisServerGoesThroughTheStorageSequence) {
  // The device now also feeds the master. LinkStatus and PF staying 0 on each pass show that the
  // master's own-UPS path was not taken.
  Feed(3, 0);
  netItem.StorageBlock.Storage = 1;
  World().op_answers["PowerOffMDisk"] = 0;
  for (int32_t action : {kActionPowerFail, kActionLinkError}) {
    Act(3, action);
    EXPECT_EQ(TakeOps(), std::vector<std::string>{"PowerOffMDisk(3)"}) << action;
    EXPECT_EQ(U(3).action, action);
    EXPECT_EQ(pavyr->LinkStatus.load(), 0) << action;
    EXPECT_EQ(pavyr->PF.load(), 0) << action;
  }
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
}

// MutexMode 1 with another thread holding mymutex: the action step tries
// once, and when refused it neither carries anything out nor touches the
// holder's lock (the request senders give the lock up around their sends,
// which a step without the lock must never reach). Once the lock is free
// the next step does the work.
TEST_F(SnmpAction, RefusedLockLeavesTheStepForItsNextPass) {
  // UseRealRequests lets the request senders run and record frames. MutexMode 1 makes the step try
  // the lock instead of waiting for it.
  UseRealRequests();
  pavyr->MutexMode = 1;
  // This presets pending power-fail work on u2. The refused pass must leave actionDone and
  // snmpScan as they are.
  U(2).action = kActionPowerFail;
  U(2).actionDone = 1;
  netItem.snmpScan = 1;
  {
    MutexHolder holder(&mymutex);
    NetItemAction();
    EXPECT_TRUE(HeldElsewhere(&mymutex)) << "the refused step unlocked the holder's lock";
    EXPECT_EQ(TakeFrames(), std::vector<std::string>{});
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
    EXPECT_EQ(U(2).actionDone, 1);
    EXPECT_EQ(netItem.snmpScan, 1);
    // The one bounded try accounts for 25 * 200 = 5000 ms of sleep on the test clock.
    EXPECT_EQ(clock_.slept_ms(), 25 * 200) << "one bounded try, then the step ends";
    EXPECT_NE(root_.Read("tarvexd.log").find(" [trylock error] pid="), std::string::npos);
  }
  // The holder has gone out of scope, so the lock is free and this step sends the work.
  NetItemAction();
  const std::vector<std::string> frames = TakeFrames();
  ASSERT_EQ(frames.size(), 2u);
  // rfind with position 0 checks that the first frame starts with srvb's address.
  EXPECT_EQ(frames[0].rfind("10.0.0.2:", 0), 0u) << frames[0];
  EXPECT_EQ(U(2).actionDone, 1);
}

}  // namespace
}  // namespace tarvex::test
