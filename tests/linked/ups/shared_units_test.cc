// UPS units shared by several servers: a unit is switched off or put to
// sleep only when no server it feeds still runs, each unit sleeps until the
// earliest ON time of the servers it feeds, and the master's own UPS
// command at its OS shutdown waits (bounded, without the daemon mutex) for
// the peers it ordered down at its last action steps, orders again a peer
// whose order was lost, and goes out only while it is still the master.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "action_step.h"
#include "clock.h"
#include "linked_control.h"
#include "net_item_message.h"
#include "os_shutdown.h"
#include "text_format.h"
#include "ups_fixture.h"
#include "ups_peer_wait.h"
#include "worker_rules.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// The fixture's recording sender, wrapped to note a send to srvp made
// while mymutex was held (by anyone: the mutex is not recursive).
int (*g_recording_send)(int, const char*, int, const void*, int) = nullptr;
int g_sends_under_mutex = 0;
int SendNotingTheMutex(int sock, const char* ip, int port, const void* data, int len) {
  if (strcmp(ip, "10.0.0.2") == 0) {
    if (pthread_mutex_trylock(&mymutex) == 0) {
      pthread_mutex_unlock(&mymutex);
    } else {
      ++g_sends_under_mutex;
    }
  }
  return g_recording_send(sock, ip, port, data, len);
}

// srva (0, master) is fed by u0; srvs (1) by u1 and u2; srvr (2) by u2
// alone.
class SharedUnits : public UpsTest {
 protected:
  SharedUnits() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvs", "10.0.0.2");
    AddServer("srvr", "10.0.0.3");
    AddItem("u0", "10.0.1.1");
    AddItem("u1", "10.0.1.2");
    AddItem("u2", "10.0.1.3");
    Feed(0, 0);
    Feed(1, 1);
    Feed(2, 1);
    Feed(2, 2);
    SetMe(0);
    SetMaster(0);
    S(0).RunFlag = PAVYR_M_MASTER;
  }
  NetItemServer& S(int i) { return netItem.ServerList[i]; }
  NetItemSnmp& U(int k) { return netItem.SnmpList[k]; }
  int32_t In(int64_t seconds) const { return static_cast<int32_t>(Now() + seconds); }
};

// srvs goes down beside srvr, which runs on srvs's second unit: the action
// step switches only the unit srvs has alone; the shared one goes when srvr
// is down too, asleep until the earlier ON time of the two.
TEST_F(SharedUnits, SecondUnitKeepsItsRunningNeighbourPowered) {
  S(1).RunFlag = PAVYR_POWEROFF_REQUEST;
  S(1).Ontime = In(3600);
  NetItemAction();
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsSleepOffbySnmp(10.0.1.2,1003,3600)"});
  EXPECT_EQ(U(2).action, kActionNormal);
  EXPECT_EQ(S(1).RunFlag, kRunFlagOffAfterPowerFail) << "srvs itself is done";
  EXPECT_NE(root_.Read("tarvexd.log").find(" UPS Off cancel (2)[u2][10.0.1.3] ... server(2)[srvr]"),
            std::string::npos);

  NetItemAction();
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{}) << "srvr still runs";

  S(2).RunFlag = PAVYR_POWEROFF_REQUEST;
  S(2).Ontime = In(7200);
  NetItemAction();
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"SetUpsSleepOffbySnmp(10.0.1.3,1003,3600)"});
}

// A neighbour's state decides: those that run or are on their way down
// keep the unit on; those that are off, waiting for power-on, silent or
// unknown do not.
TEST_F(SharedUnits, WhoHoldsTheSharedUnit) {
  const struct {
    int32_t run_flag;
    bool held;
  } rows[] = {
      {kRunFlagStarting, true},       {kRunFlagNormal, true},
      {kRunFlagPending, true},        {kRunFlagNotRunning, true},
      {PAVYR_M_POWER_OFF, true},      {PAVYR_M_CLUSTER_SHUTDOWN, true},
      {kRunFlagPendingReboot, true},  {kRunFlagClusterNormal, true},
      {kRunFlagClusterPending, true}, {kRunFlagClusterAccepted, true},
      {kRunFlagClusterPowerFailJobs, true}, {PAVYR_M_REBOOT, true},
      {PAVYR_UNFIXED, false},         {PAVYR_POWEROFF_REQUEST, false},
      {kRunFlagOffAfterPowerFail, false}, {kRunFlagWaitPowerOn, false},
      {PAVYR_M_POWER_FAIL_OFF, false}, {PAVYR_M_MASTER_STOPED, false},
  };
  for (const auto& row : rows) {
    U(1).action = U(2).action = kActionNormal;
    S(2).RunFlag = row.run_flag;
    S(1).request_RunFlag = PAVYR_POWEROFF_REQUEST;
    ActionNetItemServer(1);
    const std::vector<std::string> calls = TakeCalls();
    EXPECT_EQ(calls.size(), row.held ? 1u : 2u) << "srvr in 0x" << std::hex << row.run_flag;
    EXPECT_EQ(U(2).action, row.held ? kActionNormal : kActionSleepOffWatch)
        << "srvr in 0x" << std::hex << row.run_flag;
  }
}

// srvr went down first; when srvs follows, u1 (srvs alone) sleeps until
// srvs's ON time and u2 until srvr's earlier one.
TEST_F(SharedUnits, EachUnitSleepsUntilTheEarliestOnTimeOfItsOwnServers) {
  S(2).RunFlag = PAVYR_POWEROFF_REQUEST;
  S(2).Ontime = In(3600);
  S(1).Ontime = In(10800);
  NetItemAction();
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{}) << "srvs still runs on u2";
  S(1).RunFlag = PAVYR_POWEROFF_REQUEST;
  NetItemAction();
  EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"SetUpsSleepOffbySnmp(10.0.1.2,1003,10800)",
                                                   "SetUpsSleepOffbySnmp(10.0.1.3,1003,3600)"}));
  EXPECT_EQ(YRserverScanForOntime(1), In(3600)) << "the earliest over every unit of srvs";
}

// The master srva, in its power failure (u0 failed and went off), is also
// fed by u2, on its mains, which feeds srvs and srvr too. Its OS shutdown's
// power-fail off (request 13) must not cut u2 under a server that runs and
// was never ordered down; a server ordered down in the power failure, or
// already down, does not hold it.
TEST_F(SharedUnits, MastersPowerFailOffSparesAUnitThatFeedsARunningServer) {
  Feed(2, 0);
  const struct {
    const char* what;
    int32_t neighbours;  // srvs and srvr
    bool u2_switched;
  } rows[] = {
      {"they run", kRunFlagNormal, false},
      {"they run their power-fail jobs", PAVYR_M_POWER_FAIL_OFF, true},
      {"they are down", PAVYR_POWEROFF_REQUEST, true},
  };
  pavyr->PF = 1;
  for (const auto& row : rows) {
    U(0).action = kActionPowerFailWatch;
    U(2).action = kActionNormal;
    S(1).RunFlag = S(2).RunFlag = row.neighbours;
    S(0).request_RunFlag = PAVYR_POWER_FAIL_DOWN;
    ActionNetItemServerPeersWaited(0);
    const std::vector<std::string> calls = TakeCalls();
    int to_u2 = 0;
    for (const std::string& c : calls) to_u2 += c.find("(10.0.1.3") != std::string::npos;
    EXPECT_EQ(to_u2, row.u2_switched ? 1 : 0) << row.what;
    EXPECT_EQ(calls.size(), row.u2_switched ? 1u : 0u) << row.what << ": u0 is off already";
  }
}

// ---- the master's own UPS command at its OS shutdown ----------------------------

// The master srva and its peer srvp share u0. The master has left 192 and
// ordered srvp off; srvp runs its shutdown jobs.
class OwnUpsCommand : public UpsTest {
 protected:
  OwnUpsCommand() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvp", "10.0.0.2", kServerTypeControl);
    AddItem("u0", "10.0.1.1");
    Feed(0, 0);
    Feed(0, 1);
    SetMe(0);
    SetMaster(0);
    S(0).RunFlag = PAVYR_POWEROFF_REQUEST;
    S(1).RunFlag = PAVYR_M_POWER_OFF;
    HeardAgo(1, 0);
    pavyr->service = kServiceFull;
    pavyr->schedule = 1;
    pavyr->EJTimeout = 10;
    pavyr->NextOnTime = In(3 * 3600);
    // A refused lock instead of a hang, should the wait hold it.
    pavyr->MutexMode = 1;
  }
  NetItemServer& S(int i) { return netItem.ServerList[i]; }
  // srvm (2), the master at its UPS step, and its peer srvq (3), ordered
  // and in its jobs, share u1; srva (0) and srvp (1), on u0, run: srva
  // can claim the mastership.
  void MasterOfASecondUnit() {
    AddServer("srvm", "10.0.0.3", kServerTypeControl);
    AddServer("srvq", "10.0.0.4", kServerTypeControl);
    AddItem("u1", "10.0.1.2");
    Feed(1, 2);
    Feed(1, 3);
    SetMe(2);
    SetMaster(2);
    S(0).RunFlag = kRunFlagNormal;
    S(1).RunFlag = kRunFlagNormal;
    S(2).RunFlag = PAVYR_POWEROFF_REQUEST;
    S(3).RunFlag = PAVYR_M_POWER_OFF;
    HeardAgo(3, 0);
  }
  int32_t In(int64_t seconds) const { return static_cast<int32_t>(Now() + seconds); }
  void HeardAgo(int i, int32_t seconds) {
    S(i).lastHeardMono = static_cast<int32_t>(MonotonicMs() / 1000) + 1 - seconds;
  }
  // srvp's report of `type`, through the receiver's dispatcher.
  void PeerReports(int32_t type, int32_t on_time = 0) {
    NetItemMessage msg = MakeNetItemMessage("code", "srvp", type, 1);
    if (on_time != 0) SetOnTime(&msg, on_time);
    YRserverRCVControl(&msg, "10.0.0.2", 6000);
  }
  // srvp's off report.
  void PeerReportsOff(int32_t on_time) { PeerReports(PAVYR_POWEROFF_REQUEST, on_time); }
  // The UPS commands sent so far (the fake library's record, untaken).
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    for (const std::string& c : World().calls) {
      if (c.rfind("Set", 0) == 0) out.push_back(c);
    }
    return out;
  }
  // srvp as it follows the set: heard at every look while it runs (before
  // its order it reports `before`); the action step's power-off order
  // (recorded) makes it report 0x32, and `job_s` later its OS shutdown
  // with `on_time`, after which it is silent.
  struct PeerRoad {
    int32_t before = kRunFlagPending;
    int job_s = 60;
    int32_t on_time = 0;
    int64_t ordered_ms = -1;
    bool down = false;
    std::vector<std::string> commands_at_off;  // UPS commands sent before its off report
  };
  bool PeerOrdered() const {
    for (const std::string& op : World().ops) {
      if (op == "YrserverRequest(1,0x32)") return true;
    }
    return false;
  }
  void Follow(PeerRoad& p) {
    if (p.down) return;
    if (p.ordered_ms < 0 && PeerOrdered()) p.ordered_ms = clock_.now_ms();
    if (p.ordered_ms >= 0 && clock_.now_ms() - p.ordered_ms >= p.job_s * 1000) {
      p.commands_at_off = Commands();
      p.down = true;
      PeerReportsOff(p.on_time);
      return;
    }
    PeerReports(p.ordered_ms >= 0 ? PAVYR_M_POWER_OFF : p.before);
  }
  // The master's status reports sent so far.
  int OwnReports() {
    int n = 0;
    for (const std::string& f : TakeFrames()) {
      // Bytes 16.. name "srva", 32.. type 192 (little-endian), as hex.
      n += f.find(" ") != std::string::npos && f.find("73727661") != std::string::npos &&
           f.substr(f.find(' ') + 1 + 64, 8) == "c0000000";
    }
    return n;
  }
  void Run() { daemon::ShutdownStepUpsCommand(daemon::kStatePowerOff); }

  static bool PowerOffOrderTo(const std::string& f, const char* ip) {
    if (f.rfind(std::string(ip) + ":", 0) != 0) return false;
    const NetItemMessage m = RecordedFrame(f);
    return m.type == PAVYR_SNMP_REQUEST_ACTION && m.param == PAVYR_M_POWER_OFF;
  }

  // srvp behind a lossy network, driven by the real requests (type-90
  // frames to 10.0.0.2): the first `lost` orders never reach it; the next
  // one does, and it follows as PeerRoad does.
  struct LossyPeer {
    int lost = 0;
    int job_s = 60;
    int32_t on_time = 0;
    size_t seen = 0;                   // frames looked at
    std::vector<int64_t> orders_ms;    // when each order was sent (to the second)
    int64_t ordered_ms = -1;           // when one reached it
    bool down = false;
    std::vector<std::string> commands_at_off;
  };
  void Follow(LossyPeer& p) {
    if (p.down) return;
    const std::vector<std::string>& frames = World().frames;
    for (; p.seen < frames.size(); ++p.seen) {
      if (!PowerOffOrderTo(frames[p.seen], "10.0.0.2")) continue;
      p.orders_ms.push_back(clock_.now_ms());
      if (static_cast<int>(p.orders_ms.size()) > p.lost && p.ordered_ms < 0) {
        p.ordered_ms = clock_.now_ms();
      }
    }
    if (p.ordered_ms >= 0 && clock_.now_ms() - p.ordered_ms >= p.job_s * 1000) {
      p.commands_at_off = Commands();
      p.down = true;
      PeerReportsOff(p.on_time);
      return;
    }
    PeerReports(p.ordered_ms >= 0 ? PAVYR_M_POWER_OFF : kRunFlagPending);
  }
};

// srvp reports its OS shutdown two minutes into the wait: the sleep goes out
// only then, until srvp's ON time (earlier than the master's), and the
// master kept reporting meanwhile.
TEST_F(OwnUpsCommand, WaitsForThePeerOrderedDownAndTakesItsOnTime) {
  const int64_t start = clock_.now_ms();
  const int32_t peer_on = In(2 * 3600);
  size_t calls_at_report = 99;
  clock_.OnSleep([&](uint32_t) {
    if (calls_at_report == 99 && clock_.now_ms() - start >= 120000) {
      calls_at_report = World().calls.size();
      PeerReportsOff(peer_on);
    }
  });
  Run();
  clock_.OnSleep(nullptr);
  EXPECT_EQ(calls_at_report, 0u) << "the UPS was commanded before srvp's report";
  EXPECT_EQ(S(1).RunFlag, PAVYR_POWEROFF_REQUEST) << "the report was not recorded";
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{FormatText(
                             "SetUpsSleepOffbySnmp(10.0.1.1,1003,%ld)",
                             static_cast<long>(peer_on - Now()))});
  EXPECT_GE(clock_.now_ms() - start, 120000);
  EXPECT_LT(clock_.now_ms() - start, 125000);
  EXPECT_GE(OwnReports(), 120 / daemon::kOwnUpsWaitReportSeconds);
  EXPECT_EQ(pavyr->LinkStatus.load(), kLinkStatusOrdered);
  EXPECT_EQ(root_.Read("tarvexd.log").find("trylock error"), std::string::npos);
}

// How long the command waits, and whether it goes out, by the peer's state.
TEST_F(OwnUpsCommand, WaitByThePeersState) {
  const struct {
    const char* what;
    int32_t run_flag;
    int32_t heard_ago;
    int32_t ej_timeout;
    int64_t want_wait_s;
    bool commanded;
  } rows[] = {
      {"jobs never end: the bound is EJTimeout + 2 min", PAVYR_M_POWER_OFF, 0, 1, 180, true},
      {"still pending at the bound", kRunFlagPending, 0, 3, 300, true},
      {"silent: its OS is gone", PAVYR_M_POWER_OFF, 200, 10, 0, true},
      {"already off", PAVYR_POWEROFF_REQUEST, 0, 10, 0, true},
      {"runs normally: never cut, not waited for", kRunFlagNormal, 0, 10, 0, false},
  };
  for (const auto& row : rows) {
    netItem.SnmpList[0].action = kActionNormal;
    S(1).RunFlag = row.run_flag;
    HeardAgo(1, row.heard_ago);
    pavyr->EJTimeout = row.ej_timeout;
    const bool alive = row.heard_ago == 0;
    // A peer that still runs keeps reporting (its worker does, every 16 s).
    clock_.OnSleep([&](uint32_t) {
      if (alive) HeardAgo(1, 0);
    });
    const int64_t start = clock_.now_ms();
    Run();
    clock_.OnSleep(nullptr);
    const int64_t waited = (clock_.now_ms() - start) / 1000;
    EXPECT_GE(waited, row.want_wait_s) << row.what;
    EXPECT_LE(waited, row.want_wait_s + 2) << row.what;
    EXPECT_EQ(TakeCalls().size(), row.commanded ? 1u : 0u) << row.what;
  }
  EXPECT_NE(root_.Read("tarvexd.log").find(" UPS peers wait timeout...(time:180"),
            std::string::npos);
}

// A master outside linkage mode whose CPort is not 9 skips the waits that
// take it out of 192 and order the peers pending beside it; and a pending
// server is not ordered while a server of its UPS is in 192. srvp, pending
// on the same OFF time, must still be ordered before the master's command
// waits for it, and the command must wait for its OS shutdown.
TEST_F(OwnUpsCommand, MasterThatSkippedItsWaitsOrdersItsPendingPeerFirst) {
  pavyr->CPort = kCPortNone;
  S(0).RunFlag = PAVYR_M_MASTER;
  pavyr->LinkStatus = kLinkStatusOrdered;  // its first wait is over
  PeerRoad p;
  p.on_time = In(2 * 3600);
  clock_.OnSleep([&](uint32_t) { Follow(p); });
  daemon::ShutdownStepMasterWaits(daemon::kStatePowerOff);  // nothing on this road
  Run();
  clock_.OnSleep(nullptr);
  ASSERT_GE(p.ordered_ms, 0) << "srvp was never ordered down";
  ASSERT_TRUE(p.down);
  EXPECT_EQ(p.commands_at_off, std::vector<std::string>{})
      << "the UPS was commanded under srvp";
  EXPECT_EQ(Commands(), std::vector<std::string>{FormatText(
                            "SetUpsSleepOffbySnmp(10.0.1.1,1003,%ld)",
                            static_cast<long>(p.on_time - Now()))});
  EXPECT_EQ(pavyr->LinkStatus.load(), kLinkStatusOrdered);
}

// The master srva is fed by u0 and u1, srvp by u1 alone; srvp is pending
// on the same OFF time. The action steps that follow the master's leaving
// 192 order srvp down; they must not switch u1, on which srvp now runs its
// jobs. The master's own command after its wait does, once srvp is down.
TEST_F(OwnUpsCommand, MastersLastActionStepsLeaveItsPeersUnitOn) {
  AddItem("u1", "10.0.1.2");
  netItem.SnmpList[0].serverCount = 1;  // u0 feeds srva alone
  Feed(1, 0);
  S(1).snmpCount = 0;
  Feed(1, 1);
  S(0).RunFlag = PAVYR_M_MASTER;
  S(1).RunFlag = kRunFlagPending;
  pavyr->LinkStatus = kLinkStatusOrdered;
  PeerRoad p;
  p.on_time = In(2 * 3600);
  clock_.OnSleep([&](uint32_t) { Follow(p); });
  daemon::ShutdownStepMasterWaits(daemon::kStatePowerOff);
  Run();
  clock_.OnSleep(nullptr);
  ASSERT_GE(p.ordered_ms, 0) << "srvp was never ordered down";
  ASSERT_TRUE(p.down);
  for (const std::string& c : p.commands_at_off) {
    EXPECT_EQ(c.find("10.0.1.2"), std::string::npos) << c << " went out under srvp";
  }
  int u1 = 0;
  for (const std::string& c : Commands()) u1 += c.find("(10.0.1.2,") != std::string::npos;
  EXPECT_EQ(u1, 1) << "u1 is switched once, after srvp's OS shutdown";
}

// While it waits, the master is still the set's master, and what the set
// hears of it says so: its reports, and its answers to the action-data
// polls for its own record. A server it has not ordered (Ctrl 0, running)
// that took it for a server in 4 would drop it, elect another master, and
// that master would command the same unit once srvp is down.
TEST_F(OwnUpsCommand, WhatTheSetHearsWhileItWaitsKeepsTheMaster) {
  PeerRoad p;
  p.job_s = 40;
  p.on_time = In(2 * 3600);
  p.ordered_ms = clock_.now_ms();  // ordered at its last action steps
  int looks = 0;
  clock_.OnSleep([&](uint32_t) {
    Follow(p);
    // A peer's poll for srva's record, now and then.
    if (++looks % 7 == 0) {
      NetItemMessage poll = MakeNetItemMessage("code", "srva", PAVYR_SNMP_REQUEST_ACTION_DATA, 0);
      YRserverRCVControl(&poll, "10.0.0.2", 6000);
    }
  });
  Run();
  clock_.OnSleep(nullptr);
  EXPECT_EQ(S(0).RunFlag, PAVYR_POWEROFF_REQUEST) << "its own RunFlag after the wait";
  std::vector<NetItemMessage> reports;
  for (const std::string& f : TakeFrames()) {
    const NetItemMessage m = RecordedFrame(f);
    if (strncmp(m.name, "srva", sizeof m.name) == 0) reports.push_back(m);
  }
  int answers = 0;
  for (const NetItemMessage& m : reports) answers += m.type == PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2;
  ASSERT_GT(answers, 0);
  ASSERT_LT(answers, static_cast<int>(reports.size()));

  // The view of srvx, running on other units, master-capable, not ordered.
  const int x = AddServer("srvx", "10.0.0.9", kServerTypeControl);
  SetMe(x);
  SetMaster(0);
  S(0).RunFlag = PAVYR_M_MASTER;
  S(0).request_RunFlag = 0;
  pavyr->Ctrl = 0;
  pavyr->PavPcStatus = kPhaseRunning;
  for (NetItemMessage& m : reports) {
    YRserverRCVControl(&m, "10.0.0.1", 6000);
    ElectionInput in;
    in.own_run_flag = kRunFlagNormal;
    in.pav_status = pavyr->PavPcStatus.load();
    in.master_capable = true;
    in.my_index = x;
    in.master_index = netItem.MasterIndex;
    in.master_run_flag = S(0).RunFlag;
    in.ctrl = pavyr->Ctrl.load();
    const ElectionStep step = DecideElection(in);
    EXPECT_FALSE(step.lost_master) << "srvx drops the waiting master (message 0x" << std::hex
                                   << m.type << " with 0x" << m.param << ")";
    EXPECT_EQ(netItem.MasterIndex, 0);
  }
}

// srvp, pending beside the master on the same OFF time, misses the orders
// of the master's four last action steps and the first repeats (a lossy
// network). While the master waits (its record 192, so the action step
// passes srvp over) the wait itself orders srvp again every report
// interval, alone; srvp then runs its jobs, and the sleep goes out only
// after its off report, until its ON time.
TEST_F(OwnUpsCommand, APendingPeerWhoseOrdersWereLostIsOrderedAgainDuringTheWait) {
  UseRealRequests();
  pavyr->CPort = kCPortNone;
  S(0).RunFlag = PAVYR_M_MASTER;
  S(1).RunFlag = kRunFlagPending;
  pavyr->LinkStatus = kLinkStatusOrdered;
  g_recording_send = seams_.send;
  g_sends_under_mutex = 0;
  seams_.send = SendNotingTheMutex;
  LossyPeer p;
  p.on_time = In(2 * 3600);
  p.lost = 6;
  clock_.OnSleep([&](uint32_t) { Follow(p); });
  daemon::ShutdownStepMasterWaits(daemon::kStatePowerOff);
  Run();
  clock_.OnSleep(nullptr);
  ASSERT_GE(p.ordered_ms, 0) << "no order reached srvp: " << p.orders_ms.size() << " sent";
  ASSERT_TRUE(p.down);
  EXPECT_EQ(p.commands_at_off, std::vector<std::string>{}) << "the UPS was commanded under srvp";
  EXPECT_EQ(Commands(), std::vector<std::string>{FormatText(
                            "SetUpsSleepOffbySnmp(10.0.1.1,1003,%ld)",
                            static_cast<long>(p.on_time - Now()))});
  // The wait's repeats, the last lost ones and the one that arrived, are
  // spaced by its report interval: a modest pace, not a flood.
  ASSERT_EQ(static_cast<int>(p.orders_ms.size()), p.lost + 1) << "orders after srvp followed";
  for (size_t k = p.orders_ms.size() - 2; k < p.orders_ms.size(); ++k) {
    const int64_t gap = (p.orders_ms[k] - p.orders_ms[k - 1]) / 1000;
    EXPECT_GE(gap, daemon::kOwnUpsWaitReportSeconds - 1) << "order " << k;
    EXPECT_LE(gap, daemon::kOwnUpsWaitReportSeconds + 1) << "order " << k;
  }
  EXPECT_NE(root_.Read("tarvexd.log").find(" still pending: power-off order again"),
            std::string::npos);
  EXPECT_EQ(g_sends_under_mutex, 0) << "a send with mymutex held";
  EXPECT_EQ(root_.Read("tarvexd.log").find("trylock error"), std::string::npos);
}

// Whom the wait orders again: only a peer that is still pending after the
// action step ordered it (request 50). A pending peer never ordered (the
// action step keeps it waiting for a server beside it) and a peer already
// following its order are sent nothing; nor is anyone once another server
// is the master.
TEST_F(OwnUpsCommand, TheWaitOrdersAgainOnlyAPendingPeerThatWasOrdered) {
  UseRealRequests();
  const struct {
    const char* what;
    int32_t run_flag;
    int32_t request;
    int32_t master;
    bool ordered_again;
  } rows[] = {
      {"pending after its order", kRunFlagPending, PAVYR_M_POWER_OFF, 0, true},
      {"cluster pending after its order", kRunFlagClusterPending, PAVYR_M_POWER_OFF, 0, true},
      {"pending, never ordered", kRunFlagPending, 0, 0, false},
      {"following its order", PAVYR_M_POWER_OFF, PAVYR_M_POWER_OFF, 0, false},
      {"another server is the master", kRunFlagPending, PAVYR_M_POWER_OFF, 1, false},
  };
  pavyr->EJTimeout = 1;
  for (const auto& row : rows) {
    SetMaster(row.master);
    S(1).request_RunFlag = row.request;
    S(1).RunFlag = row.run_flag;
    clock_.OnSleep([&](uint32_t) { PeerReports(row.run_flag); });
    TakeFrames();
    daemon::WaitForOwnUpsPeers(daemon::ShutdownOps());
    clock_.OnSleep(nullptr);
    int orders = 0;
    for (const std::string& f : TakeFrames()) orders += PowerOffOrderTo(f, "10.0.0.2");
    if (row.ordered_again) {
      // One with each report but the first, in the 180 s bound.
      EXPECT_GE(orders, 10) << row.what;
      EXPECT_LE(orders, 12) << row.what;
    } else {
      EXPECT_EQ(orders, 0) << row.what;
    }
  }
}

// A server of a lower index comes up during the wait and claims the
// mastership; this one hands over. This server sends no UPS command (the
// new master commands the units, once its peer is down) and announces its
// own OS shutdown, as a non-master does, so the new master can.
TEST_F(OwnUpsCommand, AMasterThatHandedOverDuringTheWaitSendsNoCommand) {
  MasterOfASecondUnit();
  const int32_t peer_on = In(2 * 3600);
  const int64_t start = clock_.now_ms();
  bool claimed = false;
  bool down = false;
  clock_.OnSleep([&](uint32_t) {
    const int64_t at = clock_.now_ms() - start;
    if (!claimed && at >= 20000) {
      claimed = true;
      NetItemMessage claim = MakeNetItemMessage("code", "srva", PAVYR_M_MASTER, 0);
      YRserverRCVControl(&claim, "10.0.0.1", 6000);
    }
    if (down) return;
    NetItemMessage report = MakeNetItemMessage("code", "srvq", PAVYR_M_POWER_OFF, 3);
    if (at >= 60000) {
      down = true;
      report.type = PAVYR_POWEROFF_REQUEST;
      SetOnTime(&report, peer_on);
    }
    YRserverRCVControl(&report, "10.0.0.4", 6000);
  });
  TakeFrames();
  Run();
  clock_.OnSleep(nullptr);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(netItem.MasterIndex, 0) << "the claim did not hand over";
  EXPECT_EQ(Commands(), std::vector<std::string>{}) << "both masters would command u1";
  const std::string log = root_.Read("tarvexd.log");
  const std::string line = " I am not master any more...(myIndex:2 MasterIndex:0): no UPS command";
  EXPECT_EQ(log.find(line), log.rfind(line)) << "logged more than once";
  EXPECT_NE(log.find(line), std::string::npos);
  EXPECT_EQ(S(2).RunFlag, PAVYR_POWEROFF_REQUEST);
  std::vector<int32_t> own;
  for (const std::string& f : TakeFrames()) {
    const NetItemMessage m = RecordedFrame(f);
    if (strncmp(m.name, "srvm", sizeof m.name) == 0) own.push_back(m.type);
  }
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back(), PAVYR_POWEROFF_REQUEST) << "its last word to the set";
}

// srvp is fed first by u1, beside srvr, which runs, and then by u0 with the
// master. Its scheduled OFF leaves it pending, and the action step keeps it
// so while srvr runs on its first unit: down, it would stay off, its unit
// never cycled. An order of an earlier sequence still stands in its record
// (request 50); the wait must not take that for a lost order of this one.
TEST_F(OwnUpsCommand, TheWaitLeavesAPendingPeerHeldByARunningServerOnItsFirstUnit) {
  UseRealRequests();
  AddServer("srvr", "10.0.0.3", kServerTypeControl);
  AddItem("u1", "10.0.1.2");
  S(1).snmpCount = 0;
  Feed(1, 1);
  Feed(0, 1);
  Feed(1, 2);
  S(2).RunFlag = kRunFlagNormal;
  S(1).RunFlag = kRunFlagPending;
  S(1).request_RunFlag = PAVYR_M_POWER_OFF;
  pavyr->EJTimeout = 1;
  clock_.OnSleep([&](uint32_t) { PeerReports(kRunFlagPending); });
  TakeFrames();
  daemon::WaitForOwnUpsPeers(daemon::ShutdownOps());
  clock_.OnSleep(nullptr);
  int orders = 0;
  for (const std::string& f : TakeFrames()) orders += PowerOffOrderTo(f, "10.0.0.2");
  EXPECT_EQ(orders, 0) << "srvp ordered down under its running neighbour's unit";
  // With srvr down as well, a pending srvp's order is the set's to repeat.
  S(2).RunFlag = PAVYR_POWEROFF_REQUEST;
  clock_.OnSleep([&](uint32_t) { PeerReports(kRunFlagPending); });
  daemon::WaitForOwnUpsPeers(daemon::ShutdownOps());
  clock_.OnSleep(nullptr);
  orders = 0;
  for (const std::string& f : TakeFrames()) orders += PowerOffOrderTo(f, "10.0.0.2");
  EXPECT_GE(orders, 10);
}

// The lower-index server claims 20 s into the wait while srvq's jobs still
// run. The wait is the master's: this server, no master now, ends it at
// once and announces its OS shutdown, instead of waiting out the bound
// (EJTimeout + 2 min) while the set hears it as a running server, which
// would also keep the new master from ordering the pending servers of u1.
TEST_F(OwnUpsCommand, AMasterThatHandsOverEndsItsWaitAndAnnouncesItsShutdown) {
  MasterOfASecondUnit();
  const int64_t start = clock_.now_ms();
  int64_t claimed_ms = -1;
  clock_.OnSleep([&](uint32_t) {
    if (claimed_ms < 0 && clock_.now_ms() - start >= 20000) {
      claimed_ms = clock_.now_ms();
      NetItemMessage claim = MakeNetItemMessage("code", "srva", PAVYR_M_MASTER, 0);
      YRserverRCVControl(&claim, "10.0.0.1", 6000);
    }
    NetItemMessage report = MakeNetItemMessage("code", "srvq", PAVYR_M_POWER_OFF, 3);
    YRserverRCVControl(&report, "10.0.0.4", 6000);
  });
  TakeFrames();
  Run();
  clock_.OnSleep(nullptr);
  ASSERT_GE(claimed_ms, 0);
  EXPECT_EQ(netItem.MasterIndex, 0) << "the claim did not hand over";
  EXPECT_LE(clock_.now_ms() - claimed_ms, 3000) << "waited on after the hand-over";
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  int running = 0;
  int32_t last = -1;
  for (const std::string& f : TakeFrames()) {
    const NetItemMessage m = RecordedFrame(f);
    if (strncmp(m.name, "srvm", sizeof m.name) != 0) continue;
    running += m.type == kRunFlagNormal;
    last = m.type;
  }
  EXPECT_LE(running, 1) << "reported running after its shutdown jobs";
  EXPECT_EQ(last, PAVYR_POWEROFF_REQUEST);
}

TEST(OwnUpsWaitBound, PeersJobTimeOutPlusTwoMinutes) {
  EXPECT_EQ(daemon::OwnUpsWaitLimitSeconds(10), 720);
  EXPECT_EQ(daemon::OwnUpsWaitLimitSeconds(1), 180);
  EXPECT_EQ(daemon::OwnUpsWaitLimitSeconds(0), 120);
}

}  // namespace
}  // namespace tarvex::test
