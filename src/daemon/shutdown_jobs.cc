// shutdown_jobs.cc - start guards and bodies of the two shutdown-job threads.
#include "shutdown_jobs.h"

#include <pthread.h>

#include <cstdint>
#include <cstring>

#include "clock.h"
#include "cluster_link.h"
#include "daemon_log.h"
#include "event_log.h"
#include "job_files.h"
#include "mainloop_seams.h"
#include "pav_pc.h"
#include "stop_handler.h"

namespace tarvex::daemon {

std::atomic<int32_t> PowerFailEndJobDone{0};

namespace {

constexpr int kRunnerTries = 10;
constexpr uint32_t kRunnerRetrySeconds = 2;

// The two job threads differ only in these.
struct JobThreadKind {
  bool normal;
  const char* starter;  // name in the starter's log lines
  const char* body;     // name in the thread's log lines
  void* (*entry)(void*);
};
const JobThreadKind kNormalJobs{true, "YrCommonShutdownStart2", "YrCommonShutdownStart3",
                                YrCommonShutdownStart3};
const JobThreadKind kPowerFailJobs{false, "YrPowerFailShutdownStart2", "YrPowerFailShutdownStart3",
                                   YrPowerFailShutdownStart3};

AtomicFlag& GuardOf(const JobThreadKind& kind) {
  return kind.normal ? pavyr->EJState : pavyr->PFJState;
}

// Under these log levels a power-fail shutdown keeps the ring logs quiet
// while its jobs run.
bool QuietLogLevel() {
  const int32_t level = g_LogRecordLevel.load();
  return level >= 100 && level <= 999;
}

// The ring logs come back whenever a power-fail attempt ends, with its jobs
// or without them: the OS shutdown that follows must be on record.
void ResumeQuietLogs(const JobThreadKind& kind) {
  if (!kind.normal && QuietLogLevel()) LogRecordCancel = 0;
}

void StartGuard(const JobThreadKind& kind) {
  AtomicFlag& guard = GuardOf(kind);
  int32_t found = guard.load();
  const GuardStep step = PlanGuardStep(found, kind.normal);
  if (step.guard == found) return;
  // The only other writer is a job thread claiming a pending request; when
  // it got there first, the next pass sees the thread running.
  if (!guard.compare_exchange_strong(found, step.guard)) return;
  switch (step.action) {
    case GuardAction::kNothing:
      return;
    case GuardAction::kGiveUp:
      // A thread that begins after this finds the guard given up and ends
      // without running the jobs: the OS shutdown goes on meanwhile.
      ResumeQuietLogs(kind);
      Logf(17, "%s...cannot work!", kind.starter);
      return;
    case GuardAction::kRework:
      Logf(129, "%s...rework!", kind.starter);
      break;
    case GuardAction::kCreate:
      break;
  }
  // From the first request on a shutdown has begun: SIGTERM no longer ends
  // the daemon, even while the job thread is late or cannot be created.
  term_main = 0;
  if (!kind.normal && QuietLogLevel()) {
    Logf(0, " Log cancel start...");
    LogRecordCancel = 1;
  }
  pthread_t tid{};
  const int err = Seams().create_thread(kind.entry, nullptr, &tid);
  if (err != 0) {
    int32_t expected = step.guard;
    guard.compare_exchange_strong(expected, kGuardIdle);
    ResumeQuietLogs(kind);  // the next pass asks again
    Logf(err, "%s pthread_create error...(%d) %s", kind.body, err, strerror(err));
    return;
  }
  Logf(static_cast<int>(tid), "%s pthread_create start...(%ld)", kind.body, static_cast<long>(tid));
}

// A job thread runs only when it takes over a request that is still
// pending; anything else means it began too late.
bool ClaimGuard(AtomicFlag& guard) {
  int32_t seen = guard.load();
  while (GuardPending(seen)) {
    if (guard.compare_exchange_weak(seen, kGuardRunning)) return true;
  }
  return false;
}

// Step 1 of both threads: once a shutdown has begun, SIGTERM no longer ends
// the daemon and the cluster connection is no longer kept.
bool BeginJobThread(const JobThreadKind& kind) {
  if (!ClaimGuard(GuardOf(kind))) {
    // Unless another thread runs the jobs, nothing is left to switch the
    // logs back on.
    if (GuardOf(kind).load() != kGuardRunning) ResumeQuietLogs(kind);
    Logf(GuardOf(kind).load(), "%s...late start, not run", kind.body);
    return false;
  }
  Seams().cluster.set_link_state(kClusterLinkNone);
  term_main = 0;
  Logf(0, "%s...START", kind.starter);
  return true;
}

void EndJobThread(const JobThreadKind& kind) {
  GuardOf(kind) = kGuardFinished;
  Logf(0, "%s...END", kind.body);
}

bool StartRunner(int runner_arg) {
  int err = 0;
  for (int attempt = 1; attempt <= kRunnerTries; ++attempt) {
    pthread_t tid{};
    err = Seams().create_thread(EndJobProc, reinterpret_cast<void*>(static_cast<intptr_t>(runner_arg)),
                                &tid);
    if (err == 0) {
      Logf(static_cast<int>(tid), "EndJob pthread_create start...(%ld)", static_cast<long>(tid));
      return true;
    }
    if (attempt < kRunnerTries) SleepSeconds(kRunnerRetrySeconds);
  }
  Logf(err, "EndJob pthread_create error...(%d) %s", err, strerror(err));
  Seams().syslog_text("%s(EndJob)\n", YR_SLOG_SERVICE_FATAL_ERR);
  return false;
}

}  // namespace

GuardStep PlanGuardStep(int32_t guard, bool normal_jobs) {
  if (guard == kGuardRunning || (normal_jobs && guard == kGuardAcknowledged)) {
    return {guard, GuardAction::kNothing};
  }
  if ((guard & 0xF0) == 0) return {kGuardRequested, GuardAction::kCreate};
  if (guard == kGuardGiveUp) return {kGuardFinished, GuardAction::kGiveUp};
  const int32_t next = guard - kGuardCountStep;
  return {next, next == kGuardRework ? GuardAction::kRework : GuardAction::kNothing};
}

bool RunShutdownJobsAndWait(int runner_arg, int32_t timeout_minutes) {
  std::atomic<int32_t>& done = runner_arg == 1 ? pavyr->EndJobDone : PowerFailEndJobDone;
  done = 0;
  const int64_t start = MonotonicMs();
  const int64_t limit_ms = int64_t{timeout_minutes} * 60 * 1000;
  auto timed_out = [&] { return MonotonicMs() - start >= limit_ms; };
  StartRunner(runner_arg);
  if (pavyr->ControlMode == 0) {
    while (!timed_out()) SleepSeconds(1);
    LogJob(0, "EndJob: timeout2 (ControlMode=0)... :");
  }
  for (;;) {
    if (done.load() == 1) {
      Seams().syslog_text("%s\n", YR_SLOG_ENDJOB_END);
      return true;
    }
    if (timed_out()) {
      LogJob(0, "EndJob: timeout1... ");
      Seams().syslog_text("%s...\n", YR_SLOG_ENDJOB_START_TIMEOUT);
      return false;
    }
    SleepSeconds(1);
  }
}

}  // namespace tarvex::daemon

using namespace tarvex::daemon;

void YrCommonShutdownStart2() { StartGuard(kNormalJobs); }

void YrPowerFailShutdownStart2() { StartGuard(kPowerFailJobs); }

void* YrCommonShutdownStart3(void*) {
  if (!BeginJobThread(kNormalJobs)) return nullptr;
  if (pavyr->EJ == 1) {
    LogJob(0, "endjob start...");
    Seams().syslog_text("%s(job started)\n", YR_SLOG_SRV_SHUTDOWN);
    RunShutdownJobsAndWait(1, pavyr->EJTimeout);
  } else {
    Seams().syslog_text("%s\n", YR_SLOG_SRV_SHUTDOWN);
  }
  EndJobThread(kNormalJobs);
  return nullptr;
}

void* YrPowerFailShutdownStart3(void*) {
  if (!BeginJobThread(kPowerFailJobs)) return nullptr;
  const char* result = "power fail occured. shutdown start...";
  if (pavyr->PFJ == 2) {
    Seams().syslog_text("%s(job started : power fail)\n", YR_SLOG_PFAIL_SHUTDOWN);
    result = RunShutdownJobsAndWait(2, pavyr->PFJTimeout) ? "endjob(pow fail) ended. shutdown start..."
                                                           : "endjob(pow fail) timeout. shutdown start...";
  } else {
    Seams().syslog_text("%s\n", YR_SLOG_PFAIL_SHUTDOWN);
  }
  Logf(0, "%s", result);
  pavyr->PFJState = kGuardFinished;
  ResumeQuietLogs(kPowerFailJobs);
  Logf(0, "%s...END", kPowerFailJobs.body);
  return nullptr;
}
