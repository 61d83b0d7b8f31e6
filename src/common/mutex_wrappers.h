// mutex_wrappers.h - the traced mutex pair each deliverable defines, and the
// scoped lock every caller takes it through.
// The daemon's pair follows its state record's MutexMode and MutexTraceMode;
// the libraries' pair (lib_mutex.cc) follows g_iMutexMode. The INI layer and
// everything else lock through whichever pair the deliverable links. Call-site
// numbers come from the one list in mutex_sites.h.
#pragma once

#include <pthread.h>

extern "C" {
// 0 when locked, else the pthread error code, or -1 for an unknown mode.
int pavyr_pthread_mutex_lock(pthread_mutex_t* mutex, int site);
// Unlocks only when lock_result (the lock call's result) is 0; returns 0.
int pavyr_pthread_mutex_unlock(pthread_mutex_t* mutex, int lock_result, int site);
// The libraries' lock mode (lib_mutex.cc): 0 blocking lock, 1 bounded
// try-lock (26 tries 200 ms apart), other values refuse (-1).
extern int g_iMutexMode;
}

// Holds `mutex` for one scope through the pair above, with the call site the
// lock and the unlock both report. A refused lock (bounded try-lock mode)
// is not unlocked, as the pair's contract says; locked() tells the caller.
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
