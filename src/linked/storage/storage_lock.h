// storage_lock.h - the daemon mutex as one storage routine sees it.
// The storage routines run either in the action step, which holds
// `mymutex` when it calls them, or in the storage sleep thread, which does
// not. Each routine is written as if unlocked, with every group of netItem
// accesses inside a `StorageLocked` scope (a no-op when the caller holds
// the mutex) and every TCP exchange or wait of a flush inside a
// `StorageUnlocked` scope (a no-op when it does not), so the dispatcher
// keeps running during a flush and nothing is locked twice.
// Owns: whether this call holds mymutex.
// Threads: one object per call, used by that call's thread only.
// Errors: with the bounded try-lock (MutexMode 1) a lock can fail. A call
//         that did not get the mutex changes nothing it guards and never
//         unlocks it: a `StorageLocked` scope reports ok() false and the
//         routine stops for this pass (its caller calls again), except
//         where it cannot stop half-way; there the scope is `kWait` and
//         tries until it has the mutex. The hold a caller gave up around
//         an exchange is always taken back before the routine goes on,
//         since the caller releases it afterwards.
#pragma once

#include "pav_pc.h"

namespace tarvex::linked {

class StorageLock {
 public:
  // `held`: the caller entered with mymutex held.
  explicit StorageLock(bool held) : held_(held) {}
  StorageLock(const StorageLock&) = delete;
  StorageLock& operator=(const StorageLock&) = delete;

  bool held() const { return held_; }
  // Takes mymutex unless held; false when the lock failed (nothing is
  // taken then, and nothing will be released).
  bool Take(int site) {
    if (held_) return true;
    if (pavyr_pthread_mutex_lock(&mymutex, site) != 0) return false;
    held_ = true;
    return true;
  }
  // Takes mymutex unless held, trying again until it has it.
  void TakeWaiting(int site) {
    if (held_) return;
    PavyrMutexLockWaiting(&mymutex, site);
    held_ = true;
  }
  void Give(int site) {
    if (!held_) return;
    pavyr_pthread_mutex_unlock(&mymutex, 0, site);
    held_ = false;
  }

 private:
  bool held_;
};

// Holds mymutex for one scope, taking it only when the call does not.
class StorageLocked {
 public:
  enum Mode { kTry, kWait };
  StorageLocked(StorageLock& lock, int site, Mode mode = kTry)
      : lock_(lock), site_(site), took_(!lock.held()) {
    if (mode == kWait) {
      lock_.TakeWaiting(site_);
    } else {
      ok_ = lock_.Take(site_);
    }
    took_ = took_ && ok_;
  }
  ~StorageLocked() {
    if (took_) lock_.Give(site_);
  }
  StorageLocked(const StorageLocked&) = delete;
  StorageLocked& operator=(const StorageLocked&) = delete;

  // The call holds mymutex in this scope (always so with kWait).
  bool ok() const { return ok_; }

 private:
  StorageLock& lock_;
  int site_;
  bool took_;
  bool ok_ = true;
};

// Gives mymutex up for one scope when the call holds it, and takes it back
// (waiting for it: the caller goes on as the holder).
class StorageUnlocked {
 public:
  StorageUnlocked(StorageLock& lock, int site) : lock_(lock), site_(site), gave_(lock.held()) {
    lock_.Give(site_);
  }
  ~StorageUnlocked() {
    if (gave_) lock_.TakeWaiting(site_);
  }
  StorageUnlocked(const StorageUnlocked&) = delete;
  StorageUnlocked& operator=(const StorageUnlocked&) = delete;

 private:
  StorageLock& lock_;
  int site_;
  bool gave_;
};

}  // namespace tarvex::linked
