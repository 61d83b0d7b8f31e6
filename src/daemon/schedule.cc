// schedule.cc - schedule.vsk reads and the schedule thread.
#include "schedule.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "daemon_log.h"
#include "install_root.h"
#include "mutex_wrappers.h"
#include "pav_pc.h"
#include "web_request.h"

namespace tarvex::daemon {
namespace {

inline constexpr int kPassSeconds = 20;
inline constexpr int kNoOffExtraSeconds = 1;
inline constexpr int kReadTries = 7;
inline constexpr int kForceReread = 10;
inline constexpr int kClockJumpSeconds = 300;

// Reads 1..max_digits digits from *p up to `stop`; advances past `stop`.
bool TakeField(const char** p, int max_digits, char stop, int* out) {
  const char* s = *p;
  int n = 0;
  int value = 0;
  while (s[n] != stop) {
    if (s[n] < '0' || s[n] > '9' || n >= max_digits) return false;
    value = value * 10 + (s[n] - '0');
    ++n;
  }
  if (n == 0) return false;
  *out = value;
  *p = s + n + 1;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// -1, 0, 1 as a compares with b field by field down to the minute.
int CompareToMinute(const ScheduleLineTime& a, const struct tm& b) {
  const int lhs[5] = {a.year, a.month, a.day, a.hour, a.minute};
  const int rhs[5] = {b.tm_year + 1900, b.tm_mon + 1, b.tm_mday, b.tm_hour, b.tm_min};
  for (int i = 0; i < 5; ++i) {
    if (lhs[i] != rhs[i]) return lhs[i] < rhs[i] ? -1 : 1;
  }
  return 0;
}

void LogTime(const char* head, time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  Logf(0, "%s%04d/%02d/%02d %02d:%02d:%02d", head, lt.tm_year + 1900, lt.tm_mon + 1,
       lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
}

// One refresh of the held OFF or ON time: re-read every tenth pass; a held
// time that is no longer found is dropped after seven reads that miss.
void Refresh(int kind, int* counter, AtomicFlag* held, const char* head) {
  if (*counter <= 8) {
    ++*counter;
    return;
  }
  time_t t = ReadScheduleTime(kind);
  if (t != 0) {
    *counter = 0;
    if (static_cast<int32_t>(t) != held->load()) {
      LogTime(head, t);
      held->store(static_cast<int32_t>(t));
    }
  } else if (held->load() == 0) {
    *counter = 0;
  } else if (*counter > 14) {
    *counter = 0;
    held->store(0);
  } else {
    ++*counter;
  }
}

// The ON time again when the OFF time has come (mode 1), and whether the
// pair is a reboot. A read that finds none keeps the ON time held so far:
// dropping it would power off without a power-on time (an unreadable file
// at that moment), or go on with a power-off whose held ON time, already
// past, would have cancelled it.
void RereadOnAtOff() {
  time_t on = 0;
  for (int attempt = 1; attempt <= kReadTries; ++attempt) {
    on = ReadScheduleTime(kScheduleOn);
    if (on != 0) break;
    Logf(0, "ON Time get error... retry");
    if (attempt < kReadTries) SleepSeconds(1);
  }
  if (on == 0) {
    Logf(0, "ON Time get error... this process end");
    return;
  }
  pavyr->NextOnTime = static_cast<int32_t>(on);
  LogTime("next schedule ON is ", on);
  pavyr->SchedReboot = (on == static_cast<time_t>(pavyr->NextOffTime.load()) + 60) ? 1 : 0;
}

// Held while the power-off goes its way; left when the clock was set back
// or the ON time passed first.
void WaitAfterOffTime(ScheduleThreadState* st) {
  bool no_on_logged = false;
  while (pavyr->SchedOffActive == 1) {
    SleepSeconds(kPassSeconds);
    const int64_t now = WallSeconds();
    if (now < pavyr->NextOffTime.load()) {
      Logf(0, "Time slip! at OFF -> cancel Time-OFF & refresh OFF time ");
      pavyr->Time = 0;
      pavyr->SchedReboot = 0;
      st->off_counter = kForceReread;
      st->on_counter = kForceReread;
      return;
    }
    const int32_t on = pavyr->NextOnTime.load();
    if (on != 0 && on < now) {
      Logf(0, "OFF Time comming, but over next on-time... off=%ld now=%ld",
           static_cast<long>(on), static_cast<long>(now));
      pavyr->SchedOffActive = 0;
      pavyr->Time = 0;
      pavyr->SchedReboot = 0;
      pavyr->NextOffTime = 0;
      st->off_counter = kForceReread;
      st->on_counter = kForceReread;
      return;
    }
    if (on == 0 && !no_on_logged) {
      Logf(1, " next ON Time nothing... off=%ld now=%ld",
           static_cast<long>(pavyr->NextOffTime.load()), static_cast<long>(now));
      no_on_logged = true;
    }
  }
}

}  // namespace

bool ScheduleModeAllows(int32_t mode, int kind) {
  if (mode == kScheduleNone) return false;
  if (kind == kScheduleOn) return mode != kScheduleOffOnly;
  return mode != kScheduleOnOnly;
}

bool ParseScheduleLine(const char* line, const char* prefix, ScheduleLineTime* out) {
  const size_t plen = strlen(prefix);
  if (strncmp(line, prefix, plen) != 0) return false;
  std::string rest(line + plen);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ' ||
                           rest.back() == '\t')) {
    rest.pop_back();
  }
  rest.push_back('\0');  // the minute field's stop character
  const char* p = rest.c_str();
  ScheduleLineTime t{};
  if (!TakeField(&p, 4, '/', &t.year) || !TakeField(&p, 2, '/', &t.month) ||
      !TakeField(&p, 2, '-', &t.day) || !TakeField(&p, 2, ':', &t.hour) ||
      !TakeField(&p, 9, '\0', &t.minute)) {
    return false;
  }
  *out = t;
  return true;
}

bool ScheduleTimeValid(const ScheduleLineTime& t) {
  if (t.year < kScheduleYearMin || t.year > kScheduleYearMax) return false;
  if (t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
  return t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59;
}

bool ScheduleLineCounts(int kind, const ScheduleLineTime& t, const struct tm& now) {
  if (!ScheduleTimeValid(t)) return false;
  const int c = CompareToMinute(t, now);
  return kind == kScheduleOn ? c > 0 : c >= 0;
}

bool ScheduleLineToTime(const ScheduleLineTime& t, time_t* out) {
  if (!ScheduleTimeValid(t)) return false;
  struct tm tm {};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  time_t v = mktime(&tm);
  if (v == static_cast<time_t>(-1)) return false;
  *out = v;
  return true;
}

void FormatNextOnText(const ScheduleLineTime& t, char out[11]) {
  out[0] = '\0';
  if (!ScheduleTimeValid(t)) return;
  const unsigned f[5] = {static_cast<unsigned>(t.year - 2000), static_cast<unsigned>(t.month),
                         static_cast<unsigned>(t.day), static_cast<unsigned>(t.hour),
                         static_cast<unsigned>(t.minute)};
  for (int i = 0; i < 5; ++i) {
    out[2 * i] = static_cast<char>('0' + f[i] / 10 % 10);
    out[2 * i + 1] = static_cast<char>('0' + f[i] % 10);
  }
  out[10] = '\0';
}

time_t ReadScheduleTimeRetry(int kind) {
  for (int attempt = 1; attempt <= kReadTries; ++attempt) {
    time_t t = ReadScheduleTime(kind);
    if (t != 0) return t;
    if (attempt < kReadTries) SleepSeconds(1);
  }
  return 0;
}

void ScheduleStart(ScheduleThreadState* st) {
  Logf(0, "ScheduleProc thread start...  pid=%d", static_cast<int>(getpid()));
  const int32_t mode = pavyr->schedule;
  if (mode == kScheduleNone || mode == kScheduleOnOnly) {
    pavyr->NextOffTime = 0;
  } else {
    time_t off = ReadScheduleTimeRetry(kScheduleOff);
    pavyr->NextOffTime = static_cast<int32_t>(off);
    if (off == 0) {
      Logf(0, "Off-Time not exist. ");
    } else {
      LogTime("next schedule OFF is ", off);
    }
  }
  if (mode == kScheduleNone || mode == kScheduleOffOnly) {
    pavyr->NextOnTime = 0;
  } else {
    time_t on = ReadScheduleTimeRetry(kScheduleOn);
    pavyr->NextOnTime = static_cast<int32_t>(on);
    if (on == 0) {
      Logf(0, "ON Time get error... retry end");
    } else {
      LogTime("next schedule ON is ", on);
    }
  }
  *st = ScheduleThreadState{};
}

void SchedulePass(ScheduleThreadState* st) {
  ApplyWebRequest(ReadWebRequestFile(WebRequestFilePath()), &st->reboot_set_here);

  const int32_t off = pavyr->NextOffTime.load();
  const int32_t mode = pavyr->schedule;
  // Without an OFF time a pass lasts one second longer. That second is
  // added to the pass's one sleep at its end rather than slept on its own,
  // so the thread wakes once per pass.
  const uint32_t pause = kPassSeconds + (off == 0 ? kNoOffExtraSeconds : 0);
  if (off != 0 && off <= WallSeconds() &&
      (mode == kScheduleOffAndOn || mode == kScheduleOffOnly)) {
    Logf(0, "OFF Time comming!!");
    if (mode == kScheduleOffAndOn) RereadOnAtOff();
    pavyr->Time = 1;
    pavyr->SchedOffActive = 1;
    WaitAfterOffTime(st);
  }

  const int64_t now = WallSeconds();
  if (st->previous_pass != 0 &&
      (now < st->previous_pass || now > st->previous_pass + kClockJumpSeconds)) {
    Logf(0, "Time Slip!");
    st->off_counter = kForceReread;
  }
  st->previous_pass = now;

  Refresh(kScheduleOff, &st->off_counter, &pavyr->NextOffTime,
          "Refresh! next schedule OFF is ");
  Refresh(kScheduleOn, &st->on_counter, &pavyr->NextOnTime, "Refresh! next schedule ON is ");
  SleepSeconds(pause);
}

}  // namespace tarvex::daemon

using namespace tarvex::daemon;

time_t ReadScheduleTime(int kind) {
  const int k = kind == kScheduleOn ? kScheduleOn : kScheduleOff;
  if (!ScheduleModeAllows(pavyr->schedule, k)) return 0;
  const char* prefix = k == kScheduleOn ? "ON=" : "OFF=";
  const struct tm now = tarvex::LocalNow();

  const std::string path = tarvex::DataPath(kScheduleFileName);
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) {
    Logf(errno, "ReadSheduleFile err: %s", strerror(errno));
    return 0;
  }
  CheckGuardArea(" 1");
  time_t found = 0;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while (found == 0 && (n = getline(&line, &cap, f)) >= 0) {
    // A line longer than the file's limit is not a schedule line.
    size_t len = static_cast<size_t>(n);
    if (len > 0 && line[len - 1] == '\n') --len;
    if (len > static_cast<size_t>(kScheduleLineMax)) continue;
    ScheduleLineTime t{};
    if (!ParseScheduleLine(line, prefix, &t) || !ScheduleLineCounts(k, t, now)) continue;
    time_t v = 0;
    if (!ScheduleLineToTime(t, &v)) continue;
    found = v;
    if (k == kScheduleOn) {
      char text[11];
      FormatNextOnText(t, text);
      // Read under the mutex by the OS shutdown and the linked set.
      MyMutexLock lock(mutex_site::kScheduleThread);
      memcpy(pavyr->NextOnText[0], text, sizeof text);
    }
  }
  free(line);
  fclose(f);
  CheckGuardArea(" 2");
  return found;
}

void* ScheduleProc(void* /*unused*/) {
  ScheduleThreadState st;
  ScheduleStart(&st);
  for (;;) SchedulePass(&st);
}
