// action_scan.cc - the two pickers of the action step: which SNMP item and
// which server needs something done next, and what that is.
#include <algorithm>
#include <cstdio>

#include "action_ops.h"
#include "action_step.h"
#include "daemon_log.h"
#include "linked_context.h"
#include "linked_seams.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "ups_action.h"
#include "ups_group.h"

namespace tarvex::linked {
namespace {

constexpr unsigned kEventSnmpErrorWait = 1435;
constexpr unsigned kEventSnmpErrorReboot = 1436;
constexpr int32_t kCodeRequestLast = 14;    // pacing counter values that still ask
constexpr int32_t kCodeRequestPaced = 15;
constexpr int32_t kCodeRequestWrap = 70;

int Clamp(int32_t n, int max) { return n < 0 ? 0 : (n > max ? max : n); }

// Index order starting after `cursor`, wrapping at n, the cursor itself last.
int NthAfter(int32_t cursor, int n, int step) {
  const int start = ValidIndex(cursor, n) ? cursor : n - 1;
  return (start + step) % n;
}

// ---- SNMP items ----------------------------------------------------------

// The groups item k is judged by. A UPS shared by servers fed by different
// units can be separated alone only if each server it feeds keeps its own
// healthy units, so the other units of each of `servers` (of those k
// feeds) are a group of their own, in whichever folder they stand; a
// linked device has its one folder group.
std::vector<std::vector<int>> GroupsOf(const NetItem& t, int k, const std::vector<int>& servers) {
  const NetItemSnmp& u = t.SnmpList[k];
  if (!IsUps(u)) return {GroupMembers(t, k)};
  std::vector<std::vector<int>> out;
  for (int s : servers) out.push_back(ServerOtherUnits(t, k, s));
  if (out.empty()) out.emplace_back();  // a lone unit: a group of itself
  return out;
}

// Power-failure group check of item k, on battery beyond its wait.
void PowerFailGroupCheck(NetItem& t, int k) {
  NetItemSnmp& u = t.SnmpList[k];
  bool full = false;
  int link_errors = 0;
  int lowered = -1;
  std::vector<int> failing;  // on-battery members of the groups that fail
  for (const std::vector<int>& members : GroupsOf(t, k, ServersRelyingOn(t, k))) {
    const GroupTally g = TallyGroup(t, k, members);
    const int32_t need = GroupNeed(u, g);
    if (need < u.MinNeed) {
      if (need != lowered) Logf(k, " UPS(%d) MinNeed error? [%d]->[%d]", k, u.MinNeed, need);
      lowered = need;
    }
    link_errors += g.link_errors;
    if (g.healthy >= need) continue;
    full = true;
    for (int m : g.on_battery) {
      if (std::find(failing.begin(), failing.end(), m) == failing.end()) failing.push_back(m);
    }
  }
  ++t.changeCounter;
  if (full) {
    u.action = kActionPowerFail;
    // Members already switched or watching keep their stage.
    for (int m : failing) {
      NetItemSnmp& o = t.SnmpList[m];
      if (AnyOf(o.action, {kActionNormal, kActionPartialPowerFail, kActionDiskWatch})) {
        o.action = kActionPowerFail;
      }
    }
    return;
  }
  u.action = kActionPartialPowerFail;
  if (link_errors == 0) return;
  for (int i : FedServers(u)) {
    NetItemServer& srv = t.ServerList[i];
    if (srv.actionCheck2 != 0) continue;
    char text[128];
    Seams().event(kEventSnmpErrorWait, ServerText(srv, text, sizeof text));
    Logf(i, " [ID:1435]SNMP err: wait SnmpAction_PowerFail_R");
    srv.actionCheck2 = 1;
  }
}

// A link-error item counts as failed when SNMP-error shutdown is on, it was
// on battery and, in one of its groups, every member is lost on battery
// too. Every server it feeds has its group here, down or not: the servers
// it leaves without power go down once ordered, and the item must still
// be picked until it has marked them off.
bool LinkErrorNeedsAction(NetItem& t, int k) {
  NetItemSnmp& u = t.SnmpList[k];
  const bool feeds = IsUps(u) ? !FedServers(u).empty() : !DeviceUsers(u).empty();
  if (!feeds && u.errorLatch == 99) {
    Logf(k, " SnmpAction_notLink...but? index=%d type=%d [%d]! <%d> [%d]", k, u.type,
         u.serverCount, u.userCount, u.errorLatch);
    u.errorLatch = 100;
    return false;
  }
  if (t.SnmpErrorShutdown == 0 || u.Battrun == 0) return false;
  for (const std::vector<int>& members : GroupsOf(t, k, FedServers(u))) {
    bool all_lost = true;
    for (int m : members) {
      const NetItemSnmp& o = t.SnmpList[m];
      if (!InLinkError(o) || o.Battrun < 1) {
        all_lost = false;
        break;
      }
    }
    if (all_lost) return true;
  }
  return false;
}

bool SnmpNeedsAction(NetItem& t, int k) {
  NetItemSnmp& u = t.SnmpList[k];
  switch (u.action) {
    case kActionPowerFail:
    case kActionPartialPowerFail:
    case kActionDeviceRestored:
    case kActionWarmUpOn:
      return true;
    case kActionNormal:
    case kActionDiskWatch:
      if (BatteryTimeOver(u)) {
        PowerFailGroupCheck(t, k);
        return true;
      }
      return IsDevice(u) && Ops().watch_disk(k) == 1;
    case kActionLinkError:
      return LinkErrorNeedsAction(t, k);
    default:
      return false;
  }
}

// ---- servers ---------------------------------------------------------------

// The other servers fed by server i's first UPS, in i's folder.
std::vector<int> FolderPeers(const NetItem& t, int i) {
  std::vector<int> out;
  const NetItemServer& srv = t.ServerList[i];
  const std::vector<int> units = FeedingItems(srv);
  if (units.empty()) return out;
  for (int s : FedServers(t.SnmpList[units[0]])) {
    if (s == i) continue;
    if (!SameServerFolder(srv, t.ServerList[s])) {
      if ((pavyr->DebugBits & 1) != 0) {
        Logf(s, " ScanActionServer: (%d)[%s] not in the folder of (%d)", s, t.ServerList[s].name, i);
      }
      continue;
    }
    out.push_back(s);
  }
  return out;
}

bool AnyPeerIn(const NetItem& t, int i, std::initializer_list<int32_t> flags) {
  for (int s : FolderPeers(t, i)) {
    if (AnyOf(t.ServerList[s].RunFlag, flags)) return true;
  }
  return false;
}

bool AnyPeerHolds(const NetItem& t, int i) {
  for (int s : FolderPeers(t, i)) {
    if (HoldsPendingPeers(t.ServerList[s].RunFlag)) return true;
  }
  return false;
}

// The code request to a silent or switched-off server, at most about
// every 70 passes.
bool PaceCodeRequest(NetItemServer& srv) {
  if (srv.RunFlag_checker <= kCodeRequestLast) {
    srv.RunFlag_checker = kCodeRequestPaced;
    srv.request_RunFlag = PAVYR_M_CODE_SET_REQUEST;
    return true;
  }
  if (++srv.RunFlag_checker > kCodeRequestWrap) srv.RunFlag_checker = 0;
  return false;
}

enum class ErrorMode { kGoOn, kWait };

// What SnmpAutoRunning makes of a server whose UPS link is lost.
ErrorMode SnmpErrorMode(NetItem& t, int i) {
  NetItemServer& srv = t.ServerList[i];
  if (t.SnmpAutoRunning != 1 && t.SnmpAutoRunning != 2) return ErrorMode::kGoOn;
  bool lost = false;
  for (int u : FeedingItems(srv)) lost = lost || InLinkError(t.SnmpList[u]);
  if (!lost) return ErrorMode::kGoOn;
  const bool wait = t.SnmpAutoRunning == 1;
  if (srv.actionCheck == 0) {
    char text[128];
    Seams().event(wait ? kEventSnmpErrorWait : kEventSnmpErrorReboot,
                  ServerText(srv, text, sizeof text));
    Logf(i, wait ? " [ID:1435]SNMP err(1): wait PAVYR_POWEROFF_REQUEST"
                 : " [ID:1436] SNMP err(1): server reboot");
    srv.actionCheck = 1;
  }
  if (wait) return ErrorMode::kWait;
  Ops().request_one(i, PAVYR_M_REBOOT);
  return ErrorMode::kGoOn;
}

bool PendingServer(NetItem& t, const NetItemA& a, int i) {
  NetItemServer& srv = t.ServerList[i];
  const bool self = i == t.myIndex;
  if (pavyr->everythingCon != 0 && !self &&
      (srv.snmpCount == 0 || a.Ipmi[i].BoxID != kIpmiNotSet)) {
    srv.request_RunFlag = PAVYR_M_POWER_OFF;
    return true;
  }
  if (srv.snmpCount > 0) {
    if (AnyPeerHolds(t, i)) return false;
    if (SnmpErrorMode(t, i) == ErrorMode::kWait) {
      srv.request_RunFlag = 0;  // returned without a request
      return true;
    }
  }
  if (!self || t.MasterIndex != t.myIndex) {
    srv.request_RunFlag = PAVYR_M_POWER_OFF;
    return true;
  }
  pavyr->Ctrl = 1;
  int32_t idle = 0;
  pavyr->LinkStatus.compare_exchange_strong(idle, kLinkStatusPowerOffOrdered);
  return true;
}

// The master's own record while it is master.
bool MasterSelf(NetItem& t, const NetItemA& a, int i) {
  NetItemServer& srv = t.ServerList[i];
  const int32_t link = pavyr->LinkStatus;
  if (link == kLinkStatusOrdered || link == kLinkStatusSnmpError) return false;
  if (link == kLinkStatusPowerOffOrdered) {
    if (srv.snmpCount == 0) {
      pavyr->LinkStatus = kLinkStatusOrdered;
      srv.request_RunFlag = PAVYR_M_MASTER;
      Ops().set_my_status(PAVYR_POWEROFF_REQUEST);
      return true;
    }
    if (AnyPeerIn(t, i, {kRunFlagNormal, kRunFlagClusterNormal, PAVYR_M_POWER_OFF,
                         kRunFlagClusterRequest, kRunFlagClusterAccepted, kRunFlagClusterStep68,
                         PAVYR_TANVERLOCK_DOWN_START_PF, PAVYR_M_MASTER})) {
      return false;
    }
    if (SnmpErrorMode(t, i) == ErrorMode::kWait) {
      srv.request_RunFlag = 0;
      return true;
    }
    Logf(i, "   ScanActionServer check Master! set PAVYR_POWEROFF_REQUEST");
    pavyr->LinkStatus = kLinkStatusOrdered;
    return false;
  }
  int c = Ops().check_condition(pavyr->Time, 0, 0, 0, 0, "");
  if (pavyr->ShutdownRequest == 1 || pavyr->Manual == 1) {
    const int32_t next = pavyr->NextOnTime;
    if (srv.Ontime != next) Logf(next, "  ! ontimeset: Ontime nexton_time = (%d)", next);
    srv.Ontime = next;
    c = 1;
  }
  return c != 0 && PendingServer(t, a, i);
}

bool ServerNeedsAction(NetItem& t, const NetItemA& a, int i) {
  NetItemServer& srv = t.ServerList[i];
  switch (srv.RunFlag) {
    case PAVYR_POWEROFF_REQUEST: {
      const std::vector<int> units = FeedingItems(srv);
      if (units.empty()) return PaceCodeRequest(srv);
      const int32_t act = t.SnmpList[units[0]].action;
      if (act == kActionPowerFail || act == kActionPowerFailWatch) return false;
      // A pending peer still runs until its order reaches it (the master
      // leaves 192 before it orders pending peers), and its off report
      // brings the ON time the UPS's sleep is computed from.
      if (AnyPeerIn(t, i, {kRunFlagNormal, kRunFlagClusterNormal, PAVYR_M_POWER_OFF,
                           kRunFlagPendingReboot, kRunFlagClusterRequest, kRunFlagClusterAccepted,
                           kRunFlagClusterStep68, PAVYR_TANVERLOCK_DOWN_START_PF, PAVYR_M_MASTER,
                           PAVYR_M_REBOOT, kRunFlagPending, kRunFlagClusterPending})) {
        return false;
      }
      srv.request_RunFlag = PAVYR_POWEROFF_REQUEST;
      return true;
    }
    case PAVYR_UNFIXED:
    case kRunFlagOffAfterPowerFail:
    case kRunFlagWaitPowerOn:
    case PAVYR_M_POWER_FAIL_OFF:
    case kRunFlagPendingReboot:
      return PaceCodeRequest(srv);
    case PAVYR_M_MASTER:
      return i == t.myIndex && MasterSelf(t, a, i);
    case kRunFlagPending:
    case kRunFlagClusterPending:
    case kRunFlagClusterAccepted:
      return PendingServer(t, a, i);
    default:
      return false;
  }
}

}  // namespace

int32_t OffWatchDeadline(const NetItemSnmp& u, int64_t now) {
  return static_cast<int32_t>(now + Sleep_or_Off_actionTime + u.LowBatteryRunTime +
                              u.ShutoffDelay);
}

bool BatteryTimeOver(const NetItemSnmp& u) {
  return u.Battrun > u.Power_fail_wait + g_AdjustTimeP - g_AdjustTimeM;
}

const char* ServerText(const NetItemServer& s, char* buf, size_t size) {
  snprintf(buf, size, " Server(%s):[IP=%s] ", s.name, s.IpAddress);
  return buf;
}

int ScanSnmpAction(NetItem& t) {
  const int n = Clamp(t.SnmpCount, kMaxSnmp);
  for (int step = 1; step <= n; ++step) {
    const int k = NthAfter(t.snmpScan, n, step);
    const NetItemSnmp& u = t.SnmpList[k];
    if (u.actionDone != 0 || u.IpAddress[0] == '\0') continue;
    if (SnmpNeedsAction(t, k)) return k;
  }
  return kNoItem;
}

int ScanServerAction(NetItem& t, const NetItemA& a) {
  const int n = Clamp(t.ServerCount, kMaxServers);
  for (int step = 1; step <= n; ++step) {
    const int i = NthAfter(t.serverScan, n, step);
    const NetItemServer& srv = t.ServerList[i];
    if (srv.actionDone != 0 || srv.name[0] == '\0') continue;
    if (ServerNeedsAction(t, a, i)) return i;
  }
  return kNoItem;
}

}  // namespace tarvex::linked
