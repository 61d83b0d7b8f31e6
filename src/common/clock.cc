#include "clock.h"

#include <sys/sysinfo.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarvex {
namespace {

int64_t RealMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Test seam: the system clock cannot be stepped inside a sandbox without
// stepping the whole machine's, so a test that steps "the" wall clock of one
// daemon names a file in TARVEX_WALL_OFFSET_FILE holding a signed number of
// seconds to add. The file is looked at again at most twice a second, so a
// rewrite is a step of that daemon's wall clock while it runs. Unset (every
// real installation) the wall clock is the system's, untouched.
constexpr int64_t kOffsetLookMs = 500;
std::atomic<int64_t> g_wall_offset{0};
std::atomic<int64_t> g_offset_looked_ms{-kOffsetLookMs};

int64_t WallOffsetSeconds() {
  static const char* const path = std::getenv("TARVEX_WALL_OFFSET_FILE");
  if (path == nullptr || path[0] == '\0') return 0;
  const int64_t now_ms = RealMonotonicMs();
  int64_t looked = g_offset_looked_ms.load(std::memory_order_relaxed);
  if (now_ms - looked >= kOffsetLookMs &&
      g_offset_looked_ms.compare_exchange_strong(looked, now_ms, std::memory_order_relaxed)) {
    if (FILE* f = std::fopen(path, "re")) {
      long long seconds = 0;
      if (std::fscanf(f, "%lld", &seconds) == 1) {
        g_wall_offset.store(seconds, std::memory_order_relaxed);
      }
      std::fclose(f);
    }
  }
  return g_wall_offset.load(std::memory_order_relaxed);
}

int64_t RealWallSeconds() { return static_cast<int64_t>(::time(nullptr)) + WallOffsetSeconds(); }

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
