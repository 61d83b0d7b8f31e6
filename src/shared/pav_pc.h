// pav_pc.h - the daemon's one state record `PavPc`, reached through `pavyr`,
// its 'Z' guard area, and the daemon mutex `mymutex` with its scoped locks.
// The daemon core owns the record; the linked set reads and sets it too.
// Owns: the static record (zeroed by StartCommonShareMem, alive until the
//       process ends), the guard area check, mymutex and its scoped lock.
// Threads: every thread of the daemon and of the linked set reads and writes
//          the record. Flags written by one thread and polled by others are
//          std::atomic<int32_t>; the three 56-byte frames, the cluster server
//          table and netItem are guarded by mymutex (pavyr_pthread_mutex_lock
//          in mutex_wrappers.h). Configuration fields are written once at
//          start-up before the threads they serve exist.
// Errors: nothing here fails; a broken guard area is logged and repaired.
//
// The record is process memory only (never written to a file or sent), so
// pointers and function pointers are fine inside it; the frames it embeds are
// NetItemMessage, whose bytes travel only through net_item_message.h.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "mutex_sites.h"
#include "mutex_wrappers.h"
#include "net_item_message.h"

using AtomicFlag = std::atomic<int32_t>;

// ---- bound entry points ------------------------------------------------------
// Each table is a run of function pointers in the order the names table
// gives, so a binder can fill slot i from dlsym(kXxxEntryNames[i]) with
// SetEntrySlot(). Every caller tests its entry for NULL before each call.

// UPS SNMP access library (libvelkor builds). BOOL results: 1 done, 0 failed.
struct UpsEntryTable {
  int (*KibVeskGet)(int dummyVeskComPort, unsigned short* dummyVeskUa, char* sVeskReceiveData);
  int (*KibVeskStop)(void);
  int (*PavYrSnmpCheck)(void);
  int (*PavYrGetInfo)(char* data, int index);
  int (*GetUpsStatusFromSnmp)(char* ip, int* sts);
  int (*SetUpsOffbySnmp)(char* ip, int mode);
  int (*SetUpsOnbySnmp)(char* ip, int mode);
  int (*GetUpsInputStatusFromSnmp)(char* ip, int* sts);
  int (*SetUpsShutdownDelaybySnmp)(char* ip, uint32_t delay);
  int (*GetUpsDetailStatusFromSnmp)(char* ip, int* outsts, int* involt, int* charge, int* Battrun,
                                    int* BatteryCause);
  int (*GetUpsDetailStatusFromSnmp2)(char* ip, int* outsts, int* involt, int* charge, int* Battrun,
                                     int* temp, int* BatteryNeeds, int* BatteryCause);
  int (*SetUpsPowerFailOffbySnmp)(char* ip);
  int (*SetUpsSleepOffbySnmp)(char* ip, int mode, time_t ontime);
  int (*UPSCheckSnmpRequest)(int index, int flag);
  int (*UPSCheckSnmpRequest2)(int index, int flag);
  int (*WaitTrelStartUp)(time_t WaitTime);  // WaitTime is not used by the library
  int (*GetUpsDetailStatusFromSnmp3)(char* ip, int* MGN, int* SCGonoff, int* PSD, int* RBCO,
                                     int* SCGN, char* SyncSts);
  int (*SetUpsSyncActivebySnmp)(char* ip, int val);
};
inline constexpr int kUpsEntryCount = 18;
inline constexpr const char* kUpsEntryNames[kUpsEntryCount] = {
    "KibVeskGet",
    "KibVeskStop",
    "PavYrSnmpCheck",
    "PavYrGetInfo",
    "GetUpsStatusFromSnmp",
    "SetUpsOffbySnmp",
    "SetUpsOnbySnmp",
    "GetUpsInputStatusFromSnmp",
    "SetUpsShutdownDelaybySnmp",
    "GetUpsDetailStatusFromSnmp",
    "GetUpsDetailStatusFromSnmp2",
    "SetUpsPowerFailOffbySnmp",
    "SetUpsSleepOffbySnmp",
    "UPSCheckSnmpRequest",
    "UPSCheckSnmpRequest2",
    "WaitTrelStartUp",
    "GetUpsDetailStatusFromSnmp3",
    "SetUpsSyncActivebySnmp",
};
static_assert(sizeof(UpsEntryTable) == kUpsEntryCount * sizeof(void (*)()));

// The cluster manager's API library (outside the system). All int results.
using HuxEnumCallback = int (*)(const char* server_name);
struct HuxApiTable {
  int (*HuxInitializeApi)(int* handle, int version, int timeout);
  int (*HuxTerminateApi)(int handle);
  int (*HuxGetLastError)(void);
  int (*HuxGetClusterName)(char* name, int* length);
  int (*HuxEnumServer)(HuxEnumCallback callback, int context);
  int (*HuxGetServerStatus)(const char* server, unsigned* status);
  int (*HuxClusterShutdown)(int a, int b);
  int (*HuxServerShutdown)(int a);
};
inline constexpr int kHuxApiCount = 8;
inline constexpr const char* kHuxApiNames[kHuxApiCount] = {
    "HuxInitializeApi", "HuxTerminateApi", "HuxGetLastError",   "HuxGetClusterName",
    "HuxEnumServer",    "HuxGetServerStatus", "HuxClusterShutdown", "HuxServerShutdown",
};
static_assert(sizeof(HuxApiTable) == kHuxApiCount * sizeof(void (*)()));

// The IPMI helper library (outside the system). 0 = success.
struct IpmiEntryTable {
  int (*YR_FindConfig2)(void* info, int by, int mode, unsigned* status);
  int (*YR_read_status)(void* info, int what, int remote, int icmb, unsigned* status);
  int (*YR_CheckIPMI_SA)(unsigned* status);
  int (*YR_GetChassisStatus)(void* out, int what, int icmb, unsigned* status);
  int (*YR_GetSystemRestartCause)(void* out, int what, int icmb, unsigned* status);
  int (*YR_ChassisControl)(int power_on, int what, int icmb, unsigned* status);
};
inline constexpr int kIpmiEntryCount = 6;
inline constexpr const char* kIpmiEntryNames[kIpmiEntryCount] = {
    "YR_FindConfig2",      "YR_read_status",           "YR_CheckIPMI_SA",
    "YR_GetChassisStatus", "YR_GetSystemRestartCause", "YR_ChassisControl",
};
static_assert(sizeof(IpmiEntryTable) == kIpmiEntryCount * sizeof(void (*)()));

// Stores a looked-up symbol into slot `index` of one of the tables above
// (index checked against `count`; false when out of range).
bool SetEntrySlot(void* table, int count, int index, void* symbol);

// ---- small parts of the record ---------------------------------------------

// Installed-component table entries, in this order (labels as logged).
enum InstalledEditionIndex : int {
  kEditionYR = 0,
  kEditionYR_E = 1,
  kEditionYR_M = 2,
  kEditionYRB_E = 3,
  kEditionYRB_M = 4,
  kEditionYRL = 5,
  kEditionYRL_M = 6,
  kEditionCount = 7,
};
inline constexpr const char* kEditionLabels[kEditionCount] = {"YR",    "YR_E", "YR_M", "YRB_E",
                                                              "YRB_M", "YRL",  "YRL_M"};
// Service modes (`service`), as the installed editions give them.
inline constexpr int32_t kServiceFull = 900;        // full linked-set member
inline constexpr int32_t kServiceSubordinate = 1;   // obeys the console's group only
inline constexpr int32_t kServiceNone = 0;
// Linkage modes (`everythingCon`): 0 none, 1 IPMI, 2 blade console, 3 VM maintenance.
inline constexpr int32_t kLinkageNone = 0;
inline constexpr int32_t kLinkageIpmi = 1;
inline constexpr int32_t kLinkageBladeConsole = 2;
inline constexpr int32_t kLinkageVmMaintenance = 3;

struct InstalledEdition {
  int32_t installed;  // 0/1
  char origin1[65];
  char origin2[65];
};

// One cluster server, in the cluster manager's enumeration order.
struct ClusterServerEntry {
  char name[16];     // cut to 15 characters; empty = free
  uint32_t address;  // IPv4, network byte order, of the last packet; 0 none
  int32_t status;    // 0 unknown, 2 running, 3 shutdown req, 4 power-off req, 5 power fail, 7 normal
  uint8_t running;   // 1 after a status 2, 0 after a status 7
  uint8_t countdown; // ageing counter of the status
};
inline constexpr int kClusterServerMax = 16;
inline constexpr size_t kClusterPacketSize = 48;

inline constexpr size_t kGuardAreaSize = 4096;
inline constexpr char kGuardByte = 'Z';

static_assert(sizeof(struct utsname) == 390, "UtsInfo is the 6 x 65-byte uname record");
static_assert(sizeof(sockaddr_in) == 16);

// ---- values of the record's words ------------------------------------------
// (`service` and `everythingCon`: kService*, kLinkage* above; `PavPcStatus`:
// kPhase* after the record.)

// `CPort`: the connection kind. kCPortLinked after initialisation; the
// fix-up after the linked-set setup leaves it or sets kCPortNone by the
// installed editions.
inline constexpr int32_t kCPortNone = 0;
inline constexpr int32_t kCPortLinked = 9;

// `SendPort` / `SendPortNo`: the UDP port of the linked set and the console
// when nothing else is configured.
inline constexpr int32_t kDefaultSendPort = 6000;

// `DebugBits`: bit 0 adds trace lines (bit 2 traces every action-data send).
inline constexpr uint8_t kDebugBitTrace = 0x01;

// `ClusterKind`: the kind of an accepted cluster-manager shutdown (0 none).
inline constexpr int32_t kClusterKindServer = 1;   // this server only
inline constexpr int32_t kClusterKindCluster = 2;  // the whole cluster

// `LinkStatus`: the request state and link state of this server's SNMP UPS
// link (0 nothing ordered).
inline constexpr int32_t kLinkStatusOrdered = 4;
inline constexpr int32_t kLinkStatusPowerOffOrdered = 50;
inline constexpr int32_t kLinkStatusSnmpError = 52;  // the OS shutdown sends no UPS command

// ---- the record ------------------------------------------------------------

struct PavPc {
  // Head: progress words, identity, tracing
  AtomicFlag IpmiMonitorStep;     // IPMI monitor start-up progress; start-up waits for >= 2
  AtomicFlag StorageMonitorWord;  // storage monitor working word
  AtomicFlag StorageSleepWord;    // storage sleep sequence working word
  char VersionText[10];           // "03.434"
  int32_t TraceMode;              // config.vsk [Vesk] TraceMode "ON" -> 1
  int32_t MutexTraceMode;         // "ON" -> every daemon-mutex lock/unlock logged
  int32_t MutexMode;              // 0 blocking, 1 bounded try-lock, other: every lock fails
  char CName[16];                 // this server's name, at most 15 characters
  int32_t ReservedWords[5];
  uint8_t ReservedBytes[4];
  AtomicFlag ShutdownRequest;     // request words of the worker and the receiver
  AtomicFlag ShutdownRequest2;
  char NextOnText[4][11];         // "YYMMDDhhmm" next power-on texts

  // Service phase and linkage
  AtomicFlag PavPcStatus;         // kPhase*: 1 starting, 2 running, 7 shutting down
  int32_t CPort;                  // kCPort*: 9 at start, fixed up after the linked-set setup
  struct utsname UtsInfo;         // uname at start-up
  int32_t StatusSendTimer;        // seconds
  int32_t SJ, SJTimeout;          // start-up jobs switch and its time-out word
  int32_t EJ, EJTimeout;          // normal shutdown jobs switch, minutes
  int32_t PFJ, PFJTimeout;        // power-fail shutdown jobs mode, minutes
  int32_t schedule;               // 0 none, 1 OFF and ON, 2 ON only, 3 OFF only
  int32_t SendPort;               // UDP port of the linked set and the console

  // Sockets and 56-byte frames (frames under mymutex)
  AtomicFlag ServerSocket;        // receive socket of the UDP server thread
  AtomicFlag ClientFD;            // client UDP socket
  AtomicFlag CommandSocket;       // socket of the command sender
  sockaddr_in ConsoleAddr;        // the console's address
  NetItemMessage RecvFrame;       // last message received
  NetItemMessage StatusFrame;     // this server's status message
  NetItemMessage CommandFrame;    // command sent to the console at shutdown
  AtomicFlag SchedOffActive;      // 1 while a scheduled power-off time has been reached
  AtomicFlag EndFlag;             // 0 running; 1 once, late in the OS shutdown

  // Power-off decision
  AtomicFlag DecisionState;       // written by the main loop only
  // Wall time (time_t as int32) of the first decision past idle and pending
  // (the shutdown under way); 0 before. Main loop only.
  AtomicFlag ShutdownBegan;
  // 1 once the master's OS shutdown has turned its own record from 192 to
  // 4 or 49 (so that its own last action steps order its peers and command
  // its units): the set is still told 192 while it remains the master,
  // until it falls silent (set_roles.h), and a higher index's claim is
  // answered as the master would. Set by the OS shutdown (main thread),
  // never cleared; read by the status exchange and the dispatcher.
  AtomicFlag MasterOfficeHeld;
  char LastCheckLine[256];        // main loop only
  AtomicFlag EJState;             // normal job-thread guard counter
  AtomicFlag PFJState;            // power-fail job-thread guard counter
  AtomicFlag Mode;                // bit 1 (value 2): reboot instead of power-off
  AtomicFlag PFClusterCountdown;  // passes left in decision state 69
  AtomicFlag PF;                  // power-fail shutdown ordered
  AtomicFlag Time;                // schedule power-off time reached
  AtomicFlag Manual;              // manual power-off requested
  AtomicFlag Reboot;              // the requested power-off is a reboot

  // SNMP group identity and the shared send socket
  char SnmpName[16];              // snmp.vsk [SNMP] NAME: group access code
  uint16_t SendPortNo;            // port of every NetItemMessage sender
  char SendIp[66];                // snmp.vsk [SNMP] SEND_IP
  AtomicFlag SendSocket;          // shared UDP send socket; -1 when none
  char GuardArea[kGuardAreaSize]; // all 'Z'

  // UPS SNMP access library
  int32_t service;                // kService*: 900 full, 1 subordinate, 0 none
  void* UpsLibHandle;             // the bound build; nullptr when none
  UpsEntryTable UpsEntry;
  uint8_t DebugBits;              // snmp.vsk [SNMP] DEBUG; kDebugBit*
  AtomicFlag Ctrl;                // master ordered this server's power-off
  AtomicFlag LinkStatus;          // kLinkStatus*: request and SNMP link state; 52 link error

  // Cluster-manager linkage
  int32_t cluster;                // PavHuxSw: 0 off, 1..4 on
  AtomicFlag ClusterNotice;
  AtomicFlag ClusterWaitMin;
  AtomicFlag ClusterNoticeStep;
  int32_t port;                   // cluster packet port ([Hux] Port)
  int32_t pfail_cldown;           // PavHuxDownSw
  int32_t cldown_timeout;         // PavHuxDownTm, minutes
  char ClusterSendAddr[24];       // [Hux] SendAddress
  std::atomic<void*> ClusterLibHandle;
  HuxApiTable HuxApi;
  AtomicFlag ApiHandle;           // handle from HuxInitializeApi
  AtomicFlag ClusterSendSocket;   // -1 when closed
  AtomicFlag ClusterRecvSocket;   // -1 when closed
  uint8_t ClusterPacketOut[kClusterPacketSize];  // through the cluster packet codec only
  uint8_t ClusterPacketIn[kClusterPacketSize];
  AtomicFlag ClusterPacketStatus; // status value of the outgoing packet
  char ClusterName[16];           // from HuxGetClusterName; empty until known
  char ClusterNameCopy[16];       // copy taken for the main loop's log line
  ClusterServerEntry ClusterServers[kClusterServerMax];  // under mymutex
  int32_t ClusterServerCount;     // 0..16, under mymutex
  AtomicFlag ClusterPowerFailWait;  // minutes; copy of cldown_timeout at binding
  AtomicFlag ClusterSendInterval;   // seconds between packets (5 at binding)
  AtomicFlag ClusterAccepted;     // a cluster or server shutdown was accepted
  AtomicFlag ClusterKind;         // kClusterKind*: 1 server only, 2 whole cluster
  AtomicFlag ClusterUp;           // local cluster status has the up bit
  AtomicFlag ClusterCommOK;       // cluster name known and up bit set
  AtomicFlag ClusterLibLinked;    // library-linked flag
  AtomicFlag ClusterLink;         // cluster-link flag (second linked flag)
  AtomicFlag ClusterServerOnly;   // bit 0: shut down this server only
  AtomicFlag ClusterWaitCount;    // passes waited for the others (limit 30)
  AtomicFlag ClusterShutdownCalled;  // PavHuxShutDown made once in 66/69
  AtomicFlag ClusterInitError;    // last error codes (-1 while a call runs)
  AtomicFlag ClusterEnumError;
  AtomicFlag ClusterTermError;

  // Jobs, schedule, editions, IPMI
  uint8_t JobDone[100];           // one done-byte per shutdown-job line
  AtomicFlag EndJobDone;          // shutdown-job runner finished
  AtomicFlag NextOffTime;         // time_t as int32; 0 none
  AtomicFlag NextOnTime;          // time_t as int32; 0 none
  int32_t everythingCon;          // linkage mode 0..3
  AtomicFlag IpmiMonitorWord;     // IPMI monitor state
  AtomicFlag LocalIpmiKnown;      // local IPMI controller known
  AtomicFlag IpmiRequestWord;     // IPMI request word, cleared at start-up
  void* IpmiLibHandle;
  IpmiEntryTable IpmiEntry;
  AtomicFlag IcmbPowerOff;        // power-off by ICMB in progress
  InstalledEdition InstalledEditions[kEditionCount];
  AtomicFlag SchedReboot;         // ON time == OFF time + 60 s
  AtomicFlag ConsoleOffReceived;  // console power-off or reboot arrived
  AtomicFlag VmMainteFeature;     // VM maintenance switch
  AtomicFlag VmMainteWord;        // VM maintenance state
  AtomicFlag UpsPowerFailWord;    // working word of the UPS power-fail code
  AtomicFlag StorageWord;         // working word of the storage code
  int32_t GroupControl;           // storage group control switch
  int32_t GroupControlTm;         // minutes to wait for storage at shutdown
  int32_t PFPFlag;                // 1: run PFP instead of the shutdown command
  char PFP[128];                  // power-fail shutdown program path
  char PFPP[128];                 // its parameters
  char InstallDir[260];           // the install root
  AtomicFlag JobWord;             // a further descriptor every job child closes
  int32_t ControlMode;            // 0: shutdown jobs always get their whole time-out
  char ShutdownCommand[256];      // snmp.vsk [SNMP] ShutdownCommand
};

static_assert(sizeof(AtomicFlag) == 4 && AtomicFlag::is_always_lock_free);

// Service phases held in PavPcStatus.
inline constexpr int32_t kPhaseStarting = 1;      // record initialised
inline constexpr int32_t kPhaseRunning = 2;       // long-lived threads started
inline constexpr int32_t kPhaseStopping = 3;      // read as stopping by the linked set
inline constexpr int32_t kPhaseHandOver = 5;      // a master seeing it hands its role over
inline constexpr int32_t kPhaseShuttingDown = 7;  // OS shutdown sequence begun

// The one record and the pointer every thread reaches it by (nullptr until
// StartCommonShareMem).
extern PavPc* pavyr;

// The daemon mutex of netItem, the three frames and the cluster server table.
extern pthread_mutex_t mymutex;

// Holds mymutex for one scope through the traced wrappers, with the call
// site (mutex_sites.h) the lock and the unlock both report. A refused lock
// (MutexMode 1 after its tries) is tried again until it is had, so nothing
// the mutex guards is touched without it.
class MyMutexLock : public PavyrMutexHold {
 public:
  explicit MyMutexLock(int site) : PavyrMutexHold(&mymutex, site) {}
};

// One attempt at mymutex for a caller that can leave its work to its next
// pass: when locked() is false it changes nothing the mutex guards.
class MyMutexTry : public PavyrMutexLock {
 public:
  explicit MyMutexTry(int site) : PavyrMutexLock(&mymutex, site) {}
};

// Takes mymutex only when no thread holds it at this moment: one
// pthread_mutex_trylock whatever MutexMode (a mode that refuses every lock
// still refuses), for a pass that must never wait for it, not even the
// bounded try-lock's 5 s. When locked() is false the caller changes nothing
// the mutex guards and leaves its work to its next pass. Traced like the
// wrapper pair (MutexTraceMode); a busy mutex is not an error and is not
// logged.
int MyMutexTryFree(int site);  // 0 when locked; the unlock takes this result

// One bounded attempt at mymutex whatever MutexMode says about waiting: in
// MutexMode 0, whose lock waits as long as the holder keeps the mutex, the
// tries and pauses of MutexMode 1 (26 tries 200 ms apart, about 5 s), with
// the same trace line and without an error line (the caller's budget logs
// its give-up); in any other mode the wrapper's own attempt. 0 when locked
// (the unlock takes this result), else EBUSY or the wrapper's refusal.
int MyMutexTryBounded(int site);
class MyMutexIfFree {
 public:
  explicit MyMutexIfFree(int site) : site_(site), rc_(MyMutexTryFree(site)) {}
  ~MyMutexIfFree() { pavyr_pthread_mutex_unlock(&mymutex, rc_, site_); }
  MyMutexIfFree(const MyMutexIfFree&) = delete;
  MyMutexIfFree& operator=(const MyMutexIfFree&) = delete;

  bool locked() const { return rc_ == 0; }

 private:
  int site_;
  int rc_;
};

// Gives up, for one scope, the mymutex its caller holds (`give_site`) and
// takes it back at the end, waiting until it is had (`take_site`), so the
// caller holds it again on return whatever the lock mode.
class MyMutexGiveUp {
 public:
  MyMutexGiveUp(int give_site, int take_site) : take_site_(take_site) {
    pavyr_pthread_mutex_unlock(&mymutex, 0, give_site);
  }
  ~MyMutexGiveUp() { PavyrMutexLockWaiting(&mymutex, take_site_); }
  MyMutexGiveUp(const MyMutexGiveUp&) = delete;
  MyMutexGiveUp& operator=(const MyMutexGiveUp&) = delete;

 private:
  int take_site_;
};

// Zeroes the whole record and points pavyr at it; returns 1.
int StartCommonShareMem();
// Logs its two lines and returns 1; frees nothing (the record is static).
int EndCommonShareMem();

// Initialises mymutex, up to 10 tries 1 s apart; logs " Share memory Mutex ok"
// with the try number. Returns true when initialised.
bool InitMyMutex();

// Fills the guard area with 'Z'.
void FillGuardArea(PavPc* pc);

// Pure part of the guard check. Returns false when the first and the last
// byte are 'Z' (intact). Otherwise true and *size: 0 when the first byte is
// 'Z', else the position of the first 'Z' after the first byte, or 4096.
bool GuardAreaBroken(const char area[kGuardAreaSize], int* size);

// The guard check of every check point: logs "<tag>***!! Wall !!**** ..."
// (with `value` as the record's log value) when broken and refills the
// area. No-op while pavyr is nullptr.
void CheckGuardArea(const char* tag, int value = 0);
