// storage_lock.h - the daemon mutex as one storage routine sees it.
// The storage routines run either in the action step, which holds
// `mymutex` when it calls them, or in the storage sleep thread, which does
// not. Each routine is written as if unlocked, with every group of netItem
// accesses inside a `StorageLocked` scope (a no-op when the caller holds
// the mutex) and every TCP exchange or wait of a flush inside a
// `StorageUnlocked` scope (a no-op when it does not), so the dispatcher
// keeps running during a flush and nothing is locked twice.
// Owns: whether this call holds mymutex, and the lock result to release.
// Threads: one object per call, used by that call's thread only.
// Errors: a failed lock (MutexMode 1) is carried to the unlock as the
//         wrappers expect; the routine goes on, as the daemon's other lock
//         sites do.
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
  void Take(int site) {
    if (held_) return;
    rc_ = pavyr_pthread_mutex_lock(&mymutex, site);
    held_ = true;
  }
  void Give(int site) {
    if (!held_) return;
    pavyr_pthread_mutex_unlock(&mymutex, rc_, site);
    rc_ = 0;
    held_ = false;
  }

 private:
  bool held_;
  int rc_ = 0;  // the caller's own lock succeeded when it holds the mutex
};

// Holds mymutex for one scope, taking it only when the call does not.
class StorageLocked {
 public:
  StorageLocked(StorageLock& lock, int site) : lock_(lock), site_(site), took_(!lock.held()) {
    lock_.Take(site_);
  }
  ~StorageLocked() {
    if (took_) lock_.Give(site_);
  }
  StorageLocked(const StorageLocked&) = delete;
  StorageLocked& operator=(const StorageLocked&) = delete;

 private:
  StorageLock& lock_;
  int site_;
  bool took_;
};

// Gives mymutex up for one scope when the call holds it, and takes it back.
class StorageUnlocked {
 public:
  StorageUnlocked(StorageLock& lock, int site) : lock_(lock), site_(site), gave_(lock.held()) {
    lock_.Give(site_);
  }
  ~StorageUnlocked() {
    if (gave_) lock_.Take(site_);
  }
  StorageUnlocked(const StorageUnlocked&) = delete;
  StorageUnlocked& operator=(const StorageUnlocked&) = delete;

 private:
  StorageLock& lock_;
  int site_;
  bool gave_;
};

}  // namespace tarvex::linked
