// velkor_log.h - the library's three ring logs and its return-code table.
// Owns: the file names and record layouts of data/velkor.log (trace),
//       data/snmptrap/snmp%03d.log (trap log of an index) and the per-UPS
//       event logs under data/UPS/.
// Threads: any thread; each log kind is serialised by its own mutex
//          (g_hLocalLoggingMutex, g_hLocalLogging2Mutex,
//          g_hLocalLogging3Mutex). Nothing locks against other processes.
// Errors: a record that cannot be written is lost (trap and event logs note
//         it in the trace log); the writers never fail their caller.
#pragma once

#include <cstdint>
#include <string>

#include "vesk_log.h"

extern "C" {
int VeskLocalLogM(int index, const char* Msg, uint32_t ErrorCode);
int ReportLog(int index, const char* Msg);
char SetErs2Status(int mode, uint32_t status);
}

namespace velkor {

// Size settings of the ring-log format: trace and trap logs wrap at
// 111 x 8,000 bytes, event logs at 100 x 10,000 bytes.
inline constexpr uint32_t kTraceLogSize = 8000;
inline constexpr uint32_t kEventLogSize = 10000;
inline constexpr uint32_t kEventLogWrapFactor = 100;

// Path of the event log of a UPS index, relative to the data directory;
// "" for a negative index.
std::string EventLogName(int index);
// Path of the trap log of an index, relative to the data directory.
std::string TrapLogName(int index);

// The status character and log text of a return code (nullptr for 0).
struct ReturnCodeInfo {
  char status;
  const char* text;
};
ReturnCodeInfo LookupReturnCode(uint32_t code);

// printf-style helper over VeskLocalLog (message cut to 255 bytes).
void LogF(int value, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The text of an errno value, safe to call from several threads at once
// (strerror is not): written into `buf`, or a constant text.
struct ErrorText {
  explicit ErrorText(int err);
  const char* c_str() const { return text_; }

 private:
  char buf_[128];
  const char* text_;
};

}  // namespace velkor
