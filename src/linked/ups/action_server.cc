// action_server.cc - carrying out a server's request: the power-off order,
// the UPS switch-off or sleep until the next ON time, the power-fail
// switch-off and the code request; the earliest ON time of a UPS's servers;
// and the extern "C" shells of the action step.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "action_ops.h"
#include "action_step.h"
#include "clock.h"
#include "linked_context.h"
#include "linked_control.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "ups_action.h"
#include "ups_commands.h"
#include "ups_group.h"

namespace tarvex::linked {
namespace {

constexpr char kNoAddress[] = "0.0.0.0";

// Request 50: the power-off order.
void OrderPowerOff(NetItem& t, int i) {
  // A server without a UPS of its own is ordered alone: the request to a
  // UPS's servers reaches nobody for it.
  if (pavyr->everythingCon != 0 || t.ServerList[i].snmpCount <= 0) {
    Ops().request_one(i, PAVYR_M_POWER_OFF);
  } else {
    Ops().request(i, PAVYR_M_POWER_OFF);
  }
}

// The UPS also feeds the master, and the master is another server.
bool FeedsOtherMaster(const NetItem& t, int i, int u) {
  const int m = t.MasterIndex;
  return ValidIndex(m, kMaxServers) && m != i && ServerFedBy(t.ServerList[m], u);
}

// Switches off (ON time 0) or puts to sleep one UPS of server i; false
// when the command failed or its entry point is missing.
bool OffOrSleep(NetItemSnmp& o, int u, int32_t on_time, std::vector<int32_t>& groups,
                int64_t now) {
  const bool sync = InActiveSyncGroup(o);
  UpsCall call;
  if (sync && std::find(groups.begin(), groups.end(), o.SCG_MGN) != groups.end()) {
    Logf(u, "    sync skip!");
    call = UpsCall::kDone;
  } else if (on_time == 0) {
    Logf(u, " UPS Off =(SNMP)=> (%d)[%s][%s]", u, o.name, o.IpAddress);
    call = UpsOff(o.IpAddress, sync ? kUpsOffSyncGroupGraceful : kUpsOffGraceful,
                  " SetUpsOffbySnmp is null, off cancel  ");
  } else {
    const int64_t left = on_time - now;
    const int32_t seconds = left > 0 ? static_cast<int32_t>(left) : 0;
    Logf(u, " UPS SleepOff =(SNMP)=> (%d)[%s][%s]", u, o.name, o.IpAddress);
    call = UpsSleepOff(o.IpAddress,
                       kUpsSleepRelative + (sync ? kUpsSleepSyncGroupGraceful : kUpsSleepGraceful),
                       seconds, " SetUpsSleepOffbySnmp is null, sleep cancel  ");
  }
  if (call != UpsCall::kDone) return false;
  o.action = kActionSleepOffWatch;
  o.upsOnTime = on_time;
  o.actionTimer = OffWatchDeadline(o, now);
  if (sync) groups.push_back(o.SCG_MGN);
  return true;
}

// The server is off and waits for power-on (the master only notes that its
// UPS has been ordered).
void SettleOff(NetItem& t, int i) {
  if (i == t.myIndex) {
    pavyr->LinkStatus = kLinkStatusOrdered;
  } else {
    t.ServerList[i].request_RunFlag = kRunFlagWaitPowerOn;
    t.ServerList[i].RunFlag = kRunFlagOffAfterPowerFail;
  }
  ++t.changeCounter;
}

// The unit still feeds a server that runs (a neighbour on a unit shared
// with another server, or a peer still on its way down): cutting it would
// take power from a running OS.
bool HeldByRunningServer(const NetItem& t, int i, int u, bool peers_waited) {
  // Only the master's own command after its wait (within its bound) for
  // the peers going down may pass them by: the action steps it runs just
  // before have ordered those peers, which now run their jobs.
  const int s = HoldingServer(t, u, i, peers_waited && i == t.myIndex);
  if (s == kNoItem) return false;
  const NetItemSnmp& o = t.SnmpList[u];
  Logf(u, " UPS Off cancel (%d)[%s][%s] ... server(%d)[%s] runs [0x%02x] !!", u, o.name,
       o.IpAddress, s, t.ServerList[s].name, static_cast<unsigned>(t.ServerList[s].RunFlag));
  return true;
}

// Request 4: the server's UPS units off, or asleep until the next ON time
// of the servers each one feeds.
void UpsOffOrSleep(NetItem& t, int i, int64_t now, bool peers_waited) {
  const std::vector<int> units = FeedingItems(t.ServerList[i]);
  if (units.empty()) {
    SettleOff(t, i);
    return;
  }
  Logf(i, " Ontime is %d", ScanForOntime(t, i, now));
  bool failed = false;
  std::vector<int32_t> groups;
  for (int u : units) {
    NetItemSnmp& o = t.SnmpList[u];
    Logf(u, " ups(%d) is [%d] ip=[%s]", u, o.action, o.IpAddress);
    // Units in a stage of their own (and those of a device sequence) stay.
    if (AnyOf(o.action, {kActionPowerFail, kActionPowerFailWatch, kActionPowerFailOff,
                         kActionRecoveryWatch, kActionSleepOffWatch, kActionSleepRecovery,
                         kActionDisk, kActionWaitDeviceOn, kActionDiskWatch, kActionLinkError,
                         kActionNotMonitored})) {
      continue;
    }
    if (FeedsOtherMaster(t, i, u)) {
      Logf(u, " UPS Off cancel (%d)[%s][%s] ... master(%d) UPS !!", u, o.name, o.IpAddress,
           t.MasterIndex);
      continue;
    }
    if (pavyr->PF == 1) {
      Logf(u, " UPS Off cancel (%d)[%s][%s] ... master UPS power fail !!", u, o.name, o.IpAddress);
      continue;
    }
    // Left on for its running servers; whoever of them goes down last
    // switches it, with the ON times of all it feeds.
    if (HeldByRunningServer(t, i, u, peers_waited)) continue;
    Logf(u, " off request start");
    if (OffOrSleep(o, u, UnitOntime(t, u, now), groups, now)) {
      ++t.changeCounter;
    } else {
      failed = true;
    }
    Logf(u, " off request end");
  }
  bool disk = false;
  for (int u : units) disk = disk || t.SnmpList[u].action == kActionDisk;
  // Only when every unit is done: a failure keeps request 4, so a later
  // step comes back for the units still on.
  if (!failed && !disk) SettleOff(t, i);
}

// Request 13: the power-fail switch-off of the server's UPS units.
void PowerFailDown(NetItem& t, int i, int64_t now) {
  const NetItemServer& srv = t.ServerList[i];
  const std::vector<int> units = FeedingItems(srv);
  if (units.empty()) return;
  Logf(i, " PAVYR_POWER_FAIL_DOWN [snmpCount=%d]", srv.snmpCount);
  for (int u : units) {
    NetItemSnmp& o = t.SnmpList[u];
    if (AnyOf(o.action, {kActionPowerFailWatch, kActionPowerFailOff, kActionLinkError,
                         kActionNotMonitored})) {
      continue;
    }
    // A unit outside a power failure of its own (on its mains beside a
    // linked device's failure, or left on for a server it also feeds) that
    // feeds a server still running and never ordered down keeps its
    // output: its power-fail off would cut that server.
    if (o.action != kActionPowerFail && HeldByRunningServer(t, i, u, true)) continue;
    if (o.AutoReturn == 0) {
      Logf(u, " UPS PowerFailOff c=(SNMP)=> (%d)[%s][%s]", u, o.name, o.IpAddress);
      UpsCall call = UpsPowerFailOff(o.IpAddress);
      if (call != UpsCall::kDone) {
        call = UpsSleepOff(o.IpAddress, kUpsSleepRelative + kUpsSleepGraceful, 0);
      }
      if (call != UpsCall::kDone) continue;
      o.action = kActionPowerFailWatch;
      o.actionTimer = o.upsOnTime = OffWatchDeadline(o, now);
    } else {
      if (UpsOff(o.IpAddress, kUpsOffGraceful) != UpsCall::kDone) continue;
      o.action = kActionPowerFailOff;
      o.upsOnTime = 0;
      o.actionTimer = OffWatchDeadline(o, now);
    }
    ++t.changeCounter;
  }
}

}  // namespace

void ActOnServer(NetItem& t, int i, int64_t now, bool peers_waited) {
  if (!ValidIndex(i, kMaxServers)) return;
  NetItemServer& srv = t.ServerList[i];
  const int32_t request = srv.request_RunFlag;
  if (request != PAVYR_M_CODE_SET_REQUEST && srv.actionCheck == 0) {
    Logf(i, " YRserver Action: Server(%d)[%s] <0x%02x>", i, srv.name, request);
  }
  switch (request) {
    case PAVYR_M_POWER_OFF:
      OrderPowerOff(t, i);
      break;
    case PAVYR_POWEROFF_REQUEST:
      UpsOffOrSleep(t, i, now, peers_waited);
      break;
    case PAVYR_POWER_FAIL_DOWN:
      PowerFailDown(t, i, now);
      break;
    case PAVYR_M_CODE_SET_REQUEST:
      if (strcmp(srv.IpAddress, kNoAddress) != 0) Ops().set_code_to_client(srv.IpAddress, i, 0);
      break;
    default:
      break;
  }
  srv.actionDone = 1;
  t.serverScan = i;
}

int32_t UnitOntime(const NetItem& t, int u, int64_t now) {
  if (!ValidIndex(u, kMaxSnmp)) return 0;
  int32_t earliest = 0;
  for (int s : FedServers(t.SnmpList[u])) {
    const int32_t on = t.ServerList[s].Ontime;
    if ((pavyr->DebugBits & 1) != 0) {
      Logf(s, "Server(%d) Ontime is %d now:%d", s, on, static_cast<int>(now));
    }
    if (on > now && (earliest == 0 || on < earliest)) earliest = on;
  }
  return earliest;
}

int32_t ScanForOntime(NetItem& t, int server, int64_t now) {
  if (SelfInSet(t)) {
    NetItemServer& me = t.ServerList[t.myIndex];
    const int32_t next = pavyr->NextOnTime;
    if (pavyr->TraceMode == 1 && me.Ontime != next) {
      Logf(0, " ++ new ontime set to netItem mydata! %d <- %d", next, me.Ontime);
    }
    me.Ontime = next;
  }
  if (!ValidIndex(server, kMaxServers)) return 0;
  int32_t earliest = 0;
  for (int u : FeedingItems(t.ServerList[server])) {
    const int32_t on = UnitOntime(t, u, now);
    if (on != 0 && (earliest == 0 || on < earliest)) earliest = on;
  }
  return earliest;
}

}  // namespace tarvex::linked

// ---- the shells -----------------------------------------------------------------

using tarvex::linked::kNoItem;

namespace {

// lastHeardMono's clock: whole monotonic seconds plus one.
int32_t HeardClockNow() { return static_cast<int32_t>(tarvex::MonotonicMs() / 1000) + 1; }

}  // namespace

extern "C" {

int ScanActionNetItemSnmp(void) {
  if (pavyr == nullptr) return kNoItem;
  return tarvex::linked::ScanSnmpAction(netItem);
}

int ScanActionNetItemServer(void) {
  if (pavyr == nullptr) return kNoItem;
  return tarvex::linked::ScanServerAction(netItem, netItem_a);
}

void ActionNetItemSnmp(int index) {
  if (pavyr == nullptr) return;
  tarvex::linked::ActOnSnmp(netItem, index, tarvex::WallSeconds());
}

void ActionNetItemServer(int index) {
  if (pavyr == nullptr) return;
  tarvex::linked::ActOnServer(netItem, index, tarvex::WallSeconds());
}

void ActionNetItemServerPeersWaited(int index) {
  if (pavyr == nullptr) return;
  tarvex::linked::ActOnServer(netItem, index, tarvex::WallSeconds(), true);
}

int OwnUpsPeersGoingDown(void) {
  if (pavyr == nullptr || !tarvex::linked::SelfInSet(netItem)) return 0;
  return static_cast<int>(
      tarvex::linked::PeersGoingDown(netItem, netItem.myIndex, HeardClockNow()).size());
}

int OwnUpsPeersStillPending(int* out, int max) {
  if (pavyr == nullptr || out == nullptr || !tarvex::linked::SelfInSet(netItem) ||
      netItem.MasterIndex != netItem.myIndex) {
    return 0;
  }
  int n = 0;
  for (int s : tarvex::linked::PeersStillPending(netItem, netItem.myIndex, HeardClockNow())) {
    if (n >= max) break;
    out[n++] = s;
  }
  return n;
}

time_t YRserverScanForOntime(int server) {
  if (pavyr == nullptr) return 0;
  return tarvex::linked::ScanForOntime(netItem, server, tarvex::WallSeconds());
}

int MasterUpsPowerFailOff(int index) {
  if (pavyr == nullptr) return 0;
  return tarvex::linked::MasterPowerFailOff(netItem, index, tarvex::WallSeconds());
}

int SetUpsPowerFailOffbySnmp2(int index) {
  if (pavyr == nullptr) return 0;
  return tarvex::linked::DelayedPowerFailOff(netItem, index, tarvex::WallSeconds());
}

}  // extern "C"
