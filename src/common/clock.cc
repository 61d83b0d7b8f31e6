#include "clock.h"

#include <sys/sysinfo.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace tarvex {
namespace {

int64_t RealMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t RealWallSeconds() { return static_cast<int64_t>(::time(nullptr)); }

int64_t RealUptimeSeconds() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return -1;
  return static_cast<int64_t>(info.uptime);
}

void RealSleepMs(uint32_t ms) {
  timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  timespec rem{};
  // A signal must not cut a wait short: the callers count on the full wait.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

const ClockSource kRealClock{RealMonotonicMs, RealWallSeconds, RealUptimeSeconds, RealSleepMs};
std::atomic<const ClockSource*> g_source{&kRealClock};

}  // namespace

void SetClockSource(const ClockSource* source) {
  g_source.store(source != nullptr ? source : &kRealClock, std::memory_order_release);
}

int64_t MonotonicMs() { return g_source.load(std::memory_order_acquire)->monotonic_ms(); }
int64_t WallSeconds() { return g_source.load(std::memory_order_acquire)->wall_seconds(); }
int64_t UptimeSeconds() { return g_source.load(std::memory_order_acquire)->uptime_seconds(); }
void SleepMs(uint32_t ms) { g_source.load(std::memory_order_acquire)->sleep_ms(ms); }

struct tm LocalNow() {
  time_t now = static_cast<time_t>(WallSeconds());
  struct tm out {};
  localtime_r(&now, &out);
  return out;
}

}  // namespace tarvex
