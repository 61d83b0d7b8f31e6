// power_off_decision.h - the power-off decision: which state the daemon is
// in, given the shutdown flags of the state record and the cluster manager.
// Owns: the pure decision over a snapshot (DecidePowerOff) and the step that
//       applies it to the state record (CheckPowerOff); the decision states,
//       CheckPowerOff and CheckCondition are named for the linked set in
//       power_off_inputs.h.
// Threads: CheckPowerOff runs in the main loop only (the only writer of
//          DecisionState, LastCheckLine and PFClusterCountdown); the flags
//          it reads are atomics written by other threads, so one snapshot
//          is taken per pass and the decision works on that.
// Errors: none; every combination of flags maps to a state.
#pragma once

#include <cstdint>
#include <string>

#include "power_off_inputs.h"

namespace tarvex::daemon {

// Passes the decision waits for the other cluster servers to report a
// power failure before it goes on alone.
inline constexpr int32_t kClusterWaitLimit = 30;

// Everything the decision reads, taken once per pass.
struct DecisionSnapshot {
  int32_t state = kStateIdle;  // DecisionState
  int32_t mode = 0;
  int32_t pf = 0;
  int32_t time = 0;
  int32_t manual = 0;
  int32_t reboot = 0;
  int32_t ctrl = 0;
  int32_t sched_reboot = 0;
  int32_t ej_state = 0;
  int32_t pfj_state = 0;
  int32_t pfail_cldown = 0;
  int32_t link = 0;              // cluster API link state 0/1/2
  int32_t comms = 0;             // cluster communication OK
  int32_t accepted = 0;          // a cluster shutdown was accepted
  int32_t kind = 0;              // 1 server only, 2 whole cluster
  int32_t pf_countdown = 0;      // PFClusterCountdown
  int32_t pf_wait_minutes = 0;   // cluster power-fail wait
  int32_t wait_count = 0;        // passes waited for the other servers
};

// The cluster services the decision asks while it decides: the status it
// reports is seen by the summary it asks right after.
class ClusterQuery {
 public:
  virtual ~ClusterQuery() = default;
  virtual void ReportStatus(int status) = 0;  // SetMyServerStatus2
  virtual int MultiStatus() = 0;              // CheckMultiServerStatus
};

enum class ServerOnlyChange { kKeep, kSet, kClear };

struct DecisionResult {
  int32_t state = kStateIdle;
  // New values of the fields the decision writes.
  int32_t reboot = 0;
  int32_t mode = 0;
  int32_t pf_countdown = 0;
  int32_t wait_count = 0;
  ServerOnlyChange server_only = ServerOnlyChange::kKeep;
  // "Check(...)" line of this pass.
  std::string check_line;
  // The cluster power-fail wait ran out this pass.
  bool pf_timeout = false;
};

// The decision itself: no I/O beyond the two cluster questions.
DecisionResult DecidePowerOff(const DecisionSnapshot& in, ClusterQuery& cluster);

// The decision's status line for the given (already synchronised) flags.
std::string FormatCheckLine(const DecisionSnapshot& in, int32_t reboot);

// The snapshot of the daemon state record and the cluster linkage.
DecisionSnapshot TakeDecisionSnapshot();

// Writes a result back to the state record, logs the check line when it
// changed and the time-out when it happened.
void ApplyDecision(const DecisionSnapshot& in, const DecisionResult& out);

}  // namespace tarvex::daemon
