// A master going down alone beside a running control terminal: its OS
// shutdown turns its own record from 192 to 4 (or 49) for its last action
// steps, which command its unit; meanwhile the other control terminal keeps
// polling the master for its record and hears the master's reports. Told
// anything but 192, that terminal would take the master for lost, take the
// office, and command the same unit a second time.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "linked_control.h"
#include "net_item_message.h"
#include "os_shutdown.h"
#include "ups_fixture.h"
#include "worker_rules.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// srva (0, the master) is fed by u0 alone; srvb (1), a control terminal,
// by u1 alone, and runs.
class MasterGoingDown : public UpsTest {
 protected:
  MasterGoingDown() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvb", "10.0.0.2", kServerTypeControl, "f2");
    AddItem("u0", "10.0.1.1");
    AddItem("u1", "10.0.1.2", kItemTypeUps, "f2");
    Feed(0, 0);
    Feed(1, 1);
    SetMe(0);
    SetMaster(0);
    S(0).RunFlag = PAVYR_M_MASTER;
    S(1).RunFlag = kRunFlagNormal;
    pavyr->service = kServiceFull;
    pavyr->CPort = kCPortLinked;
    pavyr->PavPcStatus = kPhaseRunning;
    pavyr->schedule = 1;
    pavyr->EJTimeout = 10;
    pavyr->MutexMode = 1;
  }
  NetItemServer& S(int i) { return netItem.ServerList[i]; }

  // srvb's action-data poll for srva's record, through the dispatcher.
  static void PollMastersRecord() {
    NetItemMessage poll = MakeNetItemMessage("code", "srva", PAVYR_SNMP_REQUEST_ACTION_DATA, 0);
    YRserverRCVControl(&poll, "10.0.0.2", 6000);
  }


  // The master's OS shutdown from its first wait to its UPS step; at every
  // sleep srvb polls its record and, now and then, the master's report goes
  // out as its worker or report thread sends it.
  std::vector<NetItemMessage> RunShutdownHeard() {
    int looks = 0;
    clock_.OnSleep([&](uint32_t) {
      PollMastersRecord();
      if (++looks % 3 == 0) YRserverReport();
    });
    TakeFrames();
    daemon::BeginShutdownSequence();
    daemon::ShutdownStepMasterWaits(daemon::kStatePowerOff);
    daemon::ShutdownStepAnnounce(daemon::kStatePowerOff);
    daemon::ShutdownStepUpsCommand(daemon::kStatePowerOff);
    PollMastersRecord();
    YRserverReport();
    clock_.OnSleep(nullptr);
    std::vector<NetItemMessage> heard;
    for (const std::string& f : TakeFrames()) {
      const NetItemMessage m = RecordedFrame(f);
      if (strncmp(m.name, "srva", sizeof m.name) == 0) heard.push_back(m);
    }
    return heard;
  }

  // Replays what srva sent into srvb's view of the set: srvb must keep srva
  // as its master at every message.
  void ExpectSrvbKeepsTheMaster(std::vector<NetItemMessage>& heard, const char* road) {
    SetMe(1);
    SetMaster(0);
    S(0).RunFlag = PAVYR_M_MASTER;
    pavyr->Ctrl = 0;
    pavyr->PF = 0;
    pavyr->PavPcStatus = kPhaseRunning;
    for (NetItemMessage& m : heard) {
      YRserverRCVControl(&m, "10.0.0.1", 6000);
      ElectionInput in;
      in.own_run_flag = kRunFlagNormal;
      in.pav_status = kPhaseRunning;
      in.master_capable = true;
      in.my_index = 1;
      in.master_index = netItem.MasterIndex;
      in.master_run_flag = S(0).RunFlag;
      const ElectionStep step = DecideElection(in);
      ASSERT_FALSE(step.lost_master) << road << ": srvb drops srva, still its master, on 0x"
                                     << std::hex << m.type << " with 0x" << m.param;
      ASSERT_EQ(netItem.MasterIndex, 0) << road;
    }
  }
};

TEST_F(MasterGoingDown, RunningTerminalKeepsItAsMasterWhileItCommandsItsUnit) {
  struct Case {
    const char* road;
    bool power_fail;
    const char* command;  // the one UPS command, to u0
  };
  const Case cases[] = {
      {"OFF time", false, "SetUpsOffbySnmp(10.0.1.1,3)"},
      {"mains failure at u0", true, "SetUpsPowerFailOffbySnmp(10.0.1.1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    SetMe(0);
    SetMaster(0);
    S(0).RunFlag = PAVYR_M_MASTER;
    S(1).RunFlag = kRunFlagNormal;
    pavyr->MasterOfficeHeld = 0;
    pavyr->PavPcStatus = kPhaseRunning;
    pavyr->LinkStatus = kLinkStatusOrdered;
    pavyr->PF = c.power_fail ? 1 : 0;
    netItem.SnmpList[0].action = c.power_fail ? kActionPowerFail : kActionNormal;
    netItem.SnmpList[1].action = kActionNormal;
    TakeCalls();
    std::vector<NetItemMessage> heard = RunShutdownHeard();
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{c.command}) << "u1 untouched, u0 once";
    int answers = 0;
    for (const NetItemMessage& m : heard) answers += m.type == PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2;
    ASSERT_GE(answers, 5) << "srvb's polls were answered along the way";
    EXPECT_NO_FATAL_FAILURE(ExpectSrvbKeepsTheMaster(heard, c.road));
  }
}

// Once another server is the master (a lower index claimed during the
// wait), the record is told as it reads: the off report with its ON time
// lets the new master command the units once their servers are down.
TEST_F(MasterGoingDown, AfterAHandOverItsRecordIsToldAsItReads) {
  S(0).RunFlag = PAVYR_POWEROFF_REQUEST;
  pavyr->MasterOfficeHeld = 1;
  const auto reported = [this] {
    TakeFrames();
    YRserverReport();
    const std::vector<std::string> frames = TakeFrames();
    return frames.size() == 1 ? RecordedFrame(frames[0]).type : -1;
  };
  EXPECT_EQ(reported(), PAVYR_M_MASTER);
  SetMaster(1);
  EXPECT_EQ(reported(), PAVYR_POWEROFF_REQUEST);
}

// Another control terminal that claims the office while the master is on
// its way down (it started meanwhile, or lost a poll answer or two) is a
// second master that commands the units of the peers this one still
// commands. While it holds the office, the master answers a higher index's
// claim as the master it still is, so that one yields; its own record keeps
// the 4 or 49 its last steps act on. Without the office (its record left
// 192 before its OS shutdown) it stays silent, and the claimant takes over.
TEST_F(MasterGoingDown, AClaimDuringItsWayDownIsAnsweredWhileItHoldsTheOffice) {
  struct Case {
    int32_t own;
    int32_t held;
    int32_t answer;  // the type srva sends back, -1 none
  };
  const Case cases[] = {
      {PAVYR_POWEROFF_REQUEST, 1, PAVYR_M_MASTER},
      {PAVYR_M_POWER_FAIL_OFF, 1, PAVYR_M_MASTER},
      {PAVYR_POWEROFF_REQUEST, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "own 0x" << std::hex << c.own << " held " << c.held);
    SetMe(0);
    SetMaster(0);
    S(0).RunFlag = c.own;
    S(1).RunFlag = kRunFlagNormal;
    pavyr->MasterOfficeHeld = c.held;
    TakeFrames();
    NetItemMessage claim = MakeNetItemMessage("code", "srvb", PAVYR_M_MASTER, 1);
    YRserverRCVControl(&claim, "10.0.0.2", 6000);
    std::vector<NetItemMessage> sent;
    for (const std::string& f : TakeFrames()) {
      const NetItemMessage m = RecordedFrame(f);
      if (strncmp(m.name, "srva", sizeof m.name) == 0) sent.push_back(m);
    }
    ASSERT_EQ(sent.size(), c.answer < 0 ? 0u : 1u);
    EXPECT_EQ(S(0).RunFlag, c.own) << "its own record is its last steps'";
    EXPECT_EQ(netItem.MasterIndex, 0);
    if (sent.empty()) continue;
    EXPECT_EQ(sent[0].type, c.answer);
    // srvb, master by its claim, hears it and yields to the lower index.
    SetMe(1);
    SetMaster(1);
    S(1).RunFlag = PAVYR_M_MASTER;
    YRserverRCVControl(&sent[0], "10.0.0.1", 6000);
    EXPECT_EQ(netItem.MasterIndex, 0) << "srvb stays a second master";
  }
}

}  // namespace
}  // namespace tarvex::test
