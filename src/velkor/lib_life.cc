// lib_life.cc - load and unload of the library, its snmp.vsk settings and
// its small exported helpers.
#include <dlfcn.h>
#include <fcntl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "clock.h"
#include "config_table.h"
#include "file_lock.h"
#include "inifile_io.h"
#include "install_root.h"
#include "mutex_wrappers.h"
#include "snmp_session_cache.h"
#include "trap_state.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

extern "C" {
extern int g_iMutexMode;  // the library mutex pair's mode (lib_mutex.cc)

char UpsIp[kUpsSlots][kAddressSize];
char UpsIpServer[kSideSlots][kAddressSize];
char ServerIP[kSideSlots][kAddressSize];
char UpsIpOther[kSideSlots][kAddressSize];
char UpsCommunity[kAddressSize];
char UpsOffMode[16];
uint32_t PowerFailWait;
uint32_t PowerFailWaitOther;
uint32_t OtherUpsOnWait;
uint32_t SnmpTrapInt;
char DilayTimeCut[16];
uint32_t GetRetryMax;
uint32_t SetRetryMax;
char SecurityName[16];
uint16_t CommunicationPortNo;
uint16_t HuxPortNo;
char SendIp[kAddressSize];
int NO_TRAP_SERVICE;
int g_bYR_MIBConvertMode;
int g_Auto_Reboot_Org;
int upsAdvConfigHighTransferVolt;
int upsAdvConfigLowTransferVolt;
int upsAdvConfigAlarm;
int upsAdvConfigAlarmTimer;
int upsAdvConfigMinReturnCapacity;
int upsAdvConfigSensitivity;
int upsAdvConfigLowBatteryRunTime;
int upsAdvConfigBattExhaustThresh;
int upsAdvTestDiagnosticSchedule;
char upsBasicIdentName[40];
int OffRequestCount;
int OffRequestInterval;
int g_bDebugMode;
int UpscApiSupportLevel;
char VeskPathName[256];
uint32_t SignalResponse1;
uint32_t SignalResponse2;

int ups_X1[kUpsSlots][9];
int ups_Other_X1[4][kSideSlots];
int ups_Falut[4][kSideSlots];
int ups_Server_Falut[4][kSideSlots];
int ups_Other_Falut[4][kSideSlots];

pthread_mutex_t g_hMutexKibVeskStopControl = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_hLocalLoggingMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_hLocalLogging2Mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_hLocalLogging3Mutex = PTHREAD_MUTEX_INITIALIZER;
}  // extern "C"

std::atomic<int> OID2upsSCGMembershipGroupNumberErrorCount{0};

namespace velkor {

long g_snmp_timeout_us = -1;
int g_snmp_retries = -1;

namespace {

constexpr int kMutexInitTries = 10;

struct NamedMutex {
  pthread_mutex_t* mutex;
  const char* ok_line;
};

// In the order the constructor creates them.
const NamedMutex kMutexes[] = {
    {&g_hMutexKibVeskStopControl, "[velkor] g_hMutexKibVeskStopControl ok"},
    {&g_hLocalLoggingMutex, "[velkor] g_hLocalLoggingMutex ok"},
    {&g_hLocalLogging2Mutex, "[velkor] g_hLocalLogging2Mutex ok"},
    {&g_hLocalLogging3Mutex, "[velkor] g_hLocalLogging3Mutex ok"},
    {&g_hLocalIniFileMutex, "[velkor] INI File Mutex ok"},
};

void InitMutexes() {
  for (const NamedMutex& m : kMutexes) {
    for (int i = 0; i < kMutexInitTries; ++i) {
      if (pthread_mutex_init(m.mutex, nullptr) == 0) {
        if (g_bDebugMode == 1) VeskLocalLog(m.ok_line, 0);
        break;
      }
      if (i + 1 < kMutexInitTries) tarvex::SleepSeconds(1);
    }
  }
}

// A shortened time-out is for tests only; net-snmp's defaults otherwise.
void ReadTestTimeouts() {
  g_snmp_timeout_us = -1;
  g_snmp_retries = -1;
  if (const char* ms = std::getenv("TARVEX_SNMP_TIMEOUT_MS"); ms != nullptr && *ms != '\0') {
    const long v = std::strtol(ms, nullptr, 10);
    if (v > 0 && v <= 600000) g_snmp_timeout_us = v * 1000;
  }
  if (const char* r = std::getenv("TARVEX_SNMP_RETRIES"); r != nullptr && *r != '\0') {
    const long v = std::strtol(r, nullptr, 10);
    if (v >= 0 && v <= 20) g_snmp_retries = static_cast<int>(v);
  }
}

// net-snmp is initialised once per process and stays loaded when this
// library is unloaded: its shutdown does not free what its start-up made,
// so unloading it with the library would lose that memory on every probe
// load. This library's own state still goes with each unload.
void InitNetSnmp() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&init_snmp), &info) != 0 && info.dli_fname != nullptr) {
    dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
  // Never shut down, so net-snmp writes no state files for this library.
  init_snmp("velkor");  // a no-op when net-snmp is already initialised
}

void ClearTables() {
  std::memset(ups_X1, 0, sizeof ups_X1);
  std::memset(ups_Other_X1, 0, sizeof ups_Other_X1);
  std::memset(ups_Falut, 0, sizeof ups_Falut);
  std::memset(ups_Server_Falut, 0, sizeof ups_Server_Falut);
  std::memset(ups_Other_Falut, 0, sizeof ups_Other_Falut);
  OID2upsSCGMembershipGroupNumberErrorCount.store(0);
  UpscApiSupportLevel = 9612;
  SignalResponse1 = 0;
  SignalResponse2 = 0;
  std::snprintf(VeskPathName, sizeof VeskPathName, "%s", tarvex::InstallRoot().c_str());
}

}  // namespace

bool IsUpsAddress(const char* ip) {
  return ip != nullptr && ip[0] != '\0' && std::strcmp(ip, kNoUpsAddress) != 0;
}

void LibInit() {
  g_iMutexMode = 0;
  g_bDebugMode = 0;
  DebugModeCheck();
  if (g_bDebugMode == 1) VeskLocalLog("[velkor] lib_init start", 0);
  ClearTables();
  LoadSnmpSettings();
  InitMutexes();
  ReadTestTimeouts();
  InitNetSnmp();
  if (g_bDebugMode == 1) VeskLocalLog("[velkor] lib_init end", 0);
}

void LibEnd() {
  if (g_bDebugMode == 1) VeskLocalLog("[velkor] lib_end start", 0);
  SnmpEnd();
  CloseTrapStopDescriptor();
  // The log mutexes are destroyed and left in their load-time state, so a
  // line written after this point (the closing trace line, a late writer,
  // the next start in the same process) never takes a destroyed mutex.
  for (pthread_mutex_t* m : {&g_hLocalLoggingMutex, &g_hLocalLogging2Mutex, &g_hLocalLogging3Mutex}) {
    pthread_mutex_destroy(m);
    *m = PTHREAD_MUTEX_INITIALIZER;
  }
  if (g_bDebugMode == 1) {
    const int err = errno;
    char msg[128];
    std::snprintf(msg, sizeof msg, "[velkor] lib_end end : %s", ErrorText(err).c_str());
    VeskLocalLog(msg, err);
  }
}

}  // namespace velkor

VELKOR_EXPORT void DebugModeCheck(void) {
  char value[INI_VALUE_SIZE + 6] = {};
  ReadConfigFileEx("config.vsk", "Vesk", "TraceMode", value);
  if (std::strcmp(value, INI_DEFAULT_MARKER) == 0) return;
  g_bDebugMode = std::strcmp(value, "ON") == 0 ? 1 : 0;
}

VELKOR_EXPORT int getlock(int fd, int type) {
  // The first request and up to 60 retries 1 s apart; the lines name the
  // holder and carry errno.
  static constexpr tarvex::FileLockPolicy kPolicy{
      61, 1000, true, [](const char* line, int err) { VeskLocalLog(line, err); }};
  return tarvex::LockWholeFile(fd, type, kPolicy);
}

VELKOR_EXPORT int Sleep(DWORD cMillisecond) {
  if (cMillisecond >= 1000) {
    tarvex::SleepSeconds(cMillisecond / 1000);
  } else {
    tarvex::SleepMs(cMillisecond);
  }
  // The result of the wait: 0, as sleep and usleep give for a full wait (the
  // clock seam resumes a wait a signal interrupts, so none ends early).
  return 0;
}
