// The OS shutdown's UPS command step while another thread holds mymutex
// (MutexMode 1, the holder letting go only after 20 s): the step writes
// nothing the mutex guards and runs no action while it is refused, and it
// cannot skip the command, so it waits and then carries it out once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clock.h"
#include "mutex_holder.h"
#include "os_shutdown_fixture.h"

namespace tarvex::test {
namespace {

int64_t g_action_ms = -1;

void RecordAction(int index) {
  g_action_ms = MonotonicMs();
  Trace("server_action:" + std::to_string(index) + ":" +
        std::to_string(netItem.ServerList[index].request_RunFlag));
}

TEST_F(OsShutdownFixture, UpsCommandWaitsForTheDaemonMutex) {
  MakeMaster();
  pavyr->MutexMode = 1;
  ops_.action_net_item_server = RecordAction;
  g_action_ms = -1;
  const int64_t start = clock_.now_ms();
  bool written_early = false;
  bool let_go = false;
  MutexHolder holder(&mymutex);
  clock_.OnSleep([&](uint32_t) {
    if (let_go) return;
    if (netItem.ServerList[0].request_RunFlag != 0) written_early = true;
    if (clock_.now_ms() - start >= 20000) {
      let_go = true;
      holder.LetGo();
    }
  });
  daemon::ShutdownStepUpsCommand(daemon::kStatePowerOff);
  clock_.OnSleep(nullptr);
  holder.Release();

  EXPECT_FALSE(written_early) << "request_RunFlag written without the lock";
  EXPECT_GE(g_action_ms - start, 20000) << "the action ran while another thread held the lock";
  EXPECT_EQ(world_.trace, std::vector<std::string>{"server_action:0:4"});
  EXPECT_TRUE(Logged(" [trylock error] pid="));
}

}  // namespace
}  // namespace tarvex::test
