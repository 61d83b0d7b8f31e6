// file_lock.h - the whole-file fcntl lock with retries behind every
// deliverable's `getlock`.
// Owns: nothing; the descriptor and the log belong to the caller.
// Threads: any. fcntl locks belong to the process, so they never separate
//          two threads of one process: callers serialise those themselves.
// Errors: 0 after the last refused request (logged "fcntl retry over..."),
//         1 when the lock was set or released. Never throws.
//
// The daemon, the UPS library and the client request library each keep
// their exported `getlock` as a thin call with their own policy: how many
// requests, the pause between them, whether the holder is asked for the
// log lines, and which log gets them.
#pragma once

#include <cstdint>

namespace tarvex {

struct FileLockPolicy {
  int tries = 1;            // F_SETLK requests in all
  uint32_t pause_ms = 0;    // sleep between two requests
  // Ask the holder (F_GETLK) for the pid of the lines; a refused request is
  // then logged only when a holder is found, whatever the lock type. Without
  // it the pid is the request's own (0) and refused unlocks are not logged.
  bool ask_holder = false;
  // The caller's log; `err` is the errno of the refused request.
  void (*log)(const char* line, int err) = nullptr;
  // Only the give-up is logged (one line), not every refused request.
  bool log_give_up_only = false;
};

// Sets (F_RDLCK, F_WRLCK) or releases (F_UNLCK) the lock over the whole file
// of `fd`: 1 done, 0 after p.tries refusals. After the first refusal each
// further one logs "already locked(pid=%d):%s" (unless p.log_give_up_only);
// the last logs "fcntl retry over(F_RDLCK|F_WRLCK|F_UNLCK)-p(%d):%s".
int LockWholeFile(int fd, int type, const FileLockPolicy& p);

}  // namespace tarvex
