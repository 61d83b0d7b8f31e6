// status_report.cc - the fixed-width status line of a UPS (event logs) and
// its labelled trap-log report.
#include <cstdio>
#include <cstring>
#include <string>

#include "inifile_io.h"
#include "snmp_transport.h"
#include "ups_objects.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {
namespace {

// The all-dash line written for an index with no usable address; `msg` must hold kDashCount + 1
// bytes.
constexpr int kDashCount = 52;

// One read feeds both outputs, hence four texts per field. The trap texts are null only for the
// two Symmetra fields, which GetTrapReport never reaches because it stops at kCommonFields.
struct ReportField {
  const char* oid;
  char letter;
  const char* format;       // report line, value read
  const char* missing;      // report line, value not read
  const char* trap_format;  // trap report, value read
  const char* trap_missing; // trap report, value not read
  bool seconds;             // TimeTicks shown as whole seconds
};

// In request order; the last two only for a Symmetra UPS (report line only).
constexpr ReportField kFields[] = {
    {mib::kUpsBasicInputPhase, 'i', " %d ", " - ", " InputPhase:%d ", " InputPhase:- ", false},
    {mib::kUpsAdvInputLineFailCause, 'i', "%02d ", "-- ",
     " InputLineFailCause:%02d ", " InputLineFailCause:-- ", false},
    {mib::kUpsAdvInputLineVoltage, 'u', "%03d ", "--- ",
     "InputLineVoltage=%03d ", "InputLineVoltage=--- ", false},
    {mib::kUpsAdvInputMaxLineVoltage, 'u', "%03d ", "--- ",
     "InputMaxLineVoltage=%03d ", "InputMaxLineVoltage=--- ", false},
    {mib::kUpsAdvInputMinLineVoltage, 'u', "%03d ", "--- ",
     "InputMinLineVoltage=%03d ", "InputMinLineVoltage=--- ", false},
    {mib::kUpsAdvInputFrequency, 'u', "%02d ", "-- ",
     "InputFrequency=%02d ", "InputFrequency=-- ", false},
    {mib::kUpsBasicOutputStatus, 'i', " %02d ", " -- ",
     " OutputStatus:%02d ", " OutputStatus:-- ", false},
    {mib::kUpsBasicOutputPhase, 'i', "%d ", "- ", "OutputPhase:%d ", "OutputPhase:- ", false},
    {mib::kUpsAdvOutputVoltage, 'u', "%03d ", "--- ",
     "OutputVoltage=%03d ", "OutputVoltage=--- ", false},
    {mib::kUpsAdvOutputFrequency, 'u', "%02d ", "-- ",
     "OutputFrequency=%02d ", "OutputFrequency=-- ", false},
    {mib::kUpsAdvOutputLoad, 'u', "%04d ", "---- ", "OutputLoad=%04d ", "OutputLoad=---- ", false},
    {mib::kUpsAdvOutputCurrent, 'u', "%03d ", "--- ",
     "OutputCurrent=%03d ", "OutputCurrent=--- ", false},
    {mib::kUpsAdvBatteryCapacity, 'u', " %03d ", " --- ",
     " BatteryCapacity=%03d ", " BatteryCapacity=--- ", false},
    {mib::kUpsAdvBatteryTemperature, 'u', "%03d ", "--- ",
     "BatteryTemperature=%03d ", "BatteryTemperature=--- ", false},
    {mib::kUpsAdvBatteryRunTimeRemaining, 't', "%04d  ", "----  ", "BatteryRunTimeRemaining=%04d  ",
     "BatteryRunTimeRemaining=----  ", true},
    {mib::kUpsAdvBatteryReplaceIndicator, 'i', "%d ", "- ",
     "BatteryReplaceIndicator=%d ", "BatteryReplaceIndicator=- ", false},
    {mib::kUpsAdvBatteryNumOfBattPacks, 'i', "[%d ", "[- ", nullptr, nullptr, false},
    {mib::kUpsAdvBatteryNumOfBadBattPacks, 'i', "%d] ", "-] ", nullptr, nullptr, false},
};
// Both counts are prefix lengths into kFields: the first 16 rows, or all 18.
constexpr int kCommonFields = 16;
constexpr int kSymmetraFields = 18;

// How the sixteen trap-report fields are grouped into lines.
constexpr int kTrapLineEnds[] = {3, 5, 6, 8, 10, 12, 14, 16};

// Reads one field; false when the card did not give it.
bool ReadField(const char* ip, const ReportField& f, int* value) {
  // Reads through ActiveTransport into a 4-byte buffer with logging off, so a test transport sees
  // the same calls. Any nonzero result, 1 included, counts as missing.
  int32_t v = 0;
  if (ActiveTransport().get(ip, f.oid, f.letter, &v, sizeof v, 0) != 0) return false;
  *value = f.seconds ? static_cast<int>(static_cast<uint32_t>(v) / 100u) : v;
  return true;
}

// Each format holds one %d; output beyond 63 characters is cut by snprintf.
std::string FormatField(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The address of a report index among the configured ones; "" when none.
std::string ConfiguredAddress(int index) {
  // Index ranges: 9000 to 9004 map to UpsIp[0] to UpsIp[4], 0 to kSideSlots - 1 to UpsIpServer,
  // and 100 onward to UpsIpOther. Any other index leaves ip null and is passed to IsUpsAddress
  // that way.
  const char* ip = nullptr;
  if (index >= 9000 && index <= 9004) {
    ip = UpsIp[index - 9000];
  } else if (index >= 0 && index < kSideSlots) {
    ip = UpsIpServer[index];
  } else if (index >= 100 && index < 100 + kSideSlots) {
    ip = UpsIpOther[index - 100];
  }
  return IsUpsAddress(ip) ? std::string(ip) : std::string();
}

// Index 1000 to 8999: the UPS information file; sets *symmetra.
std::string InfoFileAddress(int index, bool* symmetra) {
  char section[16];
  // The section is named by the decimal index, for example section "1234" for index 1234.
  std::snprintf(section, sizeof section, "%d", index);
  char value[INI_VALUE_SIZE + 6] = {};
  ReadConfigFileEx("UPS/UPSinfo.ini", section, "IP", value);
  if (std::strcmp(value, INI_DEFAULT_MARKER) == 0 || std::strcmp(value, "0.0.0.0") == 0) return "";
  std::string ip = value;
  ReadConfigFileEx("UPS/UPSinfo.ini", section, "UPS_type", value);
  *symmetra = std::strncmp(value, "Symmetra", 8) == 0;
  // The address must pass IsUpsAddress and be shorter than kAddressSize; otherwise the caller
  // writes dashes.
  return IsUpsAddress(ip.c_str()) && ip.size() < static_cast<size_t>(kAddressSize) ? ip : "";
}

}  // namespace

// The status line of `ip` (16 or 18 fields).
std::string BuildReportLine(const char* ip, bool symmetra) {
  // Each field is a separate GET, in kFields order. A missing one gets dash text as wide as its
  // format's minimum, so the columns stay aligned.
  std::string line;
  const int n = symmetra ? kSymmetraFields : kCommonFields;
  for (int i = 0; i < n; ++i) {
    int v = 0;
    line += ReadField(ip, kFields[i], &v) ? FormatField(kFields[i].format, v) : kFields[i].missing;
  }
  return line;
}

}  // namespace velkor

// A null `msg` returns 0 with nothing written. Indexes 1000 to 8999 come from the information
// file, all others from the configured tables.
VELKOR_EXPORT DWORD SnmpGetReport(int index, char* msg) {
  if (msg == nullptr) return 0;
  bool symmetra = false;
  const std::string ip = index >= 1000 && index <= 8999
                             ? velkor::InfoFileAddress(index, &symmetra)
                             : velkor::ConfiguredAddress(index);
  if (ip.empty()) {
    // Returns 0 for a line of dashes and 1 for a line that was read.
    std::memset(msg, '-', velkor::kDashCount);
    msg[velkor::kDashCount] = '\0';
    return 0;
  }
  // The longest line (18 fields) is 96 characters; callers give 160 bytes.
  std::snprintf(msg, 160, "%s", velkor::BuildReportLine(ip.c_str(), symmetra).c_str());
  return 1;
}

VELKOR_EXPORT DWORD GetTrapReport(int index) {
  // Uses only the configured tables, never the information file, and always the 16 common fields.
  const std::string ip = velkor::ConfiguredAddress(index);
  if (ip.empty()) return 0;
  velkor::LogF(0, "  GetTrapReport ip=%s", ip.c_str());
  std::string parts[velkor::kCommonFields];
  for (int i = 0; i < velkor::kCommonFields; ++i) {
    const velkor::ReportField& f = velkor::kFields[i];
    int v = 0;
    parts[i] = velkor::ReadField(ip.c_str(), f, &v) ? velkor::FormatField(f.trap_format, v)
                                                    : std::string(f.trap_missing);
  }
  // The ends are exclusive: parts 0-2, 3-4, 5, 6-7, 8-9, 10-11, 12-13 and 14-15 form eight log
  // lines, each tagged with the index.
  int first = 0;
  for (const int end : velkor::kTrapLineEnds) {
    std::string line;
    for (int i = first; i < end; ++i) line += parts[i];
    VeskLocalLogM(index, line.c_str(), 0);
    first = end;
  }
  // Returns 1 even when every field was missing.
  return 1;
}
