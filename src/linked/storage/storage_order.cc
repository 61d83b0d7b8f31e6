// storage_order.cc - what the storage power sequences share: the warm-up
// order, the sync groups of one call, the UPS commands and the pure
// decisions (see storage_sequences.h).
#include <algorithm>

#include "daemon_log.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "worker_progress.h"
#include "net_item_message.h"
#include "storage_sequences.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

// A sleep needs at least this long between the earliest off time and the
// next power-on time.
constexpr int64_t kMinSleepS = 600;
// Margin before the device's warm-up at which its UPS units wake.
constexpr int64_t kWakeMarginS = 360;

// Bounds a count read from the tables to 0..max, so a negative or oversized count never walks past
// the fixed arrays.
int Clamp(int32_t count, int max) { return count < 0 ? 0 : count > max ? max : count; }

// The card's command as one call; a missing entry point is logged.
template <typename Fn, typename... Args>
UpsCall Call(Fn fn, const char* what, const char* ip, Args... args) {
  // A missing entry point is logged by name and reported as kMissing without any call being made.
  if (fn == nullptr) {
    Logf(0, " what! %s==NULL !! ", what);
    return UpsCall::kMissing;
  }
  // The entry point gets its own copy of the address, cut to the size of the SNMP address field.
  char copy[sizeof(NetItemSnmp::IpAddress)];
  snprintf(copy, sizeof copy, "%s", ip);
  MarkWorkerProgress();  // one exchange of the worker's, when it is the caller
  // Only a return of exactly 1 counts as done; any other value, 0 or -1 alike, is kFailed.
  return fn(copy, args...) == 1 ? UpsCall::kDone : UpsCall::kFailed;
}

}  // namespace

// Bubble sort by ascending key, each swap moving the paired value too. Keys {3,1,2} with values
// {a,b,c} end as {1,2,3} with {b,c,a}. Equal keys are swapped as well, so two units sharing a key
// trade places.
void SortUpper(int* keys, int* values, int count) {
  for (int i = 0; i < count - 1; ++i) {
    for (int j = count - 1; j > i; --j) {
      if (keys[j] <= keys[j - 1]) {
        std::swap(keys[j], keys[j - 1]);
        std::swap(values[j], values[j - 1]);
      }
    }
  }
}

// The mirror of SortUpper: descending keys, with equal keys also swapped.
void SortLower(int* keys, int* values, int count) {
  for (int i = 0; i < count - 1; ++i) {
    for (int j = count - 1; j > i; --j) {
      if (keys[j] >= keys[j - 1]) {
        std::swap(keys[j], keys[j - 1]);
        std::swap(values[j], values[j - 1]);
      }
    }
  }
}

// The device's peers from its same list, capped at kMaxSame, with invalid indices and the device
// itself dropped, then the device appended last. Repeated peers are kept. An invalid index gives
// an empty list.
std::vector<int> PeersAndSelf(const NetItem& t, int index) {
  std::vector<int> list;
  if (!ValidIndex(index, kMaxSnmp)) return list;
  const NetItemSnmp& dev = t.SnmpList[index];
  const int peers = Clamp(dev.sameCount, kMaxSame);
  for (int n = 0; n < peers; ++n) {
    const int32_t k = dev.same[n];
    if (ValidIndex(k, kMaxSnmp) && k != index) list.push_back(k);
  }
  list.push_back(index);
  return list;
}

// Sorts the device and its peers by WarmUpNumber. With the device at 2 and peers at 5 and 1,
// descending gives 5, 2, 1 and ascending gives 1, 2, 5.
std::vector<int> WarmUpOrder(const NetItem& t, int index, bool ascending) {
  std::vector<int> values = PeersAndSelf(t, index);
  std::vector<int> keys;
  for (int k : values) keys.push_back(t.SnmpList[k].WarmUpNumber);
  const int n = static_cast<int>(values.size());
  if (ascending) {
    SortUpper(keys.data(), values.data(), n);
  } else {
    SortLower(keys.data(), values.data(), n);
  }
  return values;
}

// A unit counts only when its group number is nonzero, matches the current group number and the
// group switch is on.
bool ActiveGroupMember(const NetItemSnmp& u) {
  return u.SCG_MGN != 0 && u.SCG_MGN == u.SCG_MGN_now && u.SCGonoff == 1;
}

// kSkip means the unit's group already got its command in this call (recorded by Add). An active
// member of a group not yet recorded is kGroup, and any other unit is kPlain.
SyncChoice SyncGroups::Choose(const NetItemSnmp& u) const {
  if (!ActiveGroupMember(u)) return SyncChoice::kPlain;
  const bool switched = std::find(groups_.begin(), groups_.end(), u.SCG_MGN) != groups_.end();
  return switched ? SyncChoice::kSkip : SyncChoice::kGroup;
}

// A group is recorded once, and only for an active member, so plain units and repeats add nothing.
void SyncGroups::Add(const NetItemSnmp& u) {
  if (ActiveGroupMember(u) && Choose(u) == SyncChoice::kGroup) groups_.push_back(u.SCG_MGN);
}

UpsCall UpsOff(const char* ip, int mode) {
  const UpsEntryTable* ups = Seams().ups();
  return Call(ups ? ups->SetUpsOffbySnmp : nullptr, "SetUpsOffbySnmp", ip, mode);
}

UpsCall UpsOn(const char* ip, int mode) {
  const UpsEntryTable* ups = Seams().ups();
  return Call(ups ? ups->SetUpsOnbySnmp : nullptr, "SetUpsOnbySnmp", ip, mode);
}

UpsCall UpsSleep(const char* ip, int mode, int64_t seconds) {
  const UpsEntryTable* ups = Seams().ups();
  return Call(ups ? ups->SetUpsSleepOffbySnmp : nullptr, "SetUpsSleepOffbySnmp", ip, mode,
              static_cast<time_t>(seconds));
}

// Adds the action time, the unit's low-battery run time and its shutoff delay to the start. For
// example, 1000 + 60 + 300 + 30 gives 1390. The sum is narrowed to int32.
int32_t OffDeadline(const NetItemSnmp& u, int64_t now) {
  return static_cast<int32_t>(now + Sleep_or_Off_actionTime + u.LowBatteryRunTime +
                              u.ShutoffDelay);
}

// Example: earliest 1000, next_on 5000, warm_up 600, storage with a flush wait of 300. The gaps
// 4000, 4000 and 3700 all pass, so the units sleep and wake at 5000-600-360-300 = 3740.
SleepPlan DecideSleep(int64_t earliest, int64_t next_on, int32_t warm_up, bool storage,
                      int32_t cache_flash_wait) {
  SleepPlan plan;
  if (next_on == 0) {
    plan.sleep = true;  // no power-on time: the units are switched off
    return plan;
  }
  if (next_on - earliest < kMinSleepS) {
    plan.reason = " SleepTime is nothing!";
    return plan;
  }
  if (next_on - earliest < warm_up) {
    plan.reason = " SleepTime is nothing! (Warm-UP time:%ld)";
    return plan;
  }
  if (storage && next_on - (earliest + cache_flash_wait) < warm_up) {
    plan.reason = " Zenthora SleepTime is nothing! (Warm-UP time:%ld)";
    return plan;
  }
  plan.sleep = true;
  plan.wake = next_on - warm_up - kWakeMarginS - (storage ? cache_flash_wait : 0);
  return plan;
}

// Gives the earliest power-on time among the device's users that is not in the past. A zero Ontime
// is skipped, and 0 means none was found.
int64_t NextUserOnTime(const NetItem& t, int index, int64_t now) {
  if (!ValidIndex(index, kMaxSnmp)) return 0;
  const NetItemSnmp& dev = t.SnmpList[index];
  int64_t next = 0;
  const int users = Clamp(dev.userCount, kMaxServers);
  for (int n = 0; n < users; ++n) {
    const int32_t s = dev.user[n];
    if (!ValidIndex(s, kMaxServers)) continue;
    const int64_t on = t.ServerList[s].Ontime;
    if (on == 0 || on < now) continue;
    if (next == 0 || on < next) next = on;
  }
  return next;
}

// Busy when the running sleep thread's device and this one overlap either way: this index is among
// its units, or its SleepIndex is among ours.
bool SleepThreadBusy(const NetItem& t, int index) {
  const NetItemStorageBlock& b = t.StorageBlock;
  if (b.SleepThreadRunning != 1) return false;
  const std::vector<int> its = PeersAndSelf(t, b.SleepIndex);
  const std::vector<int> ours = PeersAndSelf(t, index);
  return std::find(its.begin(), its.end(), index) != its.end() ||
         std::find(ours.begin(), ours.end(), b.SleepIndex) != ours.end();
}

bool RunFlagUp(int32_t f) {
  return (f >= kRunFlagStarting && f <= PAVYR_POWEROFF_REQUEST) || f == PAVYR_M_POWER_OFF ||
         f == PAVYR_M_CLUSTER_SHUTDOWN ||
         (f >= kRunFlagClusterNormal && f <= kRunFlagClusterPowerFailJobs) || f == PAVYR_M_MASTER;
}

// Differs from RunFlagUp in that the first range ends at kRunFlagPending instead of
// PAVYR_POWEROFF_REQUEST, and PAVYR_M_POWER_OFF is not included.
bool RunFlagRunning(int32_t f) {
  return (f >= kRunFlagStarting && f <= kRunFlagPending) || f == PAVYR_M_CLUSTER_SHUTDOWN ||
         (f >= kRunFlagClusterNormal && f <= kRunFlagClusterPowerFailJobs) || f == PAVYR_M_MASTER;
}

// Stops at the first user whose first UPS is between the power-fail and recovery-watch actions, or
// whose flag is not one of the four handled. Off-request and stopped users count as down, or as
// cancelled when the device is on battery. kDown needs at least one down user.
WatchScan ScanUsersDown(const NetItem& t, int index, int* cancelled_on_battery) {
  *cancelled_on_battery = 0;
  if (!ValidIndex(index, kMaxSnmp)) return WatchScan::kNotYet;
  const NetItemSnmp& dev = t.SnmpList[index];
  int down = 0;
  const int users = Clamp(dev.userCount, kMaxServers);
  for (int n = 0; n < users; ++n) {
    const int32_t s = dev.user[n];
    if (!ValidIndex(s, kMaxServers)) continue;
    const NetItemServer& server = t.ServerList[s];
    if (server.snmpCount > 0 && ValidIndex(server.snmp[0], kMaxSnmp)) {
      const int32_t first = t.SnmpList[server.snmp[0]].action;
      if (first >= kActionPowerFail && first <= kActionRecoveryWatch) return WatchScan::kNotYet;
    }
    const int32_t f = server.RunFlag;
    if (f == PAVYR_POWEROFF_REQUEST || f == PAVYR_M_MASTER_STOPED) {
      if (dev.status == kUpsStatusOnBattery) {
        ++*cancelled_on_battery;
      } else {
        ++down;
      }
      continue;
    }
    if (f == PAVYR_UNFIXED || f == kRunFlagOffAfterPowerFail) continue;
    return WatchScan::kNotYet;
  }
  return down > 0 ? WatchScan::kDown : WatchScan::kNotYet;
}

}  // namespace tarvex::linked

using namespace tarvex::linked;

// Null arrays are skipped, and a count below 2 leaves the arrays as they are.
extern "C" void BubSort_Upper(int* keys, int* values, int count) {
  if (keys != nullptr && values != nullptr) SortUpper(keys, values, count);
}

extern "C" void BubSort_Lower(int* keys, int* values, int count) {
  if (keys != nullptr && values != nullptr) SortLower(keys, values, count);
}
