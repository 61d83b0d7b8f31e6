// config_table.cc - snmp.vsk [Snmp] into the library's globals.
#include "config_table.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "inifile_io.h"
#include "velkor_globals.h"
#include "velkor_log.h"

namespace velkor {
namespace {

constexpr char kFile[] = "snmp.vsk";
constexpr char kSection[] = "Snmp";

// The value text, or nothing when the key is missing.
std::optional<std::string> ReadKey(const char* key) {
  char value[INI_VALUE_SIZE + 6] = {};
  ReadConfigFileEx(kFile, kSection, key, value);
  if (std::strcmp(value, INI_DEFAULT_MARKER) == 0) return std::nullopt;
  return std::string(value);
}

// A configured text longer than its field keeps what fits (one byte for NUL).
void CopyText(char* field, size_t size, const std::string& text) {
  std::snprintf(field, size, "%s", text.c_str());
}

void ReadText(const char* key, char* field, size_t size, const char* fallback) {
  const auto v = ReadKey(key);
  CopyText(field, size, v ? *v : std::string(fallback));
}

// A decimal "%d" scan; nothing when the value is not a number.
std::optional<int> ScanInt(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  int n = 0;
  if (std::sscanf(v->c_str(), "%d", &n) != 1) return std::nullopt;
  return n;
}

// Missing key -> fallback; a value that is not a number keeps `current`.
int ReadInt(const char* key, int fallback, int current) {
  const auto v = ReadKey(key);
  if (!v) return fallback;
  const auto n = ScanInt(v);
  return n ? *n : current;
}

bool FirstIsY(const std::optional<std::string>& v) {
  return v && !v->empty() && ((*v)[0] == 'y' || (*v)[0] == 'Y');
}

struct EnumText {
  const char* text;
  int value;
};

// UPS card MIB enumerations of the three text-valued UPS parameters; texts
// compare exactly (case included).
constexpr EnumText kAlarm[] = {{"atLowBattery", 2}, {"never", 3}};
constexpr EnumText kSensitivity[] = {{"low", 2}, {"medium", 3}, {"high", 4}};
constexpr EnumText kDiagnosticSchedule[] = {{"biweekly", 2}, {"weekly", 3}, {"atTurnOn", 4}};

template <size_t N>
int ReadEnum(const char* key, const EnumText (&table)[N], int otherwise) {
  const auto v = ReadKey(key);
  if (v) {
    for (const EnumText& e : table) {
      if (*v == e.text) return e.value;
    }
  }
  return otherwise;
}

struct IntSetting {
  const char* key;
  int* global;
  int fallback;
};

// The numeric UPS parameters pushed at start-up, in table order.
const IntSetting kUpsParameters[] = {
    {"upsAdvConfigHighTransferVolt", &upsAdvConfigHighTransferVolt, 108},
    {"upsAdvConfigLowTransferVolt", &upsAdvConfigLowTransferVolt, 87},
    {"upsAdvConfigAlarm", &upsAdvConfigAlarm, 1},
    {"upsAdvConfigAlarmTimer", &upsAdvConfigAlarmTimer, 0},
    {"upsAdvConfigMinReturnCapacity", &upsAdvConfigMinReturnCapacity, 90},
    {"upsAdvConfigSensitivity", &upsAdvConfigSensitivity, 1},
    {"upsAdvConfigLowBatteryRunTime", &upsAdvConfigLowBatteryRunTime, 120},
    {"upsAdvConfigBattExhaustThresh", &upsAdvConfigBattExhaustThresh, 0},
    {"upsAdvTestDiagnosticSchedule", &upsAdvTestDiagnosticSchedule, 5},
};

void ReadAddresses() {
  // Slot 0: a missing key means no UPS; an empty value stays empty.
  ReadText("UPS_IP", UpsIp[0], kAddressSize, kNoUpsAddress);
  for (int i = 1; i < kUpsSlots; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "UPS_IP%d", i);
    const auto v = ReadKey(key);
    CopyText(UpsIp[i], kAddressSize, v && !v->empty() ? *v : std::string(kNoUpsAddress));
  }
  struct Side {
    const char* format;
    char (*table)[kAddressSize];
  };
  const Side sides[] = {{"UPS_IP_S%d", UpsIpServer}, {"SERVER_IP_%d", ServerIP},
                        {"UPS_IP_O%d", UpsIpOther}};
  for (const Side& side : sides) {
    for (int i = 0; i < kSideSlots; ++i) {
      char key[32];
      std::snprintf(key, sizeof key, side.format, i);
      ReadText(key, side.table[i], kAddressSize, "");
    }
  }
}

void ReadWaits() {
  int wait = ReadInt("UPS_Power_fail_wait", 60, 0);
  if (wait < 30) wait = 30;
  PowerFailWait = static_cast<uint32_t>(wait);

  const auto other = ScanInt(ReadKey("UPS_Power_fail_wait_other"));
  // A value that is no number counts as missing; a negative one too.
  PowerFailWaitOther = DerivePowerFailWaitOther(PowerFailWait, other ? *other : -1);

  const int on_wait = ReadInt("UPS_other_on_wait", 0, 0);
  OtherUpsOnWait = static_cast<uint32_t>(on_wait < 0 ? 0 : on_wait);

  // Seconds in the file, milliseconds in memory; kept within 32 bits.
  int trap = ReadInt("SNMP_Trap_interval", 10, 0);
  if (trap < 2) trap = 2;
  if (trap > 4000000) trap = 4000000;
  SnmpTrapInt = static_cast<uint32_t>(trap) * 1000u;
}

uint16_t ToPort(int v) { return v < 0 || v > 65535 ? 0 : static_cast<uint16_t>(v); }

// Back to the load values, so a second start in one process (tests) reads
// the file exactly as the first load does.
void ResetSettings() {
  std::memset(UpsIp, 0, sizeof UpsIp);
  std::memset(UpsIpServer, 0, sizeof UpsIpServer);
  std::memset(ServerIP, 0, sizeof ServerIP);
  std::memset(UpsIpOther, 0, sizeof UpsIpOther);
  std::memset(UpsCommunity, 0, sizeof UpsCommunity);
  std::memset(UpsOffMode, 0, sizeof UpsOffMode);
  std::memset(DilayTimeCut, 0, sizeof DilayTimeCut);
  std::memset(SecurityName, 0, sizeof SecurityName);
  std::memset(SendIp, 0, sizeof SendIp);
  std::memset(upsBasicIdentName, 0, sizeof upsBasicIdentName);
  PowerFailWait = PowerFailWaitOther = OtherUpsOnWait = SnmpTrapInt = 0;
  GetRetryMax = SetRetryMax = 0;
  CommunicationPortNo = HuxPortNo = 0;
  NO_TRAP_SERVICE = g_bYR_MIBConvertMode = g_Auto_Reboot_Org = 0;
  for (const IntSetting& s : kUpsParameters) *s.global = 0;
  OffRequestCount = OffRequestInterval = 0;
}

}  // namespace

uint32_t DerivePowerFailWaitOther(uint32_t wait, int64_t other) {
  if (other >= 0 && other <= static_cast<int64_t>(wait) + 45) return static_cast<uint32_t>(other);
  return wait > 59 ? wait - 45 : 15;
}

void LoadSnmpSettings() {
  ResetSettings();
  // Each log line is written as soon as the keys it shows are read, so the
  // trace log tells how far a start-up came.
  char msg[256];
  const auto log = [&](int value) { VeskLocalLog(msg, value); };

  const auto conv = ReadKey("YR_MIB_Conv");
  g_bYR_MIBConvertMode = FirstIsY(conv) ? 1 : 0;
  std::snprintf(msg, sizeof msg, "### [YR_MIB_Conv mode] YR_MIB_Conv = %s",
                conv ? conv->c_str() : INI_DEFAULT_MARKER);
  log(g_bYR_MIBConvertMode);
  const auto no_trap = ReadKey("NO_TRAP");
  NO_TRAP_SERVICE = FirstIsY(no_trap) ? 1 : 0;
  std::snprintf(msg, sizeof msg, "### [TRAP mode] NO_TRAP = %s",
                no_trap ? no_trap->c_str() : INI_DEFAULT_MARKER);
  log(NO_TRAP_SERVICE);

  ReadAddresses();
  ReadText("UPS_Com", UpsCommunity, kAddressSize, "quendy");
  std::snprintf(msg, sizeof msg, "### [UPS_IP] = (%s) Community : (%s)", UpsIp[0], UpsCommunity);
  log(0);
  for (int i = 1; i < kUpsSlots; ++i) {
    if (!IsUpsAddress(UpsIp[i])) continue;
    std::snprintf(msg, sizeof msg, "### [UPS_IP%d] = (%s)", i, UpsIp[i]);
    log(0);
  }

  ReadText("UPS_Off", UpsOffMode, sizeof UpsOffMode, "S");
  ReadWaits();
  ReadText("DilayTimeCut", DilayTimeCut, sizeof DilayTimeCut, "Y");
  std::snprintf(msg, sizeof msg,
                "### Off Mode[UPS_Off] = (%c) Sleep/Trun   [DilayTimeCut] = (%c) Y/N",
                UpsOffMode[0] != '\0' ? UpsOffMode[0] : ' ',
                DilayTimeCut[0] != '\0' ? DilayTimeCut[0] : ' ');
  log(0);
  std::snprintf(msg, sizeof msg,
                "### SNMP watch timer[UPS_Power_fail_wait]= (%dsec)  [_other]= (%dsec)",
                static_cast<int>(PowerFailWait), static_cast<int>(PowerFailWaitOther));
  log(0);
  std::snprintf(msg, sizeof msg, "### SNMP Trap Interval timer[SNMP_Trap_interval] sec= (%d)",
                static_cast<int>(SnmpTrapInt / 1000u));
  log(0);
  std::snprintf(msg, sizeof msg, "### SNMP watch timer[UPS_other_on_wait]= (%dsec)",
                static_cast<int>(OtherUpsOnWait));
  log(0);

  // 0 makes the retrying callers skip their request; a negative count is
  // absurd and becomes one try.
  const int get_retry = ReadInt("SNMP_GET_RETRY", 5, 0);
  const int set_retry = ReadInt("SNMP_SET_RETRY", 5, 0);
  GetRetryMax = static_cast<uint32_t>(get_retry < 0 ? 1 : get_retry);
  SetRetryMax = static_cast<uint32_t>(set_retry < 0 ? 1 : set_retry);

  ReadText("NAME", SecurityName, sizeof SecurityName, INI_DEFAULT_MARKER);
  CommunicationPortNo = ToPort(ReadInt("PORT", 0, 0));
  HuxPortNo = ToPort(ReadInt("HUX_PORT", 0, 0));
  ReadText("SEND_IP", SendIp, sizeof SendIp, "255.255.255.255");
  g_Auto_Reboot_Org = FirstIsY(ReadKey("AUTO_REBOOT_ORG")) ? 1 : 0;
  std::snprintf(msg, sizeof msg, "g_Auto_Reboot_Org (%d)", g_Auto_Reboot_Org);
  log(0);

  for (const IntSetting& s : kUpsParameters) {
    if (s.global == &upsAdvConfigAlarm) {
      upsAdvConfigAlarm = ReadEnum("upsAdvConfigAlarm", kAlarm, 1);
    } else if (s.global == &upsAdvConfigSensitivity) {
      upsAdvConfigSensitivity = ReadEnum("upsAdvConfigSensitivity", kSensitivity, 1);
    } else if (s.global == &upsAdvTestDiagnosticSchedule) {
      upsAdvTestDiagnosticSchedule =
          ReadEnum("upsAdvTestDiagnosticSchedule", kDiagnosticSchedule, 5);
    } else {
      *s.global = ReadInt(s.key, s.fallback, *s.global);
    }
    std::snprintf(msg, sizeof msg, "*** [%s] = (%d)", s.key, *s.global);
    log(0);
  }
  ReadText("upsBasicIdentName", upsBasicIdentName, sizeof upsBasicIdentName, "UPS");
  std::snprintf(msg, sizeof msg, "*** [upsBasicIdentName] = (%s)", upsBasicIdentName);
  log(0);

  int count = ReadInt("OffRequestCount", 2, 0);
  int interval = ReadInt("OffRequestInterval", 1, 0);
  OffRequestCount = count < 1 ? 1 : (count > 10 ? 10 : count);
  OffRequestInterval = interval < 0 ? 0 : (interval > 10 ? 10 : interval);
  std::snprintf(msg, sizeof msg, " OffRequestCount=%d OffRequestInterval=%d", OffRequestCount,
                OffRequestInterval);
  log(0);
}

}  // namespace velkor
