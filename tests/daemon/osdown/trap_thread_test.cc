// The UPS trap thread: ends on the stop answer or EndFlag, never spins.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <vector>

#include "pav_pc.h"
#include "temp_root.h"
#include "trap_thread.h"
#include "virtual_clock.h"

namespace tarvex::test {
namespace {

std::vector<int> g_answers;
size_t g_next = 0;
int g_calls = 0;
int g_set_end_at = -1;  // call number that sets EndFlag while it "blocks"

int FakeKibVeskGet(int port, unsigned short* ua, char* buffer) {
  EXPECT_EQ(port, 9);
  EXPECT_EQ(ua, nullptr);
  buffer[0] = '\0';
  ++g_calls;
  if (g_calls == g_set_end_at) pavyr->EndFlag = 1;
  return g_next < g_answers.size() ? g_answers[g_next++] : 1;
}

class TrapThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommonShareMem();
    FillGuardArea(pavyr);
    g_next = 0;
    g_calls = 0;
    g_set_end_at = -1;
  }
  TempRoot root_;
  VirtualClock clock_;
};

TEST_F(TrapThreadTest, AnswersPaceTheLoop) {
  struct Case {
    const char* name;
    std::vector<int> answers;
    int set_end_at;
    int calls;
    uint64_t sleeps;
  } cases[] = {
      {"stop answer ends at once", {1}, -1, 1, 0},
      {"nothing to report: called again at once", {-1, -1, -1, 1}, -1, 4, 0},
      {"reports and failures pause 1 s", {0, 0, 5, 1}, -1, 4, 3},
      {"EndFlag set during a call", {0, 0, 0}, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pavyr->EndFlag = 0;
    pavyr->UpsEntry.KibVeskGet = FakeKibVeskGet;
    g_answers = c.answers;
    g_next = 0;
    g_calls = 0;
    g_set_end_at = c.set_end_at;
    const uint64_t before = clock_.sleeps();
    KibVeskGetProc(nullptr);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_EQ(clock_.sleeps() - before, c.sleeps);
  }
}

TEST_F(TrapThreadTest, UnboundEntryEndsTheThread) {
  pavyr->UpsEntry.KibVeskGet = nullptr;
  KibVeskGetProc(nullptr);
  EXPECT_NE(root_.Read("tarvexd.log").find("KibVeskGet is NULL!? end"), std::string::npos);
}

// In its own thread: a listener that keeps failing at once does not spin,
// and EndFlag set elsewhere ends the thread at its next look.
std::atomic<int> g_spin_calls{0};
int FailingKibVeskGet(int, unsigned short*, char*) {
  ++g_spin_calls;
  return 0;
}

TEST_F(TrapThreadTest, EndFlagFromAnotherThreadEndsIt) {
  pavyr->UpsEntry.KibVeskGet = FailingKibVeskGet;
  clock_.OnSleep([](uint32_t) {
    if (g_spin_calls >= 5) pavyr->EndFlag = 1;
  });
  pthread_t tid;
  ASSERT_EQ(pthread_create(&tid, nullptr, KibVeskGetProc, nullptr), 0);
  pthread_join(tid, nullptr);
  EXPECT_EQ(g_spin_calls, 5);
  EXPECT_EQ(clock_.sleeps(), 5u);
}

}  // namespace
}  // namespace tarvex::test
