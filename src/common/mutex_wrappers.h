// mutex_wrappers.h - the traced mutex pair each deliverable defines, and the
// scoped locks every caller takes it through: one attempt (PavyrMutexLock)
// for a caller that skips its pass when refused, or a wait until the lock
// is had (PavyrMutexHold) for one that cannot skip.
// The daemon's pair follows its state record's MutexMode and MutexTraceMode;
// the libraries' pair (lib_mutex.cc) follows g_iMutexMode. The INI layer and
// everything else lock through whichever pair the deliverable links. Call-site
// numbers come from the one list in mutex_sites.h.
#pragma once

#include <pthread.h>

#include <cerrno>

#include "clock.h"

extern "C" {
// 0 when locked, else the pthread error code, or -1 for an unknown mode.
int pavyr_pthread_mutex_lock(pthread_mutex_t* mutex, int site);
// Unlocks only when lock_result (the lock call's result) is 0; returns 0.
int pavyr_pthread_mutex_unlock(pthread_mutex_t* mutex, int lock_result, int site);
// The libraries' lock mode (lib_mutex.cc): 0 blocking lock, 1 bounded
// try-lock (26 tries 200 ms apart), other values refuse (-1).
extern int g_iMutexMode;
}

// One attempt at `mutex` through the pair above, held for one scope, with the
// call site the lock and the unlock both report. A refused lock (bounded
// try-lock mode) is not unlocked, as the pair's contract says; locked()
// tells the caller, which then changes nothing the mutex guards and tries
// again on its next pass.
class PavyrMutexLock {
 public:
  PavyrMutexLock(pthread_mutex_t* mutex, int site)
      : mutex_(mutex), site_(site), rc_(pavyr_pthread_mutex_lock(mutex, site)) {}
  ~PavyrMutexLock() { pavyr_pthread_mutex_unlock(mutex_, rc_, site_); }
  PavyrMutexLock(const PavyrMutexLock&) = delete;
  PavyrMutexLock& operator=(const PavyrMutexLock&) = delete;

  bool locked() const { return rc_ == 0; }

 private:
  pthread_mutex_t* mutex_;
  int site_;
  int rc_;
};

// A refusal that came back at once (a mode that refuses every lock, or a
// lock error) is tried again after this pause; a refusal of the bounded
// try-lock has already waited through its 26 tries.
inline constexpr uint32_t kRefusedLockPauseMs = 1000;

// Takes `mutex` through the pair, trying again until it is had; returns 0,
// the result the unlock expects. For the callers that cannot skip what the
// mutex guards: they wait, as the blocking mode would have them wait.
inline int PavyrMutexLockWaiting(pthread_mutex_t* mutex, int site) {
  for (;;) {
    const int rc = pavyr_pthread_mutex_lock(mutex, site);
    if (rc == 0) return 0;
    if (rc != EBUSY) tarvex::SleepMs(kRefusedLockPauseMs);
  }
}

// Holds `mutex` for one scope, waiting until it is had (see above).
class PavyrMutexHold {
 public:
  PavyrMutexHold(pthread_mutex_t* mutex, int site)
      : mutex_(mutex), site_(site), rc_(PavyrMutexLockWaiting(mutex, site)) {}
  ~PavyrMutexHold() { pavyr_pthread_mutex_unlock(mutex_, rc_, site_); }
  PavyrMutexHold(const PavyrMutexHold&) = delete;
  PavyrMutexHold& operator=(const PavyrMutexHold&) = delete;

 private:
  pthread_mutex_t* mutex_;
  int site_;
  int rc_;
};
