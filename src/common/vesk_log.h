// vesk_log.h - the log writer every unit of a deliverable calls.
// Each deliverable defines its own VeskLocalLog (the daemon's main log, the
// UPS library's trace log, the client library's records in the daemon log,
// the command library's records in the UPS library's log); the shared layer
// only declares it, so the INI layer logs into whichever deliverable it is
// compiled into.
#pragma once

#include <cstdarg>
#include <cstdio>

extern "C" {
int VeskLocalLog(const char* msg, int value);
}

namespace tarvex {

// One printf-style line into this deliverable's own VeskLocalLog. The record
// keeps 80 characters; the line is bounded well before that matters.
inline void LogF(int value, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void LogF(int value, const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  VeskLocalLog(line, value);
}

}  // namespace tarvex
