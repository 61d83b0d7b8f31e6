// shutdown_jobs.h - the two shutdown-job threads (normal and power fail),
// their start guards and the wait for the job runner.
// Owns: the guard protocol on EJState / PFJState and the completion flag of
//       each job runner (EndJobDone for the normal jobs, the power-fail
//       runner's own flag here), so that one runner never ends the other
//       thread's wait.
// Threads: the start guards run in the main loop; each job thread runs in
//          its own thread and starts the runner (EndJob) in another. They
//          meet only through the guard words and the completion flags, all
//          atomics. A guard moves only by compare-and-swap: a job thread
//          runs its jobs only when it claims a guard that still shows a
//          pending request, so a thread that begins late (after the request
//          was repeated, acknowledged or given up) ends without running
//          anything and the jobs never run twice.
// Errors: a thread that cannot be created is logged; its guard falls back to
//         0 and the main loop asks again at its next pass.
//
// The first request of either thread clears term_main (and the thread
// clears it again when it begins): from then on SIGTERM no longer ends the
// daemon, so the shutdown is never cut short by a stop.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvex::daemon {

// Guard values of EJState / PFJState.
inline constexpr int32_t kGuardIdle = 0;
inline constexpr int32_t kGuardRunning = 1;
inline constexpr int32_t kGuardAcknowledged = 2;  // normal jobs only
inline constexpr int32_t kGuardFinished = 3;
inline constexpr int32_t kGuardRequested = 0xF1;  // counts down by kGuardCountStep per pass
inline constexpr int32_t kGuardCountStep = 16;
inline constexpr int32_t kGuardRework = 0x81;     // request the thread again
inline constexpr int32_t kGuardGiveUp = 0x11;     // stop waiting for it

// True for the values 0xF1, 0xE1, ... 0x11: a thread was requested and has
// not begun.
inline bool GuardPending(int32_t guard) { return guard > kGuardCountStep && (guard & 0x0F) == 1; }

// What one call of a start guard does with the guard it found.
enum class GuardAction {
  kNothing,  // running, acknowledged, or still waiting for the thread
  kCreate,   // first request
  kRework,   // the thread has not begun after 8 passes: ask again
  kGiveUp,   // not begun after 16 passes: the jobs count as finished
};
struct GuardStep {
  int32_t guard;  // the guard's new value
  GuardAction action;
};
GuardStep PlanGuardStep(int32_t guard, bool normal_jobs);

// The power-fail runner's completion flag (the normal runner's is
// pavyr->EndJobDone).
extern std::atomic<int32_t> PowerFailEndJobDone;

// Waits for the job runner started with `runner_arg` (1 normal, 2 power
// fail): starts it, then waits by ControlMode and the time-out. Returns
// true when the runner reported done, false after the time-out.
bool RunShutdownJobsAndWait(int runner_arg, int32_t timeout_minutes);

}  // namespace tarvex::daemon

// Start guards (main loop): create the job thread when the guard asks for it.
void YrCommonShutdownStart2();
void YrPowerFailShutdownStart2();
// Thread bodies.
void* YrCommonShutdownStart3(void* arg);
void* YrPowerFailShutdownStart3(void* arg);
