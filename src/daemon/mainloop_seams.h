// mainloop_seams.h - what the main loop, the power-off decision and the
// shutdown-job threads reach outside themselves: the cluster manager's
// connection helpers, the request-file serve step, the OS shutdown
// sequence, thread creation and syslog.
// Owns: the active seam table (the daemon's own bindings by default).
// Threads: read by the main loop, the job threads and their runners;
//          SetLoopSeams only while none of them runs (test set-up and
//          tear-down).
// Errors: none; each entry reports as the routine it stands for.
//
// The table exists so that the decision can be driven pass by pass in tests
// with a scripted cluster manager, a thread creator that fails or is late,
// and an OS shutdown that only counts.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "thread_start.h"

namespace tarvex::daemon {

// The cluster manager's connection helpers as the main loop and the
// decision use them.
struct ClusterOps {
  // The API link state: 0 not linked, 1 library bound, 2 connected.
  int (*link_state)();
  void (*set_link_state)(int state);
  // HuxApiInit with the bound API table: 1 connected.
  int (*api_init)(int* handle, int version, int timeout);
  // GetPavHuxInfo2: 1 when the servers were enumerated.
  int (*enumerate)();
  // HuxApiTerm: 1 done.
  int (*api_term)(int handle);
  // GetClusterStatus2: 1 done; " " is the local server.
  int (*server_status)(const char* server, unsigned* status);
  // GetPavHuxSendServerName2: copies the cluster name (16 bytes); 1 known.
  int (*send_server_name)(char* out);
  // SetMyServerStatus2: records this server's own status.
  void (*report_status)(int status);
  // CheckMultiServerStatus: 5, 4, 3, 1, 2 or 0.
  int (*multi_status)();
  // PavHuxShutDown: 1 done or already accepted.
  int (*shutdown)();
};

struct LoopSeams {
  ClusterOps cluster;
  // One serve step of the request file (ServeApiRequest).
  void (*serve_request)();
  // The OS shutdown sequence (OsShutdownCall); returns after it ran.
  void (*os_shutdown)();
  // Starts `body(arg)` in a new detached thread: 0 started (*tid set), else
  // the error number.
  int (*create_thread)(void* (*body)(void*), void* arg, pthread_t* tid);
  // syslog(LOG_DAEMON | LOG_WARNING, format, text).
  void (*syslog_text)(const char* format, const char* text);
};

// The daemon's own bindings.
LoopSeams DefaultLoopSeams();
// The active table (the defaults unless a test installed its own).
const LoopSeams& Seams();
// nullptr restores the defaults. The table must outlive its use.
void SetLoopSeams(const LoopSeams* seams);

// CreateDetachedThread: thread_start.h.
}  // namespace tarvex::daemon
