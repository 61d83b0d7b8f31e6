// worker_progress.h - how far the worker has got, for the thread that sends
// this server's status report: the worker's phase (starting, cycling,
// ended, not running) and the monotonic time of its last progress mark.
// The worker marks progress before every step of its cycle and before each
// card read, probe, UPS command and storage request it makes, so the time
// since the last mark is the time spent inside one exchange.
// Owns: a few process-wide atomics.
// Threads: the worker writes, the status report's thread reads. A mark made
//          by any other thread (the OS shutdown sequence's UPS commands,
//          the storage threads' requests) is ignored: only the worker's own
//          work counts as its progress.
// Errors: none.
#pragma once

#include <cstdint>

namespace tarvex::linked {

enum class WorkerPhase : int32_t {
  kStarting = 0,    // the start sequence runs (or the thread is not up yet)
  kCycling = 1,     // the two-second cycle runs
  kEnded = 2,       // the end condition held: the worker idles for good
  kNotRunning = 3,  // no linked set, or this server is not in it
};

// The calling thread is the worker from now on; its cycle starts now.
void MarkWorkerCycling();
// A progress mark; no effect unless the calling thread is the worker.
void MarkWorkerProgress();
void MarkWorkerEnded();
void MarkWorkerNotRunning();

WorkerPhase CurrentWorkerPhase();
// Monotonic milliseconds of the last progress mark, and of the start of the
// cycle (both 0 before it).
int64_t WorkerProgressMs();
int64_t WorkerCyclingSinceMs();

// Back to kStarting, forgetting which thread was the worker (tests).
void ResetWorkerProgress();

}  // namespace tarvex::linked
