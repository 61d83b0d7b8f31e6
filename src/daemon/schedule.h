// schedule.h - the power schedule (data/schedule.vsk) and the schedule
// thread that also watches the web console's request file.
// Owns: the line rules of schedule.vsk, the next power-off and power-on
//       times (NextOffTime, NextOnTime, NextOnText[0]), the Time,
//       SchedOffActive and SchedReboot flags; with web_request.h the
//       Manual and Reboot flags as far as the request file moves them.
// Threads: ScheduleProc is one thread from start-up to the end of the
//          process; it alone writes the times and Time/SchedOffActive/
//          SchedReboot (atomics polled by the main loop and the worker).
//          ReadScheduleTime may be called from any thread but writes
//          NextOnText for an ON read, so only the schedule thread calls it
//          with kind 1 while the daemon runs.
// Errors: an unreadable schedule file gives no time (logged); a line that
//         does not parse or holds an impossible date does not count.
//
// Times are local wall-clock times; they are turned into seconds with
// mktime and tm_isdst = -1 so the zone's own daylight-saving rule applies.
// Every clock read and wait goes through clock.h.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarvex::daemon {

// Kinds of ReadScheduleTime.
inline constexpr int kScheduleOn = 1;
inline constexpr int kScheduleOff = 0;

// Schedule modes (PavPc::schedule).
inline constexpr int32_t kScheduleNone = 0;
inline constexpr int32_t kScheduleOffAndOn = 1;
inline constexpr int32_t kScheduleOnOnly = 2;
inline constexpr int32_t kScheduleOffOnly = 3;

// Longest line of the schedule file that is read at all.
inline constexpr int kScheduleLineMax = 127;
// Years a schedule line may name; others never count.
inline constexpr int kScheduleYearMin = 2000;
inline constexpr int kScheduleYearMax = 2037;

// One parsed "OFF=" / "ON=" line (fields as written).
struct ScheduleLineTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
};

// False when the mode excludes this kind (mode 0; ON in mode 3; OFF in
// mode 2).
bool ScheduleModeAllows(int32_t mode, int kind);

// Parses `line` (line end and trailing blanks allowed) that must start with
// `prefix` ("OFF=" or "ON="): year 1-4 digits '/', month 1-2 '/', day 1-2
// '-', hour 1-2 ':', minute: the non-empty digit rest. False otherwise.
bool ParseScheduleLine(const char* line, const char* prefix, ScheduleLineTime* out);

// True when every field lies in its range (year 2000..2037, a real day of
// that month, hour 0..23, minute 0..59).
bool ScheduleTimeValid(const ScheduleLineTime& t);

// Whether a line counts against `now` (local broken-down time), compared
// field by field down to the minute: OFF counts at now's minute or later,
// ON only after now's minute. An invalid time never counts.
bool ScheduleLineCounts(int kind, const ScheduleLineTime& t, const struct tm& now);

// The line's time in seconds (seconds 0, tm_isdst -1); false when it is
// invalid or mktime refuses it.
bool ScheduleLineToTime(const ScheduleLineTime& t, time_t* out);

// "YYMMDDhhmm" (year - 2000) into out[11]; always terminated, never more
// than ten digits (an invalid time gives "").
void FormatNextOnText(const ScheduleLineTime& t, char out[11]);

// Names of the files (under the install root).
inline constexpr char kScheduleFileName[] = "schedule.vsk";  // in data/

// ---- the thread, split so a test can drive it pass by pass ----------------

// Working words of one schedule thread.
struct ScheduleThreadState {
  int off_counter = 0;
  int on_counter = 0;
  int64_t previous_pass = 0;   // wall seconds of the last pass, 0 none
  bool reboot_set_here = false;  // Reboot was raised by this thread
};

// Start of the thread: the first OFF and ON reads (up to 7 tries each).
void ScheduleStart(ScheduleThreadState* st);
// One pass: request file, power-off time (with its wait), clock-jump
// check, the two refreshes, then one sleep: 20 s, or 21 s while no OFF
// time is held.
void SchedulePass(ScheduleThreadState* st);

// The OFF/ON reads of start and of the ON re-read: up to 7 tries 1 s
// apart; 0 when none was found.
time_t ReadScheduleTimeRetry(int kind);

}  // namespace tarvex::daemon

// Next power-on time (kind 1) or power-off time (any other kind) of the
// schedule file; 0 when none. An ON read also writes NextOnText[0].
time_t ReadScheduleTime(int kind);

// Thread body; never returns.
void* ScheduleProc(void* unused);
