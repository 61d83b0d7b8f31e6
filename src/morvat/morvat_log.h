// morvat_log.h - the command library's records in the UPS library's logs.
// Owns: nothing; every record opens, writes and closes its file.
// Threads: no lock (records of concurrent callers may interleave, as the
//          UPS library's own writers allow for other processes).
// Errors: a file that can be neither opened nor created loses the record.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex::morvat {

// Size setting of the UPS library's trace and trap logs.
inline constexpr uint32_t kLogRecords = 8000;

// data/velkor.log
std::string TraceLogPath();
// data/snmptrap/snmp%03d.log
std::string TrapLogPath(int index);

// printf-style record in the trace log with value 0; the line is formatted
// into a bounded buffer (the record keeps its first 80 characters anyway).
void LogF(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tarvex::morvat
