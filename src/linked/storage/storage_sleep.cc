// storage_sleep.cc - the disk watch of a device-feeding UPS (WatchMDisk),
// its sleep sequence (SleepMDisk) and the storage sleep thread that carries
// a sleep through the cache flush (StorageSleepMDisk).
#include <cstring>
#include <vector>

#include "clock.h"
#include "daemon_log.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "pav_pc.h"
#include "storage_sequences.h"
#include "storage_zenthora.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

constexpr int kThreadSite = mutex_site::kStorageSleepThread;
constexpr int kStartTries = 10;
constexpr uint32_t kStartRetryS = 3;
constexpr uint32_t kSleepThreadPassS = 10;
constexpr int64_t kSleepThreadLifeMs = 3600 * 1000;
constexpr uint32_t kEndedSleepS = 10;
constexpr int kSleepMode = 3;       // sleep gracefully
constexpr int kGroupSleepMode = 5;  // with the sync group
constexpr int kOffMode = 3;         // turn off gracefully
constexpr int kGroupOffMode = 6;

bool IsDevice(int index) {
  if (!ValidIndex(index, kMaxSnmp)) return false;
  const NetItemSnmp& dev = netItem.SnmpList[index];
  return dev.name[0] != '\0' && dev.type >= kItemTypeDeviceFirst;
}

// The actions a sleep pass leaves alone: already off, asleep, switching or
// not linked.
bool PassedOver(int32_t action) {
  switch (action) {
    case kActionPowerFailWatch:
    case kActionRecoveryWatch:
    case kActionSleepOffWatch:
    case kActionSleepRecovery:
    case kActionDisk:
    case kActionWaitDeviceOn:
    case kActionLinkError:
    case kActionNotMonitored:
      return true;
    default:
      return false;
  }
}

bool PhaseEnded() {
  if (pavyr == nullptr) return false;
  const int32_t phase = pavyr->PavPcStatus;
  return phase == kPhaseShuttingDown || phase == kPhaseStopping;
}

// Step 5: the storage sleep thread, at most one.
void StartSleepThreadOnce(int index, StorageLock& lock) {
  {
    StorageLocked locked(lock, kThreadSite);
    if (!locked.ok()) return;
    NetItemStorageBlock& b = netItem.StorageBlock;
    if (b.SleepThreadRunning == 1) return;
    b.SleepThreadRunning = 1;
    b.SleepIndex = index;
  }
  for (int attempt = 1; attempt <= kStartTries; ++attempt) {
    pthread_t tid;
    if (Seams().create_thread(StorageSleepMDisk, nullptr, &tid) == 0) return;
    if (attempt == kStartTries) break;
    if (attempt == 1) Logf(index, "StorageSleepMDisk beginthread retry");
    StorageUnlocked unlocked(lock, kThreadSite);
    SleepSeconds(kStartRetryS);
  }
  Logf(index, "StorageSleepMDisk beginthread error! (retry over...)");
  // Left at 1 the mark would keep every later pass from the unit.
  StorageLocked locked(lock, kThreadSite, StorageLocked::kWait);
  netItem.StorageBlock.SleepThreadRunning = 0;
}

// The sleep goes on only while its device UPS is in the disk watch, or has
// taken the new action this very pass gave it: a power failure (or any
// other sequence) that took the unit over ends it.
bool SleepGoesOn(const NetItemSnmp& dev, bool dev_commanded) {
  return dev.action == kActionDiskWatch ||
         (dev_commanded && dev.action == kActionSleepOffWatch);
}

// One UPS's command of the sleep pass, decided under the lock.
struct SleepCommand {
  char ip[sizeof(NetItemSnmp::IpAddress)];
  SyncChoice choice;
  int64_t on_time;   // 0: off
  int64_t seconds;
};

// What one pass of steps 6-8 came to.
struct UnitsPass {
  int counted = 0;       // units commanded or skipped with their group
  bool taken = false;    // the device left the disk watch: the sleep ends
  bool no_lock = false;  // the mutex could not be had: the next pass goes on
};

// Steps 6-8: every UPS of the list not already off or asleep is put to
// sleep until `wake` (or switched off when 0). Before each command the
// device must still be in the disk watch.
UnitsPass CommandUnits(int index, bool storage, int64_t next_on, int64_t wake, StorageLock& lock) {
  UnitsPass pass;
  std::vector<int> list;
  {
    StorageLocked locked(lock, kThreadSite);
    if (!locked.ok()) {
      pass.no_lock = true;
      return pass;
    }
    const NetItemSnmp& dev = netItem.SnmpList[index];
    Logf(index, " Sleep... Ontime is ( %d ) [WarmUp:%d]", static_cast<int>(next_on),
         dev.WarmUpTime);
    list = storage ? WarmUpOrder(netItem, index, false) : PeersAndSelf(netItem, index);
    Logf(index, " Start disk UPS-sleep (index=%d [%d])(index=%d [%d])", list.front(),
         netItem.SnmpList[list.front()].WarmUpNumber, list.back(),
         netItem.SnmpList[list.back()].WarmUpNumber);
  }
  SyncGroups groups;
  bool dev_commanded = false;
  for (int k : list) {
    SleepCommand c{};
    const int64_t now = WallSeconds();
    {
      StorageLocked locked(lock, kThreadSite);
      if (!locked.ok()) {
        pass.no_lock = true;
        break;
      }
      const NetItemSnmp& dev = netItem.SnmpList[index];
      const NetItemSnmp& u = netItem.SnmpList[k];
      if (!SleepGoesOn(dev, dev_commanded)) {
        pass.taken = true;
        break;
      }
      // Without storage the UPS itself is commanded only when no peer was.
      if (!storage && k == index && pass.counted > 0) break;
      if (PassedOver(u.action)) {
        Logf(k, " UPS SleepOff =(cancel 1)=> (%d)[%s][%s]", k, u.name, u.IpAddress);
        continue;
      }
      ++pass.counted;
      c.choice = groups.Choose(u);
      snprintf(c.ip, sizeof c.ip, "%s", u.IpAddress);
      if (wake != 0) {
        c.on_time = wake;
        if (dev.WarmUpTime != u.WarmUpTime) {
          c.on_time += dev.WarmUpTime - u.WarmUpTime;
          Logf(k, "  timebuf re-count(Warm-Up time):[index(%d):(%ld)][j(%d):(%ld)]", index,
               static_cast<long>(wake), k, static_cast<long>(c.on_time));
        }
        c.seconds = c.on_time - (now + Sleep_or_Off_actionTime);
        if (c.seconds < 0) c.seconds = 0;
      }
      Logf(k, wake == 0 ? " UPS Off =(SNMP)=> (%d)[%s][%s]" : " UPS SleepOff =(SNMP)=> (%d)[%s][%s]",
           k, u.name, u.IpAddress);
      if (c.choice == SyncChoice::kSkip) Logf(k, "    sync skip!");
    }
    UpsCall r = UpsCall::kDone;
    if (c.choice != SyncChoice::kSkip) {
      const bool group = c.choice == SyncChoice::kGroup;
      r = wake == 0 ? UpsOff(c.ip, group ? kGroupOffMode : kOffMode)
                    : UpsSleep(c.ip, 1000 + (group ? kGroupSleepMode : kSleepMode), c.seconds);
    }
    if (r != UpsCall::kDone) continue;
    // The card took the command: its record must say so.
    StorageLocked locked(lock, kThreadSite, StorageLocked::kWait);
    NetItemSnmp& u = netItem.SnmpList[k];
    if (c.choice == SyncChoice::kGroup) groups.Add(u);
    u.action = kActionSleepOffWatch;
    u.Ontime = static_cast<int32_t>(c.on_time);
    u.Offtime = OffDeadline(u, now);
    ++netItem.changeCounter;
    dev_commanded = dev_commanded || k == index;
  }
  return pass;
}

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

}  // namespace

int WatchMDiskWith(int index, StorageLock& lock) {
  StorageLocked locked(lock, kThreadSite);
  if (!locked.ok()) return 0;
  if (!IsDevice(index)) return 0;
  NetItemSnmp& dev = netItem.SnmpList[index];
  if (dev.active != 1) return 0;
  if (dev.action == kActionNormal) {
    bool in_use = false;
    for (int n = 0; n < dev.userCount && n < kMaxServers; ++n) {
      const int32_t s = dev.user[n];
      if (ValidIndex(s, kMaxServers) && RunFlagUp(netItem.ServerList[s].RunFlag)) in_use = true;
    }
    if (!in_use) return 0;
    Logf(index, " SNMP(%d)[%s] <- SnmpAction_Disk_watch", index, dev.name);
    dev.action = kActionDiskWatch;
    ++netItem.changeCounter;
    NetItemStorageBlock& b = netItem.StorageBlock;
    if (b.Storage == 1) {
      b.PollInterval = b.WatchInterval;
      b.PollingStopped = 0;
    }
    return 0;
  }
  if (dev.action != kActionDiskWatch) return 0;
  int cancelled = 0;
  const WatchScan scan = ScanUsersDown(netItem, index, &cancelled);
  for (int n = 0; n < cancelled; ++n) {
    Logf(index, " SNMP status [onBattery], act++ cancel (%d)[%s]", index, dev.name);
  }
  return scan == WatchScan::kDown ? 1 : 0;
}

int SleepMDiskWith(int index, StorageLock& lock) {
  const int64_t now = WallSeconds();
  bool storage = false;
  int64_t next_on = 0;
  SleepPlan plan;
  {
    StorageLocked locked(lock, kThreadSite);
    if (!locked.ok()) return 0;
    if (!IsDevice(index)) return 1;
    if (SelfInSet(netItem) && pavyr != nullptr) {
      NetItemServer& me = netItem.ServerList[netItem.myIndex];
      const int32_t next = pavyr->NextOnTime;
      if (me.Ontime != next) me.Ontime = next;
    }
    NetItemSnmp& dev = netItem.SnmpList[index];
    // Commanded by an earlier pass (its own new action), or taken over by
    // a power failure: this sleep has nothing more to do, and no second
    // flush is started for controllers that are losing their power.
    if (!SleepGoesOn(dev, false)) {
      Logf(index, " SleepMDisk end");
      return 1;
    }
    const NetItemStorageBlock& b = netItem.StorageBlock;
    storage = b.Storage == 1;
    next_on = NextUserOnTime(netItem, index, now);
    plan = DecideSleep(OffDeadline(dev, now), next_on, dev.WarmUpTime, storage, b.CacheFlashWait);
    if (!plan.sleep) {
      Logf(index, plan.reason, static_cast<long>(dev.WarmUpTime));
      dev.action = kActionNormal;
      ++netItem.changeCounter;
      return 1;
    }
  }
  if (storage && FlashZenthoraWith(index, kZenthoraFlushSleep, lock) == 0) {
    StartSleepThreadOnce(index, lock);
    return 0;
  }
  const UnitsPass pass = CommandUnits(index, storage, next_on, plan.wake, lock);
  if (pass.taken) {
    Logf(index, " SleepMDisk end");
    return 1;
  }
  if (pass.no_lock) return 0;
  if (pass.counted == 0) {
    Logf(index, " SleepMDisk end");
    return 1;
  }
  return 0;
}

void RunStorageSleep(const std::atomic<bool>* stop) {
  Logf(0, "  StorageSleepMDisk start");
  const int64_t start = MonotonicMs();
  for (;;) {
    if (Stopped(stop)) return;
    if (PhaseEnded()) {
      // The daemon is going down: no more commands; the thread stays
      // counted as running so none is started again.
      while (!Stopped(stop)) SleepSeconds(kEndedSleepS);
      return;
    }
    SleepSeconds(kSleepThreadPassS);
    int index = kNoItem;
    {
      // Without the mutex this pass is skipped; the next one tries again.
      MyMutexTry lock(kThreadSite);
      if (lock.locked()) index = netItem.StorageBlock.SleepIndex;
    }
    if (index != kNoItem) {
      StorageLock unlocked(false);
      if (SleepMDiskWith(index, unlocked) == 1) break;
    }
    if (MonotonicMs() - start >= kSleepThreadLifeMs) {
      Logf(index, "  StorageSleepMDisk timeout...");
      break;
    }
  }
  {
    // Left at 1 the mark would keep the action step from the unit.
    MyMutexLock lock(kThreadSite);
    netItem.StorageBlock.SleepThreadRunning = 0;
  }
  Logf(0, "  StorageSleepMDisk end!");
}

}  // namespace tarvex::linked

using namespace tarvex::linked;

extern "C" void* StorageSleepMDisk(void*) {
  RunStorageSleep(nullptr);
  return nullptr;
}

// The action step holds mymutex.
extern "C" int WatchMDisk(int index) {
  StorageLock lock(true);
  return WatchMDiskWith(index, lock);
}

extern "C" int SleepMDisk(int index) {
  StorageLock lock(true);
  StorageLocked locked(lock, kThreadSite);
  if (!locked.ok()) return 0;
  // The sleep thread carries this UPS's sleep (or its peer's): the action
  // step leaves it be.
  if (SleepThreadBusy(netItem, index)) return 0;
  return SleepMDiskWith(index, lock);
}
