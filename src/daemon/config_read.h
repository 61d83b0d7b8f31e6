// config_read.h - the start-up read of config.vsk and snmp.vsk into the
// configuration fields of the state record.
// Owns: the table of configuration keys (file, section, key, default,
//       write-back text, valid range), the decisions that turn a file value
//       into a field value, and ReadInformationFromIniFile.
// Threads: start-up only (the main thread, before the long-lived threads);
//          goes through the locked INI calls, so the INI mutex must exist.
// Errors: nothing fails. A missing key takes its default and, for most keys,
//         is written back; a value outside its range takes the default in
//         memory only (the file keeps it); an over-long PFP or PFPP is
//         refused with a log line and the field stays empty; an over-long
//         SendAddress keeps the default address.
#pragma once

#include <cstdint>

#include "cluster_link.h"

// The rule that turns one key's text into its field value.
enum class ConfigRule {
  kOnOff,          // exactly "ON" -> 1, anything else 0
  kExactOne,       // exactly "1" -> 1, anything else 0
  kDecimalRange,   // "%d", inside [min, max] or the default
  kHexRange,       // "%x", inside [min, max] or the default
  kDecimalAny,     // "%d", any number
  kDownJob,        // "%d": 1 -> EJ 1; 2 -> PFJ 2; 3 -> both; else none
  kOnSchedule,     // P0x: exactly kOnScheduleValue switches the ON schedule on
  kCondExpr,       // contains "TIM": the OFF schedule is used
  kClusterSwitch,  // PavHuxSw: 0..4 else 0; missing: decided by the API library file
  kText,           // taken whole, bounded by its field
  kReadElsewhere,  // listed for completeness; read by the command line or start-up
};

// Where a row's value goes.
enum class ConfigTarget {
  kNone,
  kLogSize,
  kTraceMode,
  kMutexTraceMode,
  kMutexMode,
  kSJ,
  kDownJob,
  kEJTimeout,
  kPFJTimeout,
  kStatusSendTimer,
  kSendPort,
  kOnSchedule,
  kSchedule,
  kCluster,
  kClusterPort,
  kPfailCldown,
  kCldownTimeout,
  kClusterSendAddr,
  kGroupControl,
  kGroupControlTm,
  kPFPFlag,
  kPFP,
  kPFPP,
  kControlMode,
  kShutdownCommand,
  kLogRecordLevel,
  kStartupTime,
};

struct ConfigKeySpec {
  const char* file;        // relative to the data directory
  const char* section;
  const char* key;
  ConfigRule rule;
  ConfigTarget target;
  int32_t def;             // numeric default when missing
  int32_t min;             // valid range (numeric rules with a range)
  int32_t max;
  const char* text_def;    // text default (kText rows)
  const char* write_back;  // written when missing; nullptr = not written back
};

inline constexpr char kOnScheduleValue[] = "080000000000000000";

// In the order ReadInformationFromIniFile reads them.
inline constexpr ConfigKeySpec kConfigKeys[] = {
    {"config.vsk", "Vesk", "LogSize", ConfigRule::kReadElsewhere, ConfigTarget::kLogSize, 8000, 8000, INT32_MAX, nullptr, nullptr},
    {"config.vsk", "Vesk", "TraceMode", ConfigRule::kOnOff, ConfigTarget::kTraceMode, 0, 0, 1, nullptr, "OFF"},
    {"config.vsk", "Vesk", "MutexTraceMode", ConfigRule::kOnOff, ConfigTarget::kMutexTraceMode, 0, 0, 1, nullptr, "OFF"},
    {"config.vsk", "Vesk", "MutexMode", ConfigRule::kExactOne, ConfigTarget::kMutexMode, 0, 0, 1, nullptr, "0"},
    {"config.vsk", "Vesk", "UpJob", ConfigRule::kDecimalRange, ConfigTarget::kSJ, 0, 0, 1, nullptr, "0"},
    {"config.vsk", "Vesk", "DownJob", ConfigRule::kDownJob, ConfigTarget::kDownJob, 0, 1, 3, nullptr, "0"},
    {"config.vsk", "Vesk", "DownJobTm", ConfigRule::kHexRange, ConfigTarget::kEJTimeout, 10, 1, 255, nullptr, "0a"},
    {"config.vsk", "Vesk", "DownJobTm2", ConfigRule::kHexRange, ConfigTarget::kPFJTimeout, 2, 1, 20, nullptr, "02"},
    {"config.vsk", "Vesk", "StatusSendTimer", ConfigRule::kDecimalRange, ConfigTarget::kStatusSendTimer, 20, 1, 600, nullptr, "20"},
    {"config.vsk", "Vesk", "SendPort", ConfigRule::kDecimalRange, ConfigTarget::kSendPort, 6000, 1, 32767, nullptr, "6000"},
    {"config.vsk", "Vesk", "P0x", ConfigRule::kOnSchedule, ConfigTarget::kOnSchedule, 0, 0, 1, nullptr, "000000000000000000"},
    {"config.vsk", "Vesk", "CondExpr", ConfigRule::kCondExpr, ConfigTarget::kSchedule, 0, 0, 3, nullptr, ""},
    {"config.vsk", "Vesk", "PavHuxSw", ConfigRule::kClusterSwitch, ConfigTarget::kCluster, 0, 0, 4, nullptr, nullptr},
    {"config.vsk", "Hux", "Port", ConfigRule::kDecimalRange, ConfigTarget::kClusterPort, 4000, 1, 32767, nullptr, "4000"},
    {"config.vsk", "Vesk", "PavHuxDownSw", ConfigRule::kDecimalRange, ConfigTarget::kPfailCldown, 0, 0, 1, nullptr, "0"},
    {"config.vsk", "Vesk", "PavHuxDownTm", ConfigRule::kDecimalRange, ConfigTarget::kCldownTimeout, 2, 1, 99, nullptr, "2"},
    {"config.vsk", "Hux", "SendAddress", ConfigRule::kText, ConfigTarget::kClusterSendAddr, 0, 0, 0, "255.255.255.255", "255.255.255.255"},
    {"config.vsk", "Vesk", "GroupControl", ConfigRule::kDecimalAny, ConfigTarget::kGroupControl, 0, 0, 0, nullptr, "0"},
    {"config.vsk", "Vesk", "GroupControlTm", ConfigRule::kDecimalAny, ConfigTarget::kGroupControlTm, 0, 0, 0, nullptr, "0"},
    {"config.vsk", "Vesk", "PowFailShutdownProgramFlag", ConfigRule::kDecimalAny, ConfigTarget::kPFPFlag, 0, 0, 0, nullptr, nullptr},
    {"config.vsk", "Vesk", "PowFailShutdownProgram", ConfigRule::kText, ConfigTarget::kPFP, 0, 0, 0, "", ""},
    {"config.vsk", "Vesk", "PowFailShutdownProgramParam", ConfigRule::kText, ConfigTarget::kPFPP, 0, 0, 0, "", nullptr},
    {"config.vsk", "Vesk", "ControlMode", ConfigRule::kDecimalAny, ConfigTarget::kControlMode, 1, 0, 0, nullptr, nullptr},
    {"snmp.vsk", "SNMP", "ShutdownCommand", ConfigRule::kText, ConfigTarget::kShutdownCommand, 0, 0, 0, "", nullptr},
    {"config.vsk", "Vesk", "LogRecordLevel", ConfigRule::kReadElsewhere, ConfigTarget::kLogRecordLevel, 0, 0, 0, nullptr, nullptr},
    {"snmp.vsk", "SNMP", "STARTUP_TIME", ConfigRule::kReadElsewhere, ConfigTarget::kStartupTime, 2, 0, 0, nullptr, "2"},
};

// Pure decisions (no I/O). `raw` is the INI layer's value, never
// "<default>" (missing keys take the row's default before these run).
// Numeric rows: the value the field gets.
int32_t DecideConfigNumber(const ConfigKeySpec& spec, const char* raw);
// DownJob: the EJ and PFJ pair.
void DecideDownJob(int32_t down_job, int32_t* ej, int32_t* pfj);
// schedule from the ON-schedule switch and CondExpr (nullptr: missing).
int32_t DecideSchedule(bool on_schedule, const char* cond_expr);

// Options of one read; tests point the API library path elsewhere. The
// cluster manager's API library (cluster_link.h), whose presence decides a
// missing PavHuxSw.
struct ConfigReadOptions {
  const char* hux_library_path = tarvex::daemon::kClusterLibraryPath;
};

// Reads every key of kConfigKeys that is not read elsewhere, in table order,
// into *pavyr, with its log lines; the YR_M edition without a readable
// config.vsk reads nothing and logs only the two cluster lines.
void ReadInformationFromIniFile();
void ReadInformationFromIniFile(const ConfigReadOptions& options);

// The two start-up keys read after the table (they are in the table for the
// golden files): config.vsk [Vesk] LogRecordLevel (missing gives 0, not
// written back) and snmp.vsk [SNMP] STARTUP_TIME in minutes (missing gives 2
// and writes "2"). `missing` (optional) tells whether the key was absent.
int32_t ReadLogRecordLevel(bool* missing);
int32_t ReadStartupTimeMinutes();
