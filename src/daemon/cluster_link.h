// cluster_link.h - the daemon's side of the cluster manager: binding its
// API library, the connection helpers, the enumeration of the cluster
// servers, the cluster name and status questions and the shutdown request.
// Owns: huxapi_link, the API mutex, the bound library (ClusterLibHandle and
//       HuxApi of the state record) and the three last error codes.
// Threads: start-up binds; the main loop connects, asks and requests; the
//          stop handler and the OS shutdown release and unload. Every call
//          into the library, with the HuxGetLastError that follows it, runs
//          under the one API mutex; UnlinkHuxLib clears the table and the
//          link flags under it before the library goes away, so nobody can
//          call into an unloaded library. The API mutex is taken before
//          mymutex, never the other way round (the enumeration callback
//          takes mymutex while the library holds the call).
// Errors: int results as the callers expect (1 done, 0 failed); every error
//         is logged once per new error code. Never throws.
//
// The library's path is fixed by the cluster manager's installation; tests
// and sandboxes point the daemon elsewhere with TARVEX_CLUSTER_LIB.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "cluster_shutdown.h"
#include "pav_pc.h"

// The cluster API link state: 0 library not bound, 1 bound, 2 connection
// open and servers enumerated. Start-up sets 1, the main loop 2; every end of
// the connection sets 0.
extern std::atomic<int32_t> huxapi_link;
inline constexpr int32_t kClusterLinkNone = 0;
inline constexpr int32_t kClusterLinkBound = 1;
inline constexpr int32_t kClusterLinkConnected = 2;

namespace tarvex::daemon {

inline constexpr char kClusterLibraryPath[] = "/usr/tanverlock/huxmontr/lib/libhuxapi4.so";
inline constexpr char kClusterLibraryEnv[] = "TARVEX_CLUSTER_LIB";

// The one place the library's path comes from: TARVEX_CLUSTER_LIB when set
// and not empty, else kClusterLibraryPath.
std::string ClusterLibraryPath();

// Start-up wait (minutes) from the first line of timelag.hux: n + 1, or 6
// when the file could not be read. Before LinkHuxLib's clamp.
int32_t StartingTimeoutFromText(const char* first_line);
// LinkHuxLib's clamp of the start-up wait: 5 or less -> 6, above 100 -> 100.
int32_t ClampStartingTimeout(int32_t minutes);

// The stop's release of the library, bounded so that the stop ends before
// the stop command's SIGKILL (stop_handler.h). It waits for the API mutex
// at most kStopApiLockTries tries kStopApiLockPauseMs apart: a thread that
// keeps it is inside a library call (its enumeration callback may wait
// for the daemon mutex the stop gave up), and the library is then neither
// terminated nor unloaded under that call. Holding the mutex, Terminate
// makes at most kStopTerminateCalls calls 1 s apart (not the 61 of
// HuxApiTerm, a minute) and Unload does what UnlinkHuxLib does. Both do
// nothing unless held().
inline constexpr int kStopApiLockTries = 20;
inline constexpr uint32_t kStopApiLockPauseMs = 100;
inline constexpr int kStopTerminateCalls = 3;
class ClusterApiStopRelease {
 public:
  ClusterApiStopRelease();
  ClusterApiStopRelease(const ClusterApiStopRelease&) = delete;
  ClusterApiStopRelease& operator=(const ClusterApiStopRelease&) = delete;

  bool held() const { return lock_.owns_lock(); }
  int Terminate(int handle);  // 1 done
  void Unload();

 private:
  std::unique_lock<std::mutex> lock_;
};

// The log texts of a failed HuxGetClusterName and of a failed shutdown
// request, by error code (a format with one %X for unnamed codes).
const char* ClusterNameErrorText(int code);
const char* ShutdownErrorText(int code);

}  // namespace tarvex::daemon

// Binds the library into `api` (and ClusterLibHandle): 1 bound, 0 failed
// (nothing left loaded). Resets the linkage state first and reads the
// start-up wait last. The caller sets huxapi_link to 1.
int LinkHuxLib(HuxApiTable* api);
// Resets the linkage state and the cluster server table; returns 1.
int PavHuxParameterInit2();
// Reads data/timelag.hux into ClusterWaitMin (6 when it cannot be opened).
void GetHuxStartingTimeout();

// Opens the API connection: 1 done (handle written).
int HuxApiInit(HuxApiTable* api, int* handle, int version, int timeout);
// Ends the connection: 1 done, 0 after 61 refusals (1 s apart). The caller
// unloads the library afterwards (UnlinkHuxLib).
int HuxApiTerm(HuxApiTable* api, int handle);

// Enumerates the cluster servers into the table: 1 done.
int GetPavHuxInfo2();
// The enumeration callback: appends one server (at most 16, whatever the
// library does); non-zero while fewer than 16 are listed.
int GetClusterServerName2(const char* name);
// Status of one server (" " the local one): 1 done, else 0 with *status :=
// 0x20000. Asks the cluster name first while it is not known.
int GetClusterStatus2(const char* server, unsigned* status);
// Copies the cluster name (16 bytes, NUL-terminated) into out, asking the
// cluster manager once while it is not known: 1 known, 0 not.
int GetPavHuxSendServerName2(char* out);
// PavHuxShutDown: cluster_shutdown.h.

// The same helpers in the shapes the main loop, the OS shutdown and the stop
// handler bind: the link state, and the connection start and end with the
// state record's bound table.
int ClusterApiLinkState();
void SetClusterApiLinkState(int state);
int HuxApiInitBound(int* handle, int version, int timeout);
int HuxApiTermBound(int handle);

// Unloads the library: under the API mutex clears the table, huxapi_link
// and the library-linked and cluster-link flags, then dlcloses the handle.
// Safe to call when nothing is bound.
void UnlinkHuxLib();
