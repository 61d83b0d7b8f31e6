// storage_sequences.h - the power sequences of the UPS units that feed a
// linked device (a storage array or another device): power-fail off, disk
// watch, sleep, storage power-off and power-on, and what they share: the
// warm-up order, the sync-group rule of one call, the UPS commands through
// the seam and the pure decisions the sequences are built from.
// Owns: which devices a caller is in the power-off of, and the units a
//       power-off left on; the rest is the netItem records and the storage
//       block's SleepThreadRunning / SleepIndex / PowerOnWaitCount.
// Threads: the action step (mymutex held) and the storage sleep thread
//          (not held; it locks around its netItem accesses only). While the
//          sleep thread runs for a UPS, the action step's sequences for that
//          UPS and its peers (SleepMDisk, PowerOffMDisk and its storage
//          power-off, PowerOnMDisk) pass it over, and the thread commands a
//          card only while its UPS is still in the disk watch (19), so the
//          two never command one card; a power failure that overtakes the
//          sleep ends the thread at its next pass and the worker goes on.
//          The OS shutdown's action steps run beside the worker's: one
//          caller at a time is in the power-off of a device (PowerOffMDisk
//          and its storage power-off), a second passes the device over.
// Errors: a UPS command that fails leaves the item's action as it was, so
//         a later pass repeats it; a command whose entry point is not bound
//         is skipped (logged) and counts as failed. The device power-fail
//         off is the exception: the units it puts in the disk action (the
//         user servers' UPS units, the peers, with storage the device's
//         own) are tried kDeviceOffRounds times in one call, and a unit
//         whose card refused them all is left on (waiting for the mains,
//         action 17) rather than tried on every later pass; with storage
//         all of them follow one flush, in the call that ended it. A
//         delayed power-fail off that counts down is no refusal: the
//         device keeps its power failure until it went out. A unit is
//         commanded once per power-off: taken or left, it is not marked
//         again (NoteSettled). A user server's unit in an active sync
//         group gets its group's command (group mode, one per group) once
//         no server the group feeds still runs; a group that also feeds a
//         running server outside the device's power failure, or holds a
//         linked device's unit, gets none, and the unit is left on; so
//         are the units of a user server whose first UPS also feeds a
//         running server that the device's failure does not take down.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "net_item.h"
#include "storage_lock.h"

namespace tarvex::linked {

// ---- orders and groups --------------------------------------------------------------

// The sorts of the warm-up order on explicit arrays (BubSort_Upper and
// BubSort_Lower): ascending / descending by key, values moved with the
// keys; among equal keys the entry that came later comes first.
void SortUpper(int* keys, int* values, int count);
void SortLower(int* keys, int* values, int count);

// The valid peers of SNMP item `index` (its `same` list, at most 32), then
// the item itself.
std::vector<int> PeersAndSelf(const NetItem& t, int index);
// Peers and self by WarmUpNumber: ascending (power-on) or descending.
std::vector<int> WarmUpOrder(const NetItem& t, int index, bool ascending);

// A UPS is an active sync-group member when its configured group is not 0,
// equals the group read from its card, and the card reports it active.
bool ActiveGroupMember(const NetItemSnmp& u);

// The sync groups one call of a sequence has already switched: the first
// active member of a group gets the group command, the others none.
enum class SyncChoice { kPlain, kGroup, kSkip };
class SyncGroups {
 public:
  SyncChoice Choose(const NetItemSnmp& u) const;
  // Enters u's group (only for an active member).
  void Add(const NetItemSnmp& u);

 private:
  std::vector<int32_t> groups_;
};

// ---- UPS commands (through Seams().ups(); `ip` is a copy of IpAddress) ---------------
enum class UpsCall { kDone, kFailed, kMissing };
UpsCall UpsOff(const char* ip, int mode);
UpsCall UpsOn(const char* ip, int mode);
UpsCall UpsSleep(const char* ip, int mode, int64_t seconds);

// now + Sleep_or_Off_actionTime + LowBatteryRunTime + ShutoffDelay.
int32_t OffDeadline(const NetItemSnmp& u, int64_t now);

// ---- pure decisions -------------------------------------------------------------------

// The sleep plan of SleepMDisk from the earliest possible off time and the
// next power-on time (0 = none): no sleep (with the line that says why), or
// a sleep with the wake time (0 = switch off instead).
struct SleepPlan {
  bool sleep = false;
  const char* reason = nullptr;  // format of the no-sleep line (one %ld or none)
  int64_t wake = 0;
};
SleepPlan DecideSleep(int64_t earliest, int64_t next_on, int32_t warm_up, bool storage,
                      int32_t cache_flash_wait);

// The earliest Ontime of the device's user servers that is set and not in
// the past; 0 when none.
int64_t NextUserOnTime(const NetItem& t, int index, int64_t now);

// The disk watch's scan of the user servers (device in action 19): 1 when
// at least one is down and none is still up.
enum class WatchScan { kNotYet, kDown };
WatchScan ScanUsersDown(const NetItem& t, int index, int* cancelled_on_battery);

// The storage sleep thread runs for UPS `index` or one of its peers.
bool SleepThreadBusy(const NetItem& t, int index);

// Server RunFlag classes of the sequences.
bool RunFlagUp(int32_t run_flag);        // 1-4, 50, 51, 64-70, 192 (the watch's "in use")
bool RunFlagRunning(int32_t run_flag);   // 1-3, 51, 64-70, 192 (a shared UPS stays on)

// The units whose part in a device's power-off is done: commanded (their
// card took the switch-off, or their sync group's did), or left on after
// their card refused every try or their sync group had to stay on; each
// with the time by which the switch-off has cut, or would have cut, its
// server's power. Its action cannot say so for long: the UPS monitor ends
// the watch of a unit that went off or reads on line (a stale deadline
// ends it at once; 17 -> 0, 2 -> 0, an output asleep until the mains 2 ->
// 4), and the next pass of the power-off would mark and command it anew,
// and hold the flush for it, on every pass while the flush waits. A unit
// noted here is not marked again by the power-off, and the flush stops
// waiting for one still on at that time. Forgotten when the power-off of
// its device ends or the device's power-on begins; a unit whose server
// runs again goes back to the disk action, to be switched (and given its
// wait) anew when that server is down. mymutex held.
void NoteSettled(int k, int64_t until);
int64_t SettledUntil(int k);  // 0: not noted
// Every unit of device `index` (peers and self) and of its user servers.
void ForgetSettled(const NetItem& t, int index);

// ---- internals of the routines -----------------------------------------------------------
// 0 while a user server runs, while a unit's delayed power-fail off counts
// down, or (with storage) while the flush is not done; 1 once every unit it
// put in the disk action was commanded or left on (see kDeviceOffRounds).
int PowerOffMDiskWith(int index, StorageLock& lock);
// 0 while the flush runs; 1 once it ended and every unit of the device was
// commanded, in the same call, up to kDeviceOffRounds times for a card
// that refused: each takes its new action, and a unit whose card refused
// every time waits for the mains (17) with the others, left on.
int PowerOffMDiskZenthoraWith(int index, StorageLock& lock);
int WatchMDiskWith(int index, StorageLock& lock);
int SleepMDiskWith(int index, StorageLock& lock);
int PowerOnMDiskWith(int index, StorageLock& lock);
// The storage sleep thread's loop; `stop` (tests) ends it, the daemon
// passes nullptr.
void RunStorageSleep(const std::atomic<bool>* stop);

}  // namespace tarvex::linked

extern "C" {
int PowerOffMDisk_Zenthora(int index);
void* StorageSleepMDisk(void* unused);
}
