// The storage code with its real threads (also run under ThreadSanitizer):
// a flush called from the action step, which holds mymutex, gives the
// mutex up around its exchanges, so the monitor and a message dispatcher
// go on, and with the bounded try-lock it takes the mutex back before it
// changes anything; the storage sleep thread carries a sleep through its
// flush while the action step leaves the unit alone, and gives the unit up
// to the worker when a power failure overtakes the sleep.
#include <algorithm>
#include <atomic>
#include <cstring>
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
  // The master is going down and the array's units are in the disk watch:
  // the action step's SleepMDisk starts the sleep thread (a real thread
  // of the test's) with the storage monitor running.
  void StartTheSleep() {
    netItem.ServerList[master].RunFlag = PAVYR_POWEROFF_REQUEST;
    for (int k : {dev, peer}) netItem.SnmpList[k].action = kActionDiskWatch;
    rec.run_thread = [this](void* (*body)(void*)) { started.emplace_back(body, nullptr); };
    StartMonitor();
    MyMutexLock lock(mutex_site::kActionStep);
    EXPECT_EQ(SleepMDisk(dev), 0);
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
  std::atomic<int> steps[2] = {0, 0};  // action steps run by each of two threads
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

// With the bounded try-lock, another thread takes mymutex while the action
// step's flush has it given up for an exchange and keeps it past the
// try-lock's 26 tries: the flush waits for it, changing nothing meanwhile,
// and the action step holds it again when the flush returns.
TEST_F(StorageThreadsTest, WithTheTryLockTheFlushWaitsForTheMutexItGaveUp) {
  UseSlowControllers(1, 100);
  pavyr->MutexMode = 1;
  pavyr->LinkStatus = PAVYR_POWEROFF_REQUEST;
  for (int k : {ups_m, ups_o}) {
    netItem.SnmpList[k].status = kUpsStatusOff;
    netItem.SnmpList[k].action = kActionPowerFailOff;
  }
  netItem.SnmpList[dev].action = kActionPowerFail;
  std::atomic<bool> changed{false};
  std::atomic<bool> held{false};
  std::thread holder([&] {
    ASSERT_TRUE(WaitFor([&] { return !controllers[0]->Codes().empty(); }, 10000, 1));
    MyMutexTry lock(mutex_site::kLinkedReceiver);
    ASSERT_TRUE(lock.locked());
    held = true;
    NetItemStorageBlock before;
    memcpy(&before, &netItem.StorageBlock, sizeof before);
    // Past the exchange, until the flush's try to take the mutex back has
    // failed once.
    EXPECT_TRUE(WaitForLog(root, " [trylock error]", 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    changed = memcmp(&before, &netItem.StorageBlock, sizeof before) != 0;
  });
  {
    MyMutexTry lock(mutex_site::kActionStep);
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(PowerOffMDisk(dev), 0) << "the flush has only begun";
    EXPECT_TRUE(held.load());
    // The action step holds the mutex again: nobody else can take it.
    EXPECT_EQ(pthread_mutex_trylock(&mymutex), EBUSY);
  }
  holder.join();
  EXPECT_FALSE(changed.load()) << "the flush changed the storage block without the mutex";
  EXPECT_EQ(netItem.StorageBlock.entry[0].FlushSent, 1);
  EXPECT_EQ(netItem.StorageBlock.entry[0].Reply[17], 0xB0) << "its reply stored once it could";
  EXPECT_EQ(pthread_mutex_trylock(&mymutex), 0) << "and nobody holds it now";
  pthread_mutex_unlock(&mymutex);
}

// During the OS shutdown the main thread runs action steps beside the
// worker's. While one of them is in the array's storage power-off with the
// mutex given up for an exchange, the other passes the array over: each
// controller gets one start and one end, each unit of the array one
// switch-off.
TEST_F(StorageThreadsTest, TwoActionStepsRunOneStoragePowerOffOfTheArray) {
  UseSlowControllers(1, 50);
  controllers[0]->SetFlushNeverEnds(true);
  netItem.StorageBlock.CacheFlashWait = 1000000;
  pavyr->LinkStatus = PAVYR_POWEROFF_REQUEST;
  for (int k : {ups_m, ups_o}) {
    netItem.SnmpList[k].status = kUpsStatusOff;
    netItem.SnmpList[k].action = kActionPowerFailOff;
  }
  netItem.SnmpList[dev].action = kActionPowerFail;
  StartMonitor();
  for (int i = 0; i < 2; ++i) {
    started.emplace_back([&, i] {
      while (!stop.load()) {
        NetItemAction();
        ++steps[i];
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // Both steps go round while the controller flushes.
  ASSERT_TRUE(WaitFor([&] { return steps[0].load() > 20 && steps[1].load() > 20; }, 20000, 1));
  EXPECT_EQ(CodesText(*controllers[0]).find("90"), std::string::npos);
  controllers[0]->SetFlushNeverEnds(false);
  const auto switched = [&] {
    MyMutexLock lock(mutex_site::kActionStep);
    return netItem.SnmpList[dev].action != kActionPowerFail;
  };
  EXPECT_TRUE(WaitFor(switched, 30000, 1));
  // Both go on for a while: a second run of the sequence would show now.
  const int after[2] = {steps[0].load(), steps[1].load()};
  EXPECT_TRUE(WaitFor(
      [&] { return steps[0].load() > after[0] + 20 && steps[1].load() > after[1] + 20; }, 20000,
      1));
  StopThreads();
  std::vector<std::string> array;
  for (const std::string& l : rec.Ups()) {
    if (l.find(" 10.0.2.") != std::string::npos) array.push_back(l);
  }
  EXPECT_EQ(array, std::vector<std::string>({"off 10.0.2.2 2", "off 10.0.2.1 2"}));
  const std::vector<uint8_t> codes = controllers[0]->Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x80), 1);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x90), 1);
  for (int k : {dev, peer}) EXPECT_EQ(netItem.SnmpList[k].action, kActionPowerFailOff) << k;
}

// Mains fails while a scheduled sleep's flush holds: the worker's power
// failure of the array waits while the sleep thread still runs, the thread
// gives the unit up before any command, and each card of the array gets
// the power failure's switch-off alone.
TEST_F(StorageThreadsTest, APowerFailureDuringTheSleepsFlushIsLeftToTheWorker) {
  UseSlowControllers(2, 0);
  for (const auto& c : controllers) c->SetFlushNeverEnds(true);
  for (int k : {ups_m, ups_o}) {
    netItem.SnmpList[k].status = kUpsStatusOff;
    netItem.SnmpList[k].action = kActionPowerFailOff;
  }
  StartTheSleep();
  ASSERT_EQ(rec.thread_starts, 1);
  {
    // The action step's group check: the array's units are on battery.
    MyMutexLock lock(mutex_site::kActionStep);
    for (int k : {dev, peer}) netItem.SnmpList[k].action = kActionPowerFail;
  }
  // The worker's action passes while the flush still holds.
  for (int i = 0; i < 20; ++i) {
    MyMutexLock lock(mutex_site::kActionStep);
    ActionNetItemSnmp(dev);
  }
  for (const auto& c : controllers) c->SetFlushNeverEnds(false);
  const auto switched = [&] {
    MyMutexLock lock(mutex_site::kActionStep);
    if (netItem.SnmpList[dev].action == kActionPowerFail) ActionNetItemSnmp(dev);
    return netItem.SnmpList[dev].action != kActionPowerFail &&
           netItem.StorageBlock.SleepThreadRunning == 0;
  };
  ASSERT_TRUE(WaitFor(switched, 30000, 1));
  StopThreads();
  std::vector<std::string> array;
  for (const std::string& l : rec.Ups()) {
    if (l.find(" 10.0.2.") != std::string::npos) array.push_back(l);
  }
  EXPECT_EQ(array, std::vector<std::string>({"off 10.0.2.2 2", "off 10.0.2.1 2"}))
      << "the power failure's switch-off only, highest warm-up number first";
  for (int k : {dev, peer}) EXPECT_EQ(netItem.SnmpList[k].action, kActionPowerFailOff) << k;
  EXPECT_NE(Log().find(" SleepMDisk end"), std::string::npos) << "the thread gave the sleep up";
  EXPECT_EQ(Log().find("  StorageSleepMDisk timeout..."), std::string::npos);
  for (const auto& c : controllers) {
    // One flush: the sleep's start, the end once it ended.
    const std::vector<uint8_t> codes = c->Codes();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x81), 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x80), 0);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x90), 1);
  }
}

TEST_F(StorageThreadsTest, TheSleepThreadCarriesTheSleepAndTheActionStepLeavesTheUnitBe) {
  UseSlowControllers(2, 0);
  for (int k : {ups_m, ups_o}) netItem.SnmpList[k].status = kUpsStatusOff;
  StartTheSleep();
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
  // Only the storage power-off marks the controllers disconnected.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(netItem.StorageBlock.entry[i].Connected, 1) << i;
}

}  // namespace
}  // namespace tarvex::test
