// The action-data exchange (types 194, 195, 202), the action-data poll, the
// action step and the requests to the servers of a UPS.
#include <gtest/gtest.h>

#include <functional>

#include "action_exchange.h"
#include "event_log.h"
#include "exchange_fixture.h"
#include "liveness.h"
#include "mutex_wrappers.h"
#include "server_requests.h"
#include "ups_action.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Three servers with all of them on ups0. srv0 is master by both MasterIndex and RunFlag.
class ActionExchangeTest : public ExchangeTest {
 protected:
  // srv0 master (control terminal), srv1 this server, srv2 linked.
  ActionExchangeTest() {
    Servers({1, 1, 2}, 1);
    Ups(0, {0, 1, 2});
    netItem.MasterIndex = 0;
    netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
    clock.Advance(1'000'000);
  }
  // Sets both the index and server 1's RunFlag, so this server is master by either mark.
  void MakeMeMaster() {
    netItem.MasterIndex = 1;
    netItem.ServerList[1].RunFlag = PAVYR_M_MASTER;
  }
};

// Only the master answers, and only a request that names a known item with
// its code (a server's group code, an SNMP item's address).
TEST_F(ActionExchangeTest, RequestAnsweredOnlyByTheMasterWithTheRightCode) {
  // srv2's RunFlag and Ontime are the values the server-item answer must carry back.
  netItem.ServerList[2].RunFlag = kRunFlagOffAfterPowerFail;
  netItem.ServerList[2].Ontime = 0x6affe380;
  netItem.SnmpList[0].action = kActionRecoveryWatch;
  struct Case {
    const char* what;
    bool master;
    NetItemMessage req;
    bool answered;
  };
  const Case cases[] = {
      {"server item", true, BuildActionDataRequest("grp", "srv2", 2), true},
      {"SNMP item", true, BuildActionDataRequest("10.0.1.1", "ups0", 1000), true},
      {"not the master", false, BuildActionDataRequest("grp", "srv2", 2), false},
      {"wrong code", true, BuildActionDataRequest("GRP", "srv2", 2), false},
      {"unknown name", true, BuildActionDataRequest("grp", "srv9", 2), false},
      {"SNMP item with a server code", true, BuildActionDataRequest("grp", "ups0", 1000), false},
      {"negative index", true, BuildActionDataRequest("grp", "srv2", -5), false},
  };
  // Only MasterIndex changes per case: 1 makes this server the master, 0 leaves srv0. Dispatch
  // returns 1 whether or not an answer goes out, so only the frame count tells the cases apart.
  for (const Case& c : cases) {
    netItem.MasterIndex = c.master ? 1 : 0;
    record.Clear();
    EXPECT_EQ(Dispatch(c.req, "10.0.0.3", 6000), 1) << c.what;
    EXPECT_EQ(record.Frames().size(), c.answered ? 1u : 0u) << c.what;
  }
  MakeMeMaster();
  record.Clear();
  Dispatch(BuildActionDataRequest("grp", "srv2", 2), "10.0.0.3");
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ip, "10.0.0.3");
  // The Ontime is written least significant byte first: 0x6affe380 appears as 80 e3 ff 6a.
  EXPECT_EQ(frames[0].hex, Golden("67727000000000000000000000000000"   // "grp"
                                  "73727632000000000000000000000000"   // "srv2"
                                  "ca000000 0e000000"                  // 202, RunFlag 14
                                  "80e3ff6a000000000000000000000000"));  // its Ontime
  record.Clear();
  // For an SNMP item the answer carries the item's action as param and an ON time of 0.
  Dispatch(BuildActionDataRequest("10.0.1.1", "ups0", 1000), "10.0.0.3");
  ASSERT_EQ(record.Frames().size(), 1u);
  EXPECT_EQ(record.Frames()[0].msg.param, kActionRecoveryWatch);
  EXPECT_EQ(GetOnTime(record.Frames()[0].msg), 0);
}

// On a server that is not master, a 202 answer sets RunFlag, resets RunFlag_checker, stamps
// lastHeardMono with the current MonoStamp and stores the ON time.
TEST_F(ActionExchangeTest, Answer202UpdatesServerStateAndLiveness) {
  auto& s = netItem.ServerList[2];
  s.RunFlag = kRunFlagNormal;
  s.RunFlag_checker = 30;
  NetItemMessage ans = MakeNetItemMessage("grp", "srv2", PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2,
                                          kRunFlagPending);
  SetOnTime(&ans, kWall + 600);
  Dispatch(ans, "10.0.0.1");
  EXPECT_EQ(s.RunFlag, kRunFlagPending);
  EXPECT_EQ(s.RunFlag_checker, 0);
  EXPECT_EQ(s.lastHeardMono, MonoStamp());
  EXPECT_EQ(s.Ontime, kWall + 600);
  // Value 0 never clears a known ON time.
  SetOnTime(&ans, 0);
  Dispatch(ans, "10.0.0.1");
  EXPECT_EQ(s.Ontime, kWall + 600);
}

// The answer's RunFlag equals the pending request_RunFlag, so nothing changes: no RunFlag, no
// liveness stamps, no Ontime and no changeCounter bump.
TEST_F(ActionExchangeTest, Answer202EqualToTheRequestLeavesTheRecordAlone) {
  auto& s = netItem.ServerList[2];
  s.RunFlag = kRunFlagNormal;
  s.request_RunFlag = kRunFlagWaitPowerOn;
  s.RunFlag_checker = 30;
  NetItemMessage ans = MakeNetItemMessage("grp", "srv2", PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2,
                                          kRunFlagWaitPowerOn);
  SetOnTime(&ans, kWall + 600);
  const int32_t changes = netItem.changeCounter;
  Dispatch(ans, "10.0.0.1");
  EXPECT_EQ(s.RunFlag, kRunFlagNormal);
  EXPECT_EQ(s.RunFlag_checker, 30);
  EXPECT_EQ(s.lastHeard, 0);
  EXPECT_EQ(s.Ontime, 0);
  EXPECT_EQ(netItem.changeCounter, changes);
}

// Even with DebugBits 1, the master drops both answer types without changing fields or writing a
// Rcv trace.
TEST_F(ActionExchangeTest, AnswersAreIgnoredByTheMaster) {
  pavyr->DebugBits = 1;
  MakeMeMaster();
  NetItemMessage ans = MakeNetItemMessage("grp", "srv2", PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2,
                                          kRunFlagPending);
  Dispatch(ans);
  ans.type = PAVYR_SNMP_REQUEST_ACTION_DATA_ANS;
  Dispatch(ans);
  EXPECT_EQ(netItem.ServerList[2].RunFlag, 0);
  EXPECT_EQ(netItem.ServerList[2].request_RunFlag, 0);
  EXPECT_EQ(Log().find("]Rcv : [srv2.0x03]"), std::string::npos) << "no trace on the master";

  // The same answers on a server that is not the master are traced.
  netItem.MasterIndex = 0;
  // Server 1 stops being master by RunFlag as well as by index, so the same answers are now
  // traced.
  netItem.ServerList[1].RunFlag = kRunFlagNormal;
  Dispatch(ans);
  ans.type = PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2;
  Dispatch(ans);
  EXPECT_NE(Log().find(" [PAVYR_SNMP_REQUEST_ACTION_DATA_ANS]Rcv : [srv2.0x03]"),
            std::string::npos);
  EXPECT_NE(Log().find(" [PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2]Rcv : [srv2.0x03]"),
            std::string::npos);
}

// A 195 answer sets only request_RunFlag; RunFlag and liveness stay 0.
TEST_F(ActionExchangeTest, Answer195SetsTheRequestOnly) {
  NetItemMessage ans = MakeNetItemMessage("grp", "srv2", PAVYR_SNMP_REQUEST_ACTION_DATA_ANS,
                                          PAVYR_M_POWER_OFF);
  Dispatch(ans);
  EXPECT_EQ(netItem.ServerList[2].request_RunFlag, PAVYR_M_POWER_OFF);
  EXPECT_EQ(netItem.ServerList[2].RunFlag, 0);
  EXPECT_EQ(netItem.ServerList[2].lastHeardMono, 0);
}

// An SNMP item's action follows the master; a watch gets its deadline once.
TEST_F(ActionExchangeTest, AnswerForAnSnmpItem) {
  // Expected deadline: now + 90 + 120 + Sleep_or_Off_actionTime. A second watch keeps that
  // deadline, kActionNormal clears it to 0, and an answer with the wrong address code is ignored.
  auto& u = netItem.SnmpList[0];
  u.ShutoffDelay = 90;
  u.LowBatteryRunTime = 120;
  NetItemMessage ans = MakeNetItemMessage("10.0.1.1", "ups0", PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2,
                                          kActionPowerFailWatch);
  Dispatch(ans);
  EXPECT_EQ(u.action, kActionPowerFailWatch);
  EXPECT_EQ(u.actionTimer, static_cast<int32_t>(WallSeconds()) + 90 + 120 + Sleep_or_Off_actionTime);
  const int32_t deadline = u.actionTimer;
  ans.param = kActionSleepOffWatch;
  clock.Advance(10'000);
  Dispatch(ans);
  EXPECT_EQ(u.actionTimer, deadline) << "a running watch keeps its deadline";
  ans.param = kActionNormal;
  Dispatch(ans);
  EXPECT_EQ(u.actionTimer, 0);
  ans.param = kActionPowerFail;
  memcpy(ans.code, "10.0.1.2", 9);  // wrong address
  Dispatch(ans);
  EXPECT_EQ(u.action, kActionNormal);
}

// The poll asks for one item per phase: servers in phases 1 and 5, SNMP
// items in 3 and 7; to the master, or to every control terminal without one.
TEST_F(ActionExchangeTest, PollByPhase) {
  netItem.serverScan = 2;
  netItem.workerRound = 1;
  GetNetItemAction();
  auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ip, "10.0.0.1");
  EXPECT_EQ(frames[0].hex, Golden("67727000000000000000000000000000"   // srv2's code
                                  "73727632000000000000000000000000"   // "srv2"
                                  "c2000000 02000000"                  // 194, index 2
                                  "00000000000000000000000000000000"));
  EXPECT_EQ(netItem.serverScan, 0) << "wrapped at the server count";
  record.Clear();
  netItem.serverScan = 1;  // this server: nothing
  GetNetItemAction();
  EXPECT_TRUE(record.Frames().empty());
  // Phase 3 asks about the SNMP item, whose index goes out as param 1000.
  netItem.workerRound = 3;
  GetNetItemAction();
  frames = record.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_STREQ(frames[0].msg.code, "10.0.1.1");
  EXPECT_EQ(frames[0].msg.param, 1000);
  record.Clear();
  for (int32_t phase : {0, 2, 4, 6}) {
    netItem.workerRound = phase;
    GetNetItemAction();
  }
  EXPECT_TRUE(record.Frames().empty());
  // Without a master, one request goes to each control terminal, srv0 and srv1, in list order.
  netItem.MasterIndex = kNoItem;
  netItem.workerRound = 5;
  netItem.serverScan = 0;
  GetNetItemAction();
  frames = record.Frames();
  ASSERT_EQ(frames.size(), 2u) << "every control terminal";
  EXPECT_EQ(frames[0].ip, "10.0.0.1");
  EXPECT_EQ(frames[1].ip, "10.0.0.2");
}

// ---- the requests to the servers of a UPS --------------------------------------

// srv1 (this server, a control terminal) and four more servers on ups0;
// srv3 runs an old system, srv4 is already off.
class ServerRequestTest : public ExchangeTest {
 protected:
  // Five servers on ups0, with srv1 as this server and srv0 as master. The syslog texts are set so
  // the recorded lines can be compared as plain strings.
  ServerRequestTest() {
    Servers({1, 1, 2, 2, 2}, 1);
    Ups(0, {0, 1, 2, 3, 4});
    netItem.ServerList[3].Oldlinux = 1;
    netItem.ServerList[3].RunFlag = kRunFlagNormal;
    netItem.ServerList[4].RunFlag = PAVYR_POWEROFF_REQUEST;
    netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
    snprintf(YR_SLOG_SNMP_PFAIL_SHUTDOWN, kSlogTextSize, "%s", "pfail-shutdown");
    snprintf(YR_SLOG_SNMP_SHUTDOWN, kSlogTextSize, "%s", "shutdown");
  }
  // The action step calls these with mymutex held.
  static int Locked(const std::function<int()>& call) {
    // Passes the lock's result back to the unlock under the same site 99, the way the action step
    // holds mymutex around these calls.
    const int rc = pavyr_pthread_mutex_lock(&mymutex, 99);
    const int result = call();
    pavyr_pthread_mutex_unlock(&mymutex, rc, 99);
    return result;
  }
};

TEST_F(ServerRequestTest, ServerWithoutUpsNeedsNoWaiting) {
  // Servers is called again without Ups, so srv2 belongs to no UPS. The call returns 1 and sends
  // nothing.
  Servers({1, 1, 2}, 1);
  EXPECT_EQ(Locked([] { return YrserverRequest(2, PAVYR_M_POWER_OFF); }), 1);
  EXPECT_TRUE(record.Frames().empty());
}

TEST_F(ServerRequestTest, PowerFailRequestToTheServersOfAUps) {
  // Returns 0 while srv3 still runs normally. Frames go to srv0, srv2 and srv3; srv1 is this
  // server and srv4 is already off. srv3 also gets the mains-return ON time and a pfailLogged mark
  // of 99.
  EXPECT_EQ(Locked([] { return YrserverRequest(1, PAVYR_M_CLUSTER_SHUTDOWN); }), 0)
      << "srv3 still runs";
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].ip, "10.0.0.1");
  EXPECT_EQ(frames[0].msg.param, PAVYR_M_POWER_FAIL_OFF);
  EXPECT_EQ(frames[1].ip, "10.0.0.3");
  EXPECT_EQ(frames[2].ip, "10.0.0.4");
  EXPECT_EQ(frames[2].hex, Golden("67727000000000000000000000000000"   // "grp"
                                  "73727633000000000000000000000000"   // "srv3"
                                  "5a000000 33000000"                  // 90, 0x33 (old system)
                                  "49434d424e0000000000000000000000"));  // "ICMBN"
  EXPECT_EQ(record.sends_under_lock, 0) << "mymutex is given up while sending";
  EXPECT_EQ(netItem.ServerList[3].Ontime, kOntimeMainsReturn);
  EXPECT_EQ(netItem.ServerList[3].pfailLogged, 99);
  ASSERT_EQ(record.syslog.size(), 3u);
  EXPECT_EQ(record.syslog[2], "pfail-shutdown( Server(srv3):[IP=10.0.0.4] )\n");

  // Once srv3 reports the shutdown step, the call returns 1. The pfailLogged marks keep syslog
  // from repeating a line already written.
  netItem.ServerList[3].RunFlag = PAVYR_M_CLUSTER_SHUTDOWN;
  record.Clear();
  EXPECT_EQ(Locked([] { return YrserverRequest(1, PAVYR_M_CLUSTER_SHUTDOWN); }), 1);
  EXPECT_EQ(record.Frames().size(), 2u) << "srv3 followed";
  EXPECT_TRUE(record.syslog.empty()) << "one line per order and server";
}

TEST_F(ServerRequestTest, OneServerRequest) {
  pavyr->everythingCon = 1;
  // With everythingCon and PowerControl set, the frame is marked IcmbChoice::kByIpmi.
  netItem_a.Ipmi[2].PowerControl = 1;
  netItem.ServerList[2].RunFlag = kRunFlagNormal;
  EXPECT_EQ(Locked([] { return YrserverRequestOne(2, PAVYR_M_POWER_OFF); }), 0);
  auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(GetIcmbMarker(frames[0].msg), IcmbChoice::kByIpmi);
  EXPECT_EQ(record.sends_under_lock, 0);
  EXPECT_EQ(netItem.ServerList[2].offLogged, 99);
  // Returns 1 without sending for a server already off, for this server and for a negative index.
  netItem.ServerList[2].RunFlag = PAVYR_POWEROFF_REQUEST;
  record.Clear();
  EXPECT_EQ(Locked([] { return YrserverRequestOne(2, PAVYR_M_POWER_OFF); }), 1);
  EXPECT_TRUE(record.Frames().empty());
  EXPECT_EQ(Locked([] { return YrserverRequestOne(1, PAVYR_M_POWER_OFF); }), 1) << "this server";
  EXPECT_EQ(Locked([] { return YrserverRequestOne(-3, PAVYR_M_POWER_OFF); }), 1);
  EXPECT_TRUE(record.Frames().empty());
}

TEST_F(ServerRequestTest, OffRequestOnlyWithoutAnotherMaster) {
  // With srv0 as master nothing is sent. Without any master, each other server gets power-off and
  // one syslog line. With PF set, srv3 gets cluster shutdown instead.
  netItem.MasterIndex = 0;
  EXPECT_EQ(Locked([] { return YrserverOffRequest(1); }), 1);
  EXPECT_TRUE(record.Frames().empty());
  netItem.MasterIndex = kNoItem;
  EXPECT_EQ(Locked([] { return YrserverOffRequest(1); }), 1);
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 3u);
  for (const auto& f : frames) EXPECT_EQ(f.msg.param, PAVYR_M_POWER_OFF);
  EXPECT_EQ(record.syslog.size(), 3u);
  pavyr->PF = 1;
  record.Clear();
  EXPECT_EQ(Locked([] { return YrserverOffRequest(1); }), 1);
  ASSERT_EQ(record.Frames().size(), 3u);
  EXPECT_EQ(record.Frames()[2].msg.param, PAVYR_M_CLUSTER_SHUTDOWN) << "srv3 runs an old system";
  EXPECT_EQ(record.sends_under_lock, 0) << "mymutex is given up while sending";
}

// A fed server that stays in a cluster shutdown step holds the passes at
// their last two, but not for ever: they end after kOffRequestPassLimit
// passes, each with the caller's mutex given up while it waits.
TEST_F(ServerRequestTest, OffRequestPassesAreBounded) {
  // srv0 stays in the cluster shutdown step, so every pass sends only to it. Each pass sleeps 1500
  // ms in two sleeps, and the mutex is free at each one, hence 2 * kOffRequestPassLimit.
  netItem.MasterIndex = kNoItem;
  netItem.ServerList[0].RunFlag = PAVYR_M_CLUSTER_SHUTDOWN;
  netItem.ServerList[2].RunFlag = PAVYR_M_POWER_OFF;
  netItem.ServerList[3].RunFlag = PAVYR_M_POWER_OFF;
  int free_while_waiting = 0;
  clock.OnSleep([&](uint32_t) {
    if (pthread_mutex_trylock(&mymutex) == 0) {
      ++free_while_waiting;
      pthread_mutex_unlock(&mymutex);
    }
  });
  EXPECT_EQ(Locked([] { return YrserverOffRequest(0); }), 1);
  clock.OnSleep(nullptr);
  const auto frames = record.Frames();
  EXPECT_EQ(frames.size(), static_cast<size_t>(kOffRequestPassLimit));
  for (const auto& f : frames) EXPECT_EQ(f.ip, "10.0.0.1");
  EXPECT_EQ(clock.slept_ms(), kOffRequestPassLimit * 1500);
  EXPECT_EQ(free_while_waiting, 2 * kOffRequestPassLimit);
  EXPECT_EQ(CountOf(Log(), "YRserver: OffRequest end..."), 1);
}

// The action step picks at most ten items, each under mymutex.
TEST_F(ServerRequestTest, ActionStepClearsTheDoneMarks) {
  // srv3 runs normally and ups0 is on mains: the step has nothing to do
  // for them, so their marks stay cleared.
  netItem.ServerList[3].actionDone = 1;
  // Neither item needs an action, so the step only clears their done marks.
  netItem.SnmpList[0].actionDone = 1;
  NetItemAction();
  EXPECT_EQ(netItem.ServerList[3].actionDone, 0);
  EXPECT_EQ(netItem.SnmpList[0].actionDone, 0);
}

}  // namespace
}  // namespace tarvex::test
