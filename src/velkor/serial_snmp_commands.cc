// serial_snmp_commands.cc - the emulated controller commands carried out
// over SNMP on the configured UPS cards: identity and delay reads, delay
// writes, the power-on schedule and the UPS power-off sequence.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "clock.h"
#include "serial_commands.h"
#include "snmp_transport.h"
#include "trap_state.h"
#include "ups_objects.h"
#include "ups_requests.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {
namespace {

constexpr uint32_t kTicksPerMinute = 6000;
constexpr int kDefaultShutoffSeconds = 180;
constexpr int64_t kOffMargin = 30;
constexpr int64_t kFallbackSleep = 600;
constexpr int64_t kOneYear = 31536000;
constexpr uint32_t kTenthHour = 36000;
constexpr int kUpsOffCommand = 3;
constexpr int kSleepCommand = 3;
constexpr int kConserveCommand = 2;
constexpr int kSwitchOffAtCapacity = 200;
// The result of a command that was never sent (a retry count of 0).
constexpr uint32_t kNotSent = UPS_E_NO_SERVER;

bool Used(int slot) { return IsUpsAddress(UpsIp[slot]); }
bool Excluded(int slot) { return (ups_X1[slot][1] & kExcludedBit) != 0; }
bool FailedPower(int slot) { return (ups_X1[slot][0] & kPowerFailBit) != 0; }
bool Unreachable(uint32_t rc) { return rc == UPS_E_NO_SERVER || rc == UPS_E_CANT_ACCESS; }

// The lowest used slot, or slot 0 when none is.
int FirstUsedSlot() {
  for (int i = 0; i < kUpsSlots; ++i) {
    if (Used(i)) return i;
  }
  return 0;
}

// Repeats a request while it fails, up to `tries` in all; a card that does
// not answer or refuses access ends the tries at once with the handler's line.
// No try at all (a retry count of 0) is no success either.
template <typename Request>
uint32_t Retry(uint32_t tries, const char* handler, const char* what, int slot, Request request) {
  uint32_t rc = kNotSent;
  for (uint32_t i = 1; i <= tries; ++i) {
    rc = request();
    if (rc == 0) return 0;
    if (Unreachable(rc)) {
      LogF(static_cast<int>(rc), " [%s] %s err (%d) counter=%d", handler, what, slot,
           static_cast<int>(i));
      return rc;
    }
  }
  return rc;
}

uint32_t GetTicksRetried(const char* handler, int slot, const char* oid, int* ticks) {
  return Retry(GetRetryMax, handler, "SnmpGet", slot,
               [&] { return GetInt(UpsIp[slot], oid, 't', ticks); });
}

uint32_t GetTextRetried(const char* handler, int slot, const char* oid, char* out, size_t size) {
  return Retry(GetRetryMax, handler, "SnmpGet", slot, [&] {
    std::memset(out, 0, size);
    return GetText(UpsIp[slot], oid, out, size, ReadLogFlag());
  });
}

// SETs TimeTicks on every used slot (slot 0 first). Done only when every
// used slot took the value: otherwise the last failure, so an answering last
// card does not hide a silent first one; with no slot in use nothing is done.
uint32_t SetTicksEverywhere(const char* handler, const char* oid, uint32_t ticks) {
  bool any_used = false;
  uint32_t failure = 0;
  for (int i = 0; i < kUpsSlots; ++i) {
    if (!Used(i)) continue;
    any_used = true;
    const uint32_t rc =
        Retry(SetRetryMax, handler, "SnmpSet", i, [&] { return SetTicks(UpsIp[i], oid, ticks); });
    if (rc != 0) failure = rc;
  }
  return any_used ? failure : kNotSent;
}

// Minutes of a handler's data (hexadecimal) as ticks; false when too large.
bool MinutesAsTicks(const char* Data, uint32_t* ticks, uint32_t* seconds) {
  const unsigned long minutes =
      Data != nullptr
          ? std::strtoul(std::string(Data, strnlen(Data, kTrelDataCapacity)).c_str(), nullptr, 16)
          : 0;
  if (minutes > UINT32_MAX / kTicksPerMinute) return false;
  *ticks = static_cast<uint32_t>(minutes) * kTicksPerMinute;
  *seconds = static_cast<uint32_t>(minutes) * 60u;
  return true;
}

unsigned WriteDelay(const char* handler, const char* oid, const char* line, char* Data,
                    char* DataLen) {
  uint32_t ticks = 0, seconds = 0;
  SetLength(DataLen, 0);
  if (!MinutesAsTicks(Data, &ticks, &seconds)) return UPS_E_INVALID_PARAM;
  LogF(0, line, static_cast<int>(seconds));
  // A delay the cards did not take is not reported as set.
  return SetTicksEverywhere(handler, oid, ticks);
}

// Minutes ("%02x") of a delay of the first used slot.
unsigned ReadDelay(const char* handler, const char* oid, bool at_least_one, char* Data,
                   char* DataLen) {
  const int slot = FirstUsedSlot();
  int ticks = 0;
  if (GetTicksRetried(handler, slot, oid, &ticks) != 0) {
    SetAnswer(Data, DataLen, "");
    return 0;
  }
  const uint32_t seconds = static_cast<uint32_t>(ticks) / 100u;
  const uint32_t minutes = at_least_one && seconds <= 60 ? 1 : seconds / 60;
  char text[16];
  std::snprintf(text, sizeof text, "%02x", minutes);
  SetAnswer(Data, DataLen, text);
  return 0;
}

// ---- WriteOnTime ------------------------------------------------------------

struct OnTimeData {
  int month, day, hour, minute;
};

int HexPair(const std::string& d, size_t at) {
  if (at + 2 > d.size()) return 0;
  return static_cast<int>(std::strtol(d.substr(at, 2).c_str(), nullptr, 16));
}

std::string TimeLine(const char* label, int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%s%02d/%02d/%02d %02d:%02d %lu", label, tm.tm_year % 100,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, static_cast<unsigned long>(t));
  return text;
}

// The power-on time of the data: this year, or next year when its month
// lies before the current month.
int64_t OnTime(const OnTimeData& on, int64_t now) {
  const time_t tt = static_cast<time_t>(now);
  struct tm today {};
  localtime_r(&tt, &today);
  struct tm tm {};
  tm.tm_year = today.tm_year + (on.month - 1 < today.tm_mon ? 1 : 0);
  tm.tm_mon = on.month - 1;
  tm.tm_mday = on.day;
  tm.tm_hour = on.hour;
  tm.tm_min = on.minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// ---- PavPcShutDown ----------------------------------------------------------

void LogFlags(int slot) {
  LogF(0, " ups_X1[%d]  [0] : %02x [1] : %02x ", slot, static_cast<unsigned>(ups_X1[slot][0]),
       static_cast<unsigned>(ups_X1[slot][1]));
}

// upsAdvControlUpsOff, up to SetRetryMax tries; `pause_ms` after success.
uint32_t SwitchOff(int slot, const char* line, const char* error_line, uint32_t pause_ms) {
  uint32_t rc = kNotSent;
  for (uint32_t t = 1; t <= SetRetryMax; ++t) {
    VeskLocalLog(line, slot);
    rc = SetInt(UpsIp[slot], mib::kUpsAdvControlUpsOff, kUpsOffCommand);
    if (rc == 0) {
      tarvex::SleepMs(pause_ms);
      break;
    }
    if (Unreachable(rc)) {
      LogF(static_cast<int>(rc), error_line, slot, static_cast<int>(t));
      break;
    }
  }
  return rc;
}

constexpr char kSetErr[] = " [PavPcShutDown] SnmpSet err (%d) counter=%d";
constexpr char kSetErrOid1[] = " [PavPcShutDown] SnmpSet(OID1) err (%d) counter=%d";
constexpr char kSetErrOid2[] = " [PavPcShutDown] SnmpSet(OID2) err (%d) counter=%d";
constexpr char kSetErrOids[] = " [PavPcShutDown] SnmpSet(OIDS) err (%d) counter=%d";

// Sleep time 0, so that a sleeping UPS comes back with mains power: up to
// SetRetryMax tries, 1 s after a failure. A card that does not answer or
// refuses the object ends these tries only: the switch-off still follows.
void SetReturnSleepTime(int slot) {
  for (uint32_t t = 1; t <= SetRetryMax; ++t) {
    const uint32_t rc = SetTicks(UpsIp[slot], mib::kUpsAdvConfigUpsSleepTime, 0);
    if (rc == 0) return;
    if (Unreachable(rc)) {
      LogF(static_cast<int>(rc), kSetErrOids, slot, static_cast<int>(t));
      return;
    }
    tarvex::SleepSeconds(1);
  }
}

// A power-failed UPS in sleep mode: sleep time 0 (back with mains power),
// then conserve battery, or a graceful sleep when the card refuses that.
uint32_t SleepUntilPowerReturns(int slot) {
  const char* ip = UpsIp[slot];
  LogF(0, " powerfail retrun sleep time is %dsec", 0);
  SetReturnSleepTime(slot);
  uint32_t rc = kNotSent;
  for (uint32_t t = 1; t <= SetRetryMax; ++t) {
    VeskLocalLog("====PowerOff:upsBasicControlConserveBattery====", slot);
    rc = SetInt(ip, mib::kUpsBasicControlConserveBattery, kConserveCommand);
    if (rc == 0) break;
    // An unanswered try is tried again; a refused one falls back on the
    // graceful sleep.
    if (rc == UPS_E_NO_SERVER) {
      tarvex::SleepSeconds(1);
      continue;
    }
    VeskLocalLog("====PowerOff:putUpsToSleepGracefully====", slot);
    rc = SetInt(ip, mib::kUpsAdvControlUpsSleep, kSleepCommand);
    if (rc == 0) break;
    if (Unreachable(rc)) {
      LogF(static_cast<int>(rc), kSetErrOid2, slot, static_cast<int>(t));
      return rc;
    }
    tarvex::SleepSeconds(1);
  }
  return rc;
}

// A UPS in sleep mode that has not failed itself, while another one has.
uint32_t FollowPowerFailure(int slot) {
  const char* ip = UpsIp[slot];
  uint32_t rc = kNotSent;
  for (uint32_t t = 1; t <= SetRetryMax; ++t) {
    if (upsAdvConfigMinReturnCapacity == kSwitchOffAtCapacity) {
      VeskLocalLog("====PowerOff:upsAdvControlUpsOff 2====", slot);
      rc = SetInt(ip, mib::kUpsAdvControlUpsOff, kUpsOffCommand);
      if (rc == 0) {
        tarvex::SleepMs(500);
        break;
      }
      if (Unreachable(rc)) {
        LogF(static_cast<int>(rc), kSetErr, slot, static_cast<int>(t));
        break;
      }
      continue;
    }
    LogF(0, " powerfail retrun sleep time is %dsec", 0);
    // Whatever became of the sleep time, the sleep command follows.
    rc = SetTicks(ip, mib::kUpsAdvConfigUpsSleepTime, 0);
    if (rc != 0) {
      if (Unreachable(rc)) LogF(static_cast<int>(rc), kSetErrOids, slot, static_cast<int>(t));
      tarvex::SleepMs(500);
    }
    VeskLocalLog("====PowerOff:putUpsToSleepGracefully 2====", slot);
    rc = SetInt(ip, mib::kUpsAdvControlUpsSleep, kSleepCommand);
    if (rc == 0) break;
    if (Unreachable(rc)) {
      LogF(static_cast<int>(rc), kSetErrOid2, slot, static_cast<int>(t));
      break;
    }
    tarvex::SleepMs(500);
  }
  return rc;
}

uint32_t PowerFailOff() {
  const bool sleep_mode = UpsOffMode[0] == 'S';
  if (g_Auto_Reboot_Org == 0 && sleep_mode) {
    for (int i = 0; i < kUpsSlots; ++i) {
      if (!Used(i) || Excluded(i)) continue;
      LogFlags(i);
      if ((ups_X1[i][0] & kOnBatteryBit) == 0) continue;
      VeskLocalLog("PavYrSnmpCheck Start", i);
      PavYrSnmpCheck();
      VeskLocalLog("PavYrSnmpCheck End", i);
      break;
    }
  }
  bool any_failed = false;
  for (int i = 0; i < kUpsSlots; ++i) {
    if (Used(i) && !Excluded(i) && FailedPower(i)) any_failed = true;
  }
  uint32_t last = 0;
  for (int i = 0; i < kUpsSlots; ++i) {
    if (!Used(i) || Excluded(i)) continue;
    if (!sleep_mode) {
      last = SwitchOff(i, "====PowerOff:upsAdvControlUpsOff====", kSetErrOid1, 1000);
      continue;
    }
    LogFlags(i);
    if (FailedPower(i)) {
      last = upsAdvConfigMinReturnCapacity == kSwitchOffAtCapacity
                 ? SwitchOff(i, "====PowerOff:upsAdvControlUpsOff====", kSetErr, 1000)
                 : SleepUntilPowerReturns(i);
    } else if (any_failed) {
      last = FollowPowerFailure(i);
    }
  }
  return last;
}

uint32_t EveryUsedSlot(const char* line, const char* oid, int value, const char* error_line,
                       uint32_t pause_ms) {
  uint32_t last = 0;
  for (int i = 0; i < kUpsSlots; ++i) {
    if (!Used(i)) continue;
    VeskLocalLog(line, i);
    last = kNotSent;
    for (uint32_t t = 1; t <= SetRetryMax; ++t) {
      last = SetInt(UpsIp[i], oid, value);
      if (last == 0) {
        tarvex::SleepMs(pause_ms);
        break;
      }
      if (Unreachable(last)) {
        LogF(static_cast<int>(last), error_line, i, static_cast<int>(t));
        break;
      }
    }
  }
  return last;
}

}  // namespace
}  // namespace velkor

using velkor::LogF;

VELKOR_EXPORT unsigned ReadRomRev(char* Data, char* DataLen) {
  const int slot = velkor::FirstUsedSlot();
  char text[VELKOR_VALUE_CAPACITY];
  const uint32_t rc = velkor::GetTextRetried(
      "ReadRomRev", slot, velkor::mib::kUpsAdvIdentFirmwareRevision, text, sizeof text);
  velkor::SetAnswer(Data, DataLen, rc == 0 ? text : "");
  return rc;
}

VELKOR_EXPORT unsigned ReadSerialNumber(char* Data, char* DataLen) {
  const int slot = velkor::FirstUsedSlot();
  char text[VELKOR_VALUE_CAPACITY];
  const uint32_t rc = velkor::GetTextRetried(
      "ReadSerialNumber", slot, velkor::mib::kUpsAdvIdentSerialNumber, text, sizeof text);
  if (rc != 0) {
    velkor::SetAnswer(Data, DataLen, "");
    return rc;
  }
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
  velkor::SetAnswer(Data, DataLen, text);
  return 0;
}

VELKOR_EXPORT unsigned WriteDPTime(char* Data, char* DataLen) {
  return velkor::WriteDelay("WriteDPTime", velkor::mib::kUpsAdvConfigReturnDelay,
                            " return delay time is %dsec", Data, DataLen);
}

VELKOR_EXPORT unsigned ReadDPTime(char* Data, char* DataLen) {
  return velkor::ReadDelay("ReadDPTime", velkor::mib::kUpsAdvConfigReturnDelay, false, Data,
                           DataLen);
}

VELKOR_EXPORT unsigned WriteOffWT(char* Data, char* DataLen) {
  return velkor::WriteDelay("WriteOffWT", velkor::mib::kUpsAdvConfigShutoffDelay,
                            " shutdown delay time is %dsec", Data, DataLen);
}

VELKOR_EXPORT unsigned ReadOffWT(char* Data, char* DataLen) {
  return velkor::ReadDelay("ReadOffWT", velkor::mib::kUpsAdvConfigShutoffDelay, true, Data,
                           DataLen);
}

VELKOR_EXPORT unsigned WriteOnTime(char* Data, char* /*DataLen*/) {
  using namespace velkor;
  const std::string d = Data != nullptr ? std::string(Data, strnlen(Data, kTrelDataCapacity)) : "";
  const OnTimeData on{HexPair(d, 0), HexPair(d, 2), HexPair(d, 4), HexPair(d, 6)};

  const int slot = FirstUsedSlot();
  int ticks = 0;
  int delay = kDefaultShutoffSeconds;
  if (GetTicksRetried("WriteOnTime", slot, mib::kUpsAdvConfigShutoffDelay, &ticks) == 0) {
    delay = static_cast<int>(static_cast<uint32_t>(ticks) / 100u);
  }
  LogF(0, "  [UPS%d]shutdown delay time is %dsec", slot, delay);

  const int64_t now = tarvex::WallSeconds();
  const int64_t off = now + delay + kOffMargin;
  const int64_t on_time = OnTime(on, now);
  VeskLocalLog(TimeLine(" OFF Time: ", off).c_str(), 0);
  VeskLocalLog(TimeLine(" ON  Time: ", on_time).c_str(), 0);

  int64_t seconds = on_time - off;
  if (on_time < off) {
    seconds = kFallbackSleep;
    VeskLocalLog("  過去？", 0);
  } else if (seconds > kOneYear) {
    seconds = kFallbackSleep;
    VeskLocalLog("  未来過ぎ...", 0);
  }
  uint32_t sleep_ticks = static_cast<uint32_t>(seconds) * 100u;
  if (DilayTimeCut[0] == 'Y') sleep_ticks -= sleep_ticks % kTenthHour;
  const uint32_t secs = sleep_ticks / 100u;
  LogF(0, " sleep time is %dsec : %d.%dh", static_cast<int>(secs), static_cast<int>(secs / 3600),
       static_cast<int>(secs % 3600 / 360));
  return SetTicksEverywhere("WriteOnTime", mib::kUpsAdvConfigUpsSleepTime, sleep_ticks);
}

VELKOR_EXPORT unsigned PavPcShutDown(char* Data, char* /*DataLen*/) {
  using namespace velkor;
  const char path = Data != nullptr ? Data[0] : '\0';
  if (path == '3') {
    return EveryUsedSlot("===Schedule PowerOff:putUpsToSleepGracefully====",
                         mib::kUpsAdvControlUpsSleep, kSleepCommand, kSetErrOid2, 0);
  }
  if (path == '4') {
    return EveryUsedSlot("===No Schedule:upsAdvControlUpsOff====", mib::kUpsAdvControlUpsOff,
                         kUpsOffCommand, kSetErr, 500);
  }
  return PowerFailOff();
}
