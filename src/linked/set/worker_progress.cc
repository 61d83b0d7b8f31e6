// worker_progress.cc - the worker's phase and progress stamp.
#include "worker_progress.h"

#include <atomic>

#include "clock.h"

namespace tarvex::linked {
namespace {

std::atomic<int32_t> g_phase{static_cast<int32_t>(WorkerPhase::kStarting)};
std::atomic<int64_t> g_progress_ms{0};
std::atomic<int64_t> g_cycling_since_ms{0};
// Which thread is the worker: the generation it was given. Generations
// start at 1, so no thread is the worker before MarkWorkerCycling.
std::atomic<uint64_t> g_generation{1};
thread_local uint64_t t_worker_generation = 0;

void SetPhase(WorkerPhase p) { g_phase.store(static_cast<int32_t>(p)); }

}  // namespace

void MarkWorkerCycling() {
  const uint64_t generation = g_generation.fetch_add(1) + 1;
  t_worker_generation = generation;
  const int64_t now = MonotonicMs();
  g_cycling_since_ms.store(now);
  g_progress_ms.store(now);
  SetPhase(WorkerPhase::kCycling);
}

void MarkWorkerProgress() {
  if (t_worker_generation != g_generation.load()) return;
  g_progress_ms.store(MonotonicMs());
}

void MarkWorkerEnded() { SetPhase(WorkerPhase::kEnded); }
void MarkWorkerNotRunning() { SetPhase(WorkerPhase::kNotRunning); }

WorkerPhase CurrentWorkerPhase() { return static_cast<WorkerPhase>(g_phase.load()); }
int64_t WorkerProgressMs() { return g_progress_ms.load(); }
int64_t WorkerCyclingSinceMs() { return g_cycling_since_ms.load(); }

void ResetWorkerProgress() {
  g_generation.fetch_add(1);
  g_progress_ms.store(0);
  g_cycling_since_ms.store(0);
  SetPhase(WorkerPhase::kStarting);
}

}  // namespace tarvex::linked
