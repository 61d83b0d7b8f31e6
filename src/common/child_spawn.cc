// child_spawn.cc - a detached child through posix_spawn.
#include "child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tarvex {

// Each posix_spawn call reports failure through its return code, not errno, so a failure copies
// that code into errno before returning -1. Once both objects are initialised, they are destroyed
// on every path, whether the spawn worked or not.
pid_t SpawnDetachedChild(const char* path, const char* const* argv, bool search_path) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  rc = posix_spawnattr_init(&attr);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    errno = rc;
    return -1;
  }
  // Descriptors 0 to 2 are reopened on /dev/null in the child only. addclosefrom_np then closes
  // every descriptor from 3 upward, so the child inherits none of the daemon's files or sockets.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  // SIGKILL and SIGSTOP are left out because their handling cannot be changed. Every other signal
  // goes back to its default action in the child.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // posix_spawn takes char* const*. The cast only changes the type to fit that call.
  char* const* args = const_cast<char* const*>(argv);
  rc = search_path ? posix_spawnp(&pid, path, &actions, &attr, args, environ)
                   : posix_spawn(&pid, path, &actions, &attr, args, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

}  // namespace tarvex
