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
#pragma once

namespace mutex_site {

// ---- linked set (mymutex) ----------------------------------------------------
inline constexpr int kLinkedReceiver = 0;   // message receiver, subordinate receiver
inline constexpr int kWorker1 = 1;          // worker: liveness pass
inline constexpr int kWorker2 = 2;          // worker: own-status derivation
inline constexpr int kActionStep = 3;
inline constexpr int kRequestSend1 = 4;
inline constexpr int kRequestSend2 = 5;
inline constexpr int kStoragePowerOff = 6;
inline constexpr int kOneServerRequest = 7;
inline constexpr int kStatusFileWriter = 13;
// Not numbered by the original call sites: the VM-maintenance code's reads
// and writes of a host's record and the Wake-on-LAN slot rebuild.
inline constexpr int kVmMaintenance = 8;
inline constexpr int kWakeOnLanSlots = 9;
inline constexpr int kUpsMonitor = 10;     // UPS state machine: applying one read
// Not numbered by the original call sites: the IPMI monitor's read-modify-
// writes of netItem and netItem_a (never held across a library call), and
// the IPMI address, rack and information messages.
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
inline constexpr int kOsShutdown = 111;         // the OS shutdown sequence's netItem looks
inline constexpr int kRequestFileFlags = 112;   // the flags a request-file command sets
inline constexpr int kShareDiskSnapshot = 118;  // shared-disk status: netItem read
inline constexpr int kShareDiskUpdate = 119;    // shared-disk status: last states written
inline constexpr int kClusterStartTimeout1 = 120;
inline constexpr int kClusterStartTimeout2 = 121;
inline constexpr int kClusterPacketSender = 122;
inline constexpr int kClusterPacketReceiver = 124;
inline constexpr int kClusterLibBinding = 126;
// 127-130 (cluster API start and end) are free: those calls are serialised
// by the cluster API's own mutex (cluster_link.h), not by mymutex.

// ---- storage code (mymutex) --------------------------------------------------------
inline constexpr int kStorageMonitor1 = 500;
inline constexpr int kStorageMonitor2 = 501;
inline constexpr int kStorageSleepThread = 502;  // the storage sleep thread's netItem updates
inline constexpr int kStorageCacheFlush = 600;

// ---- UPS library (g_hMutexKibVeskStopControl) ----------------------------------
inline constexpr int kTrapStopControl = 0;  // the trap wait's stop flag

// ---- INI layer (its own mutex) and the interface information (g_ifcfg_mutex) --
inline constexpr int kIniRead = 1000;
inline constexpr int kIniWrite = 1001;
inline constexpr int kInterfaceInfoRead = 1000;  // the ".ifconfig" refresh shares the read's number

}  // namespace mutex_site
