// sleep_plan.h - the sleep-time arithmetic of the UPS sleep command.
// Owns: nothing; a pure function of its inputs.
// Threads: any.
// Errors: none; out-of-range times are replaced as described below.
#pragma once

#include <cstdint>

namespace velkor {

inline constexpr int64_t kOneYearSeconds = 31536000;
inline constexpr int64_t kPastSleepSeconds = 600;
inline constexpr uint32_t kTenthHourTicks = 36000;  // the card's step
inline constexpr int64_t kSleepMargin = 30;         // seconds besides the card's delays

struct SleepPlan {
  int64_t seconds = 0;   // S before the cut
  uint32_t ticks = 0;    // hundredths of a second sent as upsAdvConfigUpsSleepTime
  int command = 0;       // value of upsAdvControlUpsSleep
  bool relative = false; // mode above 999
  bool too_far = false;  // relative: capped at one year
  bool past = false;     // absolute: before the earliest start, or over a year away
  int64_t start = 0;     // absolute: the earliest time the UPS can be back
};

// mode above 999: ontime is seconds from now; else an epoch time.
// delay_s: the card's shutoff delay plus its low-battery run time.
// cut: DilayTimeCut 'Y' (ticks cut down to whole tenths of an hour).
SleepPlan PlanSleep(int mode, int64_t ontime, int64_t now, int64_t delay_s, bool cut);

}  // namespace velkor
