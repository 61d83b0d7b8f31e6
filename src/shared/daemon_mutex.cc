// daemon_mutex.cc - the daemon's traced mutex pair (mutex_wrappers.h).
// Follows MutexMode and MutexTraceMode of the state record; before the
// record exists (the INI reads of early start-up) it locks plainly and
// traces nothing.
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "clock.h"
#include "mutex_wrappers.h"
#include "pav_pc.h"
#include "vesk_log.h"

namespace {

// Twenty-six tries with a 200 ms pause between them (25 pauses) bound the polling wait at about
// 5000 ms plus the time of the tries themselves.
constexpr int kTryLockAttempts = 26;
constexpr uint32_t kTryLockPauseMs = 200;

// The pid and the site always fill the first two conversions, and the error text fills a third
// only when it is given. snprintf cuts the line at 159 characters, and `value` goes to
// VeskLocalLog apart from the text.
void LogSite(const char* format, int site, const char* error_text, int value) {
  char line[160];
  if (error_text != nullptr) {
    std::snprintf(line, sizeof line, format, static_cast<int>(getpid()), site, error_text);
  } else {
    std::snprintf(line, sizeof line, format, static_cast<int>(getpid()), site);
  }
  VeskLocalLog(line, value);
}

}  // namespace

extern "C" int pavyr_pthread_mutex_lock(pthread_mutex_t* mutex, int site) {
  const PavPc* pc = pavyr;
  // Without a state record the mode is 0 and tracing is off, so early start-up locks plainly.
  const int mode = pc != nullptr ? pc->MutexMode : 0;
  const bool trace = pc != nullptr && pc->MutexTraceMode == 1;
  // Any other mode returns -1 without touching the mutex. Because the caller hands that result to
  // the unlock call, the unlock skips pthread_mutex_unlock.
  if (mode != 0 && mode != 1) return -1;
  if (trace) LogSite(" [pthread_mutex_lock] pid=%d count=%d", site, nullptr, 0);

  if (mode == 0) {
    const int rc = pthread_mutex_lock(mutex);
    if (rc == 0) return 0;
    // pthread calls return their error rather than set errno.
    LogSite(" [lock error] pid=%d count=%d :%s", site, std::strerror(rc), rc);
    return rc;
  }

  // In mode 1 the lock polls with trylock. After the 26th failure it logs and returns that last
  // error code.
  int rc = 0;
  for (int attempt = 1; attempt <= kTryLockAttempts; ++attempt) {
    rc = pthread_mutex_trylock(mutex);
    if (rc == 0) return 0;
    if (attempt < kTryLockAttempts) tarvex::SleepMs(kTryLockPauseMs);
  }
  LogSite(" [trylock error] pid=%d count=%d :%s", site, std::strerror(rc), rc);
  return rc;
}

extern "C" int pavyr_pthread_mutex_unlock(pthread_mutex_t* mutex, int lock_result, int site) {
  const PavPc* pc = pavyr;
  if (pc != nullptr && pc->MutexTraceMode == 1) {
    LogSite(" [pthread_mutex_unlock] pid=%d count=%d", site, nullptr, 0);
  }
  // The mutex is released only when the matching lock returned 0. The function reports 0 whatever
  // happened.
  if (lock_result == 0) pthread_mutex_unlock(mutex);
  return 0;
}

int MyMutexTryFree(int site) {
  const PavPc* pc = pavyr;
  const int mode = pc != nullptr ? pc->MutexMode : 0;
  if (mode != 0 && mode != 1) return -1;
  if (pc != nullptr && pc->MutexTraceMode == 1) {
    LogSite(" [pthread_mutex_lock] pid=%d count=%d", site, nullptr, 0);
  }
  // There is a single try with no wait. The pthread error code comes back at once when another
  // thread holds `mymutex`.
  return pthread_mutex_trylock(&mymutex);
}

int MyMutexTryBounded(int site) {
  const PavPc* pc = pavyr;
  const int mode = pc != nullptr ? pc->MutexMode : 0;
  // Every nonzero mode, valid or not, goes through the general lock, which rejects invalid modes
  // with -1. Mode 0 here polls instead of blocking, and unlike mode 1 it logs nothing when it
  // gives up.
  if (mode != 0) return pavyr_pthread_mutex_lock(&mymutex, site);
  if (pc != nullptr && pc->MutexTraceMode == 1) {
    LogSite(" [pthread_mutex_lock] pid=%d count=%d", site, nullptr, 0);
  }
  int rc = 0;
  for (int attempt = 1; attempt <= kTryLockAttempts; ++attempt) {
    rc = pthread_mutex_trylock(&mymutex);
    if (rc == 0) return 0;
    if (attempt < kTryLockAttempts) tarvex::SleepMs(kTryLockPauseMs);
  }
  return rc;
}
