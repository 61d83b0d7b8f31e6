// worker_rules.h - the decisions of the worker cycle, as pure functions over
// small snapshots: the status-error recovery and master election of a
// cycle, this server's own status, the lowest warm-up number of its linked
// devices, the probe-sweep entries and the console times.
// Owns: nothing; the worker (worker_loop.cc) takes the snapshots under
//       mymutex and applies the results.
// Threads: any; no shared state.
// Errors: none.
#pragma once

#include <cstdint>
#include <string>

#include "net_item.h"

namespace tarvex::linked {

// ---- election step (cycle step 4) -------------------------------------------

struct ElectionInput {
  int32_t own_run_flag = 0;
  int32_t pav_status = 0;        // PavPcStatus
  bool master_capable = false;
  int32_t my_index = kNoItem;
  int32_t master_index = kNoItem;
  int32_t master_run_flag = 0;   // RunFlag of the MasterIndex record (when valid)
  int32_t ctrl = 0;              // Ctrl
  bool cluster_accepted = false;  // cluster library linked and a shutdown accepted
};

enum class ElectionAction {
  kNone,
  kRecover,   // own status 7 in the running phase: announce `announce`
  kTakeOver,  // this server becomes the master (after asking `old_master`)
};

struct ElectionStep {
  ElectionAction action = ElectionAction::kNone;
  int32_t announce = 0;
  int32_t old_master = kNoItem;  // kNoItem: there was none
  bool lost_master = false;      // MasterIndex goes back to kNoItem
};

ElectionStep DecideElection(const ElectionInput& in);

// ---- own status (cycle step 10) ------------------------------------------------

struct OwnStatusInput {
  int32_t run_flag = 0;
  bool cluster_accepted = false;  // linked and a cluster shutdown accepted
  bool cluster_comm = false;      // linked and communicating
  int32_t pf = 0;
  int32_t link_status = 0;
  int32_t time = 0;              // Time
  int32_t shutdown_request = 0;
  int32_t manual = 0;
  int32_t sched_reboot = 0;
  int32_t mode = 0;
};

// The status this server reports now (equal to run_flag: a re-send).
int32_t DeriveOwnStatus(const OwnStatusInput& in);

// ---- start step 5 --------------------------------------------------------------

// The lowest warm-up number of the linked devices in this server's group
// folder; `current` when no device counts. TraceMode lines when `trace`.
int32_t LowestWarmUpNumber(const NetItem& t, int32_t current, bool trace);

// ---- probe sweep (cycle step 12) -------------------------------------------------

inline constexpr int kProbeEntriesPerCycle = 10;
inline constexpr int kProbeStride = 29;         // cycles of one sweep
inline constexpr int32_t kProbeInfoErrorLimit = 4;

// UPS information entry k (0..9) of the cycle with `round_work` (0..28).
inline int ProbeEntry(int32_t round_work, int k) { return round_work + kProbeStride * k; }

// ---- console times (cycle step 15) -------------------------------------------------

struct ConsoleTimeState {
  int32_t last = 0;     // last time written
  bool dashes = false;  // "--------" written
};

// The text to write for the time `value` now ("" when nothing changes).
std::string ConsoleTimeText(ConsoleTimeState& st, int32_t value);

inline constexpr char kConsoleNoTime[] = "--------";

}  // namespace tarvex::linked
