// action_snmp.cc - carrying out an SNMP item's action: the power-failure
// stages (this server's own UPS group, the UPS of other servers, linked
// devices), the partial power failure, the storage sequences, and the
// master's and the delayed power-fail switch-offs.
#include <algorithm>
#include <cstdio>

#include "action_ops.h"
#include "action_step.h"
#include "clock.h"
#include "event_log.h"
#include "linked_context.h"
#include "linked_seams.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "ups_action.h"
#include "ups_commands.h"
#include "ups_group.h"

namespace tarvex::linked {
namespace {

constexpr int kStorageQuietMask = 0x10;  // workerRound bit: the action line is logged

// The stage after a power-fail switch-off: a linked device that comes back
// by itself waits for power-on, everything else watches the switch-off.
void EnterOffStage(NetItemSnmp& u, int64_t now) {
  u.actionTimer = OffWatchDeadline(u, now);
  if (IsDevice(u) && u.AutoReturnSw == 1) {
    Logf(0, "AutoReturn_Sw1 SnmpAction_Wait_ON_P_D");
    u.action = kActionWaitDeviceOn;
  } else {
    Logf(0, "AutoReturn_Sw0 SnmpAction_PowerFail");
    u.action = kActionPowerFailWatch;
  }
}

void RaiseParting(NetItemSnmp& u) {
  if (u.partingLatch != 0) return;
  char line[512];
  snprintf(line, sizeof line, "%s( UPS(%s):[IP=%s] %s)\n", YR_SLOG_PFAIL_PARTING, u.name,
           u.IpAddress, u.AutoReturn == 0 ? "(auto reboot) " : "");
  Seams().syslog_line(line);
  u.partingLatch = 99;
}

// Action 13: only this UPS goes, its group stays on mains.
void PartialPowerFail(NetItem& t, int k, int64_t now) {
  NetItemSnmp& u = t.SnmpList[k];
  Logf(k, " UPS PowerFailOff(切り離し)<%d> =(SNMP)=> (%d)[%s][%s]", u.AutoReturn, k, u.name,
       u.IpAddress);
  const bool done = u.AutoReturn == 0 ? DelayedPowerFailOff(t, k, now) == 1
                                      : UpsOff(u.IpAddress, kUpsOffGraceful) == UpsCall::kDone;
  if (InActiveSyncGroup(u)) {
    Logf(k, " ***UPS Sync Stop! [%d](%d) [%s]", k, u.SCG_MGN, u.IpAddress);
    UpsSyncActive(u.IpAddress, kSyncMemberDisabled);
  }
  if (!done) return;
  EnterOffStage(u, now);
  ++t.changeCounter;
  RaiseParting(u);
}

// The units the master's own power-fail switch-off takes: unit k and the
// master's other units of k's folder. Units of another server's, which the
// master does not stand on, are no part of it.
std::vector<int> OwnUnitGroup(const NetItem& t, int k) {
  std::vector<int> out;
  if (SelfInSet(t) && ServerFedBy(t.ServerList[t.myIndex], k)) {
    out = ServerUnitsBeside(t, k, t.myIndex);
  } else {
    out = GroupMembers(t, k);
  }
  out.insert(out.begin(), k);
  return out;
}

// This server's own UPS in an active sync group: the group sleeps together.
void SyncSleepOwnGroup(NetItem& t, int k, int64_t now) {
  NetItemSnmp& u = t.SnmpList[k];
  Logf(k, " [%s] is Sync(%d)0 ! Request is SyncSleep(Sleep0)!!", u.IpAddress, u.SCG_MGN);
  if (UpsSleepOff(u.IpAddress, kUpsSleepRelative + kUpsSleepSyncGroupGraceful, 0) !=
      UpsCall::kDone) {
    return;
  }
  u.actionTimer = OffWatchDeadline(u, now);
  u.action = kActionPowerFailWatch;
  ++t.changeCounter;
  for (int j : FeedingItems(t.ServerList[t.myIndex])) {
    NetItemSnmp& o = t.SnmpList[j];
    if (j == k || !SameActiveSyncGroup(u, o)) continue;
    Logf(j, "  ---- [%s] is same SCG... set skip!", o.IpAddress);
    o.actionTimer = u.actionTimer;
    o.action = u.action;
  }
}

bool Contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The power-fail request to `servers`; 1 when every one has followed
// (none listed: 1).
int OrderDown(const std::vector<int>& servers) {
  if (servers.empty()) return 1;
  return Ops().request_servers(servers.data(), static_cast<int>(servers.size()),
                               PAVYR_M_CLUSTER_SHUTDOWN);
}

// The servers the failure of this server's own unit k leaves without
// power are ordered down: for a power failure the master's switch-off
// takes its other units of k's folder too. The off request covers the
// servers of this server's first unit when that unit goes and all of them
// lose their power (the usual case: servers fed by that unit alone); a
// server that keeps enough healthy units of its own is never told.
void OrderOwnFailureDown(NetItem& t, int k) {
  const NetItemSnmp& u = t.SnmpList[k];
  const std::vector<int> going =
      u.action == kActionPowerFail ? OwnUnitGroup(t, k) : std::vector<int>{k};
  std::vector<int> cut;
  for (int s : ServersCutBy(t, going)) {
    if (s != t.myIndex) cut.push_back(s);
  }
  const std::vector<int> own = FeedingItems(t.ServerList[t.myIndex]);
  if (!own.empty() && Contains(going, own[0])) {
    std::vector<int> first;
    bool all_cut = true;
    for (int s : FedServers(t.SnmpList[own[0]])) {
      if (s == t.myIndex) continue;
      first.push_back(s);
      all_cut = all_cut && Contains(cut, s);
    }
    if (all_cut) {
      Ops().off_request(1);
      std::vector<int> rest;
      for (int s : cut) {
        if (!Contains(first, s)) rest.push_back(s);
      }
      cut.swap(rest);
    }
  }
  OrderDown(cut);
}

// Step 1 for a UPS whose failure leaves this server without power. False:
// stop here for now.
bool OwnUpsPowerFail(NetItem& t, int k, int64_t now) {
  NetItemSnmp& u = t.SnmpList[k];
  pavyr->PF = 1;
  pavyr->Ctrl = 1;
  OrderOwnFailureDown(t, k);
  if (u.action == kActionLinkError) {
    if (pavyr->LinkStatus != kLinkStatusSnmpError) {
      pavyr->LinkStatus = kLinkStatusSnmpError;
      u.action = kActionNotMonitored;
      ++t.changeCounter;
    }
    return false;
  }
  if (pavyr->LinkStatus != kLinkStatusOrdered) pavyr->LinkStatus = kLinkStatusOrdered;
  if (t.ServerList[t.myIndex].RunFlag != PAVYR_M_POWER_FAIL_OFF) return false;
  if (!InActiveSyncGroup(u)) {
    MasterPowerFailOff(t, k, now);
  } else {
    SyncSleepOwnGroup(t, k, now);
  }
  return true;
}

// Step 2 for a UPS this server can do without: the servers its failure
// leaves without power (`cut`) are told and must follow; the unit goes
// once none of them runs. Its other servers keep running on their other
// units and hold nothing.
bool OtherUpsPowerFail(NetItem& t, int k, const std::vector<int>& cut) {
  const NetItemSnmp& u = t.SnmpList[k];
  if (FedServers(u).empty()) {
    Logf(k, " lonely UPS PowerFail [%s][%s]", u.name, u.IpAddress);
    return true;
  }
  if (cut.empty()) {
    Logf(k, " UPS PowerFail: every server keeps its other units [%s][%s]", u.name, u.IpAddress);
    return true;
  }
  const int answered = OrderDown(cut);
  bool running = false;
  for (int s : cut) {
    const int32_t run = t.ServerList[s].RunFlag;
    Logf(s, "YrserverRequest(Sindex=%d index=%d i=%d Run=%02x)", cut[0], k, s, run);
    running = running ||
              AnyOf(run, {kRunFlagStarting, kRunFlagNormal, kRunFlagPending,
                          PAVYR_M_CLUSTER_SHUTDOWN, kRunFlagClusterNormal, kRunFlagClusterPending,
                          kRunFlagClusterStep68, PAVYR_TANVERLOCK_DOWN_START_PF,
                          kRunFlagClusterPowerFailJobs, PAVYR_M_MASTER});
  }
  return answered == 1 && !running;
}

// What one switch-off of step 4 gave.
enum class OffResult { kDone, kRefused, kCounting, kLeftToStorage };

// One switch-off of step 4, in the mode the UPS's settings choose.
OffResult SendSwitchOff(NetItem& t, int k, int64_t now) {
  NetItemSnmp& u = t.SnmpList[k];
  const bool sync = InActiveSyncGroup(u);
  const bool storage_device = IsDevice(u) && t.StorageBlock.Storage == 1;
  if (u.PowerFailOffStartTime == 0) {
    Logf(k, " UPS PowerFailOff<%d %d> =(SNMP)=> (%d)[%s][%s]", u.AutoReturn, sync ? 1 : 0, k,
         u.name, u.IpAddress);
  }
  bool done = false;
  if (u.AutoReturn == 0) {
    if (sync) {
      Logf(k, " [%s] is Sync(%d)1 ! Request is SyncSleep(Sleep0)!!", u.IpAddress, u.SCG_MGN);
      done = UpsSleepOff(u.IpAddress, kUpsSleepRelative + kUpsSleepSyncGroupGraceful, 0) ==
             UpsCall::kDone;
    } else if (storage_device) {
      Logf(k, "Zenthora off AutoReturn=0");
      return OffResult::kLeftToStorage;
    } else {
      done = DelayedPowerFailOff(t, k, now) == 1;
      // A delay still counting down asked the card nothing.
      if (!done && u.PowerFailOffStartTime != 0 && now < u.PowerFailOffStartTime) {
        return OffResult::kCounting;
      }
    }
  } else {
    if (storage_device) {
      Logf(k, "Zenthora off AutoReturn!=0");
      return OffResult::kLeftToStorage;
    }
    int mode = kUpsOffGraceful;
    if (sync) {
      Logf(k, " [%s] is Sync(%d) ! Request is turnUpsSyncGroupOffGracefully(6)!!", u.IpAddress,
           u.SCG_MGN);
      mode = kUpsOffSyncGroupGraceful;
    }
    done = UpsOff(u.IpAddress, mode) == UpsCall::kDone;
  }
  return done ? OffResult::kDone : OffResult::kRefused;
}

// A linked device whose card refused every try: its peers and its users'
// units were switched before it, so its power failure ends here rather
// than in a pass that orders its servers down again and keeps its
// power-on from ever starting. It runs on its battery under the power-fail
// OFF watch, whose end starts the power-on sequence (18), which waits for
// the mains before it switches the servers' units back on.
void LeaveDeviceOn(NetItem& t, int k, int64_t now) {
  NetItemSnmp& u = t.SnmpList[k];
  Logf(k, " UPS PowerFailOff refused, left on (%d)[%s][%s]", k, u.name, u.IpAddress);
  u.actionTimer = OffWatchDeadline(u, now);
  u.action = kActionPowerFailWatch;
  // No off of this failure will be sent any more: a later failure counts
  // its own delay.
  u.PowerFailOffStartTime = 0;
  ++t.changeCounter;
}

// Step 4 for action 1: the UPS itself goes. A UPS's refused command is
// repeated by a later pass; a linked device's, kDeviceOffRounds times in
// this call, then the device is left on.
void SwitchOffAfterPowerFail(NetItem& t, int k, int64_t now) {
  NetItemSnmp& u = t.SnmpList[k];
  OffResult r = SendSwitchOff(t, k, now);
  for (int round = 1; r == OffResult::kRefused && IsDevice(u) && round < kDeviceOffRounds;
       ++round) {
    SleepSeconds(1);
    now = WallSeconds();
    r = SendSwitchOff(t, k, now);
  }
  if (r == OffResult::kRefused && IsDevice(u)) LeaveDeviceOn(t, k, now);
  if (r != OffResult::kDone) return;
  EnterOffStage(u, now);
  ++t.changeCounter;
  const bool lonely = IsUps(u) ? FedServers(u).empty() : DeviceUsers(u).empty();
  if (lonely) RaiseParting(u);
}

// Actions 1 (power failure) and 99 (link error with SNMP-error shutdown).
void PowerFail(NetItem& t, int k, int64_t now) {
  NetItemSnmp& u = t.SnmpList[k];
  // A linked device goes through its storage sequence also when it feeds
  // this server: that sequence orders this server down itself and keeps
  // the device on until every user is down and the storage is flushed,
  // while this server's shutdown waits for the device to leave action 1.
  //
  // A UPS's failure concerns the servers it leaves without power: with
  // every server it feeds on it alone, all of them. A server fed by it and
  // by enough healthy units beside it is neither ordered, nor waited for,
  // nor marked off, and the master is not put into power failure by it.
  const std::vector<int> cut = IsUps(u) ? ServersCutBy(t, {k}) : FedServers(u);
  const bool mine = IsUps(u) && SelfInSet(t) && Contains(cut, t.myIndex);
  if (mine) {
    if (!OwnUpsPowerFail(t, k, now)) return;
  } else if (IsUps(u)) {
    if (!OtherUpsPowerFail(t, k, cut)) return;
  } else if (Ops().power_off_disk(k) != 1) {
    return;
  }
  for (int s : cut) {
    NetItemServer& srv = t.ServerList[s];
    if (srv.RunFlag == PAVYR_M_MASTER) continue;
    Logf(s, "ActionNetItemS [%s][ReqRun(%02x->%02x)Run(%02x->%02x)]", srv.name,
         srv.request_RunFlag, kRunFlagWaitPowerOn, srv.RunFlag, kRunFlagOffAfterPowerFail);
    srv.request_RunFlag = kRunFlagWaitPowerOn;
    srv.RunFlag = kRunFlagOffAfterPowerFail;
    ++t.changeCounter;
  }
  if (u.action == kActionLinkError) {
    u.action = kActionNotMonitored;
    ++t.changeCounter;
    return;
  }
  if (u.action == kActionPowerFail) SwitchOffAfterPowerFail(t, k, now);
}

UpsCall MasterMemberOff(NetItemSnmp& o) {
  if (o.AutoReturn == 0) {
    Logf(0, "PowerFail UPS[%s] SetUpsPowerFailOffbySnmp !!", o.IpAddress);
    return UpsPowerFailOff(o.IpAddress);
  }
  Logf(0, "PowerFail UPS[%s] SetUpsOffbySnmp !! !!", o.IpAddress);
  return UpsOff(o.IpAddress, kUpsOffGraceful);
}

}  // namespace

void ActOnSnmp(NetItem& t, int k, int64_t now) {
  if (!ValidIndex(k, kMaxSnmp)) return;
  NetItemSnmp& u = t.SnmpList[k];
  u.actionDone = 1;
  t.snmpScan = k;
  const bool quiet = u.action == kActionDeviceRestored ||
                     (t.StorageBlock.Storage == 1 && (t.workerRound & kStorageQuietMask) == 0);
  if (!quiet) Logf(k, " YRserver Action: Snmp(%d)[%s] <0x%02x>", k, u.name, u.action);
  switch (u.action) {
    case kActionDeviceRestored:
    case kActionWarmUpOn:
      if (Ops().power_on_disk(k) == 1) {
        u.action = kActionNormal;
        ++t.changeCounter;
      }
      break;
    case kActionDiskWatch:
      Ops().sleep_disk(k);
      break;
    case kActionPartialPowerFail:
      PartialPowerFail(t, k, now);
      break;
    case kActionPowerFail:
    case kActionLinkError:
      PowerFail(t, k, now);
      break;
    default:
      break;
  }
}

int MasterPowerFailOff(NetItem& t, int k, int64_t now) {
  if (!ValidIndex(k, kMaxSnmp)) return 0;
  NetItemSnmp& u = t.SnmpList[k];
  if (pavyr->VmMainteWord != 0) {
    Logf(k, "not MasterUpsPowerFailOff!!(%s)", u.name);
    return 0;
  }
  Logf(k, "MasterUpsPowerFailOff!!(%s)", u.name);
  int own_done = 0;
  for (int m : OwnUnitGroup(t, k)) {
    NetItemSnmp& o = t.SnmpList[m];
    if (MasterMemberOff(o) != UpsCall::kDone) {
      Logf(m, "MPFOff Error [%s] ", o.IpAddress);
      continue;
    }
    o.actionTimer = OffWatchDeadline(o, now);
    Logf(m, "MPFOff [%s] action[%x]->[%x] ", o.IpAddress, o.action, kActionPowerFailWatch);
    o.action = kActionPowerFailWatch;
    ++t.changeCounter;
    if (m == k) own_done = 1;
  }
  return own_done;
}

int DelayedPowerFailOff(NetItem& t, int k, int64_t now) {
  if (!ValidIndex(k, kMaxSnmp)) return 0;
  NetItemSnmp& u = t.SnmpList[k];
  bool master_fed = false;
  for (int s : FedServers(u)) master_fed = master_fed || t.ServerList[s].type == kServerTypeControl;
  if (!master_fed && u.PowerFailOffDelayTime != 0) {
    if (u.PowerFailOffStartTime == 0) {
      u.PowerFailOffStartTime = static_cast<int32_t>(now + u.PowerFailOffDelayTime);
      Logf(k, "PowerFailOffStartTime start [%s][%s][%d]", u.name, u.IpAddress,
           u.PowerFailOffDelayTime);
      return 0;
    }
    if (now < u.PowerFailOffStartTime) return 0;
  }
  Logf(k, "Call -> SetUpsPowerFailOffbySnmp [%s][%s]", u.name, u.IpAddress);
  if (UpsPowerFailOff(u.IpAddress) != UpsCall::kDone) return 0;
  u.PowerFailOffStartTime = 0;
  return 1;
}

}  // namespace tarvex::linked
