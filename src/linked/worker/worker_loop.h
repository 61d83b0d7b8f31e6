// worker_loop.h - the linked set's worker thread: its start sequence and
// its two-second cycle of fifteen steps (guard check, cycle counter, master
// self-check, election, end condition, liveness, UPS check, action step or
// action-data poll, phase counter, own status, status file, UPS-card probe
// sweep, sleep, OFF countdown, console times). The unchanged own status
// is re-sent by a thread of its own (status_reporter.h); the worker marks
// its progress for it (worker_progress.h).
// Owns: the worker-local state (WorkerState) and the storage monitor start.
// Threads: the worker thread only. It takes mymutex for its reads and
//          writes of netItem (site 1; site 2 for the own-status step,
//          site 3 inside the action step) and never holds it across a UPS
//          call, a file write or a sleep.
// Errors: none; failed sends are logged by the senders.
//
// The thread body (YRServerCommunicationWorkman, linked_control.h) is
// WorkerStart, then WorkerCycle until the end condition, then an idle wait;
// tests drive WorkerStart and WorkerCycle on the virtual clock.
#pragma once

#include <cstdint>

#include "worker_rules.h"

namespace tarvex::linked {

struct WorkerState {
  int32_t probe_clock = 0;  // seconds towards the next UPS-card probe sweep
  ConsoleTimeState next_off;
  ConsoleTimeState next_on;
};

enum class CycleResult { kContinue, kEnded };

// The start sequence: false when the worker does not run (no linked set,
// or this server is not in it).
bool WorkerStart(WorkerState& st);

// One cycle, ending with its 2-second sleep; kEnded once the end condition
// held (the status file has then been written a last time).
CycleResult WorkerCycle(WorkerState& st);

// Ends the idle wait and the cycle loop of the thread body (tests only; the
// daemon's worker runs until the process ends).
void StopWorkerThread();
void ResetWorkerStop();

// Start retries of the storage monitor thread.
inline constexpr int kStorageMonitorTries = 40;
inline constexpr uint32_t kStorageMonitorRetryMs = 30000;
// Running-phase checks at start.
inline constexpr int kPhaseWaitChecks = 10;
// Seconds added to the power-fail wait of this server's own UPS units.
inline constexpr int32_t kOwnPowerFailWaitExtra = 10;
inline constexpr uint32_t kCycleSleepMs = 2000;
inline constexpr uint32_t kTakeOverRequestGapMs = 500;
inline constexpr int32_t kCheckCounterWrap = 100;
inline constexpr int32_t kCheckCounterRestart = 20;
inline constexpr int32_t kActionFromCheckCounter = 10;
inline constexpr int32_t kWorkerRoundMax = 130;
inline constexpr int32_t kProbeRoundMax = 28;

}  // namespace tarvex::linked
