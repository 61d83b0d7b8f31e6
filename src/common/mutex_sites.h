// mutex_sites.h - the one list of call-site numbers passed to
// pavyr_pthread_mutex_lock/unlock (mutex_wrappers.h).
// Owns: constants only (no symbols), so every deliverable may include it.
// Threads: any.
// Errors: none.
//
// The numbers only appear in trace and error lines; they are grouped by
// owner: 0-29 the linked set and the cluster server table, 100-130 the
// daemon core, 500-600 the storage code, 1000/1001 the INI layer. Add a
// site here, never as a bare number or a file-local constant.
//
// Besides the sites the design numbers, some code takes mymutex at points
// that were meant to run unlocked; each has a number of its own below and
// the reason it needs the lock. The common reason: the status-file writer
// copies the whole of netItem (and netItem_a) under the lock in the worker,
// so any write of the table from another thread without it races with
// that copy, besides the field-level races named at each site.
#pragma once

namespace mutex_site {

// ---- linked set (mymutex) ----------------------------------------------------
// Message receiver and subordinate receiver. The receiver also holds it
// for the sender look-up, the code-set reply, the send-address tracking
// record and the IPMI wait state of the sender (it writes Ontime and
// netItem_a's IPMI state, which the worker, the IPMI monitor and the
// status-file writer touch too).
inline constexpr int kLinkedReceiver = 0;
// Worker: liveness pass; also the worker's other short reads and writes of
// the trailer (MasterIndex, workerRound, changeCounter and offCountdown,
// which the receiver writes) and the action-data poll's choice, which reads
// MasterIndex and the master's address while the receiver may store them.
inline constexpr int kWorker1 = 1;
inline constexpr int kWorker2 = 2;          // worker: own-status derivation and announcements
inline constexpr int kActionStep = 3;
inline constexpr int kRequestSend1 = 4;
inline constexpr int kRequestSend2 = 5;
inline constexpr int kStoragePowerOff = 6;
inline constexpr int kOneServerRequest = 7;
inline constexpr int kStatusFileWriter = 13;
// Sites of our own (see above):
// The VM manager's command reads a host's record and stores the mode it set
// (GexMainteMode, changeCounter): it runs in the receiver thread and in the
// worker, both of which may run it for the same host; the pool-server check
// reads the records the receiver updates. Never held across the command.
inline constexpr int kVmMaintenance = 8;
// The worker's Wake-on-LAN slot rebuild writes netItem_a's slots, which the
// IPMI monitor reads for its wake-ups.
inline constexpr int kWakeOnLanSlots = 9;
// The UPS state machine (worker) applies each card reading to status,
// action and the timers, which the receiver reads for action-data answers
// and resets on a server's normal report, and the action step changes.
inline constexpr int kUpsMonitor = 10;
// The IPMI monitor's read-modify-writes of netItem and netItem_a (never held
// across a library call), and the IPMI address, rack and information
// messages: the receiver writes the same IPMI states, countdowns and learnt
// addresses, and the OS shutdown reads them.
inline constexpr int kIpmiDiscovery = 14;
inline constexpr int kIpmiStatusScan = 15;
inline constexpr int kIpmiPowerControl = 16;
inline constexpr int kIpmiMessages = 17;

// ---- cluster server table (mymutex), 20-29 --------------------------------------
inline constexpr int kClusterEnumReset = 20;     // each enumeration empties the table
inline constexpr int kClusterEnumCallback = 21;  // one enumerated server appended
inline constexpr int kClusterOwnStatus = 22;     // SetMyServerStatus
inline constexpr int kClusterOwnStatus2 = 23;    // SetMyServerStatus2
inline constexpr int kClusterPeerStatus = 24;    // SetMultiServerStatus
inline constexpr int kClusterName = 25;          // the cluster name and its copy
inline constexpr int kClusterSummary = 26;       // CheckMultiServerStatus

// ---- daemon core (mymutex), 100-130 ----------------------------------------------
inline constexpr int kStopHandler = 100;
inline constexpr int kConsoleCommandSender = 101;
inline constexpr int kUdpClient = 106;
inline constexpr int kScheduleThread = 110;     // also the web console's reboot request
// Sites of our own (see the top): the OS shutdown sequence (main thread)
// counts the other servers' RunFlag and its UPS units' actions while the
// receiver and the worker change them, writes its own RunFlag, Ontime and
// request_RunFlag, runs the server executor for its own UPS units, and
// fills the status and command frames the console sender reads.
inline constexpr int kOsShutdown = 111;
// The request file's pass (main thread) stores the flags its command sets
// while the schedule thread and the receiver set others of the same record.
inline constexpr int kRequestFileFlags = 112;
// The shared-disk status (main thread) takes its snapshot of netItem and
// stores its last states while the worker changes the table.
inline constexpr int kShareDiskSnapshot = 118;
inline constexpr int kShareDiskUpdate = 119;
inline constexpr int kClusterStartTimeout1 = 120;
inline constexpr int kClusterStartTimeout2 = 121;
inline constexpr int kClusterPacketSender = 122;
inline constexpr int kClusterPacketReceiver = 124;
inline constexpr int kClusterLibBinding = 126;
// 127-130 (cluster API start and end) are free: those calls are serialised
// by the cluster API's own mutex (cluster_link.h), not by mymutex, so that
// the enumeration callback, which records each server under mymutex, cannot
// deadlock with a thread that holds mymutex and waits for the API.

// ---- storage code (mymutex) --------------------------------------------------------
inline constexpr int kStorageMonitor1 = 500;
inline constexpr int kStorageMonitor2 = 501;
// Site of our own: the storage sleep thread's updates of netItem (the
// actions and times of the units it puts to sleep), which the action step
// in the worker changes too.
inline constexpr int kStorageSleepThread = 502;
inline constexpr int kStorageCacheFlush = 600;

// ---- UPS library (g_hMutexKibVeskStopControl) ----------------------------------
inline constexpr int kTrapStopControl = 0;  // the trap wait's stop flag

// ---- INI layer (its own mutex) and the interface information (g_ifcfg_mutex) --
inline constexpr int kIniRead = 1000;
inline constexpr int kIniWrite = 1001;
inline constexpr int kInterfaceInfoRead = 1000;  // the ".ifconfig" refresh shares the read's number

}  // namespace mutex_site
