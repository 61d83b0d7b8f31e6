// storage_power_on.cc - the power-on sequence of a device-feeding UPS
// (PowerOnMDisk): mains check, the device's UPS units on in warm-up order,
// the warm-up wait, the storage controllers' readiness, then the user
// servers' UPS units. Runs in the action step, mymutex held; waits while
// the storage sleep thread works on the device's units.
#include <vector>

#include "clock.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "pav_pc.h"
#include "storage_sequences.h"
#include "storage_zenthora.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

constexpr int kOnMode = 2;       // turnOnUPS
constexpr int kGroupOnMode = 3;  // turnOnUPSSyncGroup
constexpr int kLogEvery = 100;   // storage: the progress lines every 100 waits

int Clamp(int32_t count, int max) { return count < 0 ? 0 : count > max ? max : count; }

bool MainsBack(const NetItemSnmp& u) { return u.involt != kNoItem && u.involt >= u.LowTransferVolt; }

bool IsOn(const NetItemSnmp& u) {
  return u.active == 1 && (u.status == kUpsStatusOnLine || u.status == kUpsStatusOnSmartBoost ||
                           u.status == kUpsStatusOnSmartTrim);
}

// One switch-on with the call's sync groups; a skipped member counts as on.
UpsCall SwitchOn(NetItemSnmp& u, SyncGroups& groups) {
  const SyncChoice choice = groups.Choose(u);
  if (choice == SyncChoice::kSkip) {
    Logf(0, "    sync skip!");
    return UpsCall::kDone;
  }
  const UpsCall r = UpsOn(u.IpAddress, choice == SyncChoice::kGroup ? kGroupOnMode : kOnMode);
  if (r == UpsCall::kDone) groups.Add(u);
  return r;
}

// Step 1: with AutoReturn 0 the device waits for mains on every unit.
bool MainsCheck(int index) {
  if (netItem.SnmpList[index].AutoReturn != 0) return true;
  for (int k : PeersAndSelf(netItem, index)) {
    const NetItemSnmp& u = netItem.SnmpList[k];
    if (MainsBack(u)) continue;
    Logf(k, "UPS(%d) not restore pow fail :[%s][a1=%d][a2=%d][s=%d]", k, u.name, u.action,
         u.actionSaved, u.status);
    return false;
  }
  return true;
}

// Step 2 with storage: one device UPS per call, lowest WarmUpNumber first.
// True when every one is on.
bool StorageUnitsOn(int index) {
  for (int k : PeersAndSelf(netItem, index)) {
    const NetItemSnmp& u = netItem.SnmpList[k];
    if (MainsBack(u)) continue;
    Logf(k, " Zenthora SNMP(%d) not restore pow fail :[%s][a=%d][s=%d]", k, u.name, u.action,
         u.status);
    return false;
  }
  for (int k : WarmUpOrder(netItem, index, true)) {
    NetItemSnmp& u = netItem.SnmpList[k];
    if (IsOn(u)) {
      // The device UPS keeps its action until the whole sequence is done.
      if (k != index) u.action = kActionNormal;
      continue;
    }
    Logf(k, " Zenthora SNMP(%d) on:[%s][WarmUpNumber=%d][a=%d][s=%d] -> SW_ON SET", k, u.name,
         u.WarmUpNumber, u.action, u.status);
    if (UpsOn(u.IpAddress, kOnMode) == UpsCall::kDone) {
      u.action = kActionSleepRecovery;
      ++netItem.changeCounter;
    }
    SleepSeconds(1);
    return false;
  }
  return true;
}

// Step 2 without storage: true when no device UPS had to be switched on.
bool PlainUnitsOn(int index, SyncGroups& groups) {
  for (int k : PeersAndSelf(netItem, index)) {
    NetItemSnmp& u = netItem.SnmpList[k];
    if (u.active == 1) {
      if (k != index) u.action = kActionNormal;
      continue;
    }
    const bool to_switch = u.action == kActionDeviceRestored ||
                           (u.action == kActionWarmUpOn && !ActiveGroupMember(u));
    if (!to_switch) continue;
    Logf(k, " UPS SW On =(SNMP)=> (%d)[%s][%s]", k, u.name, u.IpAddress);
    if (SwitchOn(u, groups) == UpsCall::kDone) {
      u.action = kActionWarmUpOn;
      ++netItem.changeCounter;
    }
    return false;
  }
  return true;
}

// A peer that waits for a peer earlier in the warm-up order.
bool WaitsForEarlierPeer(int index, const NetItemSnmp& u, int self) {
  if (u.WarmUpNumber == 0) return false;
  for (int k : PeersAndSelf(netItem, index)) {
    const NetItemSnmp& o = netItem.SnmpList[k];
    if (k == self || o.WarmUpNumber == 0 || o.WarmUpNumber >= u.WarmUpNumber) continue;
    if (o.active != 1) return true;
  }
  return false;
}

// Step 3: the peers; true while one is still pending.
bool PeersPending(int index, SyncGroups& groups, int64_t now) {
  bool pending = false;
  for (int k : PeersAndSelf(netItem, index)) {
    if (k == index) continue;
    NetItemSnmp& u = netItem.SnmpList[k];
    if (u.action == kActionLinkError) {
      if (u.actionSaved == kActionWaitDeviceOn) pending = true;
      continue;
    }
    if (u.action != kActionWaitDeviceOn) continue;
    if (u.status == kUpsStatusUnknown) {
      pending = true;
    } else if (u.status == kUpsStatusOff) {
      if (WaitsForEarlierPeer(index, u, k)) continue;
      pending = true;
      Logf(k, " UPS On1 =(SNMP)=> (%d)[%s][%s]", k, u.name, u.IpAddress);
      if (SwitchOn(u, groups) == UpsCall::kDone) {
        u.action = kActionSleepRecovery;
        ++netItem.changeCounter;
      }
    } else if (now < u.Offtime) {
      pending = true;
    } else if (u.type < kItemTypeDeviceFirst && u.action != kActionDeviceRestored) {
      u.action = kActionNormal;
      ++netItem.changeCounter;
    }
  }
  return pending;
}

// Step 4 without storage: a peer still switching on or warming up.
bool OtherWarmingUp(int index) {
  for (int k : PeersAndSelf(netItem, index)) {
    if (k == index) continue;
    const NetItemSnmp& u = netItem.SnmpList[k];
    if (u.action == kActionSleepRecovery || u.onTime < u.WarmUpTime) {
      Logf(k, " wait other Warm-UP: (%d)(%ld):(%ld)", k, static_cast<long>(u.onTime),
           static_cast<long>(u.WarmUpTime));
      return true;
    }
  }
  return false;
}

// Step 6: the user servers' UPS units; true while one is still pending.
bool ServersUpsPending(int index, SyncGroups& groups, int64_t now) {
  const NetItemSnmp& dev = netItem.SnmpList[index];
  bool pending = false;
  for (int n = 0; n < Clamp(dev.userCount, kMaxServers); ++n) {
    const int32_t s = dev.user[n];
    if (!ValidIndex(s, kMaxServers)) continue;
    const NetItemServer& server = netItem.ServerList[s];
    for (int m = 0; m < Clamp(server.snmpCount, kMaxSnmp); ++m) {
      const int32_t k = server.snmp[m];
      if (!ValidIndex(k, kMaxSnmp)) continue;
      NetItemSnmp& u = netItem.SnmpList[k];
      if (u.type != kItemTypeUps) continue;
      if (u.action == kActionLinkError) {
        if (u.actionSaved == kActionWaitDeviceOn) pending = true;
        continue;
      }
      if (u.action != kActionWaitDeviceOn) continue;
      if (u.status == kUpsStatusUnknown) {
        pending = true;
      } else if (u.status == kUpsStatusOff) {
        if (!MainsBack(u)) {
          pending = true;
          continue;
        }
        Logf(k, " UPS On =(SNMP)=> (%d)[%s][%s]", k, u.name, u.IpAddress);
        if (SwitchOn(u, groups) != UpsCall::kDone) {
          // Not on yet: the next pass tries again.
          pending = true;
          continue;
        }
        Logf(k, " UPS On =(SNMP)=> (%d)[%s][%s] SUCCESS!!", k, u.name, u.IpAddress);
        u.action = kActionSleepRecovery;
        ++netItem.changeCounter;
      } else if (now < u.Offtime) {
        pending = true;
      } else {
        Logf(k, " what!? UPS[%d][%s] sts is [%d]?  set SnmpAction_normal", k, u.name, u.status);
        u.action = kActionNormal;
        ++netItem.changeCounter;
      }
    }
  }
  return pending;
}

bool IsDevice(int index) {
  if (!ValidIndex(index, kMaxSnmp)) return false;
  const NetItemSnmp& dev = netItem.SnmpList[index];
  return dev.name[0] != '\0' && dev.type >= kItemTypeDeviceFirst;
}

}  // namespace

int PowerOnMDiskWith(int index, StorageLock& lock) {
  StorageLocked locked(lock, mutex_site::kStoragePowerOff);
  if (!locked.ok()) return 0;
  if (!IsDevice(index)) return 1;
  // The storage sleep thread still works on these units: later.
  if (SleepThreadBusy(netItem, index)) return 0;
  // Its power-off is over, whether or not it ended on this server.
  ForgetSettled(netItem, index);
  NetItemSnmp& dev = netItem.SnmpList[index];
  NetItemStorageBlock& b = netItem.StorageBlock;
  const bool storage = b.Storage == 1;
  if (!storage || b.PowerOnWaitCount % kLogEvery == 1) {
    Logf(index, " YRserver Action: Snmp(%d)[%s] Disk Power ON!", index, dev.name);
  }
  if (!MainsCheck(index)) return 0;
  SyncGroups groups;
  if (dev.AutoReturnSw == 1) {
    for (int k : PeersAndSelf(netItem, index)) {
      const NetItemSnmp& u = netItem.SnmpList[k];
      if (k != index && u.inputOk != 1 && u.AutoReturnSwMode == 0) return 0;
    }
    if (storage ? !StorageUnitsOn(index) : !PlainUnitsOn(index, groups)) return 0;
  }
  const int64_t now = WallSeconds();
  if (PeersPending(index, groups, now)) return 0;
  if (dev.onTime < dev.WarmUpTime) {
    dev.action = kActionDeviceRestored;
    ++b.PowerOnWaitCount;
    Logf(index, " wait my UPS Warm-UP: (%d)(%ld):(%ld)", index, static_cast<long>(dev.onTime),
         static_cast<long>(dev.WarmUpTime));
    return 0;
  }
  if (!storage && OtherWarmingUp(index)) {
    dev.action = kActionDeviceRestored;
    ++b.PowerOnWaitCount;
    return 0;
  }
  if (!storage || b.PowerOnWaitCount % kLogEvery == 0) {
    Logf(index, " YRserver Action: Snmp(%d)[%s] Disk Power ON! Warm-Up(%ld) end!", index,
         dev.name, static_cast<long>(dev.WarmUpTime));
  }
  if (storage) {
    ++b.PowerOnWaitCount;
    b.PollingStopped = 0;
    b.PollInterval = b.CacheFlashWatchInterval;
    if (WaitZenthoraStateWith(lock) != 1) {
      dev.action = kActionDeviceRestored;
      return 0;
    }
    b.PollInterval = b.WatchInterval;
  }
  if (ServersUpsPending(index, groups, now)) return 0;
  if (storage) b.PowerOnWaitCount = 0;
  return 1;
}

}  // namespace tarvex::linked

using namespace tarvex::linked;

// The action step holds mymutex.
extern "C" int PowerOnMDisk(int index) {
  StorageLock lock(true);
  return PowerOnMDiskWith(index, lock);
}
