// The storage power sequences' decisions as tables (warm-up order, sleep
// or off, sync groups, the disk watch), and the sleep sequence on a small
// table: what it commands, in which order, and how it starts its thread.
#include <cerrno>

#include "linked_control.h"
#include "storage_fixture.h"
#include "storage_sequences.h"
#include "storage_zenthora.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// BubSort_Upper orders by ascending key and BubSort_Lower by descending key, each moving the
// values along with their keys; equal keys end in reverse input order. For "distinct", keys 3,1,2
// ascend as 1,2,3, giving values 11,12,10, and descend as 3,2,1, giving 10,12,11.
TEST(WarmUpOrder, SortsMoveValuesWithKeysAndReverseEqualKeys) {
  struct Case {
    const char* name;
    std::vector<int> keys, values;
    std::vector<int> upper, lower;  // values after each sort
  } const cases[] = {
      {"empty", {}, {}, {}, {}},
      {"one", {5}, {10}, {10}, {10}},
      {"distinct", {3, 1, 2}, {10, 11, 12}, {11, 12, 10}, {10, 12, 11}},
      {"two equal: later first", {1, 1}, {10, 11}, {11, 10}, {11, 10}},
      {"three equal", {2, 2, 2}, {10, 11, 12}, {12, 11, 10}, {12, 11, 10}},
      {"equal among others", {2, 1, 2, 0}, {10, 11, 12, 13}, {13, 11, 12, 10}, {12, 10, 11, 13}},
  };
  for (const Case& k : cases) {
    std::vector<int> keys = k.keys, values = k.values;
    BubSort_Upper(keys.data(), values.data(), static_cast<int>(keys.size()));
    EXPECT_EQ(values, k.upper) << k.name << " (upper)";
    // Both vectors are reset, because the first sort rearranged keys and values in place.
    keys = k.keys;
    values = k.values;
    BubSort_Lower(keys.data(), values.data(), static_cast<int>(keys.size()));
    EXPECT_EQ(values, k.lower) << k.name << " (lower)";
  }
}

// The rows trace the wake time as next_on minus warm_up minus 360, minus cache_wait as well when
// storage is set. Examples: 600 s ahead with no warm-up wakes at earliest + 240; 5000 with a 900
// warm-up gives 3740; storage takes another 1200, giving 2540. At 2000 with storage, 2000 − 900 −
// 360 − 1200 is below zero, so there is no sleep. A 599 s margin also gets no sleep, while 600 s
// does.
TEST(SleepDecision, Table) {
  const int64_t earliest = 1000000;
  struct Case {
    const char* name;
    int64_t next_on;
    int32_t warm_up;
    bool storage;
    int32_t cache_wait;
    bool sleep;
    const char* reason;
    int64_t wake;
  } const cases[] = {
      {"no power-on time: off", 0, 300, false, 1200, true, nullptr, 0},
      {"599 s ahead: no sleep", earliest + 599, 0, false, 1200, false, " SleepTime is nothing!", 0},
      {"600 s ahead: sleep", earliest + 600, 0, false, 1200, true, nullptr, earliest + 240},
      {"shorter than the warm-up", earliest + 800, 900, false, 1200, false,
       " SleepTime is nothing! (Warm-UP time:%ld)", 0},
      {"warm-up fits", earliest + 5000, 900, false, 1200, true, nullptr, earliest + 3740},
      {"storage: flush and warm-up do not fit", earliest + 2000, 900, true, 1200, false,
       " Zenthora SleepTime is nothing! (Warm-UP time:%ld)", 0},
      {"storage: wakes a flush wait earlier", earliest + 5000, 900, true, 1200, true, nullptr,
       earliest + 2540},
  };
  for (const Case& k : cases) {
    // reason is compared as a C string, so a nullptr row passes only if DecideSleep gives no
    // reason either.
    const SleepPlan p = DecideSleep(earliest, k.next_on, k.warm_up, k.storage, k.cache_wait);
    EXPECT_EQ(p.sleep, k.sleep) << k.name;
    EXPECT_STREQ(p.reason, k.reason) << k.name;
    EXPECT_EQ(p.wake, k.wake) << k.name;
  }
}

// stale, whose current group reads 0 against its configured 7, is chosen as plain, like lone. The
// first member of group 7 is chosen as kGroup. After Add records that group, its other member b is
// skipped, while c, in group 8, is still chosen as kGroup.
TEST(SyncGroups, OneCommandPerActiveGroup) {
  NetItemSnmp a{}, b{}, c{}, lone{}, stale{};
  a.SCG_MGN = a.SCG_MGN_now = 7;
  a.SCGonoff = 1;
  b = a;
  c = a;
  c.SCG_MGN = c.SCG_MGN_now = 8;
  stale.SCG_MGN = 7;
  stale.SCG_MGN_now = 0;  // the card reads another group: not a member
  stale.SCGonoff = 1;
  SyncGroups groups;
  EXPECT_EQ(groups.Choose(lone), SyncChoice::kPlain);
  EXPECT_EQ(groups.Choose(stale), SyncChoice::kPlain);
  EXPECT_EQ(groups.Choose(a), SyncChoice::kGroup);
  groups.Add(a);
  EXPECT_EQ(groups.Choose(b), SyncChoice::kSkip);
  EXPECT_EQ(groups.Choose(c), SyncChoice::kGroup);
  groups.Add(lone);  // not a member: nothing enters
  EXPECT_EQ(groups.Choose(lone), SyncChoice::kPlain);
}

// ---- the table-driven sequences ----------------------------------------------------

class SleepSequenceTest : public StorageTest {
 protected:
  // The setup has one user server already requesting power-off, fed by a UPS that is off, and
  // three type-3 units: dev with peers p1 and p2. All three are used by that server, start in disk
  // watch, and share the same delays and a 300 s warm-up.
  void SetUp() override {
    StorageTest::SetUp();
    user = AddServer("srvb", "10.0.0.2", PAVYR_POWEROFF_REQUEST);
    user_ups = AddItem("ups-b", "10.0.1.2", kItemTypeUps);
    netItem.SnmpList[user_ups].status = kUpsStatusOff;
    Feed(user_ups, user);
    p1 = AddItem("disk-ups-1", "10.0.2.1", 3);
    p2 = AddItem("disk-ups-2", "10.0.2.2", 3);
    dev = AddItem("disk-ups", "10.0.2.9", 3);
    Peer(dev, p1);
    Peer(dev, p2);
    for (int k : {p1, p2, dev}) {
      NetItemSnmp& u = netItem.SnmpList[k];
      Use(k, user);
      u.ShutoffDelay = 90;
      u.LowBatteryRunTime = 120;
      u.WarmUpTime = 300;
      u.action = kActionDiskWatch;
    }
  }
  // earliest off time of the fixture's units
  int64_t Earliest() { return WallSeconds() + 360 + 120 + 90; }
  // Calls SleepMDisk with the action-step mutex held. The tests show it returning 0 while the
  // sequence still has work and 1 once it ends or declines.
  int Sleep(int k) {
    MyMutexLock lock(mutex_site::kActionStep);
    return SleepMDisk(k);
  }
  std::string Ip(int k) { return netItem.SnmpList[k].IpAddress; }
  int user = 0, user_ups = 0, p1 = 0, p2 = 0, dev = 0;
};

// Earliest() is now + 570 (360 + 120 + 90). A power-on time 599 s after that falls short of the
// 600 s that DecideSleep needs, so dev returns to normal without any command.
TEST_F(SleepSequenceTest, APowerOnTime599SecondsAheadGivesNoSleep) {
  netItem.ServerList[user].Ontime = static_cast<int32_t>(Earliest() + 599);
  EXPECT_EQ(Sleep(dev), 1);
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionNormal);
  EXPECT_TRUE(rec.Ups().empty());
  EXPECT_NE(Log().find(" SleepTime is nothing!"), std::string::npos);
}

// A past power-on time switches the units off instead of putting them to sleep. The first call
// commands both peers with argument 3 and sets their Offtime to Earliest(). The second commands
// dev itself. The third finds nothing left and returns 1.
TEST_F(SleepSequenceTest, NoFuturePowerOnTimeSwitchesPeersThenItselfOff) {
  netItem.ServerList[user].Ontime = static_cast<int32_t>(WallSeconds() - 10);  // past
  EXPECT_EQ(Sleep(dev), 0);
  EXPECT_EQ(rec.Ups(), std::vector<std::string>({"off " + Ip(p1) + " 3", "off " + Ip(p2) + " 3"}));
  EXPECT_EQ(netItem.SnmpList[p1].action, kActionSleepOffWatch);
  EXPECT_EQ(netItem.SnmpList[p1].Ontime, 0);
  EXPECT_EQ(netItem.SnmpList[p1].Offtime, Earliest());
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionDiskWatch) << "itself only when no peer was";
  rec.Clear();
  EXPECT_EQ(Sleep(dev), 0);
  EXPECT_EQ(rec.Ups(), std::vector<std::string>({"off " + Ip(dev) + " 3"}));
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionSleepOffWatch)
      << "the device keeps its new action, so it is not commanded again";
  rec.Clear();
  EXPECT_EQ(Sleep(dev), 1);
  EXPECT_TRUE(rec.Ups().empty());
  EXPECT_NE(Log().find(" SleepMDisk end"), std::string::npos);
}

// wake is the power-on time less dev's 300 s warm-up and 360 s. p2 warms up in only 100 s, so it
// sleeps 200 s longer: its Ontime is wake + 200, and the length sent is that time less now and
// 360. p1, already in sleep-off watch, only gets a cancel line in the log.
TEST_F(SleepSequenceTest, AFuturePowerOnTimePutsTheUnitsToSleepShiftedByTheirWarmUp) {
  const int64_t now = WallSeconds();
  netItem.ServerList[user].Ontime = static_cast<int32_t>(now + 10000);
  netItem.SnmpList[p2].WarmUpTime = 100;
  netItem.SnmpList[p1].action = kActionSleepOffWatch;  // already asleep: passed over
  const int64_t wake = now + 10000 - 300 - 360;
  EXPECT_EQ(Sleep(dev), 0);
  EXPECT_EQ(rec.Ups(), std::vector<std::string>(
                           {"sleep " + Ip(p2) + " 1003 " + std::to_string(wake + 200 - now - 360)}));
  EXPECT_EQ(netItem.SnmpList[p2].Ontime, wake + 200);
  EXPECT_NE(Log().find(" UPS SleepOff =(cancel 1)=> (" + std::to_string(p1)), std::string::npos);
  EXPECT_NE(Log().find("  timebuf re-count(Warm-Up time)"), std::string::npos);
}

// Both peers share sync group 4, so only p1 is commanded. p2 moves to the watch action without a
// command, and one skip line is logged.
TEST_F(SleepSequenceTest, OneCommandPerSyncGroupInOneCall) {
  netItem.ServerList[user].Ontime = static_cast<int32_t>(WallSeconds() + 10000);
  for (int k : {p1, p2}) {
    NetItemSnmp& u = netItem.SnmpList[k];
    u.SCG_MGN = u.SCG_MGN_now = 4;
    u.SCGonoff = 1;
  }
  EXPECT_EQ(Sleep(dev), 0);
  const std::vector<std::string> ups = rec.Ups();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].rfind("sleep " + Ip(p1) + " 1005 ", 0), 0u) << ups[0];
  EXPECT_EQ(netItem.SnmpList[p2].action, kActionSleepOffWatch) << "the skipped member follows";
  EXPECT_EQ(CountOf(Log(), "    sync skip!"), 1);
}

// An Ontime of 0 takes the off path. The refused command leaves p1 in disk watch so that a later
// pass tries it again, while p2 still moves on.
TEST_F(SleepSequenceTest, AFailedCommandLeavesTheActionForTheNextPass) {
  netItem.ServerList[user].Ontime = 0;
  rec.failing_cards.insert(Ip(p1));
  EXPECT_EQ(Sleep(dev), 0);
  EXPECT_EQ(netItem.SnmpList[p1].action, kActionDiskWatch);
  EXPECT_EQ(netItem.SnmpList[p2].action, kActionSleepOffWatch);
}

// Items of type 0, 1 or 2, and the indexes kNoItem and -1, end each sequence at once: sleep, off
// and on return 1, the watch returns 0, and no command or send is recorded.
TEST_F(SleepSequenceTest, ItemsThatAreNoDeviceAreDoneWithoutACommand) {
  for (int32_t type : {0, 1, 2}) {
    netItem.SnmpList[dev].type = type;
    MyMutexLock lock(mutex_site::kActionStep);
    EXPECT_EQ(SleepMDisk(dev), 1) << type;
    EXPECT_EQ(PowerOffMDisk(dev), 1) << type;
    EXPECT_EQ(PowerOnMDisk(dev), 1) << type;
    EXPECT_EQ(WatchMDisk(dev), 0) << type;
  }
  MyMutexLock lock(mutex_site::kActionStep);
  EXPECT_EQ(SleepMDisk(kNoItem), 1);
  EXPECT_EQ(PowerOffMDisk(-1), 1);
  EXPECT_TRUE(rec.Ups().empty());
  EXPECT_TRUE(rec.sends.empty());
}

// With controllers, the sleep hands its flush to a thread. The test expects one thread start, the
// running flag set with SleepIndex = dev, and the controller receiving 81, the flush-sleep code
// from the protocol test. Later calls for dev send nothing more.
TEST_F(SleepSequenceTest, TheStorageSleepThreadStartsOnceAndTheActionStepThenLeavesTheUnit) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  UseControllers(controllers);
  netItem.ServerList[user].Ontime = 0;
  EXPECT_EQ(Sleep(dev), 0);
  EXPECT_EQ(rec.thread_starts, 1);
  EXPECT_EQ(netItem.StorageBlock.SleepThreadRunning, 1);
  EXPECT_EQ(netItem.StorageBlock.SleepIndex, dev);
  EXPECT_EQ(CodesText(*controllers[0]), "81");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Sleep(dev), 0);
  EXPECT_EQ(CodesText(*controllers[0]), "81") << "the action step leaves the thread's unit be";
  // Another device's sleep waits for the same flush but starts no thread.
  EXPECT_EQ(Sleep(p1), 0);
  EXPECT_EQ(rec.thread_starts, 1);
  EXPECT_TRUE(rec.Ups().empty());
}

// Setting thread_result makes every start fail with EAGAIN. The test expects 10 tries and 28000 ms
// of sleep, 1000 ms of flush wait plus nine pauses of 3000 ms. It also expects one retry line, one
// final error line, and the running flag back at 0.
TEST_F(SleepSequenceTest, AThreadThatCannotStartLeavesTheSleepToTheActionPasses) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  UseControllers(controllers);
  rec.thread_result = EAGAIN;
  EXPECT_EQ(Sleep(dev), 0);
  EXPECT_EQ(rec.thread_starts, 10);
  EXPECT_EQ(clock.slept_ms(), 1000 + 9 * 3000) << "the flush wait, then nine pauses";
  EXPECT_EQ(CountOf(Log(), "StorageSleepMDisk beginthread retry"), 1);
  EXPECT_NE(Log().find("StorageSleepMDisk beginthread error! (retry over...)"), std::string::npos);
  EXPECT_EQ(netItem.StorageBlock.SleepThreadRunning, 0);
}

// ---- the disk watch ------------------------------------------------------------------

class DiskWatchTest : public StorageTest {};

// In the listed rows, the scan returns kDown when every counted user is off, with a master-stopped
// flag counting as down. Unknown and off-after-power-fail flags are passed over. A user whose UPS
// is in power failure gives kNotYet. cancelled starts at -1, and each row shows the scan
// overwrites it, with 2 when the device is on battery.
TEST_F(DiskWatchTest, ScanOfTheUserServers) {
  const int a = AddServer("a", "10.0.0.1", 0);
  const int b = AddServer("b", "10.0.0.2", 0);
  const int ua = AddItem("ups-a", "10.0.1.1", kItemTypeUps);
  Feed(ua, a);
  const int d = AddItem("disk", "10.0.1.9", 3);
  Use(d, a);
  Use(d, b);
  struct Case {
    const char* name;
    int32_t run_a, run_b, ups_a_action, dev_status;
    WatchScan scan;
    int cancelled;
  } const cases[] = {
      {"both off", PAVYR_POWEROFF_REQUEST, PAVYR_POWEROFF_REQUEST, 0, kUpsStatusOnLine,
       WatchScan::kDown, 0},
      {"master silent counts as down", PAVYR_M_MASTER_STOPED, PAVYR_UNFIXED, 0, kUpsStatusOnLine,
       WatchScan::kDown, 0},
      {"unknown and off-after-power-fail are passed over", PAVYR_UNFIXED,
       kRunFlagOffAfterPowerFail, 0, kUpsStatusOnLine, WatchScan::kNotYet, 0},
      {"one still running", PAVYR_POWEROFF_REQUEST, kRunFlagNormal, 0, kUpsStatusOnLine,
       WatchScan::kNotYet, 0},
      {"a server's UPS in power failure", PAVYR_POWEROFF_REQUEST, PAVYR_POWEROFF_REQUEST,
       kActionPowerFail, kUpsStatusOnLine, WatchScan::kNotYet, 0},
      {"device on battery cancels", PAVYR_POWEROFF_REQUEST, PAVYR_POWEROFF_REQUEST, 0,
       kUpsStatusOnBattery, WatchScan::kNotYet, 2},
  };
  for (const Case& k : cases) {
    netItem.ServerList[a].RunFlag = k.run_a;
    netItem.ServerList[b].RunFlag = k.run_b;
    netItem.SnmpList[ua].action = k.ups_a_action;
    netItem.SnmpList[d].status = k.dev_status;
    int cancelled = -1;
    EXPECT_EQ(ScanUsersDown(netItem, d, &cancelled), k.scan) << k.name;
    EXPECT_EQ(cancelled, k.cancelled) << k.name;
  }
}

// With storage on and polling stopped, a watch call for a running user keeps disk watch, restarts
// polling with PollInterval set to WatchInterval (60 instead of 5), and raises changeCounter once.
TEST_F(DiskWatchTest, ARunningUserStartsTheWatchAndRestartsTheMonitor) {
  const int a = AddServer("a", "10.0.0.1", kRunFlagNormal);
  const int d = AddItem("disk", "10.0.1.9", 3);
  Use(d, a);
  NetItemStorageBlock& b = netItem.StorageBlock;
  b.Storage = 1;
  b.WatchInterval = 60;
  b.PollInterval = 5;
  b.PollingStopped = 1;
  MyMutexLock lock(mutex_site::kActionStep);
  EXPECT_EQ(WatchMDisk(d), 0);
  EXPECT_EQ(netItem.SnmpList[d].action, kActionDiskWatch);
  EXPECT_EQ(b.PollingStopped, 0);
  EXPECT_EQ(b.PollInterval, 60);
  EXPECT_EQ(netItem.changeCounter, 1);
  EXPECT_NE(Log().find(" SNMP(" + std::to_string(d) + ")[disk] <- SnmpAction_Disk_watch"),
            std::string::npos);
  netItem.ServerList[a].RunFlag = PAVYR_POWEROFF_REQUEST;
  EXPECT_EQ(WatchMDisk(d), 1) << "the users are down: the unit needs its sleep";
  netItem.SnmpList[d].active = 0;
  EXPECT_EQ(WatchMDisk(d), 0) << "only while the unit supplies power";
}

}  // namespace
}  // namespace tarvex::test
