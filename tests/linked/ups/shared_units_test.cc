// UPS units shared by several servers: a unit is switched off or put to
// sleep only when no server it feeds still runs, each unit sleeps until the
// earliest ON time of the servers it feeds, and the master's own UPS
// command at its OS shutdown waits (bounded, without the daemon mutex) for
// the peers it ordered down at its last action steps.
#include <gtest/gtest.h>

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

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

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
  int32_t In(int64_t seconds) const { return static_cast<int32_t>(Now() + seconds); }
  void HeardAgo(int i, int32_t seconds) {
    S(i).lastHeardMono = static_cast<int32_t>(MonotonicMs() / 1000) + 1 - seconds;
  }
  // srvp's off report, through the receiver's dispatcher.
  void PeerReportsOff(int32_t on_time) {
    NetItemMessage msg = MakeNetItemMessage("code", "srvp", PAVYR_POWEROFF_REQUEST, 1);
    SetOnTime(&msg, on_time);
    YRserverRCVControl(&msg, "10.0.0.2", 6000);
  }
  // The master's status reports sent so far.
  int OwnReports() {
    int n = 0;
    for (const std::string& f : TakeFrames()) {
      // Bytes 16.. name "srva", 32.. type 4 (little-endian), as hex.
      n += f.find(" ") != std::string::npos && f.find("73727661") != std::string::npos &&
           f.substr(f.find(' ') + 1 + 64, 8) == "04000000";
    }
    return n;
  }
  void Run() { daemon::ShutdownStepUpsCommand(daemon::kStatePowerOff); }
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

TEST(OwnUpsWaitBound, PeersJobTimeOutPlusTwoMinutes) {
  EXPECT_EQ(daemon::OwnUpsWaitLimitSeconds(10), 720);
  EXPECT_EQ(daemon::OwnUpsWaitLimitSeconds(1), 180);
  EXPECT_EQ(daemon::OwnUpsWaitLimitSeconds(0), 120);
}

}  // namespace
}  // namespace tarvex::test
