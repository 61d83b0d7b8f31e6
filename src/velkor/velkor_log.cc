// velkor_log.cc - trace, trap and event ring logs, and SetErs2Status.
#include "velkor_log.h"

#include <pthread.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "install_root.h"
#include "ring_log.h"
#include "velkor_globals.h"

#include "velkor_export.h"

namespace velkor {
namespace {

// One row of the return-code table: the code, the status character SetErs2Status hands back and
// the text written to the trace log.
struct ReturnCodeRow {
  uint32_t code;
  char status;
  const char* text;
};

// LookupReturnCode searches this front to back and the first matching code wins; a code that is
// not listed gives 'F' with "Command Error(?)".
constexpr ReturnCodeRow kReturnCodes[] = {
    {UPS_ERROR, 'F', "Command Error(UPS_ERROR)"},
    {UPS_E_BAD_PROTCOL, 'F', "Command Error(UPS_E_BAD_PROTCOL)"},
    {UPS_E_UNAVAILABLE, 'A', "Command Error(UPS_E_UNAVAILABLE)"},
    {UPS_E_INVALID_PARAM, 'A', "Command Error(UPS_E_INVALID_PARAM)"},
    {UPS_E_NO_REGISTER, 'F', "Command Error(UPS_E_NO_REGISTER)"},
    {UPS_E_NOT_PAVPC, 'F', "Command Error(UPS_E_NOT_PAVPC)"},
    {UPS_E_MANAGER_CONNECTED, '9', "Command Error(UPS_E_MANAGER_CONNECTED)"},
    {UPSC_E_PROCESS_NOW, '7', "Command Error(UPSC_E_PROCESS_NOW)"},
    {UPS_ERROR_ABNORMAL, 'F', "Command Error(UPS_ERROR_ABNORMAL)"},
    {UPS_E_NO_SERVER, '7', "Command Error(UPS_E_NO_SERVER)"},
    {UPS_E_CANT_ACCESS, 'F', "Command Error(UPS_E_CANT_ACCESS)"},
    {UPS_E_CANT_SERVER_ATTACH, 'F', "Command Error(UPS_E_CANT_SERVER_ATTACH)"},
    {UPS_E_SERVER_SHUTDOWN_NOW, 'F', "Command Error(UPS_E_SERVER_SHUTDOWN_NOW)"},
    {UPS_E_SHUTDOWN_NOW, 'F', "Command Error(UPS_E_SHUTDOWN_NOW)"},
    {UPS_E_NO_SHUTDOWN, 'F', "Command Error(UPS_E_NO_SHUTDOWN)"},
    {UPS_E_REGISTER_FAIL, 'F', "Command Error(UPS_E_REGISTER_FAIL)"},
    {UPS_E_NOT_COMMAND_UPS, 'A', "Command Error(UPS_E_NOT_COMMAND_UPS)"},
};

// Default format, shared by the trace and trap logs.
const tarvex::RingLogFormat kTraceFormat{};

// Event records carry no value field and wrap at 100 × kEventLogSize bytes.
tarvex::RingLogFormat EventFormat() {
  tarvex::RingLogFormat f;
  f.value_field = false;
  f.wrap_factor = kEventLogWrapFactor;
  return f;
}

// Holds one of the log mutexes for a scope. The writers lock with plain
// pthread calls: the traced pair logs its failures through these writers.
class LogLock {
 public:
  // The lock's result is kept so that the destructor unlocks only a mutex that was really locked;
  // the guarded write runs either way.
  explicit LogLock(pthread_mutex_t* m) : m_(m), rc_(pthread_mutex_lock(m)) {}
  ~LogLock() {
    if (rc_ == 0) pthread_mutex_unlock(m_);
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;

 private:
  pthread_mutex_t* m_;
  int rc_;
};

}  // namespace

// 9000 is tested before the ranges. Examples: 7 gives "UPS/UPS007.LOG", 1234 gives
// "UPS/UPS1234.LOG", 9000 gives "UPS/MYUPS.LOG" and 9003 gives "UPS/MYUPS_3.LOG".
std::string EventLogName(int index) {
  char name[64];
  if (index < 0) return "";
  if (index == 9000) {
    std::snprintf(name, sizeof name, "UPS/MYUPS.LOG");
  } else if (index < 1000) {
    std::snprintf(name, sizeof name, "UPS/UPS%03d.LOG", index);
  } else if (index < 9000) {
    std::snprintf(name, sizeof name, "UPS/UPS%04d.LOG", index);
  } else {
    std::snprintf(name, sizeof name, "UPS/MYUPS_%d.LOG", index - 9000);
  }
  return name;
}

// Example: 5 gives "snmptrap/snmp005.log"; above 999 the field simply grows.
std::string TrapLogName(int index) {
  char name[64];
  std::snprintf(name, sizeof name, "snmptrap/snmp%03d.log", index);
  return name;
}

ReturnCodeInfo LookupReturnCode(uint32_t code) {
  if (code == 0) return {'0', nullptr};
  for (const ReturnCodeRow& row : kReturnCodes) {
    if (row.code == code) return {row.status, row.text};
  }
  return {'F', "Command Error(?)"};
}

// Storing strerror_r's result as a pointer needs the GNU form, which returns either buf_ or a
// constant text.
ErrorText::ErrorText(int err) : buf_{}, text_(strerror_r(err, buf_, sizeof buf_)) {}

void LogF(int value, const char* format, ...) {
  char msg[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  VeskLocalLog(msg, value);
}

}  // namespace velkor

// The path is built before the lock is taken, so only the write itself is serialised. A null
// message is written as empty, and the result is always 0.
VELKOR_EXPORT int VeskLocalLog(const char* Msg, int ErrorCode) {
  const std::string path = tarvex::DataPath("velkor.log");
  velkor::LogLock lock(&g_hLocalLoggingMutex);
  tarvex::RingLogWrite(path, velkor::kTraceLogSize, velkor::kTraceFormat,
                       Msg != nullptr ? Msg : "", static_cast<uint32_t>(ErrorCode));
  return 0;
}

VELKOR_EXPORT int VeskLocalLogM(int index, const char* Msg, uint32_t ErrorCode) {
  const std::string path = tarvex::DataPath(velkor::TrapLogName(index));
  bool written;
  {
    // The inner scope releases the trap-log mutex before a failure is reported through the trace
    // log, which takes its own mutex.
    velkor::LogLock lock(&g_hLocalLogging2Mutex);
    written = tarvex::RingLogWrite(path, velkor::kTraceLogSize, velkor::kTraceFormat,
                                   Msg != nullptr ? Msg : "", ErrorCode);
  }
  if (!written) velkor::LogF(0, " can't open [%s]", path.c_str());
  return 0;
}

// A negative index yields no name, so nothing is written, but the failure line is still logged.
VELKOR_EXPORT int ReportLog(int index, const char* Msg) {
  const std::string name = velkor::EventLogName(index);
  const std::string path = tarvex::DataPath(name);
  bool written = false;
  if (!name.empty()) {
    velkor::LogLock lock(&g_hLocalLogging3Mutex);
    written = tarvex::RingLogWrite(path, velkor::kEventLogSize, velkor::EventFormat(),
                                   Msg != nullptr ? Msg : "", 0);
  }
  if (!written) velkor::LogF(0, " Can't make [%s]!", path.c_str());
  return 0;
}

// Code 0 returns '0' and logs nothing; any other code logs its text with mode as the record's
// value.
VELKOR_EXPORT char SetErs2Status(int mode, uint32_t status) {
  const velkor::ReturnCodeInfo info = velkor::LookupReturnCode(status);
  if (info.text != nullptr) VeskLocalLog(info.text, mode);
  return info.status;
}
