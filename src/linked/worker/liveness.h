// liveness.h - when each server of the set was last heard, and the
// worker's liveness pass that turns a silent server into PAVYR_UNFIXED and
// a silent master into PAVYR_M_MASTER_STOPED.
// Owns: the monotonic last-heard stamp of a server record (lastHeardMono).
// Threads: every function works on the record or table it is given; on the
//          process-wide netItem the caller holds mymutex (the worker takes
//          site 1 for the pass, the dispatcher site 0 for a report).
// Errors: none.
//
// Silence is always measured on the monotonic clock: a wall-clock step
// (NTP, the console setting the time) must not make every peer look dead
// and start a new election. The wall-clock lastHeard is kept beside it for
// what the logs show.
#pragma once

#include <cstdint>

#include "net_item.h"

namespace tarvex::linked {

// Silence limits of the pass: cycles (RunFlag_checker) and seconds.
struct SilenceLimits {
  int32_t cycles;
  int32_t seconds;
};
inline constexpr SilenceLimits kMasterCapableLimits{60, 50};
inline constexpr SilenceLimits kLinkedTerminalLimits{120, 180};
// A rebooting server (53, 224) is tolerated this long.
inline constexpr SilenceLimits kRebootTolerance{93, 2400};
// An unheard server's counter stops here.
inline constexpr int32_t kUnfixedCheckerCap = 10000;
// "I can't hear" is reported every this many silent cycles.
inline constexpr int32_t kDeafReportEvery = 512;
// Silent records other than masters are reset from this CheckCounter on.
inline constexpr int32_t kUnfixedFromCheckCounter = 16;

// The monotonic clock in whole seconds plus one, so that 0 keeps meaning
// "never heard".
int32_t MonoStamp();

// A message from `srv` now: lastHeard (wall), its monotonic stamp, and the
// silence counter back to 0.
void MarkHeard(NetItemServer& srv, int32_t wall_now, int32_t mono_now);

// Seconds since `srv` was last heard (INT32_MAX when never).
int32_t SilenceSeconds(const NetItemServer& srv, int32_t mono_now);

// One pass over all 130 records of `t` at the monotonic time `mono_now`.
void LivenessPass(NetItem& t, int32_t mono_now);

}  // namespace tarvex::linked

extern "C" {
// One liveness pass over netItem; the caller holds mymutex.
void CheckNetItemServerStatus(void);
}
