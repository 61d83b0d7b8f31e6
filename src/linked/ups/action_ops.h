// action_ops.h - the routines of other linked-set modules and of the daemon
// core that the master's action step calls: the requests to servers, the
// own-status announcement, the shutdown condition and the storage
// sequences.
// Owns: the active table (the real routines by default).
// Threads: read by the action step (worker thread, OS shutdown sequence);
//          SetActionOps only while neither runs (test set-up and tear-down).
// Errors: each entry answers as the routine it stands for.
//
// The table makes the action step's decisions observable: a test installs
// recording fakes and asserts which request went to which server with
// which sub-code, and what the storage sequences were asked.
#pragma once

namespace tarvex::linked {

struct ActionOps {
  int (*request)(int index, int code);      // YrserverRequest; mymutex held
  // YrserverRequestServers; mymutex held
  int (*request_servers)(const int* servers, int count, int code);
  int (*request_one)(int index, int code);  // YrserverRequestOne; mymutex held
  int (*off_request)(int variant);          // YrserverOffRequest
  void (*set_code_to_client)(const char* addr, int index, int verbose);  // YRserverSetCodeToClient
  void (*set_my_status)(int status);        // YRserverSetMyStatus
  int (*check_condition)(int tim, int auc, int cd, int er, int net, const char* ex);
  int (*watch_disk)(int index);             // WatchMDisk
  int (*power_off_disk)(int index);         // PowerOffMDisk
  int (*power_on_disk)(int index);          // PowerOnMDisk
  int (*sleep_disk)(int index);             // SleepMDisk
};

ActionOps DefaultActionOps();
const ActionOps& Ops();
// nullptr restores the defaults. The table must outlive its use.
void SetActionOps(const ActionOps* ops);

}  // namespace tarvex::linked
