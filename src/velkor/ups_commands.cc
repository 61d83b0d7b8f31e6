// ups_commands.cc - the output commands of shutdown and power-on.
#include <cinttypes>
#include <cstring>
#include <ctime>
#include <string>

#include "clock.h"
#include "sleep_plan.h"
#include "snmp_transport.h"
#include "ups_objects.h"
#include "ups_requests.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {

// Mode above 999 is relative. The command is mode minus 1000, and the sleep lasts ontime seconds
// less the lead (delay_s plus kSleepMargin). It is floored at 0 and capped at one year with
// too_far set. Otherwise ontime is an absolute wall time, and the sleep runs from start = now +
// delay_s + kSleepMargin. An ontime before start, or more than a year after it, gives
// kPastSleepSeconds with past set. For example, mode 1002 with ontime 3600 sends command 2 and
// sleeps 3600 minus the lead.
SleepPlan PlanSleep(int mode, int64_t ontime, int64_t now, int64_t delay_s, bool cut) {
  SleepPlan p;
  p.relative = mode > 999;
  if (p.relative) {
    p.command = mode - 1000;
    const int64_t lead = delay_s + kSleepMargin;
    p.seconds = lead > ontime ? 0 : ontime - lead;
    if (p.seconds > kOneYearSeconds) {
      p.seconds = kOneYearSeconds;
      p.too_far = true;
    }
  } else {
    p.command = mode;
    p.start = now + delay_s + kSleepMargin;
    if (ontime < p.start) {
      p.seconds = kPastSleepSeconds;
      p.past = true;
    } else {
      p.seconds = ontime - p.start;
      if (p.seconds > kOneYearSeconds) {
        p.seconds = kPastSleepSeconds;
        p.past = true;
      }
    }
  }
  // At most one year: 3,153,600,000 hundredths still fit 32 unsigned bits.
  p.ticks = static_cast<uint32_t>(p.seconds) * 100u;
  // With cut set, the hundredths are rounded down to a whole multiple of kTenthHourTicks, so the
  // sleep never ends later than planned.
  if (cut) p.ticks -= p.ticks % kTenthHourTicks;
  return p;
}

namespace {

// Fallbacks in seconds, used when the card's shutoff delay or low-battery run time cannot be read.
constexpr uint32_t kDefaultShutoffDelay = 180;
constexpr uint32_t kDefaultLowBatteryRunTime = 120;

// The pause between retries of a refused SET, OffRequestInterval seconds long.
void WaitInterval() { tarvex::SleepSeconds(static_cast<uint32_t>(OffRequestInterval)); }

// A card setting in seconds, or the fallback when it cannot be read.
int64_t ReadSeconds(const char* ip, const char* oid, uint32_t fallback) {
  // The card gives hundredths of a second, read as unsigned and divided by 100, so 18000 ticks
  // become 180 seconds; any failed GET yields the fallback instead.
  int ticks = 0;
  if (GetInt(ip, oid, 't', &ticks) != 0) return fallback;
  return static_cast<uint32_t>(ticks) / 100u;
}

// Returns the ctime_r text without its trailing newline, or "?" when the time cannot be converted.
std::string CtimeText(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  char text[64] = {};
  if (ctime_r(&tt, text) == nullptr) return "?";
  const size_t n = std::strlen(text);
  if (n > 0 && text[n - 1] == '\n') text[n - 1] = '\0';
  return text;
}

}  // namespace
}  // namespace velkor

using velkor::LogF;

// Sends the off command up to OffRequestCount times, pausing between tries but not after the last.
// The first success ends the loop. With a count of 0, rc keeps UPS_E_NO_SERVER and the call
// returns 0.
VELKOR_EXPORT BOOL SetUpsOffbySnmp(char* ip, int mode) {
  if (ip == nullptr) return 0;
  LogF(mode, "[%s]SetUpsOffbySnmp(%d)", ip, mode);
  uint32_t rc = UPS_E_NO_SERVER;
  for (int i = 0; i < OffRequestCount; ++i) {
    rc = velkor::SetInt(ip, velkor::mib::kUpsAdvControlUpsOff, mode);
    if (rc == 0) {
      LogF(0, "SetUpsOffbySnmp[%s] success!", ip);
      break;
    }
    LogF(static_cast<int>(rc), "SetUpsOffbySnmp[%s] error!", ip);
    if (i + 1 < OffRequestCount) velkor::WaitInterval();
  }
  if (rc == 0) {
    LogF(0, "SetUpsOffbySnmp[%s] success!", ip);
    return 1;
  }
  LogF(static_cast<int>(rc), "SetUpsOffbySnmp[%s] error!", ip);
  return 0;
}

// A single SET with no retry; any nonzero transport code means 0.
VELKOR_EXPORT BOOL SetUpsOnbySnmp(char* ip, int mode) {
  if (ip == nullptr) return 0;
  LogF(mode, "[%s]SetUpsOnbySnmp(%d)", ip, mode);
  const uint32_t rc = velkor::SetInt(ip, velkor::mib::kUpsAdvControlTurnOnUPS, mode);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "SetUpsOnbySnmp[%s] error!", ip);
    return 0;
  }
  LogF(0, "SetUpsOnbySnmp[%s] success!", ip);
  return 1;
}

VELKOR_EXPORT BOOL SetUpsShutdownDelaybySnmp(char* ip, DWORD delay) {
  if (ip == nullptr) return 0;
  // The product is taken in 64 bits so a large DWORD cannot wrap; 180 seconds become 18000
  // hundredths.
  const uint64_t ticks = static_cast<uint64_t>(delay) * 100u;
  LogF(0, "[%s]SetUpsShutdownDelaybySnmp(%" PRIu64 ")", ip, ticks);
  // A delay whose hundredths do not fit the card's 32 bits is refused.
  const uint32_t rc = ticks > UINT32_MAX
                          ? UPS_E_INVALID_PARAM
                          : velkor::SetTicks(ip, velkor::mib::kUpsAdvConfigShutoffDelay,
                                             static_cast<uint32_t>(ticks));
  if (rc != 0) {
    LogF(static_cast<int>(rc), "SetUpsShutdownDelaybySnmp[%s] error!", ip);
    return 0;
  }
  LogF(0, "SetUpsShutdownDelaybySnmp[%s] success!", ip);
  return 1;
}

// The UPS is given the card's shutoff delay plus its low-battery run time as the lead before
// sleeping. With both unreadable that is 180 + 120 = 300 seconds. The sleep time is written first,
// then the sleep command.
VELKOR_EXPORT BOOL SetUpsSleepOffbySnmp(char* ip, int mode, time_t ontime) {
  using namespace velkor;
  if (ip == nullptr) return 0;
  LogF(mode, "[%s]SetUpsSleepOffbySnmp(%d)", ip, mode);
  const int64_t shutoff = ReadSeconds(ip, mib::kUpsAdvConfigShutoffDelay, kDefaultShutoffDelay);
  LogF(0, "  [%s]shutdown delay time is %dsec", ip, static_cast<int>(shutoff));
  const int64_t low_battery =
      ReadSeconds(ip, mib::kUpsAdvConfigLowBatteryRunTime, kDefaultLowBatteryRunTime);
  LogF(0, "  [%s]LowBattery RunTime is %dsec", ip, static_cast<int>(low_battery));

  // A 'Y' as the first character of DilayTimeCut turns on the rounding of the sleep to tenths of
  // an hour.
  const SleepPlan plan = PlanSleep(mode, static_cast<int64_t>(ontime), tarvex::WallSeconds(),
                                   shutoff + low_battery, DilayTimeCut[0] == 'Y');
  if (plan.relative) {
    if (plan.too_far) LogF(0, "  [%s]sleep time too far in the future: one year", ip);
    LogF(0, "  [%s]set Sleeptime(%d) -> (%e)", ip, static_cast<int>(ontime),
         static_cast<double>(plan.seconds));
  } else {
    LogF(0, "  [%s]set Ontime(%s) %d - %d", ip, CtimeText(ontime).c_str(),
         static_cast<int>(ontime), static_cast<int>(plan.start));
    if (plan.past) LogF(0, "  [%s]on time in the past: sleep 600sec", ip);
  }
  // The log shows hours and tenths, so 5400 seconds print as 1.5h (5400 / 3600 = 1, 1800 / 360 =
  // 5).
  const uint32_t secs = plan.ticks / 100u;
  LogF(0, " [%s]sleep time is %dsec : %d.%dh", ip, static_cast<int>(secs),
       static_cast<int>(secs / 3600), static_cast<int>(secs % 3600 / 360));

  // If the sleep time cannot be written, no sleep command follows, so the UPS never sleeps for an
  // unset duration.
  uint32_t rc = SetTicks(ip, mib::kUpsAdvConfigUpsSleepTime, plan.ticks);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "SetUpsSleepOffbySnmp[%s] error1!", ip);
    return 0;
  }
  WaitInterval();
  // Each refused command is retried up to OffRequestCount times; the first success returns 1 at
  // once.
  for (int i = 0; i < OffRequestCount; ++i) {
    rc = SetInt(ip, mib::kUpsAdvControlUpsSleep, plan.command);
    if (rc == 0) {
      LogF(0, "SetUpsOffbySnmp success!");
      return 1;
    }
    LogF(static_cast<int>(rc), "SetUpsSleepOffbySnmp[%s] error2!", ip);
    if (i + 1 < OffRequestCount) WaitInterval();
  }
  LogF(static_cast<int>(rc), "SetUpsSleepOffbySnmp[%s] error2!", ip);
  return 0;
}

// Sets a sleep time of 0, whose failure is only logged, then asks for conserve battery with value
// 2. Only when the card answered but refused that does it send the sleep command with value 3 as a
// second way down. Returns 1 when either command was taken.
VELKOR_EXPORT BOOL SetUpsPowerFailOffbySnmp(char* ip) {
  using namespace velkor;
  if (ip == nullptr) return 0;
  LogF(0, "[%s]SetUpsPowerFailOffbySnmp", ip);
  LogF(0, " [%s]powerfail retrun sleep time is %dsec", ip, 0);
  uint32_t rc = SetTicks(ip, mib::kUpsAdvConfigUpsSleepTime, 0);
  if (rc != 0) LogF(static_cast<int>(rc), " powerfail retrun sleep time set error (%d)", static_cast<int>(rc));

  WaitInterval();
  LogF(0, "[%s] PowerOff:upsBasicControlConserveBattery(%d)====", ip, 2);
  bool done = false;
  // Unlike the other loops, this one also waits after the last failed try. An UPS_E_INVALID_PARAM
  // answer ends the retries at once, since repeating the same value cannot help.
  for (int i = 0; i < OffRequestCount; ++i) {
    rc = SetInt(ip, mib::kUpsBasicControlConserveBattery, 2);
    if (rc == 0) {
      LogF(0, "SetUpsPowerFailOffbySnmp[%s] success!", ip);
      done = true;
      break;
    }
    if (rc == UPS_E_INVALID_PARAM) {
      LogF(static_cast<int>(rc), "SetUpsPowerFailOffbySnmp[%s] error(UPS_E_INVALID_PARAM)!", ip);
      break;
    }
    LogF(static_cast<int>(rc), "SetUpsPowerFailOffbySnmp[%s] error!", ip);
    WaitInterval();
  }

  // The card answered but did not take the command: sleep gracefully with
  // the sleep time 0 set above. A silent card gets nothing more.
  if (!done && rc != UPS_E_NO_SERVER) {
    WaitInterval();
    LogF(0, "[%s] PowerOff:upsAdvControlUpsSleep(%d)====", ip, 3);
    // done stays true once any try succeeds; a later failure does not clear it.
    for (int i = 0; i < OffRequestCount; ++i) {
      rc = SetInt(ip, mib::kUpsAdvControlUpsSleep, 3);
      if (rc == 0) {
        LogF(0, "SetUpsSleepbySnmp[%s] success!", ip);
        done = true;
      } else {
        LogF(static_cast<int>(rc), "SetUpsSleepbySnmp[%s] error!", ip);
      }
      if (i + 1 < OffRequestCount) WaitInterval();
    }
  }
  if (done) return 1;
  LogF(static_cast<int>(rc), "SetUpsSleepOffbySnmp[%s] error!", ip);
  return 0;
}

// Sets the card's sync-group membership status; the group code passes 1 to join and 2 to leave. No
// retry, and success is not logged.
VELKOR_EXPORT BOOL SetUpsSyncActivebySnmp(char* ip, int val) {
  if (ip == nullptr) return 0;
  LogF(val, "[%s]SetUpsSyncActivebySnmp(%d)", ip, val);
  const uint32_t rc = velkor::SetInt(ip, velkor::mib::kUpsSCGActiveMembershipStatus, val);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "SetUpsSyncActivebySnmp[%s] error!", ip);
    return 0;
  }
  return 1;
}
