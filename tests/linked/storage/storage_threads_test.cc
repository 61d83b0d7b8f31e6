// The storage code with its real threads (also run under ThreadSanitizer):
// a flush called from the action step, which holds mymutex, gives the
// mutex up around its exchanges, so the monitor and a message dispatcher
// go on; the storage sleep thread carries a sleep through its flush while
// the action step leaves the unit alone.
#include <algorithm>
#include <atomic>
#include <thread>

#include "linked_control.h"
#include "storage_fixture.h"
#include "storage_sequences.h"
#include "storage_zenthora.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class StorageThreadsTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Virtual waits pass at once; a real millisecond keeps the threads'
    // loops from spinning.
    clock.OnSleep([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    BuildSharedDeviceSet(PAVYR_POWEROFF_REQUEST);
    for (int k : {dev, peer}) netItem.SnmpList[k].WarmUpNumber = k == dev ? 1 : 2;
  }
  void TearDown() override {
    StopThreads();
    StorageTest::TearDown();
  }
  void StartMonitor() {
    monitor = std::thread([this] { RunZenthoraMonitor(&stop); });
  }
  void StartDispatcher() {
    dispatcher = std::thread([this] {
      while (!stop.load()) {
        {
          MyMutexLock lock(mutex_site::kLinkedReceiver);
          netItem.ServerList[other].lastHeard += 1;
          ++dispatched;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  void StopThreads() {
    stop = true;
    for (std::thread* t : {&monitor, &dispatcher}) {
      if (t->joinable()) t->join();
    }
    for (std::thread& t : started) t.join();
    started.clear();
  }
  void UseSlowControllers(int count, int delay_ms) {
    ZenthoraStandinOptions o;
    o.reply_delay_ms = delay_ms;
    controllers = StartControllers(count, o);
    ASSERT_EQ(static_cast<int>(controllers.size()), count);
    UseControllers(controllers);
  }

  std::vector<std::unique_ptr<ZenthoraStandin>> controllers;
  std::atomic<bool> stop{false};
  std::atomic<int> dispatched{0};
  std::thread monitor, dispatcher;
  std::vector<std::thread> started;
};

TEST_F(StorageThreadsTest, AFlushInTheActionStepLetsTheDispatcherAndTheMonitorRun) {
  UseSlowControllers(2, 150);
  pavyr->LinkStatus = PAVYR_POWEROFF_REQUEST;
  for (int k : {ups_m, ups_o}) {
    netItem.SnmpList[k].status = kUpsStatusOff;
    netItem.SnmpList[k].action = kActionPowerFailOff;
  }
  netItem.SnmpList[dev].action = kActionPowerFail;
  StartMonitor();
  StartDispatcher();
  ASSERT_TRUE(WaitFor([&] { return dispatched.load() > 0; }));

  // Many action passes go by per monitor cycle: the flush must end by the
  // controllers' answers, not by the wait running out.
  netItem.StorageBlock.CacheFlashWait = 1000000;
  bool done = false;
  {
    // The first call sends the start commands: 2 x 150 ms of exchanges,
    // made with the mutex given up, so the dispatcher keeps going.
    MyMutexLock lock(mutex_site::kActionStep);
    const int before = dispatched.load();
    done = PowerOffMDisk(dev) == 1;
    EXPECT_GT(dispatched.load() - before, 20);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < give_up) {
    MyMutexLock lock(mutex_site::kActionStep);
    done = PowerOffMDisk(dev) == 1;
  }
  EXPECT_TRUE(done);
  for (const auto& c : controllers) {
    // The monitor polls before, during and (one poll in flight) after it.
    const std::vector<uint8_t> codes = c->Codes();
    const auto start = std::find(codes.begin(), codes.end(), 0x80);
    const auto end = std::find(codes.begin(), codes.end(), 0x90);
    EXPECT_LT(start, end);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x80), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x90), 1);
  }
  const auto ups = rec.Ups();
  ASSERT_GE(ups.size(), 2u);
  EXPECT_EQ(ups[ups.size() - 2], "off 10.0.2.2 2");
  EXPECT_EQ(ups[ups.size() - 1], "off 10.0.2.1 2");
}

TEST_F(StorageThreadsTest, TheSleepThreadCarriesTheSleepAndTheActionStepLeavesTheUnitBe) {
  UseSlowControllers(2, 0);
  for (int k : {ups_m, ups_o}) netItem.SnmpList[k].status = kUpsStatusOff;
  netItem.ServerList[master].RunFlag = PAVYR_POWEROFF_REQUEST;
  for (int k : {dev, peer}) netItem.SnmpList[k].action = kActionDiskWatch;
  rec.run_thread = [this](void* (*body)(void*)) { started.emplace_back(body, nullptr); };
  StartMonitor();

  {
    MyMutexLock lock(mutex_site::kActionStep);
    EXPECT_EQ(SleepMDisk(dev), 0);
  }
  EXPECT_EQ(rec.thread_starts, 1);
  // The action step's passes while the thread runs: nothing of theirs.
  for (int i = 0; i < 20; ++i) {
    MyMutexLock lock(mutex_site::kActionStep);
    EXPECT_EQ(SleepMDisk(dev), 0);
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        MyMutexLock lock(mutex_site::kActionStep);
        return netItem.StorageBlock.SleepThreadRunning == 0;
      },
      20000));
  EXPECT_EQ(rec.thread_starts, 1);
  EXPECT_EQ(rec.Ups(), std::vector<std::string>({"off 10.0.2.2 3", "off 10.0.2.1 3"}))
      << "each unit once, highest warm-up number first";
  for (const auto& c : controllers) {
    const std::vector<uint8_t> codes = c->Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x81), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x90), 1);
  }
  EXPECT_TRUE(WaitForLog(root, "  StorageSleepMDisk end!", 2000));
  EXPECT_NE(Log().find("  StorageSleepMDisk start"), std::string::npos);
  MyMutexLock lock(mutex_site::kActionStep);
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionSleepOffWatch);
}

}  // namespace
}  // namespace tarvex::test
