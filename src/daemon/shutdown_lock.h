// shutdown_lock.h - mymutex as the OS shutdown sequence and the stop take
// it: with a bound, so that neither can wait for ever behind a thread that
// keeps the mutex, and the server still reaches its power-off (or the stop
// its reset of the request file).
// Owns: the refusal budget of each of the two paths and its one give-up
//       line in the main log.
// Threads: the OS shutdown's budget belongs to the main thread (the
//          sequence and the console sender it calls); the stop's to the
//          signal thread. The counters are atomics all the same.
// Errors: a take that is refused after the path's budget is spent reports
//         locked() false; the caller then changes nothing the mutex guards,
//         treats what it would have read as unknown, and goes on.
//
// Each attempt is at most 26 tries 200 ms apart (about 5 s) in MutexMode
// 0 and 1 (MyMutexTryBounded: in MutexMode 0, the default, the plain lock
// would wait as long as the holder keeps the mutex), and an immediate
// refusal in any other mode (then followed by a one-second pause). A take
// tries again after each refusal while its path has refusals left; the
// path's last refusal is logged once, and from then on every take of that
// path is refused at once: the mutex is given up for the rest of the path.
// A call the OS shutdown makes into the linked set that takes mymutex
// itself (the action step, the IPMI power-off check) takes it with the
// plain lock in MutexMode 0: the path's own bounded take, made and released
// just before such a call (MayCallSelfLocking), spends the budget on a kept
// mutex, and once it is spent the call is not made.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvex::daemon {

// The OS shutdown: at most 12 refusals in the whole sequence, about 62 s in
// MutexMode 0 and 1, on top of the sequence's own waits. A refusal while the
// worker is at its work (YRserverWorkerMoving: its action step holds the
// mutex across UPS commands, one of which may take 336 s) is not counted:
// the master's own UPS command must not be lost to it. A thread that keeps
// the mutex also stops the worker, whose next take of it waits; so the
// sequence gives the mutex up at most the worker's stall bound (338 s)
// plus its 12 refusals after the holder took it.
inline constexpr int kOsShutdownLockRefusals = 12;
// The stop: at most 2 refusals, about 10 s in every MutexMode, well inside
// the 30 s the stop command allows before it sends SIGKILL.
inline constexpr int kStopLockRefusals = 2;

class LockBudget {
 public:
  // `path` names the path in the give-up line ("OS shutdown", "stop");
  // `excused`, when set, tells whether a refusal now is a known holder at
  // its bounded work (then it is not counted).
  LockBudget(const char* path, int refusals, bool (*excused)() = nullptr)
      : path_(path), limit_(refusals), excused_(excused), left_(refusals) {}
  LockBudget(const LockBudget&) = delete;
  LockBudget& operator=(const LockBudget&) = delete;

  // A new run of the path (the sequence runs once per process; tests run
  // it many times).
  void Reset() { left_ = limit_; }
  // True once the path has given the mutex up.
  bool spent() const { return left_.load() <= 0; }
  // Counts one refusal at `site` (also one seen by a call that takes the
  // mutex itself), unless it is excused; logs the give-up at the last one.
  void NoteRefusal(int site);
  // One attempt at mymutex as this path takes it (0 when locked).
  static int Attempt(int site);

 private:
  const char* path_;
  int limit_;
  bool (*excused_)();
  std::atomic<int> left_;
};

// The budgets of the two paths.
LockBudget& OsShutdownLockBudget();
LockBudget& StopLockBudget();

// Before a call into the linked set that takes mymutex itself: true when
// the path may make it. In MutexMode 0 the mutex is taken within `budget`
// and let go again first, so a kept mutex spends the budget here rather
// than hold the call for ever; in the other modes the call's own take is
// bounded, and only a spent budget stops it. (The holder may take the
// mutex again between the two takes; this narrows the wait to that.)
bool MayCallSelfLocking(LockBudget& budget, int site);

// Holds mymutex for one scope when it can be had within `budget`.
class BoundedMyMutexLock {
 public:
  BoundedMyMutexLock(LockBudget& budget, int site);
  ~BoundedMyMutexLock();
  BoundedMyMutexLock(const BoundedMyMutexLock&) = delete;
  BoundedMyMutexLock& operator=(const BoundedMyMutexLock&) = delete;

  bool locked() const { return rc_ == 0; }

 private:
  int site_;
  int rc_ = -1;
};

}  // namespace tarvex::daemon
