// config_read.cc - config.vsk / snmp.vsk read at start-up.
#include "config_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "cluster_link.h"
#include "inifile_io.h"
#include "install_root.h"
#include "pav_pc.h"
#include "schedule.h"
#include "unique_fd.h"
#include "vesk_log.h"

namespace {

using tarvex::LogF;

// ReadKey terminates every value within INI_VALUE_SIZE, so a value read from the file always fits
// whole in ShutdownCommand.
static_assert(sizeof(PavPc::ShutdownCommand) >= INI_VALUE_SIZE,
              "an INI value (at most 249 characters) always fits ShutdownCommand");

// At most 12 opens with 11 one-second sleeps between them, about 11 seconds in the worst case.
constexpr int kHuxOpenTries = 12;

// A value equal to INI_DEFAULT_MARKER counts as a missing key.
bool IsMissing(const char* raw) { return std::strcmp(raw, INI_DEFAULT_MARKER) == 0; }

// sscanf's leading-number rule: no leading number counts as 0.
int32_t LeadingNumber(const char* raw, bool hex) {
  // For example, "12abc" gives 12, "abc" gives 0 and hex "ff" gives 255.
  if (hex) {
    unsigned int u = 0;
    if (std::sscanf(raw, "%x", &u) != 1) return 0;
    return static_cast<int32_t>(u);
  }
  int v = 0;
  if (std::sscanf(raw, "%d", &v) != 1) return 0;
  return v;
}

// Reads one key with the locked INI call; true when present.
bool ReadKey(const ConfigKeySpec& spec, char (&value)[INI_VALUE_SIZE]) {
  ReadConfigFileEx(spec.file, spec.section, spec.key, value);
  // Forces a terminator so later strcmp and strnlen calls stay inside the buffer.
  value[INI_VALUE_SIZE - 1] = '\0';
  return !IsMissing(value);
}

void WriteBack(const ConfigKeySpec& spec) {
  // Rows with write-back text record it in the file when their key is missing; rows without it
  // leave the file unchanged.
  if (spec.write_back != nullptr) WriteConfigFileEx(spec.file, spec.section, spec.key, spec.write_back);
}

// Copies a text into a fixed field only when it fits whole.
template <size_t N>
bool CopyWhole(char (&field)[N], const char* text) {
  // With N 16, a 15-character text is copied with its terminator. Sixteen or more characters are
  // refused and the field keeps its old contents.
  const size_t len = strnlen(text, N);
  if (len >= N) return false;
  std::memcpy(field, text, len + 1);
  return true;
}

// A missing PavHuxSw: the cluster linkage is on when the cluster manager's
// API library can be opened for reading and writing.
int32_t ClusterSwitchFromLibrary(const char* path) {
  int err = 0;
  for (int attempt = 1; attempt <= kHuxOpenTries; ++attempt) {
    // The descriptor is a temporary, so it is closed right after the check; only whether the open
    // succeeded is used.
    if (tarvex::UniqueFd(open(path, O_RDWR | O_CLOEXEC)).valid()) {
      LogF(0, "HUX-API open:%s", path);
      return 1;
    }
    err = errno;
    // A missing library ends the tries at once. Other errors are retried, and the last errno is
    // logged.
    if (err == ENOENT) break;
    if (attempt < kHuxOpenTries) tarvex::SleepSeconds(1);
  }
  LogF(err, "HUX-API open err:%s", std::strerror(err));
  return 0;
}

void LogClusterLines(const PavPc& pc) {
  LogF(0, "cluster=%d  port=%d  pfail_cldown=%d  cldown_timeout=%d", pc.cluster, pc.port,
       pc.pfail_cldown, pc.cldown_timeout);
  LogF(0, "cluster addr=%s", pc.ClusterSendAddr);
}

bool ConfigFileReadable() {
  const std::string path = tarvex::DataPath("config.vsk");
  return tarvex::UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)).valid();
}

// State carried between rows: P0x decides how CondExpr is read.
struct ReadState {
  // A CondExpr row only sees the OnSchedule value of a row read before it in kConfigKeys;
  // otherwise the flag is still false.
  bool on_schedule = false;
};

void ApplyText(PavPc* pc, const ConfigKeySpec& spec, const char* text) {
  switch (spec.target) {
    case ConfigTarget::kClusterSendAddr:
      // An address that does not fit falls back to the row's default text, while PFP and PFPP
      // below are emptied instead.
      if (!CopyWhole(pc->ClusterSendAddr, text)) {
        LogF(0, "cluster addr too long, default used: %.60s", text);
        CopyWhole(pc->ClusterSendAddr, spec.text_def);
      }
      break;
    case ConfigTarget::kPFP:
      if (!CopyWhole(pc->PFP, text)) {
        pc->PFP[0] = '\0';
        LogF(static_cast<int>(strnlen(text, INI_VALUE_SIZE)),
             "PowFailShutdownProgram too long, refused: %.60s", text);
      }
      break;
    case ConfigTarget::kPFPP:
      if (!CopyWhole(pc->PFPP, text)) {
        pc->PFPP[0] = '\0';
        LogF(static_cast<int>(strnlen(text, INI_VALUE_SIZE)),
             "PowFailShutdownProgramParam too long, refused: %.60s", text);
      }
      break;
    case ConfigTarget::kShutdownCommand:
      CopyWhole(pc->ShutdownCommand, text);
      break;
    default:
      break;
  }
}

void ApplyNumber(PavPc* pc, ConfigTarget target, int32_t v) {
  switch (target) {
    case ConfigTarget::kTraceMode: pc->TraceMode = v; break;
    case ConfigTarget::kMutexTraceMode: pc->MutexTraceMode = v; break;
    case ConfigTarget::kMutexMode: pc->MutexMode = v; break;
    case ConfigTarget::kSJ: pc->SJ = v; break;
    case ConfigTarget::kDownJob: {
      int32_t ej = 0;
      int32_t pfj = 0;
      // One DownJob value sets both the EJ and PFJ fields.
      DecideDownJob(v, &ej, &pfj);
      pc->EJ = ej;
      pc->PFJ = pfj;
      break;
    }
    case ConfigTarget::kEJTimeout: pc->EJTimeout = v; break;
    case ConfigTarget::kPFJTimeout: pc->PFJTimeout = v; break;
    case ConfigTarget::kStatusSendTimer: pc->StatusSendTimer = v; break;
    case ConfigTarget::kSendPort: pc->SendPort = v; break;
    case ConfigTarget::kCluster: pc->cluster = v; break;
    case ConfigTarget::kClusterPort: pc->port = v; break;
    case ConfigTarget::kPfailCldown: pc->pfail_cldown = v; break;
    case ConfigTarget::kCldownTimeout: pc->cldown_timeout = v; break;
    case ConfigTarget::kGroupControl: pc->GroupControl = v; break;
    case ConfigTarget::kGroupControlTm: pc->GroupControlTm = v; break;
    case ConfigTarget::kPFPFlag: pc->PFPFlag = v; break;
    case ConfigTarget::kControlMode: pc->ControlMode = v; break;
    default: break;
  }
}

// The log lines that follow some rows.
void LogAfter(const PavPc& pc, ConfigTarget target) {
  // Each line prints fields from several rows. It runs after the named row, so fields of rows read
  // later still show their earlier values.
  switch (target) {
    case ConfigTarget::kPFJTimeout:
      LogF(0, "PFJ=%d PFJTimeout=%d  EJ=%d EJTimeout=%d  SJ=%d SJTimeout=%d", pc.PFJ, pc.PFJTimeout,
           pc.EJ, pc.EJTimeout, pc.SJ, pc.SJTimeout);
      break;
    case ConfigTarget::kSchedule:
      LogF(0, "status_send_timer=%d  port=%d  schedule=%d", pc.StatusSendTimer, pc.SendPort,
           pc.schedule);
      break;
    case ConfigTarget::kClusterSendAddr:
      LogClusterLines(pc);
      break;
    case ConfigTarget::kGroupControlTm:
      LogF(0, "GroupControl=%d TimeOut=%d min", pc.GroupControl, pc.GroupControlTm);
      break;
    case ConfigTarget::kPFPP:
      LogF(0, "PFPFlag=%d PFP=%s PFPP=%s", pc.PFPFlag, pc.PFP, pc.PFPP);
      break;
    case ConfigTarget::kControlMode:
      LogF(0, "ControlMode=%d", pc.ControlMode);
      break;
    case ConfigTarget::kShutdownCommand:
      LogF(0, "ShutdownCommand=%s", pc.ShutdownCommand);
      break;
    default:
      break;
  }
}

void ReadRow(PavPc* pc, const ConfigKeySpec& spec, const ConfigReadOptions& options,
             ReadState* state) {
  char value[INI_VALUE_SIZE];
  const bool present = ReadKey(spec, value);
  // A missing key is written back before the value is applied, including for rows whose rule then
  // returns at once.
  if (!present) WriteBack(spec);

  switch (spec.rule) {
    case ConfigRule::kReadElsewhere:
      return;
    case ConfigRule::kText:
      ApplyText(pc, spec, present ? value : spec.text_def);
      break;
    case ConfigRule::kOnSchedule:
      // Only an exact, case-sensitive match with kOnScheduleValue turns the schedule on; a missing
      // key turns it off.
      state->on_schedule = present && std::strcmp(value, kOnScheduleValue) == 0;
      break;
    case ConfigRule::kCondExpr:
      pc->schedule = DecideSchedule(state->on_schedule, present ? value : nullptr);
      break;
    case ConfigRule::kClusterSwitch:
      // A present PavHuxSw is range-checked like any number. Only a missing one probes the
      // library.
      ApplyNumber(pc, spec.target,
                  present ? DecideConfigNumber(spec, value)
                          : ClusterSwitchFromLibrary(options.hux_library_path));
      break;
    default:
      ApplyNumber(pc, spec.target, present ? DecideConfigNumber(spec, value) : spec.def);
      break;
  }
  LogAfter(*pc, spec.target);
}

// Linear search over kConfigKeys; the first row with the target wins.
const ConfigKeySpec& RowOf(ConfigTarget target) {
  for (const ConfigKeySpec& spec : kConfigKeys) {
    if (spec.target == target) return spec;
  }
  return kConfigKeys[0];  // unreachable: every target has a row
}

}  // namespace

int32_t DecideConfigNumber(const ConfigKeySpec& spec, const char* raw) {
  switch (spec.rule) {
    case ConfigRule::kOnOff:
      // Case-sensitive: "ON" gives 1, while "on" or "On" give 0.
      return std::strcmp(raw, "ON") == 0 ? 1 : 0;
    case ConfigRule::kExactOne:
      return std::strcmp(raw, "1") == 0 ? 1 : 0;
    case ConfigRule::kDecimalRange:
    case ConfigRule::kHexRange:
    case ConfigRule::kClusterSwitch: {
      const int32_t v = LeadingNumber(raw, spec.rule == ConfigRule::kHexRange);
      // A text without a leading number reads as 0 and is range-checked like any value. For
      // example, with range 1..10 and default 5, "7x" gives 7, while "12" and "abc" give 5.
      return v >= spec.min && v <= spec.max ? v : spec.def;
    }
    case ConfigRule::kDecimalAny:
    case ConfigRule::kDownJob:
    case ConfigRule::kReadElsewhere:
      return LeadingNumber(raw, false);
    default:
      return spec.def;
  }
}

// 0 gives EJ 0 and PFJ 0; 1 gives 1 and 0; 2 gives 0 and 2; 3 gives 1 and 2. Any other value gives
// 0 for both.
void DecideDownJob(int32_t down_job, int32_t* ej, int32_t* pfj) {
  *ej = (down_job == 1 || down_job == 3) ? 1 : 0;
  *pfj = (down_job == 2 || down_job == 3) ? 2 : 0;
}

int32_t DecideSchedule(bool on_schedule, const char* cond_expr) {
  // "TIM" anywhere in the text counts, case-sensitively. A null expression (missing key) never
  // does.
  const bool off_schedule = cond_expr != nullptr && std::strstr(cond_expr, "TIM") != nullptr;
  using namespace tarvex::daemon;
  if (off_schedule) return on_schedule ? kScheduleOffAndOn : kScheduleOffOnly;
  return on_schedule ? kScheduleOnOnly : kScheduleNone;
}

void ReadInformationFromIniFile() {
  // The same library path the cluster linkage binds (tests and sandboxes
  // point it elsewhere).
  const std::string hux_library = tarvex::daemon::ClusterLibraryPath();
  // `options` holds only a pointer into `hux_library`, which stays alive for the whole call.
  ConfigReadOptions options;
  options.hux_library_path = hux_library.c_str();
  ReadInformationFromIniFile(options);
}

void ReadInformationFromIniFile(const ConfigReadOptions& options) {
  PavPc* pc = pavyr;
  if (pc == nullptr) return;
  // With the YR_M edition installed and config.vsk not openable, no row is read and the fields
  // keep their values. Only the cluster lines are logged.
  if (pc->InstalledEditions[kEditionYR_M].installed != 0 && !ConfigFileReadable()) {
    LogClusterLines(*pc);
    return;
  }
  ReadState state;
  for (const ConfigKeySpec& spec : kConfigKeys) {
    if (spec.rule == ConfigRule::kReadElsewhere) continue;
    ReadRow(pc, spec, options, &state);
  }
}

int32_t ReadLogRecordLevel(bool* missing) {
  const ConfigKeySpec& spec = RowOf(ConfigTarget::kLogRecordLevel);
  char value[INI_VALUE_SIZE];
  const bool present = ReadKey(spec, value);
  if (missing != nullptr) *missing = !present;
  // Not range-checked and never written back; a missing key gives the row's default.
  return present ? LeadingNumber(value, false) : spec.def;
}

int32_t ReadStartupTimeMinutes() {
  const ConfigKeySpec& spec = RowOf(ConfigTarget::kStartupTime);
  char value[INI_VALUE_SIZE];
  // Unlike ReadLogRecordLevel, a missing key is written back before the default is returned.
  if (!ReadKey(spec, value)) {
    WriteBack(spec);
    return spec.def;
  }
  return LeadingNumber(value, false);
}
