// ups_detect.cc - start-up detection of the UPS cards (WaitTrelStartUp),
// the card and UPS identity sweep with its configuration push
// (UPSCheckSnmpRequest) and the light liveness probe (UPSCheckSnmpRequest2).
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "clock.h"
#include "inifile_io.h"
#include "snmp_transport.h"
#include "trap_state.h"
#include "ups_objects.h"
#include "ups_info.h"
#include "ups_requests.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {
namespace {

// The report line written when no status report is wanted or none could be built.
constexpr char kDashesLine[] = " - -- --- --- --- --  -- - --- -- ---- ---  --- --- ----  - ";
// Each buffer is a little larger than the text kept from it, leaving room for the terminator.
constexpr size_t kCardTextMax = 254;   // sysDescr kept in CardInfo
constexpr size_t kIdentTextMax = 128;  // model and serial
constexpr size_t kCardBuffer = 260;
constexpr size_t kIdentBuffer = 130;
constexpr size_t kStateBuffer = 130;

// ---- WaitTrelStartUp ------------------------------------------------------

// One UPS parameter of snmp.vsk pushed at start-up, with its error value.
struct StartupParameter {
  // OID of the UPS setting.
  const char* oid;
  // Points at the global setting, so the value pushed is the one current at start-up, not at table
  // build.
  const int* value;
  // Seconds are multiplied by 100 before sending; the range check in SetParameter guards the
  // product.
  bool ticks;  // seconds sent as TimeTicks (x 100)
  // The number logged with "UPS parameter set error" to tell which setting failed.
  int error_value;
};

// Pushed in this order. Only the first entry gets the busy-card retry, so it also serves as the
// wait for the card to accept SETs.
constexpr StartupParameter kStartupParameters[] = {
    {mib::kUpsAdvConfigHighTransferVolt, &upsAdvConfigHighTransferVolt, false, 2},
    {mib::kUpsAdvConfigLowTransferVolt, &upsAdvConfigLowTransferVolt, false, 3},
    {mib::kUpsAdvConfigAlarm, &upsAdvConfigAlarm, false, 4},
    {mib::kUpsAdvConfigAlarmTimer, &upsAdvConfigAlarmTimer, true, 5},
    {mib::kUpsAdvConfigMinReturnCapacity, &upsAdvConfigMinReturnCapacity, false, 6},
    {mib::kUpsAdvConfigSensitivity, &upsAdvConfigSensitivity, false, 7},
    {mib::kUpsAdvConfigLowBatteryRunTime, &upsAdvConfigLowBatteryRunTime, true, 8},
    {mib::kUpsAdvConfigBattExhaustThresh, &upsAdvConfigBattExhaustThresh, true, 14},
    {mib::kUpsAdvTestDiagnosticSchedule, &upsAdvTestDiagnosticSchedule, false, 101},
};

// Plain integers go out as they are. Tick values must lie within 0..42,949,672 seconds (UINT32_MAX
// / 100) so the hundredths fit 32 bits; anything else is refused without a SET.
uint32_t SetParameter(const char* ip, const StartupParameter& p) {
  if (!p.ticks) return SetInt(ip, p.oid, *p.value);
  // Seconds the card's TimeTicks cannot carry are not sent.
  if (*p.value < 0 || static_cast<uint32_t>(*p.value) > UINT32_MAX / 100u)
    return UPS_E_INVALID_PARAM;
  return SetTicks(ip, p.oid, static_cast<uint32_t>(*p.value) * 100u);
}

// True when the card of `ip` reports its UPS link up within the GET tries.
bool CardAnswers(int slot, const char* ip) {
  // Up to GetRetryMax GETs of the comm status, one second apart. A card with no server answer
  // stops the tries at once. A GetRetryMax of 0 makes every card count as silent.
  for (uint32_t i = 0; i < GetRetryMax; ++i) {
    int status = 0;
    const uint32_t rc = GetInt(ip, mib::kUpsCommStatus, 'i', &status);
    if (rc == 0 && status == mib::kCommEstablished) {
      LogF(0, " **** UPS[%d] SNMP is connection ****", slot);
      return true;
    }
    // A card that does not answer at all is not retried; only a card whose UPS link is not yet up
    // is asked again.
    if (rc == UPS_E_NO_SERVER) return false;
    if (i + 1 < GetRetryMax) tarvex::SleepSeconds(1);
  }
  return false;
}

// A failed SET is logged with its error value and does not stop the rest of the table.
void PushStartupParameters(const char* ip) {
  for (const StartupParameter& p : kStartupParameters) {
    uint32_t rc = UPS_E_NO_SERVER;
    if (&p == &kStartupParameters[0]) {
      // The first SET is repeated while the card is busy (refuses access).
      for (uint32_t i = 0; i < SetRetryMax; ++i) {
        rc = SetParameter(ip, p);
        if (rc != UPS_E_CANT_ACCESS) break;
        if (i + 1 < SetRetryMax) tarvex::SleepSeconds(1);
      }
    } else {
      rc = SetParameter(ip, p);
    }
    if (rc != 0) VeskLocalLog("  UPS parameter set error", p.error_value);
  }
}

// Makes the zero-retry warning appear once per process, even if start-up runs again.
std::atomic<bool> g_zero_get_retry_reported{false};

// ---- UPSCheckSnmpRequest --------------------------------------------------

std::string NowText() {
  // Current wall time as ctime text without line ends; an empty string when the conversion fails.
  const time_t now = static_cast<time_t>(tarvex::WallSeconds());
  char text[64] = {};
  if (ctime_r(&now, text) == nullptr) return "";
  text[std::strcspn(text, "\r\n")] = '\0';
  return text;
}

// Information-file sections are named by the decimal slot index.
std::string Section(int index) { return std::to_string(index); }

enum class Report { kStatus, kDashes, kNone };

// kStatus takes the card report from SnmpGetReport and falls back to dashes when it returns 0;
// kNone writes nothing.
void WriteReport(int index, Report report) {
  if (report == Report::kNone) return;
  char msg[160] = {};
  if (report == Report::kDashes || SnmpGetReport(index, msg) == 0) {
    std::snprintf(msg, sizeof msg, "%s", kDashesLine);
  }
  ReportLog(index, msg);
}

// Records a new card (sysDescr change) in the information file.
void CheckCard(int index, const std::string& ip) {
  // A failed sysDescr GET is only logged (error0); the UPS check still runs afterwards.
  char raw[kCardBuffer] = {};
  const uint32_t rc = GetText(ip.c_str(), mib::kSysDescr, raw, sizeof raw, ReadLogFlag());
  if (rc != 0) {
    LogF(static_cast<int>(rc), "UPSCheckSnmpRequest error0:(%d)[%s]", index, ip.c_str());
    return;
  }
  const std::string card = InfoText(raw, kCardTextMax, "]");
  const std::optional<std::string> stored = ReadIniValue(kUpsInfoFile, Section(index), "CardInfo");
  // Both sides go through AsReadBack so a text that was stored and read back compares equal to a
  // fresh one; an unchanged card writes nothing.
  if (stored && AsReadBack(*stored) == AsReadBack(card)) return;
  const int revision = CardMibRevision(raw);
  // The four keys are written in one batch, keeping DATE_card, the old and new text and the
  // revision together.
  tarvex::IniBatch batch;
  const std::string section = Section(index);
  const std::string now = NowText();
  const std::string revision_text = std::to_string(revision);
  batch.Set(section.c_str(), "DATE_card", now.c_str());
  batch.Set(section.c_str(), "OLD_CardInfo", stored ? stored->c_str() : INI_DEFAULT_MARKER);
  batch.Set(section.c_str(), "CardInfo", card.c_str());
  batch.Set(section.c_str(), "CardMIBrev", revision_text.c_str());
  batch.ApplyConfigFile(kUpsInfoFile);
  LogF(revision, " * New card [%s]:%s", ip.c_str(), card.substr(0, 45).c_str());
}

// The 32nd output-state flag: a sync-group operation runs on the card.
enum class OutputState { kUnreadable, kIdle, kSyncInProgress };

// The output state is a string of '0'/'1' flags. Position 31 is the 32nd flag; a string too short
// to reach it counts as idle.
OutputState ReadOutputState(const std::string& ip) {
  char flags[kStateBuffer + 1] = {};
  if (GetText(ip.c_str(), mib::kUpsBasicStateOutputState, flags, sizeof flags, ReadLogFlag()) !=
      0) {
    return OutputState::kUnreadable;
  }
  return std::strlen(flags) > mib::kSyncProgressFlag && flags[mib::kSyncProgressFlag] == '1'
             ? OutputState::kSyncInProgress
             : OutputState::kIdle;
}

void LogSyncProgress(const std::string& ip) {
  LogF(0, "UPSCheckSnmpRequest(OutputState)[%s] now SyncProgress! Sync init stop(next retry)",
       ip.c_str());
}

// atoi turns a present but non-numeric value into 0; only a missing key gives the fallback.
int ReadNetItemInt(const std::string& path, const char* key, int fallback) {
  const std::optional<std::string> v = ReadIniValue(kNetItemFile, path, key);
  return v ? std::atoi(v->c_str()) : fallback;
}

// GET an integer object and SET it when it differs. False when either fails.
bool SyncSetting(const std::string& ip, const char* oid, int wanted) {
  // No SET is sent when the card already holds the wanted value.
  int now = 0;
  if (GetInt(ip.c_str(), oid, 'i', &now) != 0) return false;
  return now == wanted || SetInt(ip.c_str(), oid, wanted) == 0;
}

// The card's four address bytes are compared with the wanted address in network order; a differing
// one is set by its dotted text.
bool SyncMulticast(const std::string& ip, const std::string& wanted) {
  in_addr want{};
  inet_pton(AF_INET, wanted.c_str(), &want);
  unsigned char now[4] = {};
  if (ActiveTransport().get(ip.c_str(), mib::kUpsSCGMultiCastIP, 'a', now, sizeof now,
                            ReadLogFlag()) != 0) {
    return false;
  }
  if (std::memcmp(now, &want, sizeof now) == 0) return true;
  return ActiveTransport().set(ip.c_str(), mib::kUpsSCGMultiCastIP, 'a', wanted.c_str()) == 0;
}

enum class SyncOutcome { kPush, kStatusOnly, kRetryLater };

// The UPS is to be a sync-group member: bring the card's group settings to
// the wanted ones. The first failing step ends the setup; the push follows.
SyncOutcome JoinSyncGroup(int index, const std::string& ip, const std::string& path, int group) {
  switch (ReadOutputState(ip)) {
    case OutputState::kUnreadable:
      LogF(0, "UPSCheckSnmpRequest(OutputState)[%s] error!  Sync init cancel", ip.c_str());
      return SyncOutcome::kPush;
    case OutputState::kSyncInProgress:
      LogSyncProgress(ip);
      return SyncOutcome::kRetryLater;
    case OutputState::kIdle:
      break;
  }
  const int psd = ReadNetItemInt(path, "SCG_PSD", 120);
  const int rbco = ReadNetItemInt(path, "SCG_RBCO", 10);
  const std::string mip = SyncGroupMulticast(ReadIniValue(kNetItemFile, path, "SCG_MIP"));
  if (!SyncSetting(ip, mib::kUpsSCGPowerSynchronizationDelayTime, psd)) return SyncOutcome::kPush;
  if (!SyncSetting(ip, mib::kUpsSCGReturnBatteryCapacityOffset, rbco)) return SyncOutcome::kPush;
  if (!SyncMulticast(ip, mip)) return SyncOutcome::kPush;
  if (!SyncSetting(ip, mib::kUpsSCGMembershipGroupNumber, group)) return SyncOutcome::kPush;
  int active = 0;
  if (GetInt(ip.c_str(), mib::kUpsSCGActiveMembershipStatus, 'i', &active) != 0) {
    return SyncOutcome::kPush;
  }
  // Membership is switched on only when the card does not already report it active.
  if (active != mib::kSyncGroupActive &&
      SetUpsSyncActivebySnmp(const_cast<char*>(ip.c_str()), mib::kSyncGroupActive) == 0) {
    return SyncOutcome::kPush;
  }
  LogF(0, " [UPS%d:%s] SCG(%d) act", index, ip.c_str(), group);
  return SyncOutcome::kPush;
}

// The UPS is not to be a member: make sure the card's membership is off.
SyncOutcome LeaveSyncGroup(int index, const std::string& ip) {
  switch (ReadOutputState(ip)) {
    case OutputState::kUnreadable:
      return SyncOutcome::kStatusOnly;
    case OutputState::kSyncInProgress:
      LogSyncProgress(ip);
      return SyncOutcome::kRetryLater;
    case OutputState::kIdle:
      break;
  }
  int active = 0;
  if (GetInt(ip.c_str(), mib::kUpsSCGActiveMembershipStatus, 'i', &active) == 0 &&
      active != mib::kSyncGroupInactive &&
      SetUpsSyncActivebySnmp(const_cast<char*>(ip.c_str()), mib::kSyncGroupInactive) == 0) {
    return SyncOutcome::kStatusOnly;
  }
  LogF(0, " [UPS%d:%s] SCG not_act", index, ip.c_str());
  return SyncOutcome::kPush;
}

// One UPS setting of yr_e_net.vsk and where it goes on the card.
struct PushKey {
  // Key in the UPS's yr_e_net.vsk section.
  const char* key;
  // Card object the value is written to.
  const char* oid;
  // Value in seconds, sent as hundredths.
  bool ticks;
};

// The order sets the error numbers in the log. Key i (from 0) logs error 4 + 2i when missing and 5
// + 2i when its SET fails. ReturnDelay thus logs error6 or error7.
constexpr PushKey kPushKeys[] = {
    {"ShutoffDelay", mib::kUpsAdvConfigShutoffDelay, true},
    {"ReturnDelay", mib::kUpsAdvConfigReturnDelay, true},
    {"HighTransferVolt", mib::kUpsAdvConfigHighTransferVolt, false},
    {"LowTransferVolt", mib::kUpsAdvConfigLowTransferVolt, false},
    {"ConfigAlarm", mib::kUpsAdvConfigAlarm, false},
    {"ConfigAlarmTimer", mib::kUpsAdvConfigAlarmTimer, true},
    {"MinReturnCapacity", mib::kUpsAdvConfigMinReturnCapacity, false},
    {"Sensitivity", mib::kUpsAdvConfigSensitivity, false},
    {"LowBatteryRunTime", mib::kUpsAdvConfigLowBatteryRunTime, true},
    {"BattExhaustThresh", mib::kUpsAdvConfigBattExhaustThresh, true},
    {"TestDiagnosticSchedule", mib::kUpsAdvTestDiagnosticSchedule, false},
};

// Integer settings must fit 32 signed bits. Tick settings must lie within 0..42,949,672 seconds;
// anything outside is refused without a SET.
uint32_t PushOne(const std::string& ip, const PushKey& k, long value) {
  if (!k.ticks) {
    if (value < INT32_MIN || value > INT32_MAX) return UPS_E_INVALID_PARAM;
    return SetInt(ip.c_str(), k.oid, static_cast<int32_t>(value));
  }
  // Seconds as hundredths: what the card's 32 unsigned bits cannot hold is refused.
  if (value < 0 || value > static_cast<long>(UINT32_MAX / 100u)) return UPS_E_INVALID_PARAM;
  return SetTicks(ip.c_str(), k.oid, static_cast<uint32_t>(value) * 100u);
}

// Pushes the eleven settings in order; true when every SET was taken.
bool PushSettings(int index, const std::string& ip, const std::string& path) {
  // Error numbers start at 4 because error0 to error3 belong to the card and identity steps.
  int n = 4;
  for (const PushKey& k : kPushKeys) {
    const std::optional<std::string> v = ReadIniValue(kNetItemFile, path, k.key);
    if (!v) {
      LogF(0, "UPSCheckSnmpRequest error%d:(%d)[%s]", n, index, ip.c_str());
      return false;
    }
    // strtol with no end check turns unparsable text into 0, and that 0 is pushed.
    const uint32_t rc = PushOne(ip, k, std::strtol(v->c_str(), nullptr, 10));
    if (rc != 0) {
      LogF(static_cast<int>(rc), "UPSCheckSnmpRequest error%d:(%d)[%s]", n + 1, index, ip.c_str());
      return false;
    }
    n += 2;
  }
  return true;
}

// Moves the previous type, serial and date to the OLD_ keys and stores the new identity with the
// current time. OLD_DATE is written only when a DATE existed, and the whole set goes out in one
// batch.
void RecordConfiguredUps(int index, const std::string& ip,
                         const std::optional<std::string>& old_type,
                         const std::optional<std::string>& old_serial, const std::string& type,
                         const std::string& serial) {
  const std::string section = Section(index);
  const std::optional<std::string> old_date = ReadIniValue(kUpsInfoFile, section, "DATE");
  const std::string now = NowText();
  tarvex::IniBatch batch;
  batch.Set(section.c_str(), "OLD_UPS_type", old_type ? old_type->c_str() : INI_DEFAULT_MARKER);
  batch.Set(section.c_str(), "OLD_UPS_Sno.", old_serial ? old_serial->c_str() : INI_DEFAULT_MARKER);
  batch.Set(section.c_str(), "UPS_type", type.c_str());
  batch.Set(section.c_str(), "UPS_Sno.", serial.c_str());
  if (old_date) batch.Set(section.c_str(), "OLD_DATE", old_date->c_str());
  batch.Set(section.c_str(), "DATE", now.c_str());
  batch.ApplyConfigFile(kUpsInfoFile);
  LogF(0, " [UPS%d:%s] ConfigData Set:OK================", index, ip.c_str());
}

// Steps after the card check; returns the report line to write.
Report CheckUps(int index, const std::string& ip) {
  char raw_serial[kIdentBuffer] = {};
  uint32_t rc = GetText(ip.c_str(), mib::kUpsAdvIdentSerialNumber, raw_serial, sizeof raw_serial,
                        ReadLogFlag());
  if (rc != 0) {
    LogF(static_cast<int>(rc), "UPSCheckSnmpRequest error1:(%d)[%s]", index, ip.c_str());
    return Report::kDashes;
  }
  char raw_model[kIdentBuffer] = {};
  rc = GetText(ip.c_str(), mib::kUpsBasicIdentModel, raw_model, sizeof raw_model, ReadLogFlag());
  if (rc != 0) {
    LogF(static_cast<int>(rc), "UPSCheckSnmpRequest error2:(%d)[%s]", index, ip.c_str());
    return Report::kDashes;
  }
  const std::string serial = InfoText(raw_serial, kIdentTextMax, "]]");
  const std::string type = InfoText(raw_model, kIdentTextMax, "]]");
  const std::string section = Section(index);
  const std::optional<std::string> old_type = ReadIniValue(kUpsInfoFile, section, "UPS_type");
  const std::optional<std::string> old_serial = ReadIniValue(kUpsInfoFile, section, "UPS_Sno.");
  if (old_type && old_serial && AsReadBack(*old_type) == AsReadBack(type) &&
      AsReadBack(*old_serial) == AsReadBack(serial)) {
    return Report::kStatus;
  }

  const std::optional<std::string> path = ReadIniValue(kUpsInfoFile, section, "path");
  // Without a path the UPS's settings cannot be found, so no report line is written either.
  if (!path) {
    LogF(0, "UPSCheckSnmpRequest error3:(%d)[%s]", index, ip.c_str());
    return Report::kNone;
  }
  const int group = ReadNetItemInt(*path, "SCG_MGN", 0);
  // The UPS joins only when SCGonoff is 1 and the group number is nonzero. A missing SCGonoff
  // defaults to 2, which means leave.
  const SyncOutcome sync = ReadNetItemInt(*path, "SCGonoff", 2) == 1 && group != 0
                               ? JoinSyncGroup(index, ip, *path, group)
                               : LeaveSyncGroup(index, ip);
  if (sync == SyncOutcome::kRetryLater) return Report::kNone;
  if (sync == SyncOutcome::kStatusOnly) return Report::kStatus;
  // UPS_type and UPS_Sno. change only after a complete push, so an
  // incomplete one is tried again on the next call.
  if (PushSettings(index, ip, *path)) {
    RecordConfiguredUps(index, ip, old_type, old_serial, type, serial);
  }
  return Report::kStatus;
}

}  // namespace
}  // namespace velkor

using velkor::LogF;

// WaitTime is not used. The trap pointer is cleared first so the trap thread starting later sees
// no stale session. Each slot gets watch word 0 cleared and word 1 marked excluded when it has no
// UPS address.
VELKOR_EXPORT BOOL WaitTrelStartUp(time_t /*WaitTime*/) {
  using namespace velkor;
  ClearTrapSessionPointer();
  VeskLocalLog("WaitTrelStartUp...", 0);
  if (GetRetryMax == 0 && !g_zero_get_retry_reported.exchange(true)) {
    VeskLocalLog("!!!! SNMP_GET_RETRY=0 : no UPS card is asked, start-up waits !!!!", 0);
  }
  for (int i = 0; i < kUpsSlots; ++i) {
    if (g_bDebugMode == 1) LogF(i, "UpsIp[%d][0] =%s", i, UpsIp[i]);
    ups_X1[i][0] = 0;
    ups_X1[i][1] = IsUpsAddress(UpsIp[i]) ? 0 : kExcludedBit;
  }
  VeskLocalLog("initialize work memory end...", 0);

  // Counts slots whose card reports its UPS link; with none, start-up fails without pushing
  // anything.
  int active = 0;
  for (int i = 0; i < kUpsSlots; ++i) {
    if (IsUpsAddress(UpsIp[i]) && CardAnswers(i, UpsIp[i])) ++active;
  }
  if (active == 0) {
    VeskLocalLog(" xxxx UPS SNMP is not connection xxxx", 0);
    return 0;
  }
  // The watch counter restarts from 0 before the parameter push.
  g_trap_checker.store(0);
  for (int i = 0; i < kUpsSlots; ++i) {
    // Every slot with an address is pushed, including those whose card did not answer above.
    if (IsUpsAddress(UpsIp[i])) PushStartupParameters(UpsIp[i]);
  }
  return 1;
}

// Always returns 0. Flag 1 writes only the dashes line. Any other flag runs the card check and
// then the UPS check, and writes the report line that check chooses. A slot with no IP in the
// information file is skipped.
VELKOR_EXPORT int UPSCheckSnmpRequest(int index, int flag) {
  using namespace velkor;
  const std::optional<std::string> ip = ReadIniValue(kUpsInfoFile, Section(index), "IP");
  if (!ip) return 0;
  if (flag == 1) {
    WriteReport(index, Report::kDashes);
    return 0;
  }
  CheckCard(index, *ip);
  WriteReport(index, CheckUps(index, *ip));
  return 0;
}

// A nonzero flag returns 1 without asking the card. Otherwise the battery temperature GET serves
// as the liveness test: failure writes dashes and returns 0, success writes the status report and
// returns 1.
VELKOR_EXPORT BOOL UPSCheckSnmpRequest2(int index, int flag) {
  using namespace velkor;
  const std::optional<std::string> ip = ReadIniValue(kUpsInfoFile, Section(index), "IP");
  if (!ip) {
    VeskLocalLog("not UPSinfo.ini", index);
    return 0;
  }
  if (flag != 0) return 1;
  int temperature = 0;
  const uint32_t rc = GetInt(ip->c_str(), mib::kUpsAdvBatteryTemperature, 'u', &temperature);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "UPSCheckSnmpRequest2 [%s] upsAdvBatteryTemperature error!",
         ip->c_str());
    WriteReport(index, Report::kDashes);
    return 0;
  }
  WriteReport(index, Report::kStatus);
  return 1;
}
