/*
 * Implements the virtual clock as process-wide atomics behind one ClockSource table, which the
 * constructor installs and the destructor removes. Every VirtualClock instance shares this state,
 * so constructing one resets time, counters and lockstep. Wall time is monotonic time plus an
 * offset, and uptime is a base plus monotonic seconds. A sleep either adds its amount to monotonic
 * time at once, or, in lockstep, queues in a map ordered by wake time and arrival and blocks until
 * StepLocked releases it.
 */
#include "virtual_clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace tarvex::test {
namespace {

std::atomic<int64_t> g_mono_ms{0};
// Kept in milliseconds so SetWall can move wall time alone; e.g. wall 1796000000 gives offset
// 1796000000000, and at mono 2500 VWall reads 1796000002 after integer division.
std::atomic<int64_t> g_wall_offset_ms{0};  // wall = mono + offset
std::atomic<int64_t> g_uptime_base_s{0};
std::atomic<int64_t> g_slept_ms{0};
std::atomic<uint64_t> g_sleeps{0};
std::atomic<bool> g_fail_uptime{false};
std::mutex g_hook_mu;
std::function<void(uint32_t)> g_hook;

// Lockstep state, all under g_step_mu.
struct Sleeper {
  bool released = false;
};
std::mutex g_step_mu;
std::condition_variable g_step_cv;
int g_step_threads = 0;  // 0: lockstep off
// Threads blocked outside the clock; StepLocked counts them as idle, the same as sleepers.
int g_parked = 0;
uint64_t g_sleep_order = 0;
// Each value points at a Sleeper on the stack of a blocked thread, and it stays valid because that
// thread waits until released.
std::map<std::pair<int64_t, uint64_t>, Sleeper*> g_sleepers;  // (wake, order)

// Wakes the earliest sleeper once every taking part sleeps or is parked.
// g_step_mu held.
void StepLocked() {
  if (g_step_threads <= 0 || g_sleepers.empty()) return;
  // E.g. three threads taking part, one sleeping and one parked: 1 + 1 < 3, so time stands still.
  if (static_cast<int>(g_sleepers.size()) + g_parked < g_step_threads) return;
  auto first = g_sleepers.begin();
  // Time only moves forward: a wake time already passed, because Advance ran meanwhile, releases
  // its sleeper without moving the clock back.
  if (first->first.first > g_mono_ms.load()) g_mono_ms.store(first->first.first);
  first->second->released = true;
  g_sleepers.erase(first);
  g_step_cv.notify_all();
}

// True when the sleep was taken in lockstep (time already moved).
bool LockstepSleep(uint32_t ms) {
  std::unique_lock<std::mutex> lock(g_step_mu);
  if (g_step_threads <= 0) return false;
  Sleeper me;
  // The order counter breaks ties, so equal wake times release in arrival order.
  g_sleepers.emplace(std::make_pair(g_mono_ms.load() + ms, g_sleep_order++), &me);
  StepLocked();
  g_step_cv.wait(lock, [&me] { return me.released; });
  return true;
}

int64_t VMono() { return g_mono_ms.load(); }
int64_t VWall() { return (g_mono_ms.load() + g_wall_offset_ms.load()) / 1000; }
int64_t VUptime() {
  if (g_fail_uptime.load()) return -1;
  return g_uptime_base_s.load() + g_mono_ms.load() / 1000;
}
void VSleep(uint32_t ms) {
  // In lockstep StepLocked has already moved time, so it is not added again; slept_ms counts the
  // amount asked either way.
  if (!LockstepSleep(ms)) g_mono_ms.fetch_add(ms);
  g_slept_ms.fetch_add(ms);
  g_sleeps.fetch_add(1);
  std::function<void(uint32_t)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mu);
    // The hook is copied under the lock and called outside it, so a hook may call OnSleep without
    // deadlocking on g_hook_mu.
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
  {
    std::lock_guard<std::mutex> lock(g_step_mu);
    g_step_threads = 0;
    g_parked = 0;
    g_sleepers.clear();
  }
  SetClockSource(&kVirtual);
}

VirtualClock::~VirtualClock() {
  SetClockSource(nullptr);
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_hook = nullptr;
}

void VirtualClock::Advance(int64_t ms) { g_mono_ms.fetch_add(ms); }
// E.g. at mono 5000, SetWall(100) sets the offset to 95000, so wall reads 100 and still advances
// with later mono time.
void VirtualClock::SetWall(int64_t seconds) { g_wall_offset_ms = seconds * 1000 - g_mono_ms.load(); }
int64_t VirtualClock::now_ms() const { return g_mono_ms.load(); }
int64_t VirtualClock::slept_ms() const { return g_slept_ms.load(); }
uint64_t VirtualClock::sleeps() const { return g_sleeps.load(); }
void VirtualClock::OnSleep(std::function<void(uint32_t)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mu);
  g_hook = std::move(hook);
}
void VirtualClock::FailUptime(bool fail) { g_fail_uptime = fail; }

void VirtualClock::Lockstep(int threads) {
  std::lock_guard<std::mutex> lock(g_step_mu);
  g_step_threads = threads;
  if (threads > 0) {
    // Enough threads may already be asleep or parked, so turning lockstep on can release one at
    // once.
    StepLocked();
    return;
  }
  // Off: whoever still sleeps wakes at once.
  for (auto& s : g_sleepers) s.second->released = true;
  g_sleepers.clear();
  g_parked = 0;
  g_step_cv.notify_all();
}

void VirtualClock::Park() {
  std::lock_guard<std::mutex> lock(g_step_mu);
  ++g_parked;
  StepLocked();
}

void VirtualClock::Unpark() {
  std::lock_guard<std::mutex> lock(g_step_mu);
  if (g_parked > 0) --g_parked;
}

void VirtualClock::Leave() {
  std::lock_guard<std::mutex> lock(g_step_mu);
  // The remaining threads may all be asleep now, so the step is checked again.
  if (g_step_threads > 0) --g_step_threads;
  StepLocked();
}

}  // namespace tarvex::test
