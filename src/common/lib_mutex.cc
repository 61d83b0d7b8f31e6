// lib_mutex.cc - the traced mutex pair of libvelkor and libdrasen.
// The mode word is set to 0 at load and nothing in the libraries changes it;
// mode 1 (bounded try-lock) exists for diagnosing a stuck lock.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "clock.h"
#include "mutex_wrappers.h"
#include "vesk_log.h"
#include "win32_helpers.h"

namespace {

constexpr int kTryLockTries = 26;
constexpr uint32_t kTryLockPauseMs = 200;

void LogLockFailure(const char* format, int site, int code) {
  char msg[256];
  snprintf(msg, sizeof msg, format, static_cast<int>(getpid()), site, strerror(code));
  VeskLocalLog(msg, code);
}

}  // namespace

extern "C" {

TARVEX_EXPORT int g_iMutexMode = 0;

TARVEX_EXPORT int pavyr_pthread_mutex_lock(pthread_mutex_t* mutex, int site) {
  if (g_iMutexMode == 0) {
    const int rc = pthread_mutex_lock(mutex);
    // pthread calls return their error instead of setting errno.
    if (rc != 0) LogLockFailure("[lck err] p=%d c=%d :%s", site, rc);
    return rc;
  }
  if (g_iMutexMode == 1) {
    int rc = 0;
    for (int i = 0; i < kTryLockTries; ++i) {
      rc = pthread_mutex_trylock(mutex);
      if (rc == 0) return 0;
      if (i + 1 < kTryLockTries) tarvex::SleepMs(kTryLockPauseMs);
    }
    LogLockFailure(" [trylock error] p=%d c=%d :%s", site, rc);
    return rc;
  }
  return -1;
}

TARVEX_EXPORT int pavyr_pthread_mutex_unlock(pthread_mutex_t* mutex, int lock_result,
                                             int /*site*/) {
  if (lock_result == 0) pthread_mutex_unlock(mutex);
  return 0;
}

}  // extern "C"
