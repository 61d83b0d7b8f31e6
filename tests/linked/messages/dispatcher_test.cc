// The dispatcher end to end through YRserverRCVControl: who is heard, what
// a request or a report changes in netItem and PavPc, and which frames go
// out (golden bytes as hex).
#include <gtest/gtest.h>

#include <functional>

#include "exchange_fixture.h"
#include "liveness.h"
#include "message_dispatch.h"
#include "ups_action.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// srv1 (this server, a linked terminal) in a set of three; srv0 is the
// master.
class DispatcherTest : public ExchangeTest {
 protected:
  // Each test starts from record 0 as master, with MasterIndex and its master flag agreeing, and
  // record 1 at the normal flag; tests that make this server the master overwrite both fields.
  DispatcherTest() {
    Servers({1, 2, 1}, 1);
    netItem.MasterIndex = 0;
    netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
    netItem.ServerList[1].RunFlag = kRunFlagNormal;
  }
};

TEST_F(DispatcherTest, SenderLookUpByNameAndCode) {
  // With an empty code, record 2 can never match, so a message naming srv2 is reported as unknown
  // rather than as a wrong code.
  snprintf(netItem.ServerList[2].Code, 16, "%s", "");  // no code: never a sender
  // Record 5 repeats the name srv0 but has the code the message carries; the lookup must stop at
  // record 0 and report a wrong code there.
  snprintf(netItem.ServerList[5].name, 33, "%s", "srv0");  // a later record of the same name
  snprintf(netItem.ServerList[5].Code, 16, "%s", "zzz");
  struct Case {
    const char* what;
    const char* name;
    const char* code;
    SenderKind kind;
    int index;
  };
  const Case cases[] = {
      {"known", "srv1", "grp", SenderKind::kKnown, 1},
      {"default code", "srv1", "KWELDmox-def-", SenderKind::kDefaultCode, 1},
      {"wrong code", "srv1", "GRP", SenderKind::kWrongCode, 1},
      {"unknown name", "nobody", "grp", SenderKind::kUnknown, -1},
      {"record without a code", "srv2", "grp", SenderKind::kUnknown, -1},
      {"first record of a name decides", "srv0", "zzz", SenderKind::kWrongCode, 0},
      {"names are case-sensitive", "SRV1", "grp", SenderKind::kUnknown, -1},
  };
  for (const Case& c : cases) {
    // Only the name and code differ between rows, so the kind and index come from matching those
    // two fields against the server list.
    const SenderMatch m = FindSender(netItem, MakeNetItemMessage(c.code, c.name, 2, 0));
    EXPECT_EQ(m.kind, c.kind) << c.what;
    // An unknown sender's index is not compared, so the -1 in those rows is never asserted.
    if (c.kind != SenderKind::kUnknown) {
      EXPECT_EQ(m.index, c.index) << c.what;
    }
  }
}

// The log is captured before dispatch so the test can show that a drop adds not a single line.
TEST_F(DispatcherTest, UnknownSendersAndWrongCodesAreDroppedWithoutALogLine) {
  const std::string before = Log();
  // The return value separates the two drops: 0 for a name not in the list, 1 for a known name
  // with a bad code, even though neither one logs.
  EXPECT_EQ(Dispatch(MakeNetItemMessage("grp", "stranger", kRunFlagNormal, 0)), 0);
  EXPECT_EQ(Dispatch(MakeNetItemMessage("bad", "srv0", PAVYR_M_MASTER, 0)), 1);
  EXPECT_EQ(Dispatch(MakeNetItemMessage("bad", "srv1", PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_OFF)), 1);
  EXPECT_EQ(Log(), before);
  EXPECT_TRUE(record.Frames().empty());
  // No request flag is raised and record 0 gets no liveness stamp, so a bad-code message from the
  // master is not taken as a report.
  EXPECT_EQ(pavyr->Ctrl.load(), 0);
  EXPECT_EQ(netItem.ServerList[0].lastHeard, 0);
}

TEST_F(DispatcherTest, TraceLinesOnlyWithDebugBits) {
  // Debug bit 1 traces entry into YRserverRCVControl even for a stranger that is then dropped; bit
  // 2 adds the per-sender data line.
  pavyr->DebugBits = 1;
  EXPECT_EQ(Dispatch(MakeNetItemMessage("grp", "stranger", kRunFlagNormal, 0)), 0);
  EXPECT_EQ(CountOf(Log(), "YRserverRCVControl start..."), 1);
  pavyr->DebugBits = 2;
  Dispatch(From(2, kRunFlagNormal));
  EXPECT_NE(Log().find(" Data from Server index=2 [srv2]"), std::string::npos);
}

// A known name with the subordinate default code is told its group code at
// the address of the record; nothing else changes.
TEST_F(DispatcherTest, DefaultCodeGetsTheCodeSetReply) {
  // A nonzero ON time is set so the test can see the code-set path clear it to 0.
  netItem.ServerList[2].Ontime = 1797000000;
  netItem.ServerList[2].RunFlag = kRunFlagNormal;
  EXPECT_EQ(Dispatch(MakeNetItemMessage(kSubordinateDefaultCode, "srv2", kRunFlagPending, 0),
                     "10.0.0.99"),
            1);
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ip, "10.0.0.3");
  EXPECT_EQ(frames[0].port, 6000);
  EXPECT_EQ(frames[0].hex, Golden("67727000000000000000000000000000"   // "grp"
                                  "73727632000000000000000000000000"   // "srv2"
                                  "5a000000 d0000000"                  // 90, 0xD0
                                  "31302e302e302e323535000000000000"));  // "10.0.0.255"
  // The ON time is cleared but the pending type in the message is not stored, and lastHeard stays
  // 0, so a default-code message is not handled as a report.
  EXPECT_EQ(netItem.ServerList[2].Ontime, 0);
  EXPECT_EQ(netItem.ServerList[2].RunFlag, kRunFlagNormal);
  EXPECT_EQ(netItem.ServerList[2].lastHeard, 0);
}

// (type 90, sub-code) for this server: flags, own state, frames.
TEST_F(DispatcherTest, RequestsForThisServer) {
  // Fields follow the order of the checks below; frames is the number of outgoing frames, either 0
  // or 1.
  struct Expect {
    int32_t ctrl, pf, request, request2, mode, console_off, run_flag, worker_round;
    int frames;
  };
  struct Case {
    const char* what;
    int32_t sub;
    // setup runs after the per-case reset, so cluster flags it sets apply only to its own row.
    std::function<void()> setup;
    Expect e;
  };
  // Worked rows: power off raises Ctrl and ShutdownRequest and sets both ShutdownRequest2 and the
  // own flag to 0x32. Power-fail off raises PF instead, and under a communicating cluster manager
  // the own flag becomes 0x33 while ShutdownRequest2 stays 0x31. Reboot sets Mode 2 and
  // console-off, but under the cluster manager it sets only console-off. OFF on a non-master
  // raises Ctrl and sets workerRound 0x81, with no frame.
  const Case cases[] = {
      {"power off", PAVYR_M_POWER_OFF, [] {}, {1, 0, 1, 0x32, 0, 0, 0x32, 0, 1}},
      {"power-fail off", PAVYR_M_POWER_FAIL_OFF, [] {}, {0, 1, 1, 0x31, 0, 0, 0x31, 0, 1}},
      {"power-fail off under a communicating cluster manager", PAVYR_M_POWER_FAIL_OFF,
       [] {
         pavyr->ClusterLibLinked = 1;
         pavyr->ClusterLink = 1;
         pavyr->ClusterCommOK = 1;
       },
       {0, 1, 1, 0x31, 0, 0, 0x33, 0, 1}},
      {"reboot", PAVYR_M_REBOOT, [] {}, {1, 0, 1, 0xE0, 2, 1, 0xE0, 0, 1}},
      {"reboot under the cluster manager", PAVYR_M_REBOOT,
       [] {
         pavyr->ClusterLibLinked = 1;
         pavyr->ClusterLink = 1;
       },
       {0, 0, 0, 0, 0, 1, kRunFlagNormal, 0, 0}},
      {"off on a non-master", PAVYR_M_OFF, [] {}, {1, 0, 0, 0, 0, 1, kRunFlagNormal, 0x81, 0}},
      {"cluster shutdown sub-code is not acted on", PAVYR_M_CLUSTER_SHUTDOWN, [] {},
       {0, 0, 0, 0, 0, 0, kRunFlagNormal, 0, 0}},
      {"unknown sub-code", 0x77, [] {}, {0, 0, 0, 0, 0, 0, kRunFlagNormal, 0, 0}},
  };
  for (const Case& c : cases) {
    // Shared memory and every field the table checks are reset for each row, so flags left by an
    // earlier row cannot leak into the next.
    StartCommonShareMem();
    FillGuardArea(pavyr);
    pavyr->PavPcStatus = kPhaseRunning;
    pavyr->SendPortNo = 6000;
    snprintf(pavyr->SendIp, sizeof pavyr->SendIp, "%s", "10.0.0.255");
    netItem.ServerList[1].RunFlag = kRunFlagNormal;
    netItem.workerRound = 0;
    record.Clear();
    c.setup();
    // The return is 1 in every row, including the unknown sub-code, so it shows that the message
    // was accepted, not that anything was done.
    EXPECT_EQ(Dispatch(From(1, PAVYR_SNMP_REQUEST_ACTION, c.sub), "10.0.0.1"), 1) << c.what;
    EXPECT_EQ(pavyr->Ctrl.load(), c.e.ctrl) << c.what;
    EXPECT_EQ(pavyr->PF.load(), c.e.pf) << c.what;
    EXPECT_EQ(pavyr->ShutdownRequest.load(), c.e.request) << c.what;
    EXPECT_EQ(pavyr->ShutdownRequest2.load(), c.e.request2) << c.what;
    EXPECT_EQ(pavyr->Mode.load(), c.e.mode) << c.what;
    EXPECT_EQ(pavyr->ConsoleOffReceived.load(), c.e.console_off) << c.what;
    EXPECT_EQ(netItem.ServerList[1].RunFlag, c.e.run_flag) << c.what;
    EXPECT_EQ(netItem.workerRound, c.e.worker_round) << c.what;
    const auto frames = record.Frames();
    ASSERT_EQ(static_cast<int>(frames.size()), c.e.frames) << c.what;
    if (c.e.frames == 1) {
      // The announcement of the new own status, to the send address.
      EXPECT_EQ(frames[0].ip, "10.0.0.255") << c.what;
      // The announced type is the new own RunFlag, and param 1 is this server's index.
      EXPECT_EQ(frames[0].msg.type, c.e.run_flag) << c.what;
      EXPECT_EQ(frames[0].msg.param, 1) << c.what;
    }
  }
}

TEST_F(DispatcherTest, PowerOffAnnouncementGoldenFrame) {
  // The announcement carries type 0x32 and index 1, and its last field is all zero.
  Dispatch(From(1, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_OFF), "10.0.0.1");
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].hex, Golden("67727000000000000000000000000000"   // "grp"
                                  "73727631000000000000000000000000"   // "srv1"
                                  "32000000 01000000"                  // 0x32, index 1
                                  "00000000000000000000000000000000"));
}

TEST_F(DispatcherTest, PowerFailOrderSetsLinkedDevicesWaitingForPowerOn) {
  Ups(0, {1});
  Ups(1, {}, 5);
  Ups(2, {}, 31);
  // Of the three device records set up above, record 0 must stay normal after the power-fail
  // order, while records 1 and 2 must wait for power-on.
  Dispatch(From(1, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_FAIL_OFF));
  EXPECT_EQ(netItem.SnmpList[0].action, kActionNormal);
  EXPECT_EQ(netItem.SnmpList[1].action, kActionWaitDeviceOn);
  EXPECT_EQ(netItem.SnmpList[2].action, kActionWaitDeviceOn);
  EXPECT_NE(Log().find(" Request: ServerStatusCheck "), std::string::npos);
}

TEST_F(DispatcherTest, IpmiMarkerChoosesThePowerOffWay) {
  // everythingCon is set to 1 for all three dispatches; under it the marker in the message sets
  // IcmbPowerOff either way.
  pavyr->everythingCon = 1;
  NetItemMessage m = From(1, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_OFF);
  SetIcmbMarker(&m, true);
  Dispatch(m);
  EXPECT_EQ(pavyr->IcmbPowerOff.load(), 1);
  SetIcmbMarker(&m, false);
  Dispatch(m);
  EXPECT_EQ(pavyr->IcmbPowerOff.load(), 0);
  m.value[4] = 'X';  // neither: the choice stays
  // IcmbPowerOff is preset to 1 so that leaving it alone can be told apart from resetting it to 0.
  pavyr->IcmbPowerOff = 1;
  Dispatch(m);
  EXPECT_EQ(pavyr->IcmbPowerOff.load(), 1);
}

TEST_F(DispatcherTest, MasterRefusesPowerOffAndCountsDownItsOwnOff) {
  // This server becomes the master: the index, its flag and its type all point at record 1.
  netItem.MasterIndex = 1;
  netItem.ServerList[1].RunFlag = PAVYR_M_MASTER;
  netItem.ServerList[1].type = 1;
  Dispatch(From(1, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_OFF));
  EXPECT_EQ(pavyr->Ctrl.load(), 0);
  EXPECT_EQ(pavyr->ShutdownRequest.load(), 0);
  // The refusal log names the record, its current flag, and the refused sub-code.
  EXPECT_NE(Log().find("YRserver: bad data! : server(1)[srv1] != [0xc0.00] ->[PAVYR_M_POWER_OFF(0x32)!?]"),
            std::string::npos);
  // With the cluster link up, OFF on the master starts offCountdown at 8 and hands over to one
  // cluster shutdown instead of raising Ctrl.
  pavyr->ClusterLibLinked = 1;
  pavyr->ClusterLink = 1;
  Dispatch(From(1, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_OFF));
  EXPECT_EQ(netItem.offCountdown, 8);
  EXPECT_EQ(pavyr->Ctrl.load(), 0);
  EXPECT_EQ(record.cluster_shutdowns, 1);
}

// A status check names any record: the answer carries that record's ON
// time and address and goes back to the asker.
TEST_F(DispatcherTest, StatusCheckIsAnsweredForAnyRecord) {
  // The ON time reappears byte-reversed as 80e3ff6a at the start of the reply's last field.
  netItem.ServerList[2].Ontime = 0x6affe380;
  Dispatch(From(2, PAVYR_SNMP_REQUEST_ACTION, kSubCodeStatusCheck), "10.9.9.9");
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ip, "10.9.9.9");
  EXPECT_EQ(frames[0].hex, Golden("67727000000000000000000000000000"   // code kept
                                  "31302e302e302e330000000000000000"   // "10.0.0.3"
                                  "a5000000 11000000"                  // 165, 0x11
                                  "80e3ff6a000000000000000000000000"));
  // Answering a check leaves the named record's state at 0.
  EXPECT_EQ(netItem.ServerList[2].RunFlag, 0);
}

TEST_F(DispatcherTest, RequestForAnotherServerIsOnlyLogged) {
  // A power-off request naming record 2 is not acted on by this server, which is record 1.
  Dispatch(From(2, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_OFF));
  EXPECT_EQ(pavyr->Ctrl.load(), 0);
  EXPECT_EQ(netItem.ServerList[2].RunFlag, 0);
  EXPECT_NE(Log().find("YRserver: request for server(2)[srv2]"), std::string::npos);
  EXPECT_TRUE(record.Frames().empty());
}

TEST_F(DispatcherTest, ReportRecordsLastHeardAndLearnsAnUnsetAddress) {
  snprintf(netItem.ServerList[2].IpAddress, 35, "%s", "0.0.0.0");
  // The checker is made nonzero so the report can be seen resetting it to 0.
  netItem.ServerList[2].RunFlag_checker = 40;
  // 5000 on the clock shows up as kWall + 5 in lastHeard, so Advance counts milliseconds.
  clock.Advance(5000);
  Dispatch(From(2, kRunFlagNormal), "10.0.0.77");
  const auto& s = netItem.ServerList[2];
  EXPECT_STREQ(s.IpAddress, "10.0.0.77");
  EXPECT_EQ(s.lastHeard, kWall + 5);
  EXPECT_EQ(s.lastHeardMono, MonoStamp());
  EXPECT_EQ(s.RunFlag_checker, 0);
  EXPECT_EQ(s.RunFlag, kRunFlagNormal);
  // The move from 0 to the normal flag counts as one change.
  EXPECT_EQ(netItem.changeCounter, 1);
}

TEST_F(DispatcherTest, CommonStoreKeepsPowerOffAndCutsReportsInMyName) {
  Dispatch(From(2, kRunFlagPending));
  EXPECT_EQ(netItem.ServerList[2].RunFlag, kRunFlagPending);
  // A stored power-off request is not overwritten by a later report from that server.
  netItem.ServerList[2].RunFlag = PAVYR_POWEROFF_REQUEST;
  Dispatch(From(2, kRunFlagPendingReboot));
  EXPECT_EQ(netItem.ServerList[2].RunFlag, PAVYR_POWEROFF_REQUEST);
  // A report that names this server while it is master is cut, logged, and not stored.
  netItem.ServerList[1].RunFlag = PAVYR_M_MASTER;
  Dispatch(From(1, kRunFlagPending));
  EXPECT_EQ(netItem.ServerList[1].RunFlag, PAVYR_M_MASTER);
  EXPECT_NE(Log().find("YRserver: server(1)[srv1] ->[0x03]? I am Master!(cut)"), std::string::npos);
}

TEST_F(DispatcherTest, DelegatedTypesSkipTheSenderCheck) {
  // The IPMI and edition handlers are reached before any name check.
  EXPECT_EQ(Dispatch(MakeNetItemMessage("x", "stranger", PAVYR_IPMI_REQUEST_MAC_ANS, 0)), 1);
  EXPECT_EQ(Dispatch(MakeNetItemMessage("x", "stranger", PAVYR_REQUEST_KEYFDDATA, 0)), 0);
  // Subordinate mode hands everything else to its own receiver, which
  // answers 1 and keeps the full-mode status rules out.
  pavyr->service = kServiceSubordinate;
  EXPECT_EQ(Dispatch(From(2, kRunFlagPending)), 1);
  EXPECT_EQ(netItem.ServerList[2].RunFlag, 0);
}

// A full 16-byte name is read as 15 characters.
TEST_F(DispatcherTest, UnterminatedTextsAreCutAtFifteen) {
  snprintf(netItem.ServerList[2].name, 33, "%s", "abcdefghijklmno");
  NetItemMessage m = MakeNetItemMessage("grp", "", kRunFlagPending, 0);
  // All 16 name bytes are filled with no terminator, so the last one is dropped and the name
  // matches record 2's 15-character name.
  memcpy(m.name, "abcdefghijklmnop", 16);
  // The code's 16th byte, X, is likewise dropped, which leaves "grp" followed by zeros.
  memcpy(m.code, "grp\0\0\0\0\0\0\0\0\0\0\0\0X", 16);
  EXPECT_EQ(Dispatch(m), 1);
  EXPECT_EQ(netItem.ServerList[2].RunFlag, kRunFlagPending);
}

}  // namespace
}  // namespace tarvex::test
