// text_format.h - printf into a std::string for log lines built before they
// are written (often after a lock is released).
// Owns: nothing; header only, so each deliverable compiles its own copy.
// Threads: pure; any thread.
// Errors: none; a text longer than 511 characters is cut.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tarvex {

inline std::string VFormatText(const char* format, va_list args)
    __attribute__((format(printf, 1, 0)));
inline std::string VFormatText(const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof line, format, args);
  return line;
}

inline std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::string FormatText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string line = VFormatText(format, args);
  va_end(args);
  return line;
}

}  // namespace tarvex
