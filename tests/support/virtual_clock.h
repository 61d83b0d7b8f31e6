// virtual_clock.h - a clock that tests advance by hand.
// Installing it replaces the clock seam of this process's copy of the shared
// layer. A sleep advances virtual time at once by the amount asked, then
// calls the optional hook, so a test can change the world between the
// iterations of a loop that waits.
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
};

}  // namespace tarvex::test
