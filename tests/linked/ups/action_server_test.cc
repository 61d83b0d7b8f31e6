// Carrying out a server's request: the UPS commands sent (function,
// address, arguments), the requests made, and the table afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "action_step.h"
#include "linked_control.h"
#include "ups_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// srva (master, 0) is fed by u0; srvb (1) by u1 and u2; u1 also feeds
// srvc (2) and srvd (3), which are down already. srve (4) has no UPS.
class ServerAction : public UpsTest {
 protected:
  // Feed takes the UPS index first and the server index second, and indices follow the order of
  // the AddServer and AddItem calls.
  ServerAction() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvb", "10.0.0.2");
    AddServer("srvc", "10.0.0.3");
    AddServer("srvd", "10.0.0.4");
    AddServer("srve", "10.0.0.5");
    AddItem("u0", "10.0.1.1");
    AddItem("u1", "10.0.1.2");
    AddItem("u2", "10.0.1.3");
    Feed(0, 0);
    Feed(1, 1);
    Feed(2, 1);
    Feed(1, 2);
    Feed(1, 3);
    SetMe(0);
    SetMaster(0);
    S(0).RunFlag = PAVYR_M_MASTER;
    // srvc and srvd start out already down, so in the tests below u1 is switched on srvb's request
    // even though it also feeds them.
    S(2).RunFlag = S(3).RunFlag = PAVYR_POWEROFF_REQUEST;
  }
  NetItemServer& S(int i) { return netItem.ServerList[i]; }
  NetItemSnmp& U(int k) { return netItem.SnmpList[k]; }
  // One action step for server i: the request is written into request_RunFlag, and
  // ActionNetItemServer reads it and rewrites it to show whether the request settled or is still
  // pending.
  void Act(int i, int32_t request) {
    S(i).request_RunFlag = request;
    ActionNetItemServer(i);
  }
};

// The sleep delay is taken from the earliest Ontime that lies ahead among the servers the units
// feed. Here only srvb's now+7200 qualifies. The watch timer is now+90+120+360 = now+570.
TEST_F(ServerAction, SleepUntilTheEarliestOnTimeOfTheUpsServers) {
  const int64_t now = Now();
  S(1).Ontime = static_cast<int32_t>(now + 7200);
  S(2).Ontime = static_cast<int32_t>(now - 60);  // past: ignored
  S(3).Ontime = kOntimeMainsReturn;              // marker, not a time
  Act(1, PAVYR_POWEROFF_REQUEST);
  // Both of srvb's units get a sleep-off command with the address, 1003 and the 7200 seconds left
  // until the on time.
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsSleepOffbySnmp(10.0.1.2,1003,7200)",
                                                   "SetUpsSleepOffbySnmp(10.0.1.3,1003,7200)"}));
  for (int k : {1, 2}) {
    EXPECT_EQ(U(k).action, kActionSleepOffWatch);
    EXPECT_EQ(U(k).upsOnTime, now + 7200);
    EXPECT_EQ(U(k).actionTimer, now + 90 + 120 + 360);
  }
  // After a successful step the request settles to wait-for-power-on, and the server is marked off
  // after power failure. serverScan records index 1, the server just handled.
  EXPECT_EQ(S(1).request_RunFlag, kRunFlagWaitPowerOn);
  EXPECT_EQ(S(1).RunFlag, kRunFlagOffAfterPowerFail);
  EXPECT_EQ(S(1).actionDone, 1);
  EXPECT_EQ(netItem.serverScan, 1);
}

// With no Ontime ahead, each unit gets a plain off command with argument 3 instead of a sleep, and
// upsOnTime stays 0.
TEST_F(ServerAction, SwitchOffWhenNoOnTimeIsAhead) {
  S(1).Ontime = static_cast<int32_t>(Now() - 1);
  Act(1, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.2,3)",
                                                   "SetUpsOffbySnmp(10.0.1.3,3)"}));
  EXPECT_EQ(U(1).upsOnTime, 0);
}

// For the master, YRserverScanForOntime returns pavyr->NextOnTime and also stores it in the
// server's Ontime. A server with no UPS yields 0.
TEST_F(ServerAction, OwnOntimeTakesTheNextOnTimeFirst) {
  pavyr->NextOnTime = static_cast<int32_t>(Now() + 600);
  EXPECT_EQ(YRserverScanForOntime(0), Now() + 600);
  EXPECT_EQ(S(0).Ontime, Now() + 600);
  EXPECT_EQ(YRserverScanForOntime(4), 0);  // no UPS
}

// u0 feeds both the master and srvb. srvb's request switches only u1 and u2 and leaves u0 in its
// normal stage, yet srvb is still recorded as off.
TEST_F(ServerAction, UpsSharedWithTheMasterIsNeverSwitchedByAnotherServer) {
  Feed(0, 1);  // u0 also feeds srvb
  S(1).Ontime = 0;
  Act(1, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.2,3)",
                                                   "SetUpsOffbySnmp(10.0.1.3,3)"}));
  EXPECT_EQ(U(0).action, kActionNormal);
  EXPECT_EQ(S(1).RunFlag, kRunFlagOffAfterPowerFail);
}

// While the master's PF flag is set, a server request sends no UPS command and leaves the units in
// their normal stage.
TEST_F(ServerAction, MasterPowerFailHoldsEveryUps) {
  pavyr->PF = 1;
  Act(1, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  EXPECT_EQ(U(1).action, kActionNormal);
}

TEST_F(ServerAction, UnitsInAStageOfTheirOwnAreLeftAlone) {
  // Each of these stages means the unit is busy with its own sequence. No command is sent, but the
  // request still settles.
  for (int32_t action : {kActionPowerFail, kActionPowerFailWatch, kActionPowerFailOff,
                         kActionRecoveryWatch, kActionSleepOffWatch, kActionSleepRecovery,
                         kActionWaitDeviceOn, kActionDiskWatch, kActionLinkError,
                         kActionNotMonitored}) {
    U(1).action = U(2).action = action;
    S(1).RunFlag = PAVYR_POWEROFF_REQUEST;
    Act(1, PAVYR_POWEROFF_REQUEST);
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{}) << "action " << action;
    EXPECT_EQ(S(1).request_RunFlag, kRunFlagWaitPowerOn) << "action " << action;
  }
  // A device sequence holding a unit keeps the request for later.
  U(1).action = kActionDisk;
  // u2 is normal and is switched alone. u1, held by the disk sequence, keeps the request pending.
  U(2).action = kActionNormal;
  S(1).Ontime = 0;
  Act(1, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.3,3)"});
  EXPECT_EQ(S(1).request_RunFlag, PAVYR_POWEROFF_REQUEST);
}

// Both units share sync group 3 with membership enabled. Only the first unit is commanded, with 6
// rather than 3, and the other unit is moved to sleep-off watch without a command of its own.
TEST_F(ServerAction, OneCommandPerSyncGroup) {
  for (int k : {1, 2}) {
    U(k).SCG_MGN = U(k).SCG_MGN_now = 3;
    U(k).SCGonoff = kSyncMemberEnabled;
  }
  Act(1, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.2,6)"});
  EXPECT_EQ(U(2).action, kActionSleepOffWatch);
  S(1).Ontime = static_cast<int32_t>(Now() + 3600);
  // The stages are reset so the busy-stage rule does not block the second step. The sleep form
  // then uses 1005 rather than 1003.
  U(1).action = U(2).action = kActionNormal;
  Act(1, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsSleepOffbySnmp(10.0.1.2,1005,3600)"});
}

TEST_F(ServerAction, FailedCommandKeepsTheRequestForALaterStep) {
  // Scripted results in call order: u1 succeeds, u2 fails, and the retry later succeeds.
  World().answers["SetUpsOffbySnmp"] = {1, 0, 1};
  S(1).RunFlag = PAVYR_POWEROFF_REQUEST;
  Act(1, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(U(1).action, kActionSleepOffWatch);
  EXPECT_EQ(U(2).action, kActionNormal);
  // Because one unit failed, both the request and RunFlag stay at the power-off request.
  EXPECT_EQ(S(1).request_RunFlag, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(S(1).RunFlag, PAVYR_POWEROFF_REQUEST);
  // The first step's calls are discarded so the next check sees only the retry.
  TakeCalls();
  // The retry skips u1, already in sleep-off watch, and consumes the third scripted answer. That
  // lets the request settle.
  ActionNetItemServer(1);  // the next step: only the unit still on
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.3,3)"});
  EXPECT_EQ(S(1).request_RunFlag, kRunFlagWaitPowerOn);
}

TEST_F(ServerAction, MissingCommandCancelsTheOff) {
  // With no function in the UPS table, no command can be sent. The unit stays normal and the
  // request stays pending.
  ups_table_.SetUpsOffbySnmp = nullptr;
  Act(1, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(U(1).action, kActionNormal);
  EXPECT_EQ(S(1).request_RunFlag, PAVYR_POWEROFF_REQUEST);
}

// With NextOnTime 0 the master's own unit gets a plain off. LinkStatus becomes 4, and RunFlag
// keeps the master flag instead of the off state.
TEST_F(ServerAction, MasterOwnRequestOrdersItsOwnUps) {
  pavyr->NextOnTime = 0;
  Act(0, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.1,3)"});
  EXPECT_EQ(pavyr->LinkStatus.load(), 4);
  EXPECT_EQ(S(0).RunFlag, PAVYR_M_MASTER);
  // Without a UPS the request only settles.
  Act(4, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(S(4).request_RunFlag, kRunFlagWaitPowerOn);
  EXPECT_EQ(S(4).RunFlag, kRunFlagOffAfterPowerFail);
}

// u2, with AutoReturn 1, gets a plain off and ends in power-fail-off stage with no on time. u1
// gets the power-fail off first. Since that is answered 0, a zero-delay sleep-off follows, and u1
// ends in power-fail watch with upsOnTime now+570.
TEST_F(ServerAction, PowerFailDownSwitchesTheUnitsByTheirReturnSetting) {
  U(2).AutoReturn = 1;
  U(1).action = kActionNormal;
  World().answers["SetUpsPowerFailOffbySnmp"] = {0};
  Act(1, PAVYR_POWER_FAIL_DOWN);
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.2)",
                                                   "SetUpsSleepOffbySnmp(10.0.1.2,1003,0)",
                                                   "SetUpsOffbySnmp(10.0.1.3,3)"}));
  EXPECT_EQ(U(1).action, kActionPowerFailWatch);
  EXPECT_EQ(U(1).upsOnTime, Now() + 570);
  EXPECT_EQ(U(2).action, kActionPowerFailOff);
  EXPECT_EQ(U(2).upsOnTime, 0);
  // The units are now in power-fail watch and power-fail-off stages, so the repeat step sends
  // nothing.
  Act(1, PAVYR_POWER_FAIL_DOWN);  // both are off: nothing again
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
}

// A power-off order never touches a UPS directly. srvb, which has units, goes through
// YrserverRequest with 0x32, while srve, which has none, goes through YrserverRequestOne. With
// everythingCon set, srvc also goes through YrserverRequestOne even though it has a unit.
TEST_F(ServerAction, PowerOffOrderGoesThroughTheRightRequest) {
  Act(1, PAVYR_M_POWER_OFF);
  Act(4, PAVYR_M_POWER_OFF);  // no UPS: ordered alone
  pavyr->everythingCon = 1;
  Act(2, PAVYR_M_POWER_OFF);
  EXPECT_EQ(TakeOps(), (std::vector<std::string>{"YrserverRequest(1,0x32)",
                                                 "YrserverRequestOne(4,0x32)",
                                                 "YrserverRequestOne(2,0x32)"}));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
}

TEST_F(ServerAction, CodeRequestGoesToServersWithAnAddress) {
  Act(3, PAVYR_M_CODE_SET_REQUEST);
  snprintf(S(2).IpAddress, sizeof S(2).IpAddress, "0.0.0.0");
  Act(2, PAVYR_M_CODE_SET_REQUEST);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{"YRserverSetCodeToClient(10.0.0.4,3,0)"});
  EXPECT_EQ(S(2).actionDone, 1);
}

}  // namespace
}  // namespace tarvex::test
