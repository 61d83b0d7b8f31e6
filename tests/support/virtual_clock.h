// virtual_clock.h - a clock that tests advance by hand.
// Installing it replaces the clock seam of this process's copy of the shared
// layer. A sleep advances virtual time at once by the amount asked, then
// calls the optional hook, so a test can change the world between the
// iterations of a loop that waits.
//
// Lockstep mode, for tests that run several sleeping threads on one
// virtual time (a worker and the thread that sends its reports): a fixed
// number of threads take part, and virtual time stands still while any of
// them runs. Only when every one of them sleeps (or is parked, held outside
// the clock) does time move, to the earliest wake-up asked, and only the
// thread that asked it wakes (ties in the order they went to sleep). So the
// threads run one at a time, each at the virtual time it asked for, and a
// wait of one never hides the wake-up of another inside it.
#pragma once

#include <cstdint>
#include <functional>

#include "clock.h"

namespace tarvex::test {

class VirtualClock {
 public:
  // wall: seconds since the epoch at the start; uptime at the start.
  explicit VirtualClock(int64_t wall = 1796000000, int64_t uptime = 1000);
  ~VirtualClock();
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  void Advance(int64_t ms);
  void SetWall(int64_t seconds);  // moves only the wall clock (clock set back or forward)
  int64_t now_ms() const;         // monotonic virtual time
  int64_t slept_ms() const;       // total asked of sleep since installed
  uint64_t sleeps() const;        // number of sleep calls
  // Called after each sleep with the amount asked; may call Advance/SetWall.
  void OnSleep(std::function<void(uint32_t)> hook);
  // Makes UptimeSeconds() fail (-1) while set.
  void FailUptime(bool fail);

  // Lockstep mode with `threads` taking part (0 ends it). Every thread that
  // sleeps while it is on counts as one of them.
  void Lockstep(int threads);
  // A thread taking part blocks outside the clock (a fake library call
  // that never returns until released): time may move on without it. The
  // thread that releases it calls Unpark first, so that time stands still
  // again until the released thread sleeps.
  void Park();
  void Unpark();
  // The calling thread takes no further part (its body returned).
  void Leave();
};

}  // namespace tarvex::test
