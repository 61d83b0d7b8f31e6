// cluster_link.cc - binding of the cluster manager's API library and the
// calls the daemon makes into it.
#include "cluster_link.h"

#include <dlfcn.h>
#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "clock.h"
#include "daemon_log.h"
#include "event_log.h"
#include "hux_api.h"
#include "install_root.h"
#include "mutex_wrappers.h"

std::atomic<int32_t> huxapi_link{0};

// The state record's table must have the contract's types, slot by slot.
static_assert(std::is_same_v<decltype(HuxApiTable::HuxInitializeApi), HuxInitializeApi_t*>);
// Each slot of the state record's table must have the pointer type of its contract, because
// LinkHuxLib fills the slots from untyped dlsym results by index and nothing else checks what they
// point to.
static_assert(std::is_same_v<decltype(HuxApiTable::HuxTerminateApi), HuxTerminateApi_t*>);
static_assert(std::is_same_v<decltype(HuxApiTable::HuxGetLastError), HuxGetLastError_t*>);
static_assert(std::is_same_v<decltype(HuxApiTable::HuxGetClusterName), HuxGetClusterName_t*>);
static_assert(std::is_same_v<decltype(HuxApiTable::HuxEnumServer), HuxEnumServer_t*>);
static_assert(std::is_same_v<decltype(HuxApiTable::HuxGetServerStatus), HuxGetServerStatus_t*>);
static_assert(std::is_same_v<decltype(HuxApiTable::HuxClusterShutdown), HuxClusterShutdown_t*>);
static_assert(std::is_same_v<decltype(HuxApiTable::HuxServerShutdown), HuxServerShutdown_t*>);
// LinkHuxLib resolves kHuxApiCount names into the table, so this count must equal the contract's
// function count or slots would stay empty or be overrun.
static_assert(kHuxApiCount == HUX_API_FUNCTION_COUNT);

namespace tarvex::daemon {
namespace {

// The library is opened up to 12 times, 5 s apart: at most 55 s of pauses before LinkHuxLib gives
// up.
constexpr int kOpenAttempts = 12;
constexpr uint32_t kOpenPauseSeconds = 5;
// Each entry point is looked up up to 12 times, 1 s apart, and timelag.hux is opened up to 5
// times, 1 s apart.
constexpr int kSymbolAttempts = 12;
constexpr int kTimelagAttempts = 5;
// HuxApiTerm makes up to 61 terminate calls 1 s apart (60 s of pauses); a shutdown request is
// tried 5 times with no pause between tries.
constexpr int kTerminateCalls = 61;
constexpr int kShutdownTries = 5;

// Guards every HuxApi table and every call through one (with the
// HuxGetLastError that belongs to it).
std::mutex g_api_mutex;
// The table LinkHuxLib filled last (the record's, in the daemon).
HuxApiTable* g_bound_table = nullptr;

// One library call under the API mutex. `call` returns the result; when
// `failed(result)` the library's last error is taken before the lock goes.
struct CallOutcome {
  // bound false means no call was made. error stays 0 unless the result counted as failed and
  // HuxGetLastError is bound.
  bool bound = false;  // the entry point was there
  int result = 0;
  int error = 0;
};

// The same, by a caller that already holds the API mutex.
template <typename Entry, typename Call, typename Failed>
CallOutcome CallLibraryHeld(const HuxApiTable* api, Entry HuxApiTable::*entry, Call call,
                            Failed failed) {
  // `entry` is a pointer to a table slot; `call` receives the function pointer and supplies the
  // arguments, so one template serves every entry point.
  CallOutcome out;
  if (api == nullptr || api->*entry == nullptr) return out;
  out.bound = true;
  out.result = call(api->*entry);
  // The last error is read before the mutex goes, so no other call through the library can replace
  // it in between.
  if (failed(out.result) && api->HuxGetLastError != nullptr) out.error = api->HuxGetLastError();
  return out;
}

// g_api_mutex is a plain std::mutex: code that runs inside a library call (such as the enumeration
// callback) must not come back through CallLibrary, or it waits on itself.
template <typename Entry, typename Call, typename Failed>
CallOutcome CallLibrary(const HuxApiTable* api, Entry HuxApiTable::*entry, Call call,
                        Failed failed) {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  return CallLibraryHeld(api, entry, call, failed);
}

// IsZero marks the entry points that return 0 on failure; IsNotOne marks initialize and terminate,
// where only 1 is success.
bool IsZero(int r) { return r == 0; }
bool IsNotOne(int r) { return r != 1; }

void LogMissing(const char* name) { Logf(0, "HUX-API entry missing:[%s]", name); }

// The cluster name, asking the cluster manager while it is not known.
// True when known; `out` gets it (16 bytes, NUL-terminated).
bool EnsureClusterName(char out[16]) {
  // The cached name is checked under the name lock, but that lock is released before the library
  // is asked, so the slow call holds only the API mutex.
  PavPc* pc = pavyr;
  {
    MyMutexLock lock(mutex_site::kClusterName);
    if (pc->ClusterName[0] != '\0') {
      std::memcpy(out, pc->ClusterName, 16);
      out[15] = '\0';
      return true;
    }
  }
  // Room beyond the 16 bytes announced, in case a library writes past them.
  char name[64] = {};
  // The length is passed in and may be changed by the library; only the first 15 characters of the
  // reply are kept either way.
  int length = HUX_CLUSTER_NAME_LENGTH;
  const CallOutcome c = CallLibrary(
      &pc->HuxApi, &HuxApiTable::HuxGetClusterName,
      [&](auto fn) { return fn(name, &length); }, IsZero);
  if (!c.bound) {
    LogMissing("HuxGetClusterName");
    return false;
  }
  // A result of 0 is failure. Only the default text holds a %X for the error code; the named texts
  // have no conversion and ignore the extra argument.
  if (c.result == 0) {
    Logf(c.error, ClusterNameErrorText(c.error), static_cast<unsigned>(c.error));
    return false;
  }
  // An empty reply counts as unknown and is not cached, so the next call asks the library again.
  name[15] = '\0';
  if (name[0] == '\0') return false;
  MyMutexLock lock(mutex_site::kClusterName);
  std::memcpy(pc->ClusterName, name, 16);
  std::memcpy(out, name, 16);
  return true;
}

}  // namespace

// The environment variable wins unless it is unset or empty.
std::string ClusterLibraryPath() {
  const char* env = std::getenv(kClusterLibraryEnv);
  if (env != nullptr && env[0] != '\0') return env;
  return kClusterLibraryPath;
}

// The first line's leading number plus one: "10\n" gives 11; text with no digits gives 0 + 1 = 1,
// and null gives 6. The result is not clamped here.
int32_t StartingTimeoutFromText(const char* first_line) {
  if (first_line == nullptr) return 6;
  const long n = std::strtol(first_line, nullptr, 10);
  return static_cast<int32_t>(n) + 1;
}

// Keeps the timeout within 6 to 100 minutes: 1 or 5 becomes 6, 42 stays 42, 250 becomes 100.
int32_t ClampStartingTimeout(int32_t minutes) {
  if (minutes <= 5) return 6;
  if (minutes > 100) return 100;
  return minutes;
}

const char* ClusterNameErrorText(int code) {
  switch (code) {
    case HUXERR_CANNOT_CONNECT: return "PavHuxGetClusterName2 :HUXERR_CANNOT_CONNECT!!";
    case HUXERR_COMM_ERROR: return "PavHuxGetClusterName2 :HUXERR_COMM_ERROR!!";
    case HUXERR_BUFFER_TOO_SMALL: return "PavHuxGetClusterName2 :HUXERR_BUFFER_TOO_SMALL!!";
    case HUXERR_NOT_INITIALIZED: return "PavHuxGetClusterName2 :HUXERR_NOT_INITIALIZED!!";
    case HUXERR_INVALID_PARAMETER: return "PavHuxGetClusterName2 :HUXERR_INVALID_PARAMETER!!";
    case HUXERR_CLUSTER_MEMBER: return "PavHuxGetClusterName2 :HUXERR_CLUSTER_MEMBER!!";
    default: return "PavHuxGetClusterName2 :error(0x%X)!?";
  }
}

const char* ShutdownErrorText(int code) {
  switch (code) {
    case HUXERR_CANNOT_CONNECT: return "HuxShutdownError(CanNotConnect)";
    case HUXERR_COMM_ERROR: return "HuxShutdownError(CommError)";
    case HUXERR_NOT_INITIALIZED: return "HuxShutdownError(NotInitialize)";
    case HUXERR_INVALID_PARAMETER: return "HuxShutdownError(InvalidIdParameter)";
    case HUXERR_CANNOT_SHUTDOWN: return "HuxShutdownError(CanNotShutDown)";
    default: return "HuxShutdownError(Other)";
  }
}

}  // namespace tarvex::daemon

using tarvex::daemon::CallLibrary;
using tarvex::daemon::Logf;

// Puts every cluster field of the state record back to its start value under one lock, so no
// reader sees a partial reset. It returns 1 in every case, including when there is no state
// record.
int PavHuxParameterInit2() {
  PavPc* pc = pavyr;
  if (pc == nullptr) return 1;
  MyMutexLock lock(mutex_site::kClusterLibBinding);
  pc->ClusterCommOK = 0;
  pc->ClusterAccepted = 0;
  pc->ClusterKind = 0;
  pc->ClusterUp = 0;
  pc->ClusterServerOnly = 0;
  pc->ClusterShutdownCalled = 0;
  pc->ClusterPacketStatus = 0;
  pc->ClusterInitError = 0;
  pc->ClusterEnumError = 0;
  pc->ClusterTermError = 0;
  pc->ClusterServerCount = 0;
  std::memset(pc->ClusterName, 0, sizeof pc->ClusterName);
  std::memset(pc->ClusterNameCopy, 0, sizeof pc->ClusterNameCopy);
  std::memset(pc->ClusterServers, 0, sizeof pc->ClusterServers);
  std::memset(pc->ClusterPacketOut, 0, sizeof pc->ClusterPacketOut);
  std::memset(pc->ClusterPacketIn, 0, sizeof pc->ClusterPacketIn);
  pc->ClusterSendInterval = 5;
  // The power-fail wait starts as a copy of cldown_timeout.
  pc->ClusterPowerFailWait = pc->cldown_timeout;
  return 1;
}

// A missing file leaves 6 minutes. An empty file gives the text "", so 0 + 1 = 1, which LinkHuxLib
// later clamps to 6.
void GetHuxStartingTimeout() {
  const std::string path = tarvex::DataPath("timelag.hux");
  FILE* f = nullptr;
  for (int attempt = 1; attempt <= tarvex::daemon::kTimelagAttempts; ++attempt) {
    f = std::fopen(path.c_str(), "re");
    if (f != nullptr) break;
    if (attempt < tarvex::daemon::kTimelagAttempts) tarvex::SleepSeconds(1);
  }
  int32_t minutes = 6;
  if (f != nullptr) {
    // fgets reads at most 9 characters of the first line into this buffer.
    char line[10] = {};  // the first line, at most 9 characters
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    std::fclose(f);
    minutes = tarvex::daemon::StartingTimeoutFromText(line);
  }
  MyMutexLock lock(mutex_site::kClusterStartTimeout1);
  pavyr->ClusterWaitMin = minutes;
}

// Resets the cluster state, opens the library, and resolves every entry point into a local table.
// A name that cannot be found closes the library and returns 0 with `api` unchanged. Only a
// complete table is copied in, under the API mutex, so no call ever sees a half-filled table. This
// function does not change huxapi_link.
int LinkHuxLib(HuxApiTable* api) {
  using namespace tarvex::daemon;
  PavHuxParameterInit2();
  Logf(0, "LinkHuxLib start... ");

  const std::string path = ClusterLibraryPath();
  void* handle = nullptr;
  char error[256] = "";
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    const char* e = dlerror();
    std::snprintf(error, sizeof error, "%s", e != nullptr ? e : "");
    if (attempt < kOpenAttempts) tarvex::SleepSeconds(kOpenPauseSeconds);
  }
  if (handle == nullptr) {
    Logf(0, "HUX-API link error[%s]", error);
    return 0;
  }
  Logf(0, "HUX-API link hadle:[%x]", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));

  HuxApiTable table{};
  for (int i = 0; i < kHuxApiCount; ++i) {
    void* symbol = nullptr;
    for (int attempt = 1; attempt <= kSymbolAttempts; ++attempt) {
      // Clearing dlerror first means the error text read after a null result belongs to this
      // lookup only.
      dlerror();
      symbol = dlsym(handle, kHuxApiNames[i]);
      if (symbol != nullptr) break;
      const char* e = dlerror();
      std::snprintf(error, sizeof error, "%s", e != nullptr ? e : "");
      if (attempt < kSymbolAttempts) tarvex::SleepSeconds(1);
    }
    if (symbol == nullptr) {
      Logf(0, "dlsym error:[%s]%s", kHuxApiNames[i], error);
      dlclose(handle);
      return 0;
    }
    // Slots are filled by position, so the order of kHuxApiNames must match the table's slot
    // order.
    SetEntrySlot(&table, kHuxApiCount, i, symbol);
  }
  {
    std::lock_guard<std::mutex> lock(g_api_mutex);
    *api = table;
    // The table filled last is remembered so UnlinkHeld can empty it even when it is not the state
    // record's own table.
    g_bound_table = api;
    pavyr->ClusterLibHandle = handle;
  }

  GetHuxStartingTimeout();
  int32_t minutes = 0;
  {
    // The value is read, clamped and written back under one lock, so readers never see the
    // unclamped value from timelag.hux.
    MyMutexLock lock(mutex_site::kClusterStartTimeout2);
    minutes = ClampStartingTimeout(pavyr->ClusterWaitMin.load());
    pavyr->ClusterWaitMin = minutes;
  }
  Logf(minutes, "LinkHuxLib end : timelag=%d", minutes);
  return 1;
}

namespace tarvex::daemon {
namespace {

// UnlinkHuxLib's work, with the API mutex held.
void UnlinkHeld() {
  // The caller holds the API mutex, so no library call is in flight. Every table is emptied before
  // dlclose, so no table keeps a pointer into the unloaded library. exchange hands the handle to
  // one caller only, so it is closed once.
  void* handle = nullptr;
  huxapi_link = kClusterLinkNone;
  if (PavPc* pc = pavyr; pc != nullptr) {
    pc->ClusterLibLinked = 0;
    pc->ClusterLink = 0;
    pc->HuxApi = HuxApiTable{};
    handle = pc->ClusterLibHandle.exchange(nullptr);
  }
  if (g_bound_table != nullptr) *g_bound_table = HuxApiTable{};
  g_bound_table = nullptr;
  if (handle != nullptr) dlclose(handle);
}

// HuxApiTerm's calls, at most `calls` of them 1 s apart; `held`: the caller
// holds the API mutex throughout.
int TerminateCalls(HuxApiTable* api, int handle, int calls, bool held) {
  PavPc* pc = pavyr;
  // ClusterTermError is set to -1 while terminating. After that, an error is logged only when its
  // code differs from the last one, so a run of identical failures makes one log line.
  const bool started =
      huxapi_link.load() == kClusterLinkConnected || pc->ClusterTermError.load() == 0;
  if (started) {
    Logf(0, "HuxApiTerm start... ");
    pc->ClusterTermError = -1;
  }
  for (int call = 1; call <= calls; ++call) {
    auto terminate = [&](auto fn) { return fn(handle); };
    // With `held`, the caller already owns g_api_mutex; locking it again here would block forever.
    const auto c = held ? CallLibraryHeld(api, &HuxApiTable::HuxTerminateApi, terminate, IsNotOne)
                        : CallLibrary(api, &HuxApiTable::HuxTerminateApi, terminate, IsNotOne);
    if (!c.bound) {
      LogMissing("HuxTerminateApi");
      return 0;
    }
    if (c.result == 1) {
      if (started) Logf(0, "HuxApiTerm end... ");
      pc->ClusterTermError = 0;
      return 1;
    }
    if (c.error != pc->ClusterTermError.load()) {
      Logf(c.error, "HuxTerminateApi error[0x%X]", static_cast<unsigned>(c.error));
    }
    pc->ClusterTermError = c.error;
    // There is no pause after the last call.
    if (call < calls) SleepSeconds(1);
  }
  return 0;
}

}  // namespace

// Tries the API mutex up to kStopApiLockTries times with pauses in between. If it never gets the
// mutex, the object holds nothing, and Terminate and Unload do nothing.
ClusterApiStopRelease::ClusterApiStopRelease() : lock_(g_api_mutex, std::defer_lock) {
  for (int tries = 1; !lock_.try_lock(); ++tries) {
    if (tries >= kStopApiLockTries) return;
    SleepMs(kStopApiLockPauseMs);
  }
}

// Returns 0 without calling the library when the mutex was not had.
int ClusterApiStopRelease::Terminate(int handle) {
  if (!held()) return 0;
  return TerminateCalls(&pavyr->HuxApi, handle, kStopTerminateCalls, true);
}

void ClusterApiStopRelease::Unload() {
  if (held()) UnlinkHeld();
}

}  // namespace tarvex::daemon

// This takes the API mutex itself. A holder of ClusterApiStopRelease must use its Unload instead,
// or it waits on its own lock.
void UnlinkHuxLib() {
  std::lock_guard<std::mutex> lock(tarvex::daemon::g_api_mutex);
  tarvex::daemon::UnlinkHeld();
}

int ClusterApiLinkState() { return huxapi_link.load(); }

void SetClusterApiLinkState(int state) { huxapi_link = state; }

// These wrappers always work on the state record's table.
int HuxApiInitBound(int* handle, int version, int timeout) {
  return HuxApiInit(&pavyr->HuxApi, handle, version, timeout);
}

int HuxApiTermBound(int handle) { return HuxApiTerm(&pavyr->HuxApi, handle); }

// Uses the same logging rule as terminate: "start" is logged only after a success (error 0). A
// failure with code 5 twice in a row is logged once, and a success resets the error to 0.
int HuxApiInit(HuxApiTable* api, int* handle, int version, int timeout) {
  PavPc* pc = pavyr;
  const bool started = pc->ClusterInitError.load() == 0;
  if (started) {
    Logf(0, "HuxApiInit start...(Timeout:%d) ", timeout);
    pc->ClusterInitError = -1;
  }
  const auto c = CallLibrary(
      api, &HuxApiTable::HuxInitializeApi,
      [&](auto fn) { return fn(handle, version, timeout); }, tarvex::daemon::IsNotOne);
  if (!c.bound) {
    tarvex::daemon::LogMissing("HuxInitializeApi");
    return 0;
  }
  if (c.result == 1) {
    if (started) Logf(0, "HuxApiInit end... ");
    pc->ClusterInitError = 0;
    return 1;
  }
  if (c.error != pc->ClusterInitError.load()) {
    Logf(c.error, "HuxInitializeApi error![0x%X] (ver=%X)", static_cast<unsigned>(c.error),
         static_cast<unsigned>(version));
  }
  pc->ClusterInitError = c.error;
  return 0;
}

int HuxApiTerm(HuxApiTable* api, int handle) {
  return tarvex::daemon::TerminateCalls(api, handle, tarvex::daemon::kTerminateCalls, false);
}

// The server list is emptied before each enumeration. The library then calls GetClusterServerName2
// once per server while the API mutex is held. A non-zero result is success.
int GetPavHuxInfo2() {
  PavPc* pc = pavyr;
  if (pc->ClusterEnumError.load() == 0) {
    Logf(0, "HUX_SRV_ENUM_PROC !!");
    pc->ClusterEnumError = -1;
  }
  {
    // Each enumeration lists the servers afresh.
    MyMutexLock lock(mutex_site::kClusterEnumReset);
    pc->ClusterServerCount = 0;
    std::memset(pc->ClusterServers, 0, sizeof pc->ClusterServers);
  }
  const auto c = CallLibrary(
      &pc->HuxApi, &HuxApiTable::HuxEnumServer,
      [](auto fn) { return fn(GetClusterServerName2, 0); }, tarvex::daemon::IsZero);
  if (!c.bound) {
    tarvex::daemon::LogMissing("HuxEnumServer");
    return 0;
  }
  if (c.result != 0) {
    pc->ClusterEnumError = 0;
    return 1;
  }
  if (c.error != pc->ClusterEnumError.load()) {
    Logf(c.error, "PavHuxEnumServer2 errr(%X)!!", static_cast<unsigned>(c.error));
  }
  pc->ClusterEnumError = c.error;
  return 0;
}

// Appends the server, cut to 15 characters, while the count is between 0 and kClusterServerMax. A
// null name is not listed. It returns 1 while room is left and 0 once the list is full. Logging
// waits until the lock is released.
int GetClusterServerName2(const char* name) {
  PavPc* pc = pavyr;
  char copy[16] = {};
  bool listed = false;
  bool room_left = false;
  {
    MyMutexLock lock(mutex_site::kClusterEnumCallback);
    int32_t& count = pc->ClusterServerCount;
    if (name != nullptr && count >= 0 && count < kClusterServerMax) {
      ClusterServerEntry& e = pc->ClusterServers[count];
      ++count;
      e = ClusterServerEntry{};
      std::snprintf(e.name, sizeof e.name, "%.15s", name);
      std::memcpy(copy, e.name, sizeof copy);
      listed = true;
    }
    room_left = count < kClusterServerMax;
  }
  if (listed) Logf(0, "GetClusterServerName2 : [%s]", copy);
  return room_left ? 1 : 0;
}

// The cluster name must be known first; without it the status is HUX_STATUS_UNKNOWN and no server
// is asked. `status` is written on every path.
int GetClusterStatus2(const char* server, unsigned* status) {
  PavPc* pc = pavyr;
  char name[16];
  if (!tarvex::daemon::EnsureClusterName(name)) {
    *status = HUX_STATUS_UNKNOWN;
    return 0;
  }
  unsigned value = 0;
  const auto c = CallLibrary(
      &pc->HuxApi, &HuxApiTable::HuxGetServerStatus,
      [&](auto fn) { return fn(server, &value); }, tarvex::daemon::IsZero);
  if (!c.bound) {
    tarvex::daemon::LogMissing("HuxGetServerStatus");
    *status = HUX_STATUS_UNKNOWN;
    return 0;
  }
  if (c.result != 0) {
    *status = value;
    return 1;
  }
  *status = HUX_STATUS_UNKNOWN;
  Logf(c.error, "PavHuxGetServerStatus2 :  Error(%X)!!", static_cast<unsigned>(c.error));
  return 0;
}

// `out` must hold 16 bytes. The name is also copied into ClusterNameCopy under the name lock.
int GetPavHuxSendServerName2(char* out) {
  char name[16];
  if (!tarvex::daemon::EnsureClusterName(name)) return 0;
  {
    MyMutexLock lock(mutex_site::kClusterName);
    std::memcpy(pavyr->ClusterNameCopy, name, sizeof name);
  }
  std::memcpy(out, name, sizeof name);
  return 1;
}

int PavHuxShutDown() {
  PavPc* pc = pavyr;
  // Once the shutdown has been accepted (1), nothing more is requested.
  if (pc->ClusterAccepted.load() == 1) return 1;
  // Bit 0 of ClusterServerOnly chooses a shutdown of this server only over a shutdown of the whole
  // cluster.
  const bool server_only = (pc->ClusterServerOnly.load() & 1) != 0;
  const char* text = server_only ? YR_SLOG_CL_SHUTDOWN_S_REQ : YR_SLOG_CL_SHUTDOWN_C_REQ;
  // The syslog line gets "(power fail)" when PF is 1.
  syslog(LOG_DAEMON | LOG_WARNING, pc->PF.load() == 1 ? "%s(power fail)\n" : "%s\n", text);

  for (int attempt = 1; attempt <= tarvex::daemon::kShutdownTries; ++attempt) {
    tarvex::daemon::CallOutcome c;
    if (server_only) {
      c = CallLibrary(
          &pc->HuxApi, &HuxApiTable::HuxServerShutdown,
          [](auto fn) { return fn(HUX_SHUTDOWN_OPTION); }, tarvex::daemon::IsZero);
    } else {
      c = CallLibrary(
          &pc->HuxApi, &HuxApiTable::HuxClusterShutdown,
          [](auto fn) { return fn(HUX_CLUSTER_SHUTDOWN_MODE, HUX_SHUTDOWN_OPTION); },
          tarvex::daemon::IsZero);
    }
    if (!c.bound) {
      tarvex::daemon::LogMissing(server_only ? "HuxServerShutdown" : "HuxClusterShutdown");
      return 0;
    }
    if (c.result != 0) {
      if (server_only) {
        // Clearing bit 0 after a successful server shutdown means a later call requests a cluster
        // shutdown instead.
        pc->ClusterServerOnly.fetch_and(~1);
        Logf(0, "========HuxServerShutdown success========");
      } else {
        Logf(0, "========HuxClusterShutdown success========");
      }
      return 1;
    }
    // Every failed try is logged, with no pause before the next one.
    Logf(c.error, "%s", tarvex::daemon::ShutdownErrorText(c.error));
  }
  return 0;
}
