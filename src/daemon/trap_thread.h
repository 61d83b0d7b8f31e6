// trap_thread.h - the UPS trap thread: keeps the UPS library's trap
// listener (KibVeskGet, which holds the SNMP trap session) running until
// the OS shutdown ends it.
// Owns: nothing but its 256-byte receive buffer.
// Threads: KibVeskGetProc is its own thread from start-up; it polls
//          EndFlag, which the OS shutdown sets before it calls KibVeskStop.
// Errors: an unbound KibVeskGet ends the thread with a log line; a call
//         that returns anything but -1 is followed by a 1 s pause, so a
//         listener that fails at once never makes the thread spin.
#pragma once

namespace tarvex::daemon {

// KibVeskGet's "stopped" answer: the loop ends at once.
inline constexpr int kTrapStopped = 1;
// KibVeskGet's "no trap this time" answer: called again at once.
inline constexpr int kTrapNothing = -1;

// The loop of the thread (returns when it ends).
void RunTrapLoop();

}  // namespace tarvex::daemon

// Thread body.
void* KibVeskGetProc(void* unused);
