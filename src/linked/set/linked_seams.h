// linked_seams.h - what the linked-set control reaches outside itself: the
// one UDP sender, the bound UPS and IPMI library entry points, thread
// creation, syslog and outside programs. The clock is the shared clock
// seam (clock.h).
// Owns: the active seam table (the daemon's own bindings by default).
// Threads: read by every linked-set thread; SetLinkedSeams only while none
//          of them runs (test set-up and tear-down).
// Errors: none; each entry reports as the routine it stands for.
//
// The table exists so that the worker, the dispatcher, the UPS state machine
// and the action step can be driven by table tests: a test installs a send
// that records the 56-byte frames, fake UPS entry points that script a card,
// and reads its virtual clock.
#pragma once

#include <pthread.h>

#include "pav_pc.h"

namespace tarvex::linked {

// How an outside program ended (command_runner.h).
enum class RunOutcome : int;

struct LinkedSeams {
  // SendPavPcUdpData: 1 sent, 0 not sent.
  int (*send)(int sock, const char* ip, int port, const void* data, int len);
  // The bound UPS library entry points (pavyr->UpsEntry); every caller
  // tests its entry for NULL before each call.
  const UpsEntryTable* (*ups)();
  // The bound IPMI library entry points (pavyr->IpmiEntry).
  const IpmiEntryTable* (*ipmi)();
  // Starts `body(arg)` in a new detached thread: 0 started, else the error
  // number.
  int (*create_thread)(void* (*body)(void*), void* arg, pthread_t* tid);
  // syslog(LOG_DAEMON | LOG_WARNING) of one formatted line.
  void (*syslog_line)(const char* line);
  // VeskEventLog(id, ...) with one text.
  void (*event)(unsigned id, const char* text);
  // Runs an outside program (argv nullptr-terminated, no shell) with a
  // time-out; synchronous unless `background`. RunArgv by default.
  RunOutcome (*run_command)(const char* const* argv, int timeout_ms, bool background,
                            int* exit_status);
  // PavHuxShutDown: asks the cluster manager to shut down; 1 done.
  int (*cluster_shutdown)();
  // LinkIpmiLib / UnlinkIpmiLib: load and bind, or release, the IPMI library
  // behind ipmi(); link answers 1 when a library was loaded.
  int (*link_ipmi)(int quiet);
  void (*unlink_ipmi)();
  // YR_WakeOnLAN: one magic packet (0 sent, negative: why not).
  int (*wake_on_lan)(const char* mac, const char* addr, int unused);
  // GetIpconfigInfo: this server's interface list (runs `ifconfig`).
  int (*interface_list)(const char* filter, char* out, int out_size);
};

// The daemon's own bindings.
LinkedSeams DefaultLinkedSeams();
// The active table (the defaults unless a test installed its own).
const LinkedSeams& Seams();
// nullptr restores the defaults. The table must outlive its use.
void SetLinkedSeams(const LinkedSeams* seams);

}  // namespace tarvex::linked
