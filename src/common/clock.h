// clock.h - the one seam for every clock read and every wait of a deliverable.
// Owns: the active time source (real by default).
// Threads: any thread may read or sleep; SetClockSource only while no other
//          thread uses the clock (test set-up and tear-down).
// Errors: UptimeSeconds() returns -1 when the system cannot tell.
//
// Production code never calls sleep(), usleep(), nanosleep(), time(),
// clock_gettime() or sysinfo() for waiting or timing: it calls these, so a
// unit test can run the long waits of the daemon on a virtual clock.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarvex {

struct ClockSource {
  int64_t (*monotonic_ms)();    // never goes back
  int64_t (*wall_seconds)();    // seconds since the epoch (what files and wire carry)
  int64_t (*uptime_seconds)();  // system uptime, -1 when unknown
  void (*sleep_ms)(uint32_t ms);
};

// nullptr restores the real clock. The source must outlive its use.
void SetClockSource(const ClockSource* source);

int64_t MonotonicMs();
int64_t WallSeconds();
int64_t UptimeSeconds();
void SleepMs(uint32_t ms);
inline void SleepSeconds(uint32_t s) { SleepMs(s * 1000u); }

// Local broken-down time of the current wall clock (localtime_r).
struct tm LocalNow();

}  // namespace tarvex
