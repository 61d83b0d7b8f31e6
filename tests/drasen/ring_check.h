// ring_check.h - reads a ring log the daemon and the client library share
// and tells whether every record sits whole in its slot.
#pragma once

#include <cctype>
#include <string>

namespace drasen_test {

struct RingCheck {
  bool header_ok = false;
  bool aligned = false;
  int drasen_records = 0;
  int daemon_records = 0;
  int bad_records = 0;
};

// Every record at 9 + k * 112 must be one whole record: date, time, the
// bracketed value, then "[DRASEN] " for the library's, and a final LF.
inline RingCheck CheckRing(const std::string& log) {
  RingCheck c;
  if (log.size() < 9) return c;
  c.header_ok = log[8] == '\n';
  for (int i = 0; i < 8; ++i) {
    c.header_ok = c.header_ok && std::isdigit(static_cast<unsigned char>(log[i]));
  }
  c.aligned = (log.size() - 9) % 112 == 0;
  for (size_t off = 9; off + 112 <= log.size(); off += 112) {
    const std::string rec = log.substr(off, 112);
    const bool shape = rec[4] == '/' && rec[7] == '/' && rec[10] == ' ' && rec[13] == ':' &&
                       rec[19] == ' ' && rec[20] == '[' && rec[29] == ']' && rec[111] == '\n';
    if (!shape) {
      ++c.bad_records;
    } else if (rec.compare(30, 9, "[DRASEN] ") == 0) {
      ++c.drasen_records;
    } else {
      ++c.daemon_records;
    }
  }
  return c;
}

}  // namespace drasen_test
