// storage_flush.cc - the cache flush of the storage controllers before
// their power goes, and the power-on's wait for them.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "daemon_log.h"
#include "linked_seams.h"
#include "pav_pc.h"
#include "storage_sequences.h"
#include "storage_zenthora.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

constexpr int kSite = mutex_site::kStorageCacheFlush;
constexpr uint32_t kFlushWaitMs = 1000;

struct Target {
  char address[sizeof(NetItemStorage::Address)];
  int port;
  int debug;
};

// The controller of entry i as an exchange needs it. mymutex held.
Target TargetOf(int i) {
  const NetItemStorageBlock& b = netItem.StorageBlock;
  Target t{};
  memcpy(t.address, b.entry[i].Address, sizeof t.address);
  t.address[sizeof t.address - 1] = '\0';
  t.port = b.StoragePort;
  t.debug = b.debugmode;
  return t;
}

uint8_t StoredStat1(const NetItemStorage& e) { return e.Reply[kZenthoraStat1Offset]; }

// Connection bookkeeping shared by the start and the end commands: the
// events 1501/1502 and Connected. mymutex held; events are raised here.
void NoteConnection(int i, const ExchangeOutcome& out) {
  NetItemStorage& e = netItem.StorageBlock.entry[i];
  if (out.result != ExchangeResult::kOk) {
    if (e.Connected == 1) Seams().event(kEventStorageLost, e.Address);
    if (out.error == ETIMEDOUT) {
      Logf(out.error, " <flash>Zenthora connect timeout...[index=%d]", i);
    } else {
      Logf(out.error, " <flash>Zenthora cannot connect...[index=%d]", i);
    }
    e.Connected = 0;
    return;
  }
  if (e.Connected == 0) {
    Seams().event(kEventStorageConnect, e.Address);
    Logf(i, " <flash>Zenthora connect [index=%d]", i);
  }
  e.Connected = 1;
}

// Step 2: the start command, at most once per flush to every controller.
// False when the mutex could not be had: the controllers not yet claimed
// get theirs in a later step.
bool SendFlushStarts(uint8_t code, StorageLock& lock) {
  int count;
  {
    StorageLocked locked(lock, kSite);
    if (!locked.ok()) return false;
    count = StorageEntries(netItem.StorageBlock);
  }
  for (int i = 0; i < count; ++i) {
    Target target;
    {
      StorageLocked locked(lock, kSite);
      if (!locked.ok()) return false;
      NetItemStorage& e = netItem.StorageBlock.entry[i];
      if (e.FlushSent == 1) continue;
      // A controller already flushing gets no command; its wait for the
      // end starts now rather than at some earlier flush.
      const bool running = (StoredStat1(e) & kStat1FlushRunning) != 0;
      // Claimed before the exchange, so a second caller sends nothing.
      e.FlushSent = 1;
      e.FlushSentTime = static_cast<int32_t>(WallSeconds());
      if (running) continue;
      target = TargetOf(i);
    }
    ExchangeOutcome out;
    {
      StorageUnlocked unlocked(lock, kSite);
      out = ZenthoraExchange(target.address, target.port, code, target.debug);
    }
    // The controller has its command: its entry must say so.
    StorageLocked locked(lock, kSite, StorageLocked::kWait);
    NetItemStorage& e = netItem.StorageBlock.entry[i];
    memcpy(e.Reply, out.reply, sizeof e.Reply);
    NoteConnection(i, out);
    if (out.result == ExchangeResult::kOk && (StoredStat1(e) & kStat1FlushRunning) != 0 &&
        (e.Latched & kStat1FlushRunning) == 0) {
      Seams().event(kEventStorageFlushStart, e.Address);
      e.Latched |= kStat1FlushRunning;
    }
    e.FlushSentTime = static_cast<int32_t>(WallSeconds());
  }
  return true;
}

// Step 5: the end command to every controller; its reply is not stored.
// Once the first controller has its end the rest follow in this step
// (waiting for the mutex where needed): a controller left in flush mode
// would be sent a new start by the next step. False when the mutex could
// not be had before the first.
bool SendFlushEnds(StorageLock& lock) {
  int count;
  {
    StorageLocked locked(lock, kSite);
    if (!locked.ok()) return false;
    count = StorageEntries(netItem.StorageBlock);
  }
  Logf(count, " <flash>Zenthora flash end...");
  for (int i = 0; i < count; ++i) {
    Target target;
    {
      StorageLocked locked(lock, kSite, StorageLocked::kWait);
      target = TargetOf(i);
    }
    ExchangeOutcome out;
    {
      StorageUnlocked unlocked(lock, kSite);
      out = ZenthoraExchange(target.address, target.port, kZenthoraLeaveFlush, target.debug);
    }
    StorageLocked locked(lock, kSite, StorageLocked::kWait);
    NetItemStorage& e = netItem.StorageBlock.entry[i];
    NoteConnection(i, out);
    if (out.result == ExchangeResult::kOk) {
      Logf(i, " <flash>Zenthora flash cancel OK [index=%d]", i);
      if ((StoredStat1(e) & kStat1FlushEnded) != 0 && (e.Latched & kStat1FlushEnded) == 0) {
        Seams().event(kEventStorageFlushEnd, e.Address);
        e.Latched |= kStat1FlushEnded;
      }
    }
    e.FlushSent = 0;
    e.FlushSentTime = static_cast<int32_t>(WallSeconds());
  }
  return true;
}

// A user server on a unit that stayed on may write while it runs its
// power-fail jobs (which end within the job time-out; this server's own
// is the set's bound) and its OS shutdown after it reports 4: until what
// a switch-off of that unit would have given it from the last report, so
// counted from the report of 4 (which the off request turns into 14), or
// from the report of 49 plus the jobs. A server that died in its jobs is
// not waited for past that. 0: no wait.
int64_t StillWritingUntil(const NetItemServer& server, const NetItemSnmp& u,
                          int64_t job_seconds) {
  if (server.lastHeard == 0) return 0;
  if (server.RunFlag == PAVYR_POWEROFF_REQUEST || server.RunFlag == kRunFlagOffAfterPowerFail) {
    return OffDeadline(u, server.lastHeard);
  }
  if (server.RunFlag == PAVYR_M_POWER_FAIL_OFF) {
    return OffDeadline(u, server.lastHeard + job_seconds);
  }
  return 0;
}

}  // namespace

bool FlushReady(const NetItem& t, int snmp_index, int64_t now) {
  if (!ValidIndex(snmp_index, kMaxSnmp)) return true;
  const int64_t job_seconds = pavyr != nullptr ? int64_t{60} * pavyr->PFJTimeout : 0;
  const NetItemSnmp& dev = t.SnmpList[snmp_index];
  const int users = dev.userCount < 0 ? 0 : dev.userCount > kMaxServers ? kMaxServers : dev.userCount;
  for (int n = 0; n < users; ++n) {
    const int32_t s = dev.user[n];
    if (!ValidIndex(s, kMaxServers)) continue;
    const NetItemServer& server = t.ServerList[s];
    const int items = server.snmpCount < 0 ? 0 : server.snmpCount > kMaxSnmp ? kMaxSnmp : server.snmpCount;
    for (int m = 0; m < items; ++m) {
      const int32_t k = server.snmp[m];
      if (!ValidIndex(k, kMaxSnmp)) continue;
      const NetItemSnmp& u = t.SnmpList[k];
      if (u.type != kItemTypeUps) continue;
      if (u.action == kActionLinkError || u.action == kActionNotMonitored) continue;
      if (u.status == kUpsStatusTimedSleeping || u.status == kUpsStatusOff ||
          u.status == kUpsStatusSleepingUntilPowerReturn) {
        continue;
      }
      // Still on although the device's power-off is done with it (its card
      // refused the switch-off, or took it and has not acted): by the
      // time noted a switch-off would have cut its server's power, so
      // whatever it wrote is on the array. The flush waits that long, not
      // for ever, and longer for a server still heard in its shutdown.
      int64_t until = SettledUntil(k);
      if (until == 0 && u.action == kActionWaitDeviceOn) until = u.Offtime;
      if (until == 0) return false;
      until = std::max(until, StillWritingUntil(server, u, job_seconds));
      if (now < until) return false;
    }
  }
  return true;
}

void FlushStartsAnew(NetItemStorageBlock& b) {
  for (int i = 0; i < StorageEntries(b); ++i) b.entry[i].FlushSent = 0;
}

int FlashZenthoraWith(int snmp_index, uint8_t code, StorageLock& lock) {
  {
    StorageLocked locked(lock, kSite);
    if (!locked.ok()) return 0;
    // A user server's UPS still (or again) on line: nothing is sent yet.
    if (!FlushReady(netItem, snmp_index, WallSeconds())) {
      FlushStartsAnew(netItem.StorageBlock);
      return 0;
    }
  }
  if (!SendFlushStarts(code, lock)) return 0;
  {
    StorageLocked locked(lock, kSite);
    if (!locked.ok()) return 0;
    NetItemStorageBlock& b = netItem.StorageBlock;
    b.PollInterval = b.CacheFlashWatchInterval;
  }
  if (CheckCacheFlashEndWith(lock) == 0) return 0;
  if (!SendFlushEnds(lock)) return 0;
  StorageLocked locked(lock, kSite, StorageLocked::kWait);
  NetItemStorageBlock& b = netItem.StorageBlock;
  b.PollInterval = b.WatchInterval;
  // The controllers are about to lose their power.
  b.PollingStopped = 1;
  for (NetItemStorage& e : b.entry) e.Reply[kZenthoraStat1Offset] = 0;
  return 1;
}

int CheckCacheFlashEndWith(StorageLock& lock) {
  int waiting = -1;
  {
    // Without the mutex the flush is not known to have ended; the failed
    // try-lock was the wait.
    StorageLocked locked(lock, kSite);
    if (!locked.ok()) return 0;
    const NetItemStorageBlock& b = netItem.StorageBlock;
    const int count = StorageEntries(b);
    const int64_t now = WallSeconds();
    for (int i = 0; i < count && waiting < 0; ++i) {
      const NetItemStorage& e = b.entry[i];
      const bool ended = (StoredStat1(e) & kStat1FlushEnded) != 0;
      if (e.Connected == 1 && ended) continue;
      const bool in_time = now - e.FlushSentTime < b.CacheFlashWait;
      if (e.Connected == 1) {
        if (in_time) {
          waiting = i;
        } else {
          Logf(i, " <flash>active Zenthora timeout...[index=%d]", i);
        }
        continue;
      }
      if (in_time) {
        waiting = i;
        if (b.debugmode > 5) Logf(i, " <flash>Zenthora timeout wait...[index=%d]", i);
      } else {
        Logf(i, " <flash>not active Zenthora timeout...[index=%d]", i);
      }
    }
  }
  if (waiting < 0) return 1;
  StorageUnlocked unlocked(lock, kSite);
  SleepMs(kFlushWaitMs);
  return 0;
}

int WaitZenthoraStateWith(StorageLock& lock) {
  StorageLocked locked(lock, kSite);
  if (!locked.ok()) return 0;
  const NetItemStorageBlock& b = netItem.StorageBlock;
  const int count = StorageEntries(b);
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    const NetItemStorage& e = b.entry[i];
    if (e.Connected == 1 && (StoredStat1(e) & kStat1Warning) == 0) ++ready;
  }
  if (ready == count) {
    Logf(ready, "  all Zenthora state OK");
    return 1;
  }
  if (b.debugmode > 5) Logf(ready, "  waiting all Zenthora state OK...");
  return 0;
}

}  // namespace tarvex::linked

using namespace tarvex::linked;

// The callers (the storage power sequences in the action step) hold mymutex.
extern "C" int FlashZenthora(int snmp_index, int code) {
  StorageLock lock(true);
  return FlashZenthoraWith(snmp_index, static_cast<uint8_t>(code), lock);
}

extern "C" int CheckCacheFlashEnd(void) {
  StorageLock lock(true);
  return CheckCacheFlashEndWith(lock);
}

extern "C" int WaitZenthoraState(void) {
  StorageLock lock(true);
  return WaitZenthoraStateWith(lock);
}
