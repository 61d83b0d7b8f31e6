// The two pickers of the action step over small topologies: what they pick,
// what they decide for it (action, request), and the events and requests
// the decision itself makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "action_step.h"
#include "linked_control.h"
#include "tree_conversion.h"
#include "ups_fixture.h"
#include "ups_group.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// ---- the power-failure group check ------------------------------------------

// Two UPS units u0 and u1 of one folder feed srva (the master) and srvb.
class GroupCheck : public UpsTest {
 protected:
  GroupCheck() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvb", "10.0.0.2");
    AddItem("u0", "10.0.1.1");
    AddItem("u1", "10.0.1.2");
    Feed(0, 0);
    Feed(1, 0);
    Feed(0, 1);
    Feed(1, 1);
    SetMe(0);
    SetMaster(0);
  }
};

struct GroupCase {
  const char* name;
  int32_t min_need;
  int32_t other_battrun;
  int32_t other_action;
  int32_t other_active;
  int32_t snmp_power_fail;
  bool same_sync_group;
  int32_t want_action;        // of u0
  int32_t want_other_action;  // of u1
  std::vector<std::string> events;
};

const GroupCase kGroupCases[] = {
    {"MinNeed2OneOnBatteryIsAFullFailure", 2, 0, 0, 1, 0, false, 1, 0, {}},
    {"MinNeed1OneOnBatteryIsPartial", 1, 0, 0, 1, 0, false, 13, 0, {}},
    {"BothOnBatteryFail", 1, 30, 0, 1, 0, false, 1, 1, {}},
    {"MemberAlreadySwitchedKeepsItsStage", 1, 30, 2, 1, 0, false, 1, 2, {}},
    {"MinNeedAboveTheGroupIsLoweredForTheDecision", 3, 0, 0, 1, 0, false, 1, 0, {}},
    {"InactiveMemberIsIgnored", 1, 0, 0, 0, 0, false, 1, 0, {}},
    {"LinkErrorLostOnMainsCountsHealthyWithSnmpPowerFail", 1, 0, 99, 0, 1, false, 13, 99,
     {"1435: Server(srva):[IP=10.0.0.1] ", "1435: Server(srvb):[IP=10.0.0.2] "}},
    {"LinkErrorLostOnBatteryStaysFailedWithSnmpPowerFail", 1, 30, 99, 0, 1, false, 1, 99, {}},
    {"LinkErrorIsIgnoredWithoutSnmpPowerFail", 1, 30, 99, 0, 0, false, 1, 99, {}},
    {"SameSyncGroupOnBatteryIsIgnored", 2, 30, 0, 1, 0, true, 1, 0, {}},
};

class GroupCases : public GroupCheck, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(GroupCases, Row) {
  const GroupCase& c = GetParam();
  NetItemSnmp& u0 = netItem.SnmpList[0];
  NetItemSnmp& u1 = netItem.SnmpList[1];
  u0.MinNeed = c.min_need;
  u0.Battrun = 66;  // beyond 60 + 5
  u1.Battrun = c.other_battrun;
  u1.action = c.other_action;
  u1.active = c.other_active;
  netItem.SnmpPowerFail = c.snmp_power_fail;
  if (c.same_sync_group) {
    for (NetItemSnmp* u : {&u0, &u1}) {
      u->SCG_MGN = u->SCG_MGN_now = 4;
      u->SCGonoff = kSyncMemberEnabled;
    }
  }
  EXPECT_EQ(ScanActionNetItemSnmp(), 0);
  EXPECT_EQ(u0.action, c.want_action);
  EXPECT_EQ(u1.action, c.want_other_action);
  EXPECT_EQ(u0.MinNeed, c.min_need) << "a lowered need serves this decision only";
  EXPECT_EQ(World().events, c.events);
  // The 1435 event of a server is raised once.
  u0.action = kActionNormal;
  ScanActionNetItemSnmp();
  EXPECT_EQ(World().events, c.events);
}

INSTANTIATE_TEST_SUITE_P(Table, GroupCases, ::testing::ValuesIn(kGroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

// u1 stands in another folder (a group nested under the servers' power-unit
// folder) and still feeds both servers: it keeps them powered when u0
// fails, unless MinNeed asks for both units.
TEST_F(GroupCheck, UnitOfAnotherFolderFeedingTheServersKeepsThemPowered) {
  snprintf(netItem.SnmpList[1].path, sizeof netItem.SnmpList[1].path, "/grp/f2/ups/u1");
  for (int32_t min_need : {1, 2}) {
    netItem.SnmpList[0].action = kActionNormal;
    netItem.SnmpList[0].actionDone = 0;
    netItem.SnmpList[0].MinNeed = min_need;
    netItem.SnmpList[0].Battrun = 66;
    EXPECT_EQ(ScanActionNetItemSnmp(), 0);
    EXPECT_EQ(netItem.SnmpList[0].MinNeed, min_need);
    EXPECT_EQ(netItem.SnmpList[0].action,
              min_need == 1 ? kActionPartialPowerFail : kActionPowerFail)
        << "MinNeed " << min_need;
    EXPECT_EQ(netItem.SnmpList[1].action, kActionNormal);
  }
}

// ---- the group check on the worker's road: readings, then the action step ----

// srva (master) stands apart; srvb and srvc are fed by u0 and u1, one
// folder.
class GroupRoad : public UpsTest {
 protected:
  GroupRoad() {
    AddServer("srva", "10.0.0.1", kServerTypeControl, "f0");
    AddServer("srvb", "10.0.0.2");
    AddServer("srvc", "10.0.0.3");
    AddItem("u0", "10.0.1.1");
    AddItem("u1", "10.0.1.2");
    for (int k : {0, 1}) {
      Feed(k, 1);
      Feed(k, 2);
    }
    SetMe(0);
    SetMaster(0);
    netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
  }
  NetItemSnmp& U(int k) { return netItem.SnmpList[k]; }
  // One monitor pass over unit k with the card answering `r`.
  void Poll(int k, const CardReading& r) {
    World().readings[U(k).IpAddress] = {r};
    netItem.workerRound = k;
    CheckNetItemSnmpStatus();
  }
  // The output commands sent since the last look (the reads left out).
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const std::string& c : TakeCalls()) {
      if (c.rfind("Set", 0) == 0) out.push_back(c);
    }
    return out;
  }
  static CardReading OnLine() { return CardReading{}; }
  static CardReading OnBattery(int seconds) {
    CardReading r;
    r.status = 3;
    r.battrun = seconds;
    r.involt = 0;
    return r;
  }
  static CardReading Silent() {
    CardReading r;
    r.result = 0;
    r.status = r.battrun = r.involt = kNoItem;
    return r;
  }
  // u1 goes on battery with u0 no healthy partner: its servers are ordered
  // down, and u1 is not cut under them.
  void U1FailsWithNoHealthyPartner() {
    Poll(1, OnBattery(66));
    NetItemAction();
    EXPECT_EQ(U(1).action, kActionPowerFail);
    EXPECT_EQ(TakeOps(), std::vector<std::string>{"YrserverRequestServers([1 2],0x33)"})
        << "the servers of u1 are ordered down";
    EXPECT_EQ(Commands(), std::vector<std::string>{}) << "u1 was cut under running servers";
    EXPECT_EQ(World().events, std::vector<std::string>{});
  }
  // Unit k's card falls silent for longer than the link-error time.
  void LoseCard(int k) {
    Poll(k, Silent());
    Advance(netItem.SnmpErrorTime + 1);
    Poll(k, Silent());
    ASSERT_EQ(U(k).action, kActionLinkError);
  }
};

// With SnmpPowerFail 1, u0 fails and is switched off alone (MinNeed 1),
// then its card falls silent. When u1 fails too, the silent u0 is no
// healthy partner: the servers are ordered down instead of u1 being cut
// from under them.
TEST_F(GroupRoad, UnitThatFailedBeforeItsLinkBrokeStaysFailed) {
  netItem.SnmpPowerFail = 1;
  Poll(0, OnBattery(66));
  Poll(1, OnLine());
  NetItemAction();
  EXPECT_EQ(Commands(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.1)"})
      << "u0 alone is switched off";
  ASSERT_EQ(U(0).action, kActionPowerFailWatch);
  ASSERT_NO_FATAL_FAILURE(LoseCard(0));
  U1FailsWithNoHealthyPartner();
}

// The same with u0's card still answering after its switch-off: asleep
// until the mains returns (its power-fail off), timed asleep, or off (a
// plain off when it returns by itself). An output that is off feeds
// nobody, whatever SnmpPowerFail says of units the set cannot hear.
TEST_F(GroupRoad, UnitSwitchedOffBeforeIsNoHealthyPartner) {
  const struct {
    const char* what;
    int32_t status;
  } cases[] = {{"asleep until the mains returns", 11}, {"timed asleep", 5}, {"off", 7}};
  for (const auto& c : cases) {
    for (int32_t snmp_power_fail : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + (snmp_power_fail == 1 ? ", SnmpPowerFail 1" : ""));
      netItem.SnmpPowerFail = snmp_power_fail;
      for (int k : {0, 1}) {
        U(k).action = kActionNormal;
        U(k).actionTimer = 0;
        U(k).status = kUpsStatusOnLine;
      }
      for (int s : {1, 2}) netItem.ServerList[s].RunFlag = kRunFlagNormal;
      Poll(1, OnLine());
      Poll(0, OnBattery(66));
      NetItemAction();
      ASSERT_EQ(Commands(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.1)"});
      CardReading off = OnLine();
      off.status = c.status;
      Poll(0, off);
      TakeOps();
      U1FailsWithNoHealthyPartner();
    }
  }
}

// A unit that returns by itself only when switched on (AutoReturn 1) gets a
// plain off and, once it reads off, leaves its power-fail watch at once:
// then its card falls silent. Lost while its output was off, it is no
// healthy partner with SnmpPowerFail 1 when u1 fails.
TEST_F(GroupRoad, UnitLostWhileSwitchedOffStaysFailed) {
  netItem.SnmpPowerFail = 1;
  U(0).AutoReturn = 1;
  Poll(1, OnLine());
  Poll(0, OnLine());
  Advance(8);
  Poll(0, OnBattery(66));
  NetItemAction();
  ASSERT_EQ(Commands(), std::vector<std::string>{"SetUpsOffbySnmp(10.0.1.1,3)"});
  CardReading off = OnLine();
  off.status = 7;
  for (int i = 0; i < 2; ++i) {
    Advance(8);
    Poll(0, off);
  }
  ASSERT_EQ(U(0).action, kActionNormal) << "the watch ends once the output reads off";
  ASSERT_NO_FATAL_FAILURE(LoseCard(0));
  TakeOps();
  U1FailsWithNoHealthyPartner();
}

// A unit heard on line before its card fell silent still counts as
// healthy with SnmpPowerFail 1: u1's failure is partial, with event 1435.
TEST_F(GroupRoad, UnitLostOnLineCountsHealthyWithSnmpPowerFail) {
  netItem.SnmpPowerFail = 1;
  for (int i = 0; i < 2; ++i) {
    Advance(8);
    Poll(0, OnLine());
  }
  ASSERT_NO_FATAL_FAILURE(LoseCard(0));
  Poll(1, OnBattery(66));
  NetItemAction();
  EXPECT_EQ(Commands(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.2)"});
  EXPECT_EQ(TakeOps(), std::vector<std::string>{});
  EXPECT_EQ(World().events.size(), 2u);
}

// Each pass carries its item out only while this server is the master:
// the OS shutdown runs the step on a master that has left 192, and a
// server that has taken another for master (its claim heard between two
// passes) commands nothing. u0 fails alone (SnmpPowerFail 1, MinNeed 1)
// and gets its power-fail off from the master.
TEST_F(GroupRoad, ActionStepActsOnlyWhileThisServerIsTheMaster) {
  struct Case {
    const char* what;
    int32_t master;
    int32_t own_flag;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"master", 0, PAVYR_M_MASTER, {"SetUpsPowerFailOffbySnmp(10.0.1.1)"}},
      {"master in its OS shutdown", 0, PAVYR_M_POWER_FAIL_OFF,
       {"SetUpsPowerFailOffbySnmp(10.0.1.1)"}},
      {"another server is the master", 1, kRunFlagNormal, {}},
  };
  netItem.SnmpPowerFail = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    U(0).action = kActionNormal;
    Poll(1, OnLine());
    U(0).actionTimer = 0;
    Poll(0, OnBattery(66));
    TakeCalls();
    netItem.MasterIndex = c.master;
    netItem.ServerList[0].RunFlag = c.own_flag;
    NetItemAction();
    EXPECT_EQ(Commands(), c.commands);
  }
}

// MinNeed 2: both units carry the load. u1 is off for maintenance while u0
// fails: that decision needs the one unit there is. Once u1 is back, a
// failure of u0 alone is again a full failure, not a partial one.
TEST_F(GroupRoad, LoweredNeedServesOnlyTheDecisionThatNeededIt) {
  for (int k : {0, 1}) U(k).MinNeed = 2;
  CardReading off = OnLine();
  off.status = 7;
  Poll(1, off);
  ASSERT_EQ(U(1).active, 0);
  Poll(0, OnBattery(66));
  EXPECT_EQ(ScanActionNetItemSnmp(), 0);
  EXPECT_EQ(U(0).action, kActionPowerFail);
  EXPECT_EQ(U(0).MinNeed, 2);

  // Mains back, u1 back in service.
  U(0).action = kActionNormal;
  Poll(0, OnLine());
  Poll(1, OnLine());
  ASSERT_EQ(U(1).active, 1);
  U(0).actionDone = 0;
  Poll(0, OnBattery(66));
  EXPECT_EQ(ScanActionNetItemSnmp(), 0);
  EXPECT_EQ(U(0).action, kActionPowerFail) << "one healthy unit is below the configured need";
  EXPECT_EQ(U(1).action, kActionNormal);
}

// The tree names a unit with up to 64 bytes; its record keeps 32. Two units
// of one folder whose long names differ early are still one group: a healthy
// partner keeps the failure partial instead of taking the servers down.
TEST_F(GroupCheck, UnitsWithNamesLongerThanTheRecordStayOneGroup) {
  const std::string names[] = {"alpha-ups-in-the-north-rack-of-room-4",
                               "bravo-ups-in-the-north-rack-of-room-4"};
  for (int k = 0; k < 2; ++k) {
    NetItemSnmp& u = netItem.SnmpList[k];
    ASSERT_GT(names[k].size(), sizeof u.name);
    snprintf(u.name, sizeof u.name, "%s", names[k].c_str());
    snprintf(u.path, sizeof u.path, "\\\\network\\G\\UUUUUUUU\\%s", names[k].c_str());
  }
  NetItemSnmp& u0 = netItem.SnmpList[0];
  u0.MinNeed = 1;
  u0.Battrun = 66;
  ScanActionNetItemSnmp();
  EXPECT_EQ(u0.MinNeed, 1);
  EXPECT_EQ(u0.action, kActionPartialPowerFail) << "the partner on line was not counted";
}

TEST_F(GroupCheck, BatteryTimeWithinTheWaitIsNoFailure) {
  netItem.SnmpList[0].Battrun = 65;
  EXPECT_EQ(ScanActionNetItemSnmp(), kNoItem);
  g_AdjustTimeM = 2;  // the wait shortened by AdjustTimeMM
  netItem.SnmpList[0].Battrun = 64;
  EXPECT_EQ(ScanActionNetItemSnmp(), 0);
}

// Servers of one folder whose tree names are longer than the record's 32
// bytes and differ early are still in the same folder.
TEST(ServerFolder, NamesLongerThanTheRecordAreCutOnThePath) {
  auto server = [](const std::string& name, const std::string& folder) {
    NetItemServer s{};
    snprintf(s.name, sizeof s.name, "%s", name.c_str());
    snprintf(s.path, sizeof s.path, "\\\\network\\%s\\LLLLLLLL\\%s", folder.c_str(),
             name.c_str());
    return s;
  };
  const std::string a = "alpha-database-server-of-the-north-rack-in-room-4";
  const std::string b = "bravo-database-server-of-the-north-rack-in-room-4";
  EXPECT_TRUE(SameServerFolder(server(a, "G"), server(b, "G")));
  EXPECT_FALSE(SameServerFolder(server(a, "G"), server(b, "H")));
  EXPECT_TRUE(SameServerFolder(server("srva", "G"), server("srvb", "G")));
  EXPECT_FALSE(SameServerFolder(server("srva", "G"), server("srvb", "H")));
}

// The margins come from config.vsk at the tree conversion, where a negative
// value takes the default. Accepted, AdjustTimePP -1000 would void the
// power-fail wait: a 10 s mains blip would power the servers off.
TEST_F(GroupCheck, NegativeBatteryMarginsTakeTheirDefaults) {
  root_.Write("data/config.vsk", "[Vesk]\nAdjustTimePP=-1000\nAdjustTimeMM=-30\n");
  linked::LinkedContext ctx;
  ctx.CName = "srva";
  ctx.child_wait_ms = 0;
  ctx.other_child_wait_ms = 0;
  linked::ConvertNetworkTree(ctx);  // no tree: it ends after reading the margins
  EXPECT_EQ(g_AdjustTimeP, 5);
  EXPECT_EQ(g_AdjustTimeM, 0);
  netItem.SnmpList[0].Battrun = 10;
  EXPECT_EQ(ScanActionNetItemSnmp(), kNoItem);
  EXPECT_EQ(netItem.SnmpList[0].action, kActionNormal);
}

// ---- which SNMP item is picked ----------------------------------------------

class SnmpPick : public UpsTest {
 protected:
  SnmpPick() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    for (int k = 0; k < 4; ++k) {
      const std::string name = "u" + std::to_string(k);
      AddItem(name.c_str(), ("10.0.1." + std::to_string(k + 1)).c_str(), kItemTypeUps,
              ("f" + std::to_string(k)).c_str());
      Feed(k, 0);
    }
    SetMe(0);
    SetMaster(0);
  }
};

TEST_F(SnmpPick, ActionsThatNeedActionArePicked) {
  const struct {
    int32_t action;
    int32_t type;
    int watch;  // what WatchMDisk answers
    bool picked;
  } rows[] = {
      {kActionPowerFail, 0, 0, true},         {kActionPartialPowerFail, 0, 0, true},
      {kActionDeviceRestored, 3, 0, true},    {kActionWarmUpOn, 3, 0, true},
      {kActionPowerFailWatch, 0, 0, false},   {kActionSleepOffWatch, 0, 0, false},
      {kActionNormal, 0, 1, false},           {kActionNormal, 3, 0, false},
      {kActionNormal, 3, 1, true},            {kActionDiskWatch, 3, 1, true},
      {kActionLinkError, 0, 0, false},
  };
  for (const auto& row : rows) {
    NetItemSnmp& u = netItem.SnmpList[2];
    u.action = row.action;
    u.type = row.type;
    World().op_answers["WatchMDisk"] = row.watch;
    EXPECT_EQ(ScanActionNetItemSnmp(), row.picked ? 2 : kNoItem)
        << "action " << row.action << " type " << row.type;
    TakeOps();
  }
}

TEST_F(SnmpPick, ScanStartsAfterThePositionAndSkipsDoneItems) {
  for (int k = 0; k < 4; ++k) netItem.SnmpList[k].action = kActionPowerFail;
  netItem.snmpScan = 1;
  EXPECT_EQ(ScanActionNetItemSnmp(), 2);
  netItem.SnmpList[2].actionDone = 1;
  netItem.SnmpList[3].actionDone = 1;
  EXPECT_EQ(ScanActionNetItemSnmp(), 0);
  netItem.snmpScan = 3;
  EXPECT_EQ(ScanActionNetItemSnmp(), 0);
  netItem.SnmpList[0].actionDone = netItem.SnmpList[1].actionDone = 1;
  EXPECT_EQ(ScanActionNetItemSnmp(), kNoItem);
}

// srvb stands on u1 alone (srva has three more units).
TEST_F(SnmpPick, LinkErrorOnBatteryWithErrorShutdown) {
  Feed(1, AddServer("srvb", "10.0.0.2"));
  NetItemSnmp& u = netItem.SnmpList[1];
  u.action = kActionLinkError;
  u.Battrun = 40;
  EXPECT_EQ(ScanActionNetItemSnmp(), kNoItem);  // SnmpErrorShutdown off
  netItem.SnmpErrorShutdown = 1;
  EXPECT_EQ(ScanActionNetItemSnmp(), 1);
  u.Battrun = 0;  // lost while on mains: no failure
  EXPECT_EQ(ScanActionNetItemSnmp(), kNoItem);
}

TEST_F(SnmpPick, LinkErrorOfAnItemFeedingNobodyIsNotedOnce) {
  NetItemSnmp& u = netItem.SnmpList[1];
  u.action = kActionLinkError;
  u.serverCount = 0;
  u.errorLatch = 99;
  netItem.SnmpErrorShutdown = 1;
  u.Battrun = 40;
  EXPECT_EQ(ScanActionNetItemSnmp(), kNoItem);
  EXPECT_EQ(u.errorLatch, 100);
}

// A link error is a power failure only when the whole group is lost on
// battery: a member still heard, or lost while on mains, keeps the servers
// of a unit whose card merely stopped answering running.
TEST_F(UpsTest, LinkErrorWithAHealthyGroupMemberIsNotPicked) {
  const int srv = AddServer("srva", "10.0.0.1", kServerTypeControl);
  AddItem("u0", "10.0.1.1");
  AddItem("u1", "10.0.1.2");
  Feed(0, srv);
  Feed(1, srv);
  SetMe(srv);
  SetMaster(srv);
  netItem.SnmpErrorShutdown = 1;
  NetItemSnmp& lost = netItem.SnmpList[0];
  NetItemSnmp& peer = netItem.SnmpList[1];
  lost.action = kActionLinkError;
  lost.Battrun = 40;
  const struct {
    const char* what;
    int32_t peer_action;
    int32_t peer_battrun;
    bool picked;
  } rows[] = {
      {"peer heard on mains", kActionNormal, 0, false},
      {"peer lost while on mains", kActionLinkError, 0, false},
      {"peer lost on battery too", kActionLinkError, 40, true},
  };
  for (const auto& row : rows) {
    peer.action = row.peer_action;
    peer.Battrun = row.peer_battrun;
    lost.actionDone = peer.actionDone = 0;
    EXPECT_EQ(ScanActionNetItemSnmp() != kNoItem, row.picked) << row.what;
  }
}

// ---- which server is picked and what is requested ---------------------------

// srva (master, 0), srvb (1), srvc (2) fed by ups u0; srvd (3) has no UPS.
class ServerPick : public UpsTest {
 protected:
  ServerPick() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvb", "10.0.0.2");
    AddServer("srvc", "10.0.0.3");
    AddServer("srvd", "10.0.0.4");
    AddItem("u0", "10.0.1.1");
    Feed(0, 0);
    Feed(0, 1);
    Feed(0, 2);
    SetMe(0);
    SetMaster(0);
    netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
  }
  NetItemServer& S(int i) { return netItem.ServerList[i]; }
  // One scan with every server free to be picked again.
  int Scan() {
    for (int i = 0; i < netItem.ServerCount; ++i) S(i).actionDone = 0;
    return ScanActionNetItemServer();
  }
};

TEST_F(ServerPick, OffReportedServerWaitsForTheOthersOfItsUps) {
  S(1).RunFlag = PAVYR_POWEROFF_REQUEST;
  S(1).RunFlag_checker = 30;
  EXPECT_EQ(Scan(), kNoItem);  // srvc still runs (and the master)
  S(2).RunFlag = kRunFlagOffAfterPowerFail;
  S(2).RunFlag_checker = 30;
  S(0).RunFlag = PAVYR_M_POWER_OFF;
  EXPECT_EQ(Scan(), kNoItem);  // the master is going off itself
  S(0).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  S(0).RunFlag_checker = 30;
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(S(1).request_RunFlag, PAVYR_POWEROFF_REQUEST);
  netItem.SnmpList[0].action = kActionPowerFail;  // a power failure owns the UPS
  EXPECT_EQ(Scan(), kNoItem);
}

TEST_F(ServerPick, CodeRequestIsPacedToAboutEverySeventyPasses) {
  S(3).RunFlag = PAVYR_UNFIXED;
  S(1).RunFlag = S(2).RunFlag = kRunFlagPending;  // waiting for the master, not picked
  std::vector<int> picked_at;
  for (int pass = 0; pass < 130; ++pass) {
    if (Scan() == 3) picked_at.push_back(pass);
  }
  EXPECT_EQ(picked_at, (std::vector<int>{0, 57, 114}));
  EXPECT_EQ(S(3).request_RunFlag, PAVYR_M_CODE_SET_REQUEST);
}

TEST_F(ServerPick, PendingServerIsOrderedOnceTheOthersOfItsUpsArePending) {
  S(1).RunFlag = kRunFlagPending;
  EXPECT_EQ(Scan(), kNoItem);  // srvc runs normally, the master is master
  S(2).RunFlag = kRunFlagPending;
  S(0).RunFlag = kRunFlagPending;  // the master's own condition holds too
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(S(1).request_RunFlag, PAVYR_M_POWER_OFF);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{});
}

TEST_F(ServerPick, IpmiServerIsOrderedAtOnce) {
  pavyr->everythingCon = 1;
  S(1).RunFlag = kRunFlagPending;
  EXPECT_EQ(Scan(), kNoItem);  // no IPMI position: follows its UPS
  netItem_a.Ipmi[1].BoxID = 2;
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(S(1).request_RunFlag, PAVYR_M_POWER_OFF);
  S(3).RunFlag = kRunFlagClusterPending;  // no UPS at all
  S(1).actionDone = 1;
  EXPECT_EQ(ScanActionNetItemServer(), 3);
  EXPECT_EQ(S(3).request_RunFlag, PAVYR_M_POWER_OFF);
}

TEST_F(ServerPick, SnmpAutoRunning1WaitsWithEvent1435Once) {
  netItem.SnmpAutoRunning = 1;
  netItem.SnmpList[0].action = kActionLinkError;
  S(0).RunFlag = S(1).RunFlag = S(2).RunFlag = kRunFlagPending;
  S(1).request_RunFlag = PAVYR_M_POWER_OFF;  // an old request must not go out
  netItem.serverScan = 0;
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(S(1).request_RunFlag, 0);
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(World().events, std::vector<std::string>{"1435: Server(srvb):[IP=10.0.0.2] "});
  EXPECT_EQ(S(1).actionCheck, 1);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{});
}

TEST_F(ServerPick, SnmpAutoRunning2RebootsWithEvent1436Once) {
  netItem.SnmpAutoRunning = 2;
  netItem.SnmpList[0].action = kActionNotMonitored;
  S(0).RunFlag = S(1).RunFlag = S(2).RunFlag = kRunFlagPending;
  netItem.serverScan = 0;
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(S(1).request_RunFlag, PAVYR_M_POWER_OFF);
  EXPECT_EQ(Scan(), 1);
  EXPECT_EQ(World().events, std::vector<std::string>{"1436: Server(srvb):[IP=10.0.0.2] "});
  EXPECT_EQ(TakeOps(), (std::vector<std::string>{"YrserverRequestOne(1,0xe0)",
                                                 "YrserverRequestOne(1,0xe0)"}));
}

TEST_F(ServerPick, MasterWithoutUpsAnnouncesItsPowerOff) {
  netItem.SnmpList[0].serverCount = 0;
  S(0).snmpCount = 0;
  S(1).RunFlag = S(2).RunFlag = PAVYR_M_POWER_OFF;
  pavyr->LinkStatus = 50;
  EXPECT_EQ(Scan(), 0);
  EXPECT_EQ(pavyr->LinkStatus.load(), 4);
  EXPECT_EQ(S(0).request_RunFlag, PAVYR_M_MASTER);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{"YRserverSetMyStatus(0x04)"});
}

TEST_F(ServerPick, MasterWithUpsOrdersItsOwnOffWhenTheOthersAreDown) {
  pavyr->LinkStatus = 50;
  S(1).RunFlag = PAVYR_POWEROFF_REQUEST;
  S(1).RunFlag_checker = 30;
  S(2).RunFlag = kRunFlagNormal;
  EXPECT_EQ(Scan(), kNoItem);
  EXPECT_EQ(pavyr->LinkStatus.load(), 50);
  S(2).RunFlag = kRunFlagOffAfterPowerFail;
  S(2).RunFlag_checker = 30;
  Scan();
  EXPECT_EQ(pavyr->LinkStatus.load(), 4);
  EXPECT_EQ(TakeOps(), std::vector<std::string>{});
}

// When every server's OFF time comes at once, the master goes off first
// (it leaves 192, so the pending others can be ordered) and then the
// others are ordered. The UPS they share must not be switched while one
// of them is still pending: it runs until its order reaches it, and its
// off report brings the ON time the UPS's sleep is computed from.
TEST_F(ServerPick, UpsOfAPendingServerWaitsUntilItIsOff) {
  S(0).RunFlag = PAVYR_POWEROFF_REQUEST;  // the master, going off
  S(0).RunFlag_checker = 30;
  S(1).RunFlag = kRunFlagPending;
  S(2).RunFlag = PAVYR_POWEROFF_REQUEST;
  S(2).RunFlag_checker = 30;
  netItem.serverScan = 0;
  EXPECT_EQ(Scan(), 1);  // the pending one is ordered
  EXPECT_EQ(S(1).request_RunFlag, PAVYR_M_POWER_OFF);
  S(1).actionDone = 1;  // carried out in this step
  EXPECT_EQ(ScanActionNetItemServer(), kNoItem);  // srvb still pending: no switch
  S(1).RunFlag = kRunFlagClusterPending;
  S(1).actionDone = 1;
  S(0).actionDone = S(2).actionDone = 0;
  EXPECT_EQ(ScanActionNetItemServer(), kNoItem);
  S(1).RunFlag = PAVYR_POWEROFF_REQUEST;  // the order reached it, it is off
  S(1).RunFlag_checker = 30;
  netItem.serverScan = 1;
  EXPECT_EQ(Scan(), 2);
  EXPECT_EQ(S(2).request_RunFlag, PAVYR_POWEROFF_REQUEST);
}

TEST_F(ServerPick, MasterWithAConditionIsPending) {
  S(1).RunFlag = S(2).RunFlag = kRunFlagPending;
  S(1).actionDone = S(2).actionDone = 1;
  EXPECT_EQ(ScanActionNetItemServer(), kNoItem);
  pavyr->Time = 1;
  S(0).actionDone = 0;
  EXPECT_EQ(ScanActionNetItemServer(), 0);
  EXPECT_EQ(pavyr->Ctrl.load(), 1);
  EXPECT_EQ(pavyr->LinkStatus.load(), 50);
  pavyr->Time = 0;
  pavyr->LinkStatus = 0;
  pavyr->ShutdownRequest = 1;
  pavyr->NextOnTime = 1796100000;
  S(0).actionDone = 0;
  EXPECT_EQ(ScanActionNetItemServer(), 0);
  EXPECT_EQ(S(0).Ontime, 1796100000);
  pavyr->LinkStatus = 52;  // SNMP link error: the master waits
  S(0).actionDone = 0;
  EXPECT_EQ(ScanActionNetItemServer(), kNoItem);
}

TEST_F(ServerPick, ServersOfAnotherFolderDoNotHoldTheOrder) {
  snprintf(S(2).path, sizeof S(2).path, "/other/f9/srv/srvc");
  S(0).RunFlag = S(1).RunFlag = kRunFlagPending;
  S(0).actionDone = 1;
  EXPECT_EQ(ScanActionNetItemServer(), 1);
}

}  // namespace
}  // namespace tarvex::test
