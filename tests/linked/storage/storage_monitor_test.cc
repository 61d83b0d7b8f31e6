// The storage monitor, one cycle at a time on the virtual clock, against
// stand-in controllers: the events 1501-1508 each once, latches and their
// re-arming, connection loss and return, the poll stop and restart.
#include <atomic>
#include <cstring>
#include <thread>

#include "storage_fixture.h"
#include "storage_zenthora.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class StorageMonitorTest : public StorageTest {
 protected:
  void Start(int count, ZenthoraStandinOptions o = {}) {
    controllers = StartControllers(count, o);
    ASSERT_EQ(static_cast<int>(controllers.size()), count);
    UseControllers(controllers);
    StartZenthoraMonitor(st);
  }
  // One cycle; the events it raised.
  std::vector<unsigned> Cycle() {
    rec.Clear();
    last_sleep = ZenthoraMonitorCycle(st);
    return rec.EventIds();
  }
  std::vector<std::unique_ptr<ZenthoraStandin>> controllers;
  MonitorState st;
  uint32_t last_sleep = 0;
};

using Ids = std::vector<unsigned>;

TEST_F(StorageMonitorTest, ASilentControllerAtStartRaises1501OnceAndItsReturn1502) {
  Start(2);
  controllers[1]->SetFault(ZenthoraFault::kRefuse);
  EXPECT_EQ(Cycle(), Ids({1501})) << "every controller counts as connected at the start";
  EXPECT_EQ(rec.events[0].second, controllers[1]->address());
  EXPECT_NE(Log().find(" Zenthora first connect OK [index=0]"), std::string::npos);
  EXPECT_NE(Log().find(" Zenthora cannot get status...[index=1]"), std::string::npos);
  EXPECT_EQ(netItem.StorageBlock.entry[0].Connected, 1);
  EXPECT_EQ(netItem.StorageBlock.entry[1].Connected, 0);
  EXPECT_EQ(netItem.StorageBlock.entry[0].FirstConnect, 1);
  EXPECT_EQ(netItem.StorageBlock.entry[0].Reply[17], 0x30);
  EXPECT_EQ(netItem.StorageBlock.entry[0].LastAnswerTime, WallSeconds());

  EXPECT_EQ(Cycle(), Ids{}) << "1501 only on the first failure";
  controllers[1]->SetFault(ZenthoraFault::kNone);
  EXPECT_EQ(Cycle(), Ids({1502}));
  EXPECT_NE(Log().find(" Zenthora first connect OK [index=1]"), std::string::npos);
  EXPECT_EQ(Cycle(), Ids{});
  controllers[1]->SetFault(ZenthoraFault::kCloseAtOnce);
  EXPECT_EQ(Cycle(), Ids({1501})) << "each loss is reported";
  EXPECT_EQ(netItem.StorageBlock.entry[1].Reply[17], 0) << "a failed poll stores zero bytes";
}

TEST_F(StorageMonitorTest, ATimeOutIsTriedThreeTimesAndWordedAsATimeOut) {
  Start(1);
  controllers[0]->SetFault(ZenthoraFault::kNeverAnswer);
  EXPECT_EQ(Cycle(), Ids({1501}));
  EXPECT_NE(Log().find(" Zenthora access timeout...[index=0]"), std::string::npos);
  EXPECT_EQ(CodesText(*controllers[0]), "f0 f0 f0");
  controllers[0]->ClearJournal();
  controllers[0]->SetFault(ZenthoraFault::kShortReply);
  EXPECT_EQ(Cycle(), Ids{});
  EXPECT_EQ(CodesText(*controllers[0]), "f0") << "other failures are not retried";
}

TEST_F(StorageMonitorTest, ABadCheckByteCountsAsNoAnswer) {
  Start(1);
  EXPECT_EQ(Cycle(), Ids{});
  controllers[0]->SetFault(ZenthoraFault::kBadCheck);
  controllers[0]->SetStat1(0x70);  // would read as "flush ended" if it were used
  EXPECT_EQ(Cycle(), Ids({1501}));
  EXPECT_EQ(netItem.StorageBlock.entry[0].Reply[17], 0);
  EXPECT_EQ(netItem.StorageBlock.entry[0].Latched, 0);
}

TEST_F(StorageMonitorTest, AcLinkOffAtTheFirstPollIsReportedAtOnceAndReArms) {
  ZenthoraStandinOptions o;
  o.stat1 = 0x20;
  Start(1, o);
  EXPECT_EQ(Cycle(), Ids({1505}));
  EXPECT_NE(Log().find(" Zenthora AC-LINK off [index=0]"), std::string::npos);
  EXPECT_EQ(Cycle(), Ids{});
  controllers[0]->SetStat1(0x30);
  EXPECT_EQ(Cycle(), Ids{});
  EXPECT_NE(Log().find(" Zenthora AC-LINK off -> on [index=0]"), std::string::npos);
  EXPECT_NE(Log().find(" Zenthora[0] status change! [0x20]->[0x30]"), std::string::npos);
  controllers[0]->SetStat1(0x20);
  EXPECT_EQ(Cycle(), Ids({1505}));
}

TEST_F(StorageMonitorTest, FlushBitsRaiseEachEventOnceAndReArmAfterTheirClear) {
  Start(1);
  controllers[0]->ScriptStatus({0xB0, 0xB0, 0xB0, 0x70, 0x70, 0x30, 0xB0});
  const Ids expected[] = {{1506}, {}, {}, {1507}, {}, {}, {1506}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(Cycle(), expected[i]) << "poll " << i;
  }
  EXPECT_EQ(CountOf(Log(), " Zenthora CacheFlash start clear... [index=0]"), 1);
  EXPECT_EQ(CountOf(Log(), " Zenthora CacheFlash end clear... [index=0]"), 1);
}

TEST_F(StorageMonitorTest, AWarningDuringAFlushIs1508AndOutsideIt1503) {
  Start(1);
  controllers[0]->ScriptStatus({0xB0, 0xB1, 0xB1, 0x30, 0x31, 0x30});
  const Ids expected[] = {{1506}, {1508}, {}, {1504}, {1503}, {1504}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(Cycle(), expected[i]) << "poll " << i;
  }
  EXPECT_NE(Log().find(" Zenthora state warning (disk cache) [index=0]"), std::string::npos);
  EXPECT_NE(Log().find(" Zenthora state warning (normal) [index=0]"), std::string::npos);
}

TEST_F(StorageMonitorTest, StoppedPollingIsLoggedOnceAndRestarts) {
  Start(1);
  netItem.StorageBlock.PollingStopped = 1;
  EXPECT_EQ(Cycle(), Ids{});
  EXPECT_EQ(last_sleep, 2u);
  Cycle();
  EXPECT_EQ(CountOf(Log(), " Zenthora Status Porling Stop..."), 1);
  EXPECT_EQ(controllers[0]->connections(), 0);
  netItem.StorageBlock.PollingStopped = 0;
  Cycle();
  EXPECT_EQ(CountOf(Log(), " Zenthora Status Porling Restart..."), 1);
  EXPECT_EQ(controllers[0]->connections(), 1);
  EXPECT_EQ(last_sleep, 60u);
}

TEST_F(StorageMonitorTest, NoControllersOnlySleepAndAZeroIntervalStillPauses) {
  Start(0);
  EXPECT_EQ(Cycle(), Ids{});
  EXPECT_EQ(last_sleep, 60u);
  netItem.StorageBlock.PollInterval = 0;
  Cycle();
  EXPECT_EQ(last_sleep, 1u);
  netItem.StorageBlock.StorageCount = 99;  // never past the ten entries
  Cycle();
}

TEST_F(StorageMonitorTest, TheThreadPollsUntilTheServiceEndsAndThenNoMore) {
  Start(1);
  clock.OnSleep([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  std::atomic<bool> stop{false};
  std::thread monitor([&] { RunZenthoraMonitor(&stop); });
  EXPECT_TRUE(WaitFor([&] { return controllers[0]->connections() >= 2; }));
  pavyr->PavPcStatus = kPhaseShuttingDown;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int polls = controllers[0]->connections();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(controllers[0]->connections(), polls);
  stop = true;
  monitor.join();
}

// With the bounded try-lock, another thread takes mymutex while a poll is
// on the wire and keeps it past the try-lock's 26 tries: the cycle stores
// and reports nothing of that poll, and the next cycle does. The
// controller's answer is held until the mutex is taken, so the poll cannot
// be stored before (a busy machine may run the holder late).
TEST_F(StorageMonitorTest, WithTheTryLockAPollThatCannotBeStoredChangesNothing) {
  ZenthoraStandinOptions o;
  o.hold_replies = true;
  Start(1, o);
  pavyr->MutexMode = 1;
  clock.OnSleep([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  std::atomic<bool> changed{false};
  std::thread holder([&] {
    // Released on every way out, so the cycle never waits for an answer
    // that a failed assertion here kept back.
    struct Release {
      ZenthoraStandin& c;
      ~Release() { c.ReleaseReplies(); }
    } release{*controllers[0]};
    ASSERT_TRUE(WaitFor([&] { return controllers[0]->connections() > 0; }, 10000, 1));
    MyMutexTry lock(mutex_site::kLinkedReceiver);
    ASSERT_TRUE(lock.locked());
    controllers[0]->ReleaseReplies();
    NetItemStorageBlock before;
    memcpy(&before, &netItem.StorageBlock, sizeof before);
    // Until the cycle's tries to store the poll and to read its interval
    // have both failed.
    EXPECT_TRUE(WaitFor([&] { return CountOf(Log(), " [trylock error]") >= 2; }, 10000, 1));
    changed = memcmp(&before, &netItem.StorageBlock, sizeof before) != 0;
  });
  EXPECT_EQ(Cycle(), Ids{});
  holder.join();
  EXPECT_FALSE(changed.load()) << "the cycle changed the storage block without the mutex";
  EXPECT_EQ(last_sleep, 2u) << "the next cycle comes soon";
  EXPECT_EQ(netItem.StorageBlock.entry[0].FirstConnect, 0);
  EXPECT_EQ(Cycle(), Ids{});
  EXPECT_EQ(netItem.StorageBlock.entry[0].FirstConnect, 1);
  EXPECT_EQ(netItem.StorageBlock.entry[0].Reply[17], 0x30);
  EXPECT_EQ(last_sleep, 60u);
}

}  // namespace
}  // namespace tarvex::test
