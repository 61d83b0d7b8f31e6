// ups_group.cc - neighbours of SNMP items and servers.
#include "ups_group.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "net_item_message.h"

namespace tarvex::linked {

// The count is clamped to 0..limit before the list is read: a count of 5 with a limit of 3 reads
// three entries, and a negative count reads none. Entries that ValidIndex rejects against `max`
// are dropped; order and duplicates are kept.
std::vector<int> ListIndexes(const int32_t* list, int32_t count, int max, int limit) {
  std::vector<int> out;
  const int n = count < 0 ? 0 : (count > limit ? limit : count);
  for (int j = 0; j < n; ++j) {
    if (ValidIndex(list[j], max)) out.push_back(list[j]);
  }
  return out;
}

std::vector<int> FedServers(const NetItemSnmp& u) {
  return ListIndexes(u.server, u.serverCount, kMaxServers, kMaxServers);
}

std::vector<int> DeviceUsers(const NetItemSnmp& u) {
  return ListIndexes(u.user, u.userCount, kMaxServers, kMaxServers);
}

std::vector<int> FeedingItems(const NetItemServer& s) {
  return ListIndexes(s.snmp, s.snmpCount, kMaxSnmp, kMaxSnmp);
}

bool ServerFedBy(const NetItemServer& s, int k) {
  for (int j : FeedingItems(s)) {
    if (j == k) return true;
  }
  return false;
}

// A unit counts as in an active sync group only with a nonzero group number that equals the
// current one and with SCGonoff at 1.
bool InActiveSyncGroup(const NetItemSnmp& u) {
  return u.SCG_MGN != 0 && u.SCG_MGN == u.SCG_MGN_now && u.SCGonoff == 1;
}

bool SameActiveSyncGroup(const NetItemSnmp& a, const NetItemSnmp& b) {
  return InActiveSyncGroup(a) && InActiveSyncGroup(b) && a.SCG_MGN == b.SCG_MGN;
}

// The folder prefix is the item's path minus the length TreeNameLength gives for its name. When
// that length reaches the path's, n is 0 and strncmp of 0 characters makes every item match.
bool SameItemFolder(const NetItemSnmp& item, const NetItemSnmp& other) {
  const std::string_view path(item.path, strnlen(item.path, sizeof item.path));
  const size_t name = TreeNameLength(path, {item.name, strnlen(item.name, sizeof item.name)});
  const size_t n = path.size() > name ? path.size() - name : 0;
  return strncmp(item.path, other.path, n) == 0;
}

bool SameServerFolder(const NetItemServer& a, const NetItemServer& b) {
  const std::string_view path(a.path, strnlen(a.path, sizeof a.path));
  // The prefix here is 9 characters shorter again than for items; a prefix of 0 or fewer
  // characters counts as the same folder.
  const long n = static_cast<long>(path.size()) -
                 static_cast<long>(TreeNameLength(path, {a.name, strnlen(a.name, sizeof a.name)})) - 9;
  if (n <= 0) return true;
  return strncmp(a.path, b.path, static_cast<size_t>(n)) == 0;
}

bool GoingDown(int32_t run_flag) {
  return AnyOf(run_flag, {kRunFlagPending, PAVYR_M_POWER_OFF, PAVYR_M_CLUSTER_SHUTDOWN,
                          kRunFlagClusterPending, kRunFlagClusterRequest, kRunFlagClusterAccepted,
                          kRunFlagClusterStep68, PAVYR_TANVERLOCK_DOWN_START_PF,
                          kRunFlagClusterPowerFailJobs});
}

// Every going-down flag also counts as still running, so a server on its way down keeps holding a
// unit.
bool StillRuns(int32_t run_flag) {
  return GoingDown(run_flag) ||
         AnyOf(run_flag, {kRunFlagStarting, kRunFlagNormal, kRunFlagNotRunning,
                          kRunFlagPendingReboot, kRunFlagClusterNormal, PAVYR_M_MASTER,
                          PAVYR_M_REBOOT});
}

// The first server fed by unit u, other than `except`, whose flag still counts as running. With
// `waited`, servers going down no longer hold it. kNoItem when u is out of range or nothing holds
// it.
int HoldingServer(const NetItem& t, int u, int except, bool waited) {
  if (!ValidIndex(u, kMaxSnmp)) return kNoItem;
  for (int s : FedServers(t.SnmpList[u])) {
    if (s == except) continue;
    const int32_t run = t.ServerList[s].RunFlag;
    if (!StillRuns(run)) continue;
    if (waited && GoingDown(run)) continue;
    return s;
  }
  return kNoItem;
}

// The servers sharing any unit with `server`, without duplicates and without `server` itself, in
// first-seen order; empty for an out-of-range server.
std::vector<int> ServersSharingUnits(const NetItem& t, int server) {
  std::vector<int> out;
  if (!ValidIndex(server, kMaxServers)) return out;
  for (int u : FeedingItems(t.ServerList[server])) {
    for (int s : FedServers(t.SnmpList[u])) {
      if (s != server && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

std::vector<int> PeersGoingDown(const NetItem& t, int server, int32_t mono_now) {
  std::vector<int> out;
  for (int s : ServersSharingUnits(t, server)) {
    const NetItemServer& p = t.ServerList[s];
    if (!GoingDown(p.RunFlag)) continue;
    // A peer never heard from (lastHeardMono 0) or silent longer than kPeerSilentSeconds is not
    // counted as going down.
    if (p.lastHeardMono == 0 || mono_now - p.lastHeardMono > kPeerSilentSeconds) continue;
    out.push_back(s);
  }
  return out;
}

bool HoldsPendingPeers(int32_t run_flag) {
  return AnyOf(run_flag, {kRunFlagStarting, kRunFlagNormal, kRunFlagPendingReboot,
                          kRunFlagClusterNormal, PAVYR_M_MASTER, PAVYR_M_REBOOT});
}

// Only the servers of the first unit feeding s that sit in s's server folder are checked. When
// SnmpAutoRunning is 1, any link-error unit of s also holds it. A server fed by no unit is never
// held.
bool PendingHeldBeside(const NetItem& t, int s, int except) {
  if (!ValidIndex(s, kMaxServers)) return false;
  const NetItemServer& p = t.ServerList[s];
  const std::vector<int> units = FeedingItems(p);
  if (units.empty()) return false;
  for (int o : FedServers(t.SnmpList[units[0]])) {
    if (o == s || o == except || !SameServerFolder(p, t.ServerList[o])) continue;
    if (HoldsPendingPeers(t.ServerList[o].RunFlag)) return true;
  }
  if (t.SnmpAutoRunning != 1) return false;
  for (int u : units) {
    if (InLinkError(t.SnmpList[u])) return true;
  }
  return false;
}

std::vector<int> PeersStillPending(const NetItem& t, int server, int32_t mono_now) {
  std::vector<int> out;
  for (int s : PeersGoingDown(t, server, mono_now)) {
    const NetItemServer& p = t.ServerList[s];
    if (p.request_RunFlag != PAVYR_M_POWER_OFF) continue;
    // The request may stand from an earlier sequence: a peer the action
    // step would not order now (the waiting master aside) is left waiting.
    if (PendingHeldBeside(t, s, server)) continue;
    // Of the peers still asked to power off, only those in one of these three pending flags are
    // waited for.
    if (AnyOf(p.RunFlag, {kRunFlagPending, kRunFlagClusterPending, kRunFlagClusterAccepted})) {
      out.push_back(s);
    }
  }
  return out;
}

namespace {

// Of `candidates`, the members of item k's group: same type, same tree
// folder, k itself left out.
std::vector<int> SameFolderMembers(const NetItem& t, int k, const std::vector<int>& candidates) {
  std::vector<int> out;
  const NetItemSnmp& item = t.SnmpList[k];
  for (int m : candidates) {
    if (m == k) continue;
    const NetItemSnmp& other = t.SnmpList[m];
    if (other.type != item.type || !SameItemFolder(item, other)) continue;
    out.push_back(m);
  }
  return out;
}

}  // namespace

// For a UPS the group is the same-folder units of its first fed server, so a UPS feeding no server
// has no group. For a device it is its `same` list, capped at kMaxSame, filtered by folder.
std::vector<int> GroupMembers(const NetItem& t, int k) {
  if (!ValidIndex(k, kMaxSnmp)) return {};
  const NetItemSnmp& item = t.SnmpList[k];
  if (IsUps(item)) {
    const std::vector<int> fed = FedServers(item);
    return fed.empty() ? std::vector<int>{} : ServerUnitsBeside(t, k, fed[0]);
  }
  return SameFolderMembers(t, k, ListIndexes(item.same, item.sameCount, kMaxSnmp, kMaxSame));
}

std::vector<int> ServerUnitsBeside(const NetItem& t, int k, int server) {
  if (!ValidIndex(k, kMaxSnmp) || !ValidIndex(server, kMaxServers)) return {};
  return SameFolderMembers(t, k, FeedingItems(t.ServerList[server]));
}

// Unlike ServerUnitsBeside this matches on type alone, with no folder check.
std::vector<int> ServerOtherUnits(const NetItem& t, int k, int server) {
  std::vector<int> out;
  if (!ValidIndex(k, kMaxSnmp) || !ValidIndex(server, kMaxServers)) return out;
  for (int m : FeedingItems(t.ServerList[server])) {
    if (m != k && t.SnmpList[m].type == t.SnmpList[k].type) out.push_back(m);
  }
  return out;
}

bool NeedsNoUnit(int32_t run_flag) {
  return AnyOf(run_flag, {PAVYR_POWEROFF_REQUEST, kRunFlagOffAfterPowerFail, kRunFlagWaitPowerOn,
                          PAVYR_M_POWER_FAIL_OFF});
}

// When every fed server is already in a state needing no unit, the whole fed list is returned, so
// the result is empty only for a unit feeding nothing.
std::vector<int> ServersRelyingOn(const NetItem& t, int k) {
  if (!ValidIndex(k, kMaxSnmp)) return {};
  const std::vector<int> fed = FedServers(t.SnmpList[k]);
  std::vector<int> out;
  for (int s : fed) {
    if (!NeedsNoUnit(t.ServerList[s].RunFlag)) out.push_back(s);
  }
  return out.empty() ? fed : out;
}

bool HealthyWhenLost(const NetItemSnmp& o) {
  // The monitor zeroes the on-time at every answer that finds the output
  // off, and leaves it as it was when the answers stop: a unit switched off
  // alone by a plain off is back in action 0 as soon as it reads off.
  const bool seen_off = o.onTimeBase != 0 && o.onTime == 0;
  return o.Battrun < 1 && !seen_off && AnyOf(o.actionSaved, {kActionNormal, kActionDiskWatch});
}

GroupTally TallyGroup(const NetItem& t, int k, const std::vector<int>& members) {
  const NetItemSnmp& u = t.SnmpList[k];
  GroupTally g;
  for (int m : members) {
    const NetItemSnmp& o = t.SnmpList[m];
    // A member of k's active sync group with at least kMinSyncBattrun of battery run is skipped
    // and not counted at all.
    if (SameActiveSyncGroup(u, o) && o.Battrun >= kMinSyncBattrun) continue;
    // With SnmpPowerFail 1 an unheard unit is always counted. It counts as healthy, and as a link
    // error, only if HealthyWhenLost holds.
    if (t.SnmpPowerFail == 1 && InLinkError(o)) {
      ++g.count;
      if (HealthyWhenLost(o)) {
        ++g.healthy;
        ++g.link_errors;
      }
      continue;
    }
    // An output that is off (asleep, switched off, or in the watch of its
    // own power-fail off) feeds nobody: it is left out as a unit off for
    // maintenance is, also with SnmpPowerFail 1, which speaks only of the
    // units the set cannot hear.
    if (o.active != 1) continue;
    ++g.count;
    if (o.Battrun < 1) {
      ++g.healthy;
    } else {
      g.on_battery.push_back(m);
    }
  }
  return g;
}

// The smaller of the counted units and MinNeed: with 2 counted and MinNeed 3 the need is 2.
int32_t GroupNeed(const NetItemSnmp& k, const GroupTally& g) {
  return g.count < k.MinNeed ? g.count : k.MinNeed;
}

bool ServerCutBy(const NetItem& t, int s, const std::vector<int>& going) {
  if (!ValidIndex(s, kMaxServers)) return false;
  const NetItemServer& srv = t.ServerList[s];
  // Only the first going unit that feeds s decides, since the loop returns inside. The server's
  // other same-type units that are not going are tallied.
  for (int m : going) {
    if (!ValidIndex(m, kMaxSnmp) || !ServerFedBy(srv, m)) continue;
    std::vector<int> left;
    for (int o : ServerOtherUnits(t, m, s)) {
      if (std::find(going.begin(), going.end(), o) == going.end()) left.push_back(o);
    }
    const GroupTally g = TallyGroup(t, m, left);
    // With no healthy unit left the server has no power, whatever a
    // MinNeed below 1 lets a unit's own failure pass for.
    const int32_t need = GroupNeed(t.SnmpList[m], g);
    // Example: with MinNeed 2 and two units left, one healthy, count 2 gives need 2, and 1 < 2
    // means cut. With MinNeed 0 and no healthy unit, the need is raised to 1, so the server is
    // still cut.
    return g.healthy < (need < 1 ? 1 : need);
  }
  return false;
}

// Each server is listed once, in the order of the first going unit that feeds it.
std::vector<int> ServersCutBy(const NetItem& t, const std::vector<int>& going) {
  std::vector<int> out;
  for (int m : going) {
    if (!ValidIndex(m, kMaxSnmp)) continue;
    for (int s : FedServers(t.SnmpList[m])) {
      if (std::find(out.begin(), out.end(), s) != out.end()) continue;
      if (ServerCutBy(t, s, going)) out.push_back(s);
    }
  }
  return out;
}

}  // namespace tarvex::linked
