// shutdown_lock.cc - the bounded takes of mymutex of the OS shutdown and
// the stop.
#include "shutdown_lock.h"

#include <cerrno>

#include "clock.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "pav_pc.h"

namespace tarvex::daemon {

namespace {

bool WorkerAtItsWork() { return YRserverWorkerMoving() == 1; }

}  // namespace

void LockBudget::NoteRefusal(int site) {
  if (excused_ != nullptr && excused_()) return;
  // Only the refusal that spends the last of the budget logs.
  if (left_.fetch_sub(1) != 1) return;
  Logf(site, " %s: mymutex refused %d times (site %d), going on without it", path_, limit_,
       site);
}

int LockBudget::Attempt(int site) { return MyMutexTryBounded(site); }

LockBudget& OsShutdownLockBudget() {
  static LockBudget budget("OS shutdown", kOsShutdownLockRefusals, WorkerAtItsWork);
  return budget;
}

LockBudget& StopLockBudget() {
  static LockBudget budget("stop", kStopLockRefusals);
  return budget;
}

bool MayCallSelfLocking(LockBudget& budget, int site) {
  if (pavyr != nullptr && pavyr->MutexMode != 0) return !budget.spent();
  BoundedMyMutexLock lock(budget, site);
  return lock.locked();
}

BoundedMyMutexLock::BoundedMyMutexLock(LockBudget& budget, int site) : site_(site) {
  while (!budget.spent()) {
    rc_ = budget.Attempt(site);
    if (rc_ == 0) return;
    budget.NoteRefusal(site);
    // A refusal that came back at once (a mode that refuses every lock, a
    // lock error) would spend the budget in no time: pause as the waiting
    // lock does.
    if (rc_ != EBUSY && !budget.spent()) SleepMs(kRefusedLockPauseMs);
  }
  rc_ = -1;
}

BoundedMyMutexLock::~BoundedMyMutexLock() { pavyr_pthread_mutex_unlock(&mymutex, rc_, site_); }

}  // namespace tarvex::daemon
