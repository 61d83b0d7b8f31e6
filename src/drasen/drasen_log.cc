// drasen_log.cc - the client library's log records in the daemon's ring log.
#include <cstdarg>
#include <cstdio>

#include "drasen_internal.h"
#include "install_root.h"
#include "ring_log.h"
#include "vesk_log.h"

namespace {

// The daemon's log, fixed at its default size; a file this library has to
// create starts with the client's own short header.
constexpr uint32_t kRingSize = 8000;
const tarvex::RingLogFormat kDrasenFormat{"[DRASEN]", "00000\r\n"};

}  // namespace

// No mutex: the file is opened and closed for each record.
DRASEN_EXPORT int VeskLocalLog(const char* msg, int value) {
  if (msg == nullptr) return 0;
  return tarvex::RingLogWrite(tarvex::InstallPath("tarvexd.log"), kRingSize, kDrasenFormat, msg,
                              static_cast<uint32_t>(value))
             ? 1
             : 0;
}

namespace drasen {

void LogF(int32_t value, const char* format, ...) {
  char line[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  VeskLocalLog(line, value);
}

}  // namespace drasen
