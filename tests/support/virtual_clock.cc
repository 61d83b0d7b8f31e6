#include "virtual_clock.h"

#include <atomic>
#include <mutex>

namespace tarvex::test {
namespace {

std::atomic<int64_t> g_mono_ms{0};
std::atomic<int64_t> g_wall_offset_ms{0};  // wall = mono + offset
std::atomic<int64_t> g_uptime_base_s{0};
std::atomic<int64_t> g_slept_ms{0};
std::atomic<uint64_t> g_sleeps{0};
std::atomic<bool> g_fail_uptime{false};
std::mutex g_hook_mu;
std::function<void(uint32_t)> g_hook;

int64_t VMono() { return g_mono_ms.load(); }
int64_t VWall() { return (g_mono_ms.load() + g_wall_offset_ms.load()) / 1000; }
int64_t VUptime() {
  if (g_fail_uptime.load()) return -1;
  return g_uptime_base_s.load() + g_mono_ms.load() / 1000;
}
void VSleep(uint32_t ms) {
  g_mono_ms.fetch_add(ms);
  g_slept_ms.fetch_add(ms);
  g_sleeps.fetch_add(1);
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    hook = g_hook;
  }
  if (hook) hook(ms);
}

const ClockSource kVirtual{VMono, VWall, VUptime, VSleep};

}  // namespace

VirtualClock::VirtualClock(int64_t wall, int64_t uptime) {
  g_mono_ms = 0;
  g_wall_offset_ms = wall * 1000;
  g_uptime_base_s = uptime;
  g_slept_ms = 0;
  g_sleeps = 0;
  g_fail_uptime = false;
  SetClockSource(&kVirtual);
}

VirtualClock::~VirtualClock() {
  SetClockSource(nullptr);
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_hook = nullptr;
}

void VirtualClock::Advance(int64_t ms) { g_mono_ms.fetch_add(ms); }
void VirtualClock::SetWall(int64_t seconds) { g_wall_offset_ms = seconds * 1000 - g_mono_ms.load(); }
int64_t VirtualClock::now_ms() const { return g_mono_ms.load(); }
int64_t VirtualClock::slept_ms() const { return g_slept_ms.load(); }
uint64_t VirtualClock::sleeps() const { return g_sleeps.load(); }
void VirtualClock::OnSleep(std::function<void(uint32_t)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_hook = std::move(hook);
}
void VirtualClock::FailUptime(bool fail) { g_fail_uptime = fail; }

}  // namespace tarvex::test
