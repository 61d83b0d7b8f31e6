// ups_group.h - how the UPS state machine and the action step see the
// neighbours of an SNMP item or a server: its tree folder, its group, its
// sync-control group and the servers it feeds.
// Owns: nothing; pure functions over a caller's table.
// Threads: any; the caller holds mymutex when the table is the live one.
// Errors: none; a bad index is no member of anything.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "net_item.h"
#include "ups_action.h"

namespace tarvex::linked {

// `v` is one of the values of `set` (an action or RunFlag list of a rule).
inline bool AnyOf(int32_t v, std::initializer_list<int32_t> set) {
  for (int32_t x : set) {
    if (v == x) return true;
  }
  return false;
}

inline bool IsUps(const NetItemSnmp& u) { return u.type == 0; }
inline bool IsDevice(const NetItemSnmp& u) { return u.type >= 3; }

// Valid entries of an index list, in list order (99999 and out-of-range
// entries left out; at most `count` looked at).
std::vector<int> ListIndexes(const int32_t* list, int32_t count, int max, int limit);
// The servers an item feeds (server[]), the users of a linked device
// (user[]), the items that feed a server (snmp[]).
std::vector<int> FedServers(const NetItemSnmp& u);
std::vector<int> DeviceUsers(const NetItemSnmp& u);
std::vector<int> FeedingItems(const NetItemServer& s);

// True when server `s` lists item `k` among its feeding items.
bool ServerFedBy(const NetItemServer& s, int k);

// The configured sync-group number is set, equals the number read, and the
// active status read is 1.
bool InActiveSyncGroup(const NetItemSnmp& u);
// Both in an active sync group, with the same number.
bool SameActiveSyncGroup(const NetItemSnmp& a, const NetItemSnmp& b);

// `other` lies in the tree folder of `item`: their paths agree up to the
// length of item's path less the length of its name.
bool SameItemFolder(const NetItemSnmp& item, const NetItemSnmp& other);
// The first (length of path - length of name - 9) characters of the two
// servers' paths agree (measured on `a`).
bool SameServerFolder(const NetItemServer& a, const NetItemServer& b);

// A server in this RunFlag still runs: starting, running, pending, ordered
// off and running its jobs, rebooting, or master. The UPS units that feed
// it must keep their output.
bool StillRuns(int32_t run_flag);
// Of those, a server that has been ordered down (or waits for its order)
// and has not yet reported its OS shutdown.
bool GoingDown(int32_t run_flag);

// The first server other than `except` that unit u feeds and that keeps
// it on: one that still runs, or, with `waited` (the caller has waited
// for those going down, within its bound), one that still runs and is not
// going down. kNoItem when none does.
int HoldingServer(const NetItem& t, int u, int except, bool waited);

// Servers other than `server` fed by any unit that feeds `server`, each
// once, in unit order.
std::vector<int> ServersSharingUnits(const NetItem& t, int server);

// A peer heard last more than this long ago is silent: its OS has gone, or
// its network has, and nobody will hear its report.
inline constexpr int32_t kPeerSilentSeconds = 180;
// Of ServersSharingUnits(server), those going down and not yet silent at
// `mono_now` (lastHeardMono's clock): whom the server's own UPS command
// waits for.
std::vector<int> PeersGoingDown(const NetItem& t, int server, int32_t mono_now);
// A server in this RunFlag (1, 2, 53, 64, 192 or 224) runs on the first
// unit of the pending servers of its folder: the action step orders none
// of them while it does.
bool HoldsPendingPeers(int32_t run_flag);
// A pending server s that the action step keeps waiting without an order:
// another server of its first unit's folder (`except` left out) holds it
// (HoldsPendingPeers), or, with SnmpAutoRunning 1, one of its units is in
// link error. Its request may still read 50 from an earlier order.
bool PendingHeldBeside(const NetItem& t, int s, int except);
// Of those, the peers still pending (3, 65, 67) although the action step
// ordered them down (request 50): their order may have been lost. A peer
// the action step would hold now, this server's 192 aside, is left out.
std::vector<int> PeersStillPending(const NetItem& t, int server, int32_t mono_now);

// The group of item k, k itself left out: for a UPS the feeding items of its
// first fed server, for a linked device its same-folder peers (same[]);
// only members of the same type in the same tree folder.
std::vector<int> GroupMembers(const NetItem& t, int k);

// The units beside unit k that feed `server`: its feeding items of k's
// type in k's tree folder, k itself left out.
std::vector<int> ServerUnitsBeside(const NetItem& t, int k, int server);
// The other units of k's type that feed `server`, whatever their folder.
// A server is fed by every unit under its group's power-unit prefix, so a
// group nested under another's power-unit folder gives the servers of the
// outer group units of two folders: they run on either, and whether k's
// failure leaves them without power depends on all of them.
std::vector<int> ServerOtherUnits(const NetItem& t, int k, int server);

// A server in this RunFlag has shut its OS down (or been ordered to by
// power failure) and needs none of its units to stay on. Silence is not
// down: a server not heard may still run.
bool NeedsNoUnit(int32_t run_flag);

// The servers whose units decide whether unit k can be separated alone:
// every server k feeds, less those that need no unit; all of them when
// every one is down.
std::vector<int> ServersRelyingOn(const NetItem& t, int k);

// A unit whose SNMP link is lost (action 99, or 100 once noted).
inline bool InLinkError(const NetItemSnmp& u) {
  return u.action == kActionLinkError || u.action == kActionNotMonitored;
}

// A unit in link error was healthy when its link broke: on mains, with no
// failure stage of its own, its output on at its last answer. One that had
// failed (and was perhaps switched off) before its card fell silent stays
// failed. A unit that answered only once before (its on-time not yet
// counted) is taken as off.
bool HealthyWhenLost(const NetItemSnmp& o);

// What the members of one group hold when unit k fails: the members
// counted (k included), those healthy, those counted healthy though lost,
// and those on battery. With SnmpPowerFail 1 members in link error count
// (healthy when they were lost healthy); otherwise they are left out, as
// are members whose output is not active. A member in k's active sync group
// that has been on battery kMinSyncBattrun seconds is left out.
inline constexpr int32_t kMinSyncBattrun = 2;
struct GroupTally {
  int count = 1;
  int healthy = 0;
  int link_errors = 0;
  std::vector<int> on_battery;
};
GroupTally TallyGroup(const NetItem& t, int k, const std::vector<int>& members);

// The healthy members unit k's MinNeed asks of a group: MinNeed, lowered
// to the members counted. Units left out now (off for maintenance, silent)
// lower the need of this decision only: the configured MinNeed holds again
// once they are back.
int32_t GroupNeed(const NetItemSnmp& k, const GroupTally& g);

// Server s loses its power when the `going` units go: one of them feeds it
// (the first that does decides), and of its other units of that unit's
// type (ServerOtherUnits, the going ones left out) fewer are healthy than
// that unit's MinNeed asks, or none is. A server fed by one unit alone
// always does.
bool ServerCutBy(const NetItem& t, int s, const std::vector<int>& going);
// Every server the going units feed that loses its power, each once, in
// the order of the units and of their servers. Only these are ordered down
// for a full failure: a server that keeps enough healthy units (one fed by
// two units for exactly this case) runs on.
std::vector<int> ServersCutBy(const NetItem& t, const std::vector<int>& going);

}  // namespace tarvex::linked
