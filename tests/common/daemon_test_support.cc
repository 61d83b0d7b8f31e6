// The daemon build's pieces that live outside the shared layer: a plain
// mutex pair (the daemon's own traces and time-outs are tested with it), and
// the main ring log read back for log checks.
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "event_log.h"
#include "ini_test_support.h"
#include "install_root.h"
#include "mutex_wrappers.h"
#include "temp_root.h"

extern "C" int pavyr_pthread_mutex_lock(pthread_mutex_t* mutex, int /*site*/) {
  return pthread_mutex_lock(mutex);
}

extern "C" int pavyr_pthread_mutex_unlock(pthread_mutex_t* mutex, int lock_result, int /*site*/) {
  if (lock_result == 0) pthread_mutex_unlock(mutex);
  return 0;
}

namespace tarvex::test {

void ClearLog() { unlink(InstallPath("tarvexd.log").c_str()); }

bool LogContains(const std::string& text) {
  return ReadFile(InstallPath("tarvexd.log")).find(text) != std::string::npos;
}

}  // namespace tarvex::test

// Until the message catalogue unit provides the text, the runner's syslog
// line has an empty one to send.
__attribute__((weak)) char YR_SLOG_SERVICE_FATAL_ERR[kSlogTextSize];
