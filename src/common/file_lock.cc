// file_lock.cc - whole-file fcntl lock with retries.
#include "file_lock.h"

#include <fcntl.h>
#include <string.h>

#include <cerrno>
#include <cstdio>

#include "clock.h"

namespace tarvex {
namespace {

// Any type other than F_RDLCK or F_WRLCK, F_UNLCK included, prints as "F_UNLCK" in the give-up
// line.
const char* LockTypeName(int type) {
  switch (type) {
    case F_RDLCK: return "F_RDLCK";
    case F_WRLCK: return "F_WRLCK";
    default: return "F_UNLCK";
  }
}

// Whether another process holds a conflicting lock, and its pid.
bool FindHolder(int fd, int* pid) {
  struct flock holder {};
  // Asking about a write lock makes F_GETLK report any lock, read or write, that another process
  // holds on the file.
  holder.l_type = F_WRLCK;
  holder.l_whence = SEEK_SET;
  if (fcntl(fd, F_GETLK, &holder) != 0 || holder.l_type == F_UNLCK) return false;
  *pid = holder.l_pid;
  return true;
}

void LogAlreadyLocked(const FileLockPolicy& p, int err, int pid) {
  if (p.log == nullptr) return;
  char text[128];
  char line[256];
  // strerror_r: any thread of the caller may log here.
  std::snprintf(line, sizeof line, "already locked(pid=%d):%s", pid,
                strerror_r(err, text, sizeof text));
  p.log(line, err);
}

void LogRetryOver(const FileLockPolicy& p, int err, int type, int pid) {
  if (p.log == nullptr) return;
  char text[128];
  char line[256];
  std::snprintf(line, sizeof line, "fcntl retry over(%s)-p(%d):%s", LockTypeName(type), pid,
                strerror_r(err, text, sizeof text));
  p.log(line, err);
}

}  // namespace

int LockWholeFile(int fd, int type, const FileLockPolicy& p) {
  struct flock lock {};
  int err = 0;
  // With p.tries of 0 no request is made: err stays 0, the give-up line is logged anyway and 0 is
  // returned.
  for (int attempt = 0; attempt < p.tries; ++attempt) {
    // The pause falls only between two requests, never before the first or after the last.
    if (attempt > 0 && p.pause_ms > 0) SleepMs(p.pause_ms);
    lock = {};
    lock.l_type = static_cast<short>(type);
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    if (fcntl(fd, F_SETLK, &lock) == 0) return 1;
    err = errno;  // the log below may change errno
    // The first refusal is never logged, so tries=3 gives at most two "already locked" lines plus
    // the give-up line.
    if (attempt == 0 || p.log_give_up_only) continue;
    int pid = 0;
    if (p.ask_holder) {
      if (FindHolder(fd, &pid)) LogAlreadyLocked(p, err, pid);
    } else if (type != F_UNLCK) {
      LogAlreadyLocked(p, err, static_cast<int>(lock.l_pid));
    }
  }
  int pid = static_cast<int>(lock.l_pid);  // a refused F_SETLK leaves it 0
  // Under ask_holder a fresh F_GETLK supplies the pid; when it finds no holder, the pid logged is
  // 0.
  if (p.ask_holder && !FindHolder(fd, &pid)) pid = 0;
  LogRetryOver(p, err, type, pid);
  return 0;
}

}  // namespace tarvex
