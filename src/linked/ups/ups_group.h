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

// The group of item k, k itself left out: for a UPS the feeding items of its
// first fed server, for a linked device its same-folder peers (same[]);
// only members of the same type in the same tree folder.
std::vector<int> GroupMembers(const NetItem& t, int k);

}  // namespace tarvex::linked
