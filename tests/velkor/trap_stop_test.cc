// The trap wait and its stop from another thread, without the trap port
// (NO_TRAP Y): the stop record, the time to return, a stop that comes first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "trap_state.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using test::VelkorEnv;

TEST(TrapWait, StopFromAnotherThreadEndsTheWait) {
  VelkorEnv env("NO_TRAP=Y\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    char buffer[256] = {};
    std::atomic<int> rc{99};
    std::thread waiter([&] { rc.store(KibVeskGet(9, nullptr, buffer)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(rc.load(), 99);  // still waiting
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(KibVeskStop(), 0);
    waiter.join();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(rc.load(), 1);
    EXPECT_EQ(std::string(buffer), StopRecord());
  }
  EXPECT_EQ(StopRecord(), std::string(47, '0') + "8");

  // A stop that comes before the wait ends the next call at once, once.
  KibVeskStop();
  char buffer[256] = {};
  EXPECT_EQ(KibVeskGet(9, nullptr, buffer), 1);
  EXPECT_TRUE(env.Logged("KibVeskGet Break! by KibVeskStopFlag"));
}

}  // namespace
}  // namespace velkor
