// The cache flush before a storage power-off or sleep, on the virtual
// clock with stand-in controllers: when it may start, what each controller
// receives and in which order, how long a dead or endless controller holds
// it, and the power-on's readiness check.
#include <algorithm>

#include "storage_fixture.h"
#include "storage_zenthora.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class StorageFlushTest : public StorageTest {
 protected:
  // A device with one user server fed by one UPS that is already off.
  void SetUpDevice() {
    // The only user server is already asking for its power-off, and its one UPS reads off, so
    // FlushReady lets the flush begin unless a test changes that UPS.
    server = AddServer("srvb", "10.0.0.2", PAVYR_POWEROFF_REQUEST);
    ups = AddItem("ups-b", "10.0.1.2", kItemTypeUps);
    netItem.SnmpList[ups].status = kUpsStatusOff;
    Feed(ups, server);
    device = AddItem("disk-ups", "10.0.1.9", 3);
    Use(device, server);
  }
  void Start(int count, ZenthoraStandinOptions o = {}) {
    controllers = StartControllers(count, o);
    ASSERT_EQ(static_cast<int>(controllers.size()), count);
    UseControllers(controllers);
    StartZenthoraMonitor(st);
  }
  // The action step's call: mymutex held.
  int Flash(uint8_t code = kZenthoraFlushPowerOff) {
    // Takes mymutex as the action step does. FlashZenthora returns 1 once every controller's flush
    // is over or given up, and 0 while it must be called again.
    MyMutexLock lock(mutex_site::kActionStep);
    return FlashZenthora(device, code);
  }
  // Flush steps with a monitor cycle between them until the flush is done;
  // the virtual seconds it took.
  int64_t RunFlush(int max_steps = 5000) {
    // Times the flush in virtual seconds, from the first step to the step that returned 1.
    // max_steps bounds the loop, so a flush that never ends fails the test with -1 instead of
    // hanging it.
    const int64_t start = WallSeconds();
    for (int i = 0; i < max_steps; ++i) {
      if (Flash() == 1) return WallSeconds() - start;
      ZenthoraMonitorCycle(st);
    }
    ADD_FAILURE() << "the flush never ended";
    return -1;
  }
  int server = 0, ups = 0, device = 0;
  std::vector<std::unique_ptr<ZenthoraStandin>> controllers;
  MonitorState st;
};

TEST_F(StorageFlushTest, NothingIsSentWhileAUserServersUpsStillSupplies) {
  SetUpDevice();
  Start(1);
  struct Case {
    const char* name;
    int32_t type, status, action;
    bool ready;
    int32_t offtime = 0;  // seconds from now
  } const cases[] = {
      {"on line", kItemTypeUps, kUpsStatusOnLine, kActionNormal, false},
      {"on battery", kItemTypeUps, kUpsStatusOnBattery, kActionDisk, false},
      {"timed sleeping", kItemTypeUps, kUpsStatusTimedSleeping, kActionNormal, true},
      {"off", kItemTypeUps, kUpsStatusOff, kActionNormal, true},
      {"sleeping until power returns", kItemTypeUps, kUpsStatusSleepingUntilPowerReturn, 0, true},
      {"not linked", kItemTypeUps, kUpsStatusOnLine, kActionLinkError, true},
      {"not monitored", kItemTypeUps, kUpsStatusOnLine, kActionNotMonitored, true},
      {"a device, not a UPS", 3, kUpsStatusOnLine, kActionNormal, true},
      // Left on by the power-off: the flush waits until a switch-off would
      // have cut the server's power.
      {"left on, before its deadline", kItemTypeUps, kUpsStatusOnBattery, kActionWaitDeviceOn,
       false, 1},
      {"left on, deadline passed", kItemTypeUps, kUpsStatusOnBattery, kActionWaitDeviceOn, true,
       0},
  };
  for (const Case& k : cases) {
    NetItemSnmp& u = netItem.SnmpList[ups];
    u.type = k.type;
    u.status = k.status;
    u.action = k.action;
    // Offtime is the deadline, set relative to now. With offtime 1 the deadline is still ahead, so
    // the flush waits. With 0 the deadline equals now and counts as passed.
    u.Offtime = static_cast<int32_t>(WallSeconds() + k.offtime);
    EXPECT_EQ(FlushReady(netItem, device, WallSeconds()), k.ready) << k.name;
  }
  NetItemSnmp& u = netItem.SnmpList[ups];
  u.type = kItemTypeUps;
  u.status = kUpsStatusOnLine;
  u.action = kActionNormal;
  // With the UPS back on line and normal, repeated steps never reach a controller, so nothing may
  // have been connected or marked as sent.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Flash(), 0);
  EXPECT_EQ(controllers[0]->connections(), 0) << "no bytes before the servers' UPS units are off";
  EXPECT_EQ(netItem.StorageBlock.entry[0].FlushSent, 0);
}

TEST_F(StorageFlushTest, EveryControllerGetsStartPollsAndEndInOrder) {
  SetUpDevice();
  Start(2);
  // The first step sends the start (0x80) to both controllers. Each start reply shows the flushing
  // bit, so event 1506 is raised once per controller, and the poll interval drops to
  // CacheFlashWatchInterval.
  EXPECT_EQ(Flash(), 0);
  EXPECT_EQ(rec.EventIds(), std::vector<unsigned>({1506, 1506}));
  EXPECT_EQ(netItem.StorageBlock.PollInterval, 5) << "the monitor polls at the flush interval";
  EXPECT_EQ(netItem.StorageBlock.entry[0].FlushSent, 1);
  EXPECT_EQ(netItem.StorageBlock.entry[1].Reply[17], 0xB0) << "the start's reply is stored";
  EXPECT_GE(RunFlush(), 0);
  // The expected codes for each controller are the start, two status polls, and the leave-flush
  // command (0x90).
  for (const auto& c : controllers) EXPECT_EQ(CodesText(*c), "80 f0 f0 90");
  EXPECT_EQ(rec.EventIds(), std::vector<unsigned>({1506, 1506, 1507, 1507}));
  EXPECT_NE(Log().find(" <flash>Zenthora flash end..."), std::string::npos);
  EXPECT_EQ(CountOf(Log(), " <flash>Zenthora flash cancel OK [index="), 2);
  const NetItemStorageBlock& b = netItem.StorageBlock;
  // After the flush, polling is stopped and the interval returns to WatchInterval. The per-entry
  // flush state is cleared, so a later flush starts fresh.
  EXPECT_EQ(b.PollingStopped, 1);
  EXPECT_EQ(b.PollInterval, 60);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(b.entry[i].FlushSent, 0);
    EXPECT_EQ(b.entry[i].Reply[17], 0);
  }
  // The monitor stops polling the controllers that lose their power.
  ZenthoraMonitorCycle(st);
  EXPECT_EQ(CodesText(*controllers[0]), "80 f0 f0 90");
}

TEST_F(StorageFlushTest, TheSleepFlushSendsItsOwnStartCode) {
  SetUpDevice();
  Start(1);
  EXPECT_EQ(Flash(kZenthoraFlushSleep), 0);
  EXPECT_EQ(CodesText(*controllers[0]), "81");
}

TEST_F(StorageFlushTest, ADeadControllerHoldsTheFlushForCacheFlashWaitAndNoLonger) {
  SetUpDevice();
  Start(3);
  // Controller 2 refuses every connection. The whole flush then waits out CacheFlashWait (60 s),
  // with up to 2 s of slack for the last step. The two live controllers still get one start and
  // the final 0x90.
  controllers[2]->SetFault(ZenthoraFault::kRefuse);
  netItem.StorageBlock.CacheFlashWait = 60;
  const int64_t took = RunFlush();
  EXPECT_GE(took, 60);
  EXPECT_LE(took, 62);
  EXPECT_NE(Log().find(" <flash>Zenthora cannot connect...[index=2]"), std::string::npos);
  EXPECT_NE(Log().find(" <flash>not active Zenthora timeout...[index=2]"), std::string::npos);
  for (int i = 0; i < 2; ++i) {
    // The monitor kept polling the live ones at the flush interval.
    const std::vector<uint8_t> codes = controllers[i]->Codes();
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(codes.front(), 0x80);
    EXPECT_EQ(codes.back(), 0x90);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x80), 1) << "one start per flush";
  }
  int lost = 0;
  // The lost controller is reported with event 1501 exactly once, keyed by its address.
  for (const auto& e : rec.events) lost += e.first == 1501 && e.second == controllers[2]->address();
  EXPECT_EQ(lost, 1);
}

TEST_F(StorageFlushTest, AFlushThatNeverEndsIsGivenUpAfterCacheFlashWait) {
  SetUpDevice();
  ZenthoraStandinOptions o;
  o.flush_never_ends = true;
  Start(1, o);
  netItem.StorageBlock.CacheFlashWait = 30;
  const int64_t took = RunFlush();
  EXPECT_GE(took, 30);
  EXPECT_LE(took, 32);
  EXPECT_NE(Log().find(" <flash>active Zenthora timeout...[index=0]"), std::string::npos);
  // A flush that is given up on the time-out still ends with the leave-flush command.
  EXPECT_EQ(controllers[0]->Codes().back(), 0x90);
}

TEST_F(StorageFlushTest, AControllerAlreadyFlushingGetsNoStartAndAFreshWait) {
  SetUpDevice();
  Start(1);
  NetItemStorage& e = netItem.StorageBlock.entry[0];
  // Reply[17] at 0xB0 makes the step treat the controller as already flushing. The step sends no
  // start and restarts the wait from now, instead of the stale 1000.
  e.Reply[17] = 0xB0;       // the monitor saw it flushing
  e.FlushSentTime = 1000;   // long ago: a stale time must not end the wait
  controllers[0]->SetFlushNeverEnds(true);
  controllers[0]->ScriptStatus({0xB0, 0xB0, 0xB0});
  const int64_t now = WallSeconds();
  EXPECT_EQ(Flash(), 0);
  EXPECT_EQ(controllers[0]->connections(), 0);
  EXPECT_EQ(e.FlushSent, 1);
  EXPECT_EQ(e.FlushSentTime, now);
  ZenthoraMonitorCycle(st);
  EXPECT_EQ(Flash(), 0) << "still within CacheFlashWait of now";
}

TEST_F(StorageFlushTest, NoControllersEndTheWaitAtOnce) {
  SetUpDevice();
  Start(0);
  MyMutexLock lock(mutex_site::kActionStep);
  EXPECT_EQ(CheckCacheFlashEnd(), 1);
  EXPECT_EQ(WaitZenthoraState(), 1);
  // With no controllers, both waits return 1 without sleeping, so the virtual clock never moves
  // from zero.
  EXPECT_EQ(clock.now_ms(), 0);
}

TEST_F(StorageFlushTest, ThePowerOnWaitsForEveryControllerWithoutWarning) {
  SetUpDevice();
  Start(2);
  // debugmode 6 is set before the waits, and the tests then expect the wait's "waiting" and "all
  // ... OK" lines in the log.
  netItem.StorageBlock.debugmode = 6;
  controllers[1]->SetWarning(true);
  // WaitZenthoraState judges the state the last monitor cycle stored, so a cycle runs after each
  // change to a controller. It returns 1 only when every controller answered without the warning
  // bit.
  ZenthoraMonitorCycle(st);
  {
    MyMutexLock lock(mutex_site::kActionStep);
    EXPECT_EQ(WaitZenthoraState(), 0);
  }
  EXPECT_NE(Log().find("  waiting all Zenthora state OK..."), std::string::npos);
  controllers[1]->SetWarning(false);
  controllers[0]->SetFault(ZenthoraFault::kRefuse);
  ZenthoraMonitorCycle(st);
  {
    MyMutexLock lock(mutex_site::kActionStep);
    EXPECT_EQ(WaitZenthoraState(), 0) << "one does not answer";
  }
  controllers[0]->SetFault(ZenthoraFault::kNone);
  ZenthoraMonitorCycle(st);
  MyMutexLock lock(mutex_site::kActionStep);
  EXPECT_EQ(WaitZenthoraState(), 1);
  EXPECT_NE(Log().find("  all Zenthora state OK"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
