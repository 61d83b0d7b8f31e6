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
// Each attempt is at most 26 tries 200 ms apart (about 5.2 s) in MutexMode
// 1 and an immediate refusal in any other mode but 0 (then followed by a
// one-second pause). In MutexMode 0 the OS shutdown's attempt is the plain
// blocking lock (the action step holds the mutex across its UPS commands,
// and the master's own UPS command waits for them), the stop's is the
// bounded tries of MutexMode 1 (MyMutexTryBounded): the stop must end
// before the stop command's SIGKILL, and in MutexMode 0, the default, the
// blocking lock would wait out a whole action step. A take tries again
// after each refusal while its path has refusals left; the path's last
// refusal is logged once, and from then on every take of that path is
// refused at once: the mutex is given up for the rest of the path.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvex::daemon {

// The OS shutdown: at most 12 refusals in the whole sequence, about 62 s in
// MutexMode 1, on top of the sequence's own waits. A refusal while the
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

// How one attempt of a path waits in MutexMode 0.
enum class BlockingMode { kWaits, kBounded };

class LockBudget {
 public:
  // `path` names the path in the give-up line ("OS shutdown", "stop");
  // `excused`, when set, tells whether a refusal now is a known holder at
  // its bounded work (then it is not counted).
  LockBudget(const char* path, int refusals, BlockingMode mode0, bool (*excused)() = nullptr)
      : path_(path), limit_(refusals), mode0_(mode0), excused_(excused), left_(refusals) {}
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
  int Attempt(int site) const;

 private:
  const char* path_;
  int limit_;
  BlockingMode mode0_;
  bool (*excused_)();
  std::atomic<int> left_;
};

// The budgets of the two paths.
LockBudget& OsShutdownLockBudget();
LockBudget& StopLockBudget();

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
