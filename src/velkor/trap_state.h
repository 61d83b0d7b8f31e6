// trap_state.h - state shared by the trap wait (KibVeskGet / KibVeskStop),
// the power-fail watch (PavYrSnmpCheck) and the start-up detection.
// Owns: the watch counters and the published trap-session pointer.
// Threads: the counters are atomics (start-up thread, watch callers); the
//          trap session itself belongs to the thread in KibVeskGet.
// Errors: none.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velkor {

// Calls of the watch since the last clear (cleared by WaitTrelStartUp).
extern std::atomic<int> g_trap_checker;
// OR of the 16 words of the other UPS units' watch flags.
extern std::atomic<int> g_other_x1_total;

// Forgets the published pointer to the trap session record (start-up does
// this before the trap thread starts; an open session is not touched).
void ClearTrapSessionPointer();

// Closes the descriptor KibVeskStop wakes the trap wait with (unload; no
// thread may be waiting then). The next wait or stop makes a new one.
void CloseTrapStopDescriptor();

// Watch flag bits of ups_X1 (word 0) and ups_Other_X1.
inline constexpr int kOnBatteryBit = 0x10;
inline constexpr int kPowerFailBit = 0x08;
// Word 1: the slot is left out of the watch.
inline constexpr int kExcludedBit = 0x80;

// The 48-character controller records KibVeskGet writes.
std::string StopRecord();
// "8010012", the nine words of a slot row and the other-UPS OR, 21 '0'.
std::string PowerFailRecord(const int (&row)[9], int other_total);

}  // namespace velkor
