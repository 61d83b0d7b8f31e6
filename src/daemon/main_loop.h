// main_loop.h - the daemon main thread's one-second loop after start-up.
// Owns: the loop's own state kept from pass to pass (cluster connect
//       countdown and deadline, the time-out-reported flag, the last
//       logged cluster status) and the writes of DecisionState.
// Threads: the main thread only. Each pass serves the request file, keeps
//          the cluster manager's API connected, decides (CheckPowerOff) and
//          starts what the state asks for: a shutdown-job thread, the
//          cluster manager's shutdown, or the OS shutdown sequence.
// Errors: none; a failed step is retried at the next pass.
#pragma once

#include <cstdint>

namespace tarvex::daemon {

// Kept from pass to pass.
struct LoopState {
  int32_t connect_countdown = 0;  // passes left before the start-up wait is over
  int64_t connect_deadline = 0;   // wall seconds
  bool timeout_reported = false;
  uint32_t last_cluster_status = 0;
};

// The state before the first pass: the cluster start-up wait (minutes)
// as a pass count and as a wall-clock deadline.
LoopState FirstLoopState();

// One pass without its closing one-second sleep. Returns the decision.
int32_t MainLoopPass(LoopState& state);

// The parts of a pass, in order.
void ClusterConnectionStep(LoopState& state);
void ActOnDecision(int32_t decision);

}  // namespace tarvex::daemon

// The main loop; never returns.
[[noreturn]] void WatchShutdownConditionProc();
