// net_item.h - the linked-set table: every server, every SNMP-managed UPS or
// device, the storage-controller settings and the set-wide counters. The
// linked set fills and keeps it; the daemon core reads it too (start-up,
// the shared-disk status, the UDP link, the OS shutdown sequence).
// Owns: the three process-wide records `netItem`, `netItem_save` (the copy
// last written to the status file) and `netItem_a` (per-server IPMI, rack and
// Wake-on-LAN side table). They live as long as the process.
// Threads: zeroed and filled by YRserverSetup and patched by
// YRserverRestoreStatus at start-up, before any linked-set thread runs; from
// then on every reader or writer of `netItem` holds `mymutex` (through
// pavyr_pthread_mutex_lock/unlock) around each group of accesses. The
// status-file writer copies the whole record under the mutex and works on the
// copy; `netItem_save` is touched by that writer only. No field is atomic.
// Layout: in-memory only (nothing here is written as raw bytes to a file or
// the wire), but every field is fixed-width as the set's 32-bit origin had
// it: indexes and times are int32, texts are NUL-terminated fixed arrays.
// Errors: none; plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvex::linked {

// Every index field and every index list uses this for "no item".
inline constexpr int32_t kNoItem = 99999;
inline constexpr int kMaxServers = 130;
inline constexpr int kMaxSnmp = 130;
inline constexpr int kMaxSame = 32;
inline constexpr int kMaxStorage = 10;
inline constexpr int kUpsInfoBase = 1000;   // first UPS information index
inline constexpr int kUpsInfoSlots = 300;   // indexes 1000..1299
inline constexpr int kWolSlots = 5;
inline constexpr int kWolTextSize = 64;
inline constexpr int kWakeTableSize = 17;   // racks x units of the wake table
inline constexpr int32_t kOntimeMainsReturn = 49;  // Ontime marker, not a time
inline constexpr int32_t kOtherGroupType = 800;    // added to other groups' types

// One linked server (a node of type 1 or 2 of the network tree).
struct NetItemServer {
  char name[33];
  char IpAddress[35];
  int32_t type;            // 1 control terminal, 2 linked terminal, 801/802 other group
  char Code[16];           // group access code, at most 15 characters
  int32_t EsxServer;
  int32_t Clinux;
  int32_t Oldlinux;
  int32_t snmpCount;       // used entries of snmp[]
  int32_t snmp[kMaxSnmp];  // SnmpList indexes of the UPS units feeding it
  char path[256];
  char GroupPath[256];
  char GexMainteMode[256];
  int32_t RunFlag;
  int32_t lastHeard;       // time_t
  int32_t RunFlag_checker;
  int32_t request_RunFlag;
  int32_t actionDone;
  int32_t Ontime;          // time_t; kOntimeMainsReturn = back with mains power
  int32_t Offtime;         // time_t
  int32_t wrongMaster;
  int32_t offLogged;
  int32_t reportFlag2;
  int32_t pfailLogged;
  int32_t reportFlag3;
  int32_t disk_action;
  int32_t actionCheck;
  int32_t actionCheck2;
  // Monotonic reading of lastHeard (linked/worker/liveness.h): every
  // silence test uses it, so a wall-clock step never makes the set look
  // dead. 0 = never heard.
  int32_t lastHeardMono;
};

// One SNMP-managed UPS (type 0) or linked device (types 3..31).
struct NetItemSnmp {
  char name[33];
  char IpAddress[35];
  int32_t type;              // 0 UPS, 3..31 device, 800/803 other group
  char Community[16];
  int32_t serverCount;
  int32_t server[kMaxServers];
  int32_t MinNeed;
  int32_t sameCount;
  int32_t same[kMaxSame];
  int32_t userCount;
  int32_t user[kMaxServers];
  char path[256];
  int32_t Power_fail_wait;
  int32_t AutoReturn;
  int32_t AutoReturnSw;
  int32_t AutoReturnSwMode;
  int32_t WarmUpNumber;
  int32_t stateWork1;
  int32_t shareDiskStatus;   // 99 = no status yet
  int32_t infoErrors;
  int32_t status;            // upsBasicOutputStatus, kNoItem = no answer
  int32_t status_before;
  int32_t contactTime;       // time_t
  int32_t inputOk;
  int32_t active;
  int32_t Battrun;
  int32_t action;
  int32_t action_before;
  int32_t actionSaved;
  int32_t actionDone;
  int32_t Offtime;           // time_t
  int32_t upsOfftime;        // time_t
  int32_t Ontime;            // time_t
  int32_t ShutoffDelay;
  int32_t LowBatteryRunTime;
  int32_t WarmUpTime;
  int32_t onTime;
  int32_t onTimeBase;        // time_t
  // Working words of the UPS state machine.
  int32_t actionTimer;       // time_t deadline of the current watch
  int32_t errorSince;        // time_t of the first unanswered read
  int32_t onlineSeen;
  int32_t pfailLatch;
  int32_t boostCount;
  int32_t trimCount;
  int32_t bypassFailLatch;
  int32_t HighTransferVolt;
  int32_t LowTransferVolt;
  int32_t involt;            // kNoItem = not read
  int32_t lastTemp;
  int32_t HighTemp;
  int32_t LowTemp;
  int32_t errorLatch;
  int32_t bypassLatch;
  int32_t tempCount;
  int32_t partingLatch;
  int32_t batteryNeeds;
  int32_t batteryLatch;
  int32_t upsOnTime;         // time_t sent with the last sleep command
  int32_t stateWork2;
  int32_t PowerFailOffDelayTime;
  int32_t PowerFailOffStartTime;  // time_t
  int32_t SCG_MGN;
  int32_t SCG_MGN_now;
  int32_t SCGonoff;
  char SCG_MIP[64];
  int32_t SCG_PSD;
  int32_t SCG_RBCO;
  int32_t SCGN;
  char SyncSts[64];
};

// One storage controller.
struct NetItemStorage {
  int32_t FirstConnect;
  char Address[36];
  int32_t Connected;
  int32_t LastAnswerTime;    // time_t
  int32_t FlushSent;
  int32_t FlushSentTime;     // time_t
  int32_t work1;
  int32_t work2;
  uint8_t Reply[20];
  uint8_t Latched;
};

struct NetItemStorageBlock {
  int32_t Storage;           // 1 = storage linkage on
  int32_t StorageCount;      // 0..kMaxStorage
  int32_t StoragePort;
  int32_t ActionPowerFailure;
  int32_t CacheFlashWait;
  int32_t CacheFlashWatchInterval;
  int32_t WatchInterval;
  int32_t ErrWaitTime;
  int32_t PollInterval;
  int32_t PollingStopped;
  int32_t PollingStopLogged;
  int32_t debugmode;
  int32_t SleepThreadRunning;
  int32_t SleepIndex;
  int32_t PowerOnWaitCount;
  NetItemStorage entry[kMaxStorage];
};

// Console send-address tracking of the code-set request.
struct NetItemSendIpTrack {
  char TrackIp[33];          // the tracked (master's) address
  char TrackIp2[33];         // a second candidate
  char SavedSendIp[34];      // send address to return to
  int32_t SetTime;           // time_t SET
  int32_t InTime;            // time_t IN
  int32_t InTime2;           // time_t IN2
  int32_t Count;             // requests from the tracked address
  int32_t Count2;            // requests from the second address
  int32_t Changed;           // 1 while SendIp is switched to the tracked address
};

struct NetItem {
  NetItemServer ServerList[kMaxServers];
  NetItemSnmp SnmpList[kMaxSnmp];
  NetItemStorageBlock StorageBlock;
  // Trailer.
  int32_t WarmUpNumberSt;
  int32_t changeCounter;
  int32_t CheckCounter;
  int32_t myIndex;           // kNoItem = this server is not in the set
  int32_t ServerCount;       // this group's records only
  int32_t SnmpCount;         // this group's records only
  int32_t workerRound;
  int32_t roundWork;
  int32_t serverScan;
  int32_t snmpScan;
  int32_t MasterIndex;       // kNoItem = none
  int32_t SnmpErrorShutdown;
  int32_t SnmpErrorTime;
  NetItemSendIpTrack SendIP;
  int32_t report_wait;       // seconds
  int32_t offCountdown;
  int32_t UPSinfoIndexToSnmpListIndex[kUpsInfoSlots];  // -1 = none
  int32_t SnmpPowerFail;
  int32_t SnmpAutoRunning;
  int32_t actionWork;
};

// This server's own Wake-on-LAN data when it is not in the set.
struct NetItemIpmiHead {
  char Mac[32];
  char WOLIP[kWolSlots][kWolTextSize];
};

// Per linked server, same index as ServerList.
struct NetItemIpmi {
  char WOLIP[kWolSlots][kWolTextSize];
  int32_t IpmiState;         // 1 on after wake, 2 running, 4 OFF countdown, 14 off, 15 wait ON, 53 restart
  int32_t IpmiCounter;       // countdown of the current state
  int32_t OffCountdown;      // ICMB OFF countdown
  int32_t IpmiTime;          // time_t of the current state
  int32_t IpmiAction;        // IPMI action code
  int32_t PowerOffTimer;     // configured OFF delay, seconds
  int32_t rack;
  char Mac[32];              // configured MAC text (tree key Mac)
  uint8_t SlotID;            // 255 = not set
  uint8_t BoxID;             // 255 = not set, 0xFE = found by MAC only
  uint16_t ICMB;             // 0 = none
  char LearntMac[18];        // "xx-xx-xx-xx-xx-xx" from the server's answer
  char LearntIp[16];
  char LearntMask[16];
  int32_t MacAskTime;        // time_t of the last MAC request
  uint8_t IcmbBox;           // position bytes shown as BoxSlot
  uint8_t IcmbSlot;
  uint8_t IcmbRack;
  uint8_t DCLink;
  uint8_t PowerStatus[3];    // bit 0 of [0] = chassis power on
  uint8_t ACPIStatus[2];
  uint8_t RestartCause[2];
  uint8_t MachineType;
  int32_t PowerControl;      // 1 = this server is powered off by IPMI
  int32_t PowerCapability;   // power-control capability bits
  // The two IPMI working words a normal status report clears are the
  // monitor's syslog-once marks (99 once the line was written), so a server
  // that came back up is reported again at its next power-on or -off.
  union {
    int32_t IpmiWork1;
    int32_t PowerOnLogged;
  };
  union {
    int32_t IpmiWork2;
    int32_t PowerOffLogged;
  };
  uint8_t IpmiInfo[692];     // the IPMI library's server information
  int32_t IpmiInfoFound;
  uint8_t FindByMac;         // 0xFF: next look-up goes by MAC
  int32_t SoftOffTime;       // time_t of the ACPI soft-off
};

struct NetItemWakeUnit {
  int32_t WakeOnWait;        // spacing of wake-ups in this unit, seconds
  int32_t LastSlot;
  int32_t LastTime;          // time_t
};

struct NetItemA {
  NetItemIpmiHead Own;
  NetItemIpmi Ipmi[kMaxServers];
  NetItemWakeUnit WakeTable[kWakeTableSize][kWakeTableSize];
};

static_assert(sizeof(int32_t) == 4 && alignof(NetItem) == 4);

// True when `i` is an index into a table of `n` records.
inline bool ValidIndex(int32_t i, int32_t n) { return i >= 0 && i < n && i != kNoItem; }

// True when this server has its own record in the set. Without a MyName the
// table stays zero and myIndex 0 would point at an empty record: senders use
// this instead of comparing myIndex with kNoItem.
inline bool SelfInSet(const NetItem& t) {
  return ValidIndex(t.myIndex, kMaxServers) && t.ServerList[t.myIndex].name[0] != '\0';
}

// The byte length of an item's name as its tree path ends with it
// ("...\name"), for the path arithmetic that cuts the name off. A record
// keeps only the first 32 bytes of a longer name: when the name fills its
// field and the path's last component begins with it, that component is the
// whole name. Otherwise the record's name is measured.
inline size_t TreeNameLength(std::string_view path, std::string_view name) {
  constexpr size_t kNameField = sizeof(NetItemSnmp::name) - 1;
  static_assert(sizeof(NetItemServer::name) - 1 == kNameField);
  if (name.size() < kNameField) return name.size();
  const size_t slash = path.rfind('\\');
  if (slash == std::string_view::npos) return name.size();
  const std::string_view last = path.substr(slash + 1);
  return last.substr(0, name.size()) == name ? last.size() : name.size();
}

}  // namespace tarvex::linked

// The process-wide records (external linkage, defined in net_item.cc).
extern tarvex::linked::NetItem netItem;
extern tarvex::linked::NetItem netItem_save;
extern tarvex::linked::NetItemA netItem_a;
