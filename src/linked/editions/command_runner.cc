// command_runner.cc - an outside program run with an argument vector.
#include "command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "child_spawn.h"
#include "clock.h"
#include "linked_seams.h"
#include "worker_progress.h"

namespace tarvex::linked {
namespace {

constexpr uint32_t kPollMs = 20;

// Waits for `pid` until `timeout_ms` has passed; then kills its process
// group and reaps it.
RunOutcome Reap(pid_t pid, int timeout_ms, int* exit_status) {
  const int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return RunOutcome::kNotStarted;  // reaped elsewhere
    if (MonotonicMs() >= deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return RunOutcome::kTimedOut;
    }
    // A program held to its deadline is a bounded wait, however long (the
    // VM manager's may take minutes): the worker waiting on it still works.
    MarkWorkerProgress();
    SleepMs(kPollMs);
  }
  if (WIFSIGNALED(status)) {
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
  const pid_t pid = SpawnDetachedChild(argv[0], argv, true);
  if (pid < 0) return RunOutcome::kNotStarted;
  if (!background) return Reap(pid, timeout_ms, exit_status);
  auto* job = new Background{pid, timeout_ms};
  pthread_t tid;
  if (Seams().create_thread(ReapInBackground, job, &tid) != 0) {
    // No reaper thread: wait here rather than leave the child unreaped.
    Reap(pid, timeout_ms, nullptr);
    delete job;
  }
  return RunOutcome::kStarted;
}

}  // namespace tarvex::linked
