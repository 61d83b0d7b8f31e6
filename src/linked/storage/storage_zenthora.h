// storage_zenthora.h - the storage controllers as the linked set keeps them:
// the monitor thread that polls every controller and reports its status
// bits, the cache flush that precedes a storage power-off or sleep, and the
// readiness check of the power-on.
// Owns: the monitor's own table of previous replies. The controller entries
//       and the poll settings live in netItem's storage block.
// Threads: the monitor thread; the flush and the checks run in the action
//          step (mymutex held by the caller) or in the storage sleep thread
//          (not held). Every access to the storage block is made under
//          mymutex; the TCP exchanges and the waits are made outside it.
// Errors: an unreachable controller is reported by event 1501 once per
//         loss and 1502 once per return; nothing here fails its caller.
#pragma once

#include <atomic>
#include <cstdint>

#include "net_item.h"
#include "storage_lock.h"
#include "storage_protocol.h"

namespace tarvex::linked {

// ---- monitor -------------------------------------------------------------------
struct MonitorState {
  uint8_t previous[kMaxStorage][kZenthoraReplySize];
  bool stop_logged_here = false;
};

// Step 1 of the monitor: every controller counted as connected, polling on
// at the normal interval, the previous replies zeroed.
void StartZenthoraMonitor(MonitorState& st);
// One cycle over the controllers; the seconds to sleep before the next
// (2 while polling is stopped, else the poll interval read at the end).
uint32_t ZenthoraMonitorCycle(MonitorState& st);
// The thread body: cycles until the service phase ends, then only sleeps.
// `stop` (tests) ends it; the daemon passes nullptr and it never returns.
void RunZenthoraMonitor(const std::atomic<bool>* stop);

// ---- flush and readiness -------------------------------------------------------
// One step of the flush for device-feeding UPS `snmp_index` with the start
// code 0x80 or 0x81: 1 done, 0 call again.
int FlashZenthoraWith(int snmp_index, uint8_t code, StorageLock& lock);
// 1 when every controller has ended its flush or its wait has run out; 0
// after a one-second wait (made outside the lock) otherwise.
int CheckCacheFlashEndWith(StorageLock& lock);
// 1 when every controller answered and reports no warning.
int WaitZenthoraStateWith(StorageLock& lock);

// Rule of the readiness of a flush: every SNMP item of every user server
// is done (not a UPS, not linked, or sleeping/off, or still on although
// the device's power-off is done with it, once the time noted for it is
// past `now` and its server can no longer be writing: heard in its
// power-fail jobs (49) no later than the job time-out (this server's
// PFJTimeout) plus that unit's off deadline ago, or reporting its shutdown
// (4) no later than the off deadline ago). Reads the noted units
// (SettledUntil) and pavyr's PFJTimeout.
bool FlushReady(const NetItem& t, int snmp_index, int64_t now);
// A user server has power again: a flush already begun does not cover what
// it writes from now on, so the next flush step sends every controller its
// start again (a controller still flushing then gets a fresh wait instead).
// mymutex held.
void FlushStartsAnew(NetItemStorageBlock& b);

// The used controller entries (StorageCount clamped to 0..10).
int StorageEntries(const NetItemStorageBlock& b);

}  // namespace tarvex::linked

extern "C" {
int FlashZenthora(int snmp_index, int code);
int CheckCacheFlashEnd(void);
int WaitZenthoraState(void);
}
