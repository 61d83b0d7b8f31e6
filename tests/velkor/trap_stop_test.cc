// The trap wait and its stop from another thread, without the trap port
// (NO_TRAP Y): the stop record, the time to return, a stop that comes first,
// a wait that sleeps until the stop, and stops racing the start of a wait.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "trap_state.h"
#include "velkor.h"
#include "velkor_env.h"
#include "wait_and_count.h"

namespace velkor {
namespace {

using test::VelkorEnv;
using Clock = std::chrono::steady_clock;

// KibVeskGet on a thread of its own; its thread id, result and buffer.
class Waiter {
 public:
  Waiter() : thread_([this] {
      tid_.store(static_cast<int>(gettid()));
      rc_.store(KibVeskGet(9, nullptr, buffer_));
    }) {}
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void Join() { thread_.join(); }
  int rc() const { return rc_.load(); }
  int tid() const { return tid_.load(); }
  std::string record() const { return buffer_; }

 private:
  char buffer_[256] = {};
  std::atomic<int> rc_{99};
  std::atomic<int> tid_{0};
  std::thread thread_;
};

TEST(TrapWait, StopFromAnotherThreadEndsTheWait) {
  VelkorEnv env("NO_TRAP=Y\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Waiter waiter;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(waiter.rc(), 99);  // still waiting
    const auto asked = Clock::now();
    EXPECT_EQ(KibVeskStop(), 0);
    waiter.Join();
    const auto took = Clock::now() - asked;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(waiter.rc(), 1);
    EXPECT_EQ(waiter.record(), StopRecord());
  }
  EXPECT_EQ(StopRecord(), std::string(47, '0') + "8");

  // A stop that comes before the wait ends the next call at once, once.
  KibVeskStop();
  char buffer[256] = {};
  EXPECT_EQ(KibVeskGet(9, nullptr, buffer), 1);
  EXPECT_TRUE(env.Logged("KibVeskGet Break! by KibVeskStopFlag"));
  Waiter next;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(next.rc(), 99) << "the stop was taken twice";
  KibVeskStop();
  next.Join();
  EXPECT_EQ(next.rc(), 1);
}

// The waiting thread sleeps until the stop comes: it does not wake to look
// at the stop flag, and the stop ends the wait at once.
TEST(TrapWait, WaitSleepsUntilTheStopAndEndsAtOnce) {
  VelkorEnv env("NO_TRAP=Y\n");
  Waiter waiter;
  ASSERT_TRUE(tarvex::test::WaitFor([&] { return waiter.tid() != 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its wait
  const int64_t before = tarvex::test::ThreadContextSwitches(waiter.tid());
  const int64_t ran = tarvex::test::ThreadRunMs(waiter.tid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const int64_t after = tarvex::test::ThreadContextSwitches(waiter.tid());
  ASSERT_GE(before, 0);
  EXPECT_LE(after - before, 1) << "the wait woke while nothing came";
  EXPECT_LT(tarvex::test::ThreadRunMs(waiter.tid()) - ran, 20) << "the wait spins";
  EXPECT_EQ(waiter.rc(), 99);

  const auto asked = Clock::now();
  KibVeskStop();
  waiter.Join();
  EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(200));
  EXPECT_EQ(waiter.rc(), 1);
}

// Stops that race the start of each wait: before it, while it starts, or
// once it sleeps. Every wait ends with the stop record, none is lost or
// taken twice, and each wait ends at once.
TEST(TrapWait, StopRacingTheStartOfTheWaitIsNeverLost) {
  VelkorEnv env("NO_TRAP=Y\n");
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const int lead_us = (round % 6) * 200;  // 0 .. 1 ms after the waiter starts
    Waiter waiter;
    if (lead_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(lead_us));
    const auto asked = Clock::now();
    KibVeskStop();
    waiter.Join();
    EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(500));
    EXPECT_EQ(waiter.rc(), 1);
    EXPECT_EQ(waiter.record(), StopRecord());
  }
}

}  // namespace
}  // namespace velkor
