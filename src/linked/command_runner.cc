// command_runner.cc - an outside program run with an argument vector.
#include "command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "clock.h"
#include "linked_seams.h"

// The process's environment, passed unchanged to the child.
extern char** environ;

namespace tarvex::linked {
namespace {

constexpr uint32_t kPollMs = 20;

pid_t Spawn(const char* const* argv) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // Standard input, output and error of the child all go to /dev/null.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A glibc extension: every descriptor from 3 up is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  // Every signal except SIGKILL and SIGSTOP, which cannot be reset, gets its default handling in
  // the child.
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // SETSID starts the child in a new session and process group led by its own pid. That is what
  // lets Reap kill the whole group with kill(-pid).
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv),
                              environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // A non-zero rc, for example no such program on PATH, gives -1.
  return rc == 0 ? pid : -1;
}

// Waits for `pid` until `timeout_ms` has passed; then kills its process
// group and reaps it.
RunOutcome Reap(pid_t pid, int timeout_ms, int* exit_status) {
  // A timeout of 0 or less sets the deadline to now, so a child still running at the first poll is
  // killed.
  const int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, and an EINTR just polls again.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return RunOutcome::kNotStarted;  // reaped elsewhere
    if (MonotonicMs() >= deadline) {
      // The group kill also reaches programs the child started. The blocking wait after it reaps
      // the killed child.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return RunOutcome::kTimedOut;
    }
    SleepMs(kPollMs);
  }
  if (WIFSIGNALED(status)) {
    // For example, a child killed by SIGKILL (9) reports 137.
    if (exit_status) *exit_status = 128 + WTERMSIG(status);
    return RunOutcome::kSignalled;
  }
  if (exit_status) *exit_status = WEXITSTATUS(status);
  return RunOutcome::kExited;
}

struct Background {
  pid_t pid;
  int timeout_ms;
};

void* ReapInBackground(void* arg) {
  Background* job = static_cast<Background*>(arg);
  Reap(job->pid, job->timeout_ms, nullptr);
  delete job;
  return nullptr;
}

}  // namespace

RunOutcome RunArgv(const char* const* argv, int timeout_ms, bool background, int* exit_status) {
  if (argv == nullptr || argv[0] == nullptr) return RunOutcome::kNotStarted;
  const pid_t pid = Spawn(argv);
  if (pid < 0) return RunOutcome::kNotStarted;
  if (!background) return Reap(pid, timeout_ms, exit_status);
  // The job lives on the heap and is owned by the reaper thread, which deletes it after reaping.
  auto* job = new Background{pid, timeout_ms};
  pthread_t tid;
  // If create_thread reports failure, the child is reaped here, blocking the caller up to the
  // time-out. kStarted is still returned.
  if (Seams().create_thread(ReapInBackground, job, &tid) != 0) {
    // No reaper thread: wait here rather than leave the child unreaped.
    Reap(pid, timeout_ms, nullptr);
    delete job;
  }
  return RunOutcome::kStarted;
}

}  // namespace tarvex::linked
