// velkor_globals.h - the library's process-lifetime configuration and state.
// Owns: the snmp.vsk settings (written once by the load-time constructor,
//       read-only afterwards), the per-UPS flag and fault tables, the
//       library's mutexes and the test-only SNMP time-out settings.
// Threads: the settings are written before any other call and only read
//          afterwards; the flag tables have no lock (their writers say how
//          they are shared); counters shared between threads are atomics.
// Errors: none here.
//
// Everything is plain C data with constant initialisers (std::atomic of an
// int is one), so no constructor or destructor is registered and dlclose
// really unloads the library.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "velkor.h"

inline constexpr int kUpsSlots = 130;        // UpsIp: slot 0 and UPS_IP1..UPS_IP129
inline constexpr int kSideSlots = 16;        // UpsIpServer, ServerIP, UpsIpOther
inline constexpr int kAddressSize = 64;      // every address text and the community
inline constexpr char kNoUpsAddress[] = "127.0.0.1";  // a slot without a UPS

extern "C" {

extern char UpsIp[kUpsSlots][kAddressSize];
extern char UpsIpServer[kSideSlots][kAddressSize];
extern char ServerIP[kSideSlots][kAddressSize];
extern char UpsIpOther[kSideSlots][kAddressSize];
extern char UpsCommunity[kAddressSize];
extern char UpsOffMode[16];
extern uint32_t PowerFailWait;
extern uint32_t PowerFailWaitOther;
extern uint32_t OtherUpsOnWait;
extern uint32_t SnmpTrapInt;  // milliseconds
extern char DilayTimeCut[16];
extern uint32_t GetRetryMax;
extern uint32_t SetRetryMax;
extern char SecurityName[16];
extern uint16_t CommunicationPortNo;
extern uint16_t HuxPortNo;
extern char SendIp[kAddressSize];
extern int NO_TRAP_SERVICE;
extern int g_bYR_MIBConvertMode;
extern int g_Auto_Reboot_Org;
extern int upsAdvConfigHighTransferVolt;
extern int upsAdvConfigLowTransferVolt;
extern int upsAdvConfigAlarm;
extern int upsAdvConfigAlarmTimer;
extern int upsAdvConfigMinReturnCapacity;
extern int upsAdvConfigSensitivity;
extern int upsAdvConfigLowBatteryRunTime;
extern int upsAdvConfigBattExhaustThresh;
extern int upsAdvTestDiagnosticSchedule;
extern char upsBasicIdentName[40];
extern int OffRequestCount;
extern int OffRequestInterval;
extern int g_bDebugMode;
extern int UpscApiSupportLevel;
extern char VeskPathName[256];
extern uint32_t SignalResponse1;
extern uint32_t SignalResponse2;

extern int ups_X1[kUpsSlots][9];
extern int ups_Other_X1[4][kSideSlots];
extern int ups_Falut[4][kSideSlots];
extern int ups_Server_Falut[4][kSideSlots];
extern int ups_Other_Falut[4][kSideSlots];

extern pthread_mutex_t g_hMutexKibVeskStopControl;
extern pthread_mutex_t g_hLocalLoggingMutex;
extern pthread_mutex_t g_hLocalLogging2Mutex;
extern pthread_mutex_t g_hLocalLogging3Mutex;

}  // extern "C"

// Failed group-number reads since load, over all UPS units (several threads).
extern std::atomic<int> OID2upsSCGMembershipGroupNumberErrorCount;

namespace velkor {

// Test-only shortening of the SNMP time-out, read from the environment by
// the constructor (TARVEX_SNMP_TIMEOUT_MS, TARVEX_SNMP_RETRIES); -1 keeps the
// sessions' own values (kSessionTimeoutUs, kSessionRetries).
extern long g_snmp_timeout_us;
extern int g_snmp_retries;

// The constructor's work (also called by in-process tests after they have
// pointed the install root at a temporary directory) and its counterpart.
void LibInit();
void LibEnd();

// True when the address text names a UPS ("" and "127.0.0.1" do not).
bool IsUpsAddress(const char* ip);

}  // namespace velkor
