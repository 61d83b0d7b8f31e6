// power_off_inputs.h - what the linked set reads of the daemon's power-off
// decision and feeds into it: the decision states, the reboot bit of Mode,
// the condition check of the master's orders and one decision pass.
// Owns: names only; the decision itself is power_off_decision.h's.
// Threads: as each routine says.
// Errors: none; every combination of flags maps to a state.
#pragma once

#include <cstdint>

namespace tarvex::daemon {

// Decision states. They share their numbering with the RunFlag values
// (net_item_message.h); the cluster packets carry statuses of their own
// (cluster_table.h).
inline constexpr int32_t kStateStartUp = 1;
inline constexpr int32_t kStateIdle = 2;
inline constexpr int32_t kStatePending = 3;
inline constexpr int32_t kStatePowerOff = 4;
inline constexpr int32_t kStatePowerFailJobs = 49;
inline constexpr int32_t kStateNormalJobs = 50;
inline constexpr int32_t kStateReboot = 53;
inline constexpr int32_t kStateClusterIdle = 64;
inline constexpr int32_t kStateClusterPending = 65;
inline constexpr int32_t kStateClusterRequest = 66;
inline constexpr int32_t kStateClusterJobs = 67;
inline constexpr int32_t kStateClusterPowerFailWait = 69;
inline constexpr int32_t kStateClusterPowerFailJobs = 70;

// Bit 1 of Mode: the power-off is a reboot.
inline constexpr int32_t kModeRebootBit = 0x02;

// The decision has left idle and pending: this server's shutdown is under
// way (every such state leads only to the OS shutdown).
inline constexpr bool ShutdownUnderWay(int32_t state) {
  return state != kStateStartUp && state != kStateIdle && state != kStatePending &&
         state != kStateClusterIdle && state != kStateClusterPending;
}

}  // namespace tarvex::daemon

// One decision on the daemon state: snapshot, decide, apply. Returns the
// new state; DecisionState itself is stored by the main loop.
int CheckPowerOff();

// 1 when any of the five integers is non-zero, else 0 (logged first when
// TraceMode is 1).
int CheckCondition(int tim, int auc, int cd, int er, int net, const char* ex);
