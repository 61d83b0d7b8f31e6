// morvat_log.cc - the exported log writers and the bounded formatter the
// command uses. Both writers follow the UPS library's trace-log records so
// the two libraries can share one file.
#include "morvat_log.h"

#include <cstdarg>
#include <cstdio>

#include "install_root.h"
#include "morvat.h"
#include "ring_log.h"

namespace tarvex::morvat {
namespace {

// A formatted line is kept to 255 bytes (the record keeps 80 of them).
constexpr size_t kLineBuffer = 256;

RingLogFormat UpsLibraryFormat() {
  RingLogFormat format;
  format.prefix = "";
  format.new_file_header = "00000\n";
  return format;
}

int Write(const std::string& path, const char* msg, unsigned long value) {
  // The record carries the low 32 bits, as the 32-bit writers did.
  return RingLogWrite(path, kLogRecords, UpsLibraryFormat(), msg != nullptr ? msg : "",
                      static_cast<uint32_t>(value))
             ? 1
             : 0;
}

}  // namespace

std::string TraceLogPath() { return DataPath("velkor.log"); }

std::string TrapLogPath(int index) {
  char name[32];
  snprintf(name, sizeof name, "snmptrap/snmp%03d.log", index);
  return DataPath(name);
}

void LogF(const char* format, ...) {
  char line[kLineBuffer];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Write(TraceLogPath(), line, 0);
}

}  // namespace tarvex::morvat

extern "C" __attribute__((visibility("default"))) int VeskLocalLog(const char* Msg,
                                                                    unsigned long ErrorCode) {
  return tarvex::morvat::Write(tarvex::morvat::TraceLogPath(), Msg, ErrorCode);
}

extern "C" __attribute__((visibility("default"))) int VeskLocalLogM(int index, const char* Msg,
                                                                     unsigned long ErrorCode) {
  return tarvex::morvat::Write(tarvex::morvat::TrapLogPath(index), Msg, ErrorCode);
}
