// The device power-fail sequence and the power-on sequence on a small
// table: the master and one other user server, their UPS units, a device
// UPS with peers; with and without storage controllers.
#include <algorithm>

#include "linked_control.h"
#include "storage_fixture.h"
#include "storage_sequences.h"
#include "storage_zenthora.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class StoragePowerTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    BuildSharedDeviceSet(kRunFlagNormal);
    netItem.SnmpList[dev].action = kActionPowerFail;
  }
  int Off() {
    MyMutexLock lock(mutex_site::kActionStep);
    return PowerOffMDisk(dev);
  }
  int On() {
    MyMutexLock lock(mutex_site::kActionStep);
    return PowerOnMDisk(dev);
  }
  // The other server and the master have gone down.
  void UsersDown() {
    netItem.ServerList[other].RunFlag = PAVYR_M_POWER_FAIL_OFF;
    pavyr->LinkStatus = PAVYR_POWEROFF_REQUEST;
  }
  std::string Ip(int k) { return netItem.SnmpList[k].IpAddress; }
  // The array (warm-up numbers dev 1, peer 2) behind these controllers, its
  // users down and their units off: the next power-off pass flushes.
  void ReadyForTheFlush(const std::vector<std::unique_ptr<ZenthoraStandin>>& controllers,
                        MonitorState& st) {
    UseControllers(controllers);
    StartZenthoraMonitor(st);
    netItem.SnmpList[dev].WarmUpNumber = 1;
    netItem.SnmpList[peer].WarmUpNumber = 2;
    UsersDown();
    for (int k : {ups_m, ups_o}) netItem.SnmpList[k].status = kUpsStatusOff;
  }
  // Power-off passes, the storage monitor polling between them, until one
  // ends the sequence or 50 have run; the last pass's result.
  int OffThroughTheFlush(MonitorState& st) {
    int result = 0;
    for (int pass = 0; pass < 50 && result == 0; ++pass) {
      result = Off();
      if (result == 0) ZenthoraMonitorCycle(st);
    }
    return result;
  }
  bool Commanded(int k) {
    const auto ups = rec.Ups();
    return std::any_of(ups.begin(), ups.end(),
                       [&](const std::string& l) { return l.find(" " + Ip(k)) != std::string::npos; });
  }
};

TEST_F(StoragePowerTest, PowerFailOrdersTheUsersDownThenSwitchesTheirUnitsAndThePeers) {
  EXPECT_EQ(Off(), 0) << "a user server still runs";
  for (int k : {peer, ups_m, ups_o}) {
    EXPECT_EQ(netItem.SnmpList[k].action, kActionDisk) << k;
    EXPECT_EQ(netItem.SnmpList[k].actionSaved, kActionNormal) << k;
  }
  // The master orders itself down once.
  EXPECT_EQ(pavyr->PF, 1);
  EXPECT_EQ(pavyr->Ctrl, 1);
  EXPECT_EQ(pavyr->StorageWord, 1);
  EXPECT_EQ(netItem.ServerList[master].disk_action, dev);
  EXPECT_NE(Log().find("PowerOffMDisk MyPowerOffMDisk"), std::string::npos);
  // The other server gets the power-fail request, by name and code.
  ASSERT_EQ(rec.sends.size(), 1u);
  EXPECT_EQ(rec.sends[0].first, "10.0.0.2");
  const NetItemMessage& m = rec.sends[0].second;
  EXPECT_EQ(m.type, PAVYR_SNMP_REQUEST_ACTION);
  EXPECT_EQ(m.param, PAVYR_M_POWER_FAIL_OFF);
  EXPECT_STREQ(m.name, "srvb");
  EXPECT_STREQ(m.code, "code-srvb");
  ASSERT_EQ(rec.syslog.size(), 1u);
  EXPECT_NE(rec.syslog[0].find(" Common-UPS power fail - Server(srvb):[IP=10.0.0.2] "),
            std::string::npos);
  EXPECT_EQ(netItem.ServerList[other].pfailLogged, 99);
  EXPECT_EQ(netItem.ServerList[other].Ontime, kOntimeMainsReturn);
  EXPECT_TRUE(rec.Ups().empty());

  EXPECT_EQ(Off(), 0);
  EXPECT_EQ(rec.sends.size(), 2u) << "a server that has not followed is asked again";
  EXPECT_EQ(rec.syslog.size(), 1u) << "the syslog line once";

  UsersDown();
  netItem.SnmpList[peer].AutoReturnSw = 1;
  EXPECT_EQ(Off(), 1);
  EXPECT_EQ(rec.sends.size(), 2u) << "a server in power-fail shutdown is not asked again";
  EXPECT_EQ(rec.Ups(), std::vector<std::string>({"off " + Ip(ups_m) + " 3",
                                                 "off " + Ip(ups_o) + " 3",
                                                 "off " + Ip(peer) + " 3"}));
  EXPECT_EQ(netItem.SnmpList[ups_m].action, kActionPowerFailOff);
  EXPECT_EQ(netItem.SnmpList[ups_m].Ontime, 0);
  EXPECT_EQ(netItem.SnmpList[peer].action, kActionWaitDeviceOn);
  EXPECT_NE(Log().find("AutoReturn_Sw1 SnmpAction_Wait_ON_P_D"), std::string::npos);
}

TEST_F(StoragePowerTest, WithAutoReturnZeroTheUnitsGetThePowerFailOff) {
  for (int k : {dev, peer}) netItem.SnmpList[k].AutoReturn = 0;
  EXPECT_EQ(Off(), 0);
  UsersDown();
  EXPECT_EQ(Off(), 1);
  EXPECT_EQ(rec.Ups(), std::vector<std::string>(
                           {"pfoff " + Ip(ups_m), "pfoff " + Ip(ups_o), "pfoff " + Ip(peer)}));
  const NetItemSnmp& u = netItem.SnmpList[ups_m];
  EXPECT_EQ(u.action, kActionPowerFailWatch);
  EXPECT_EQ(u.Ontime, u.Offtime);
  EXPECT_EQ(netItem.SnmpList[peer].action, kActionWaitDeviceOn);
}

TEST_F(StoragePowerTest, AnOldServerGetsTheOldSubCode) {
  netItem.ServerList[other].Oldlinux = 1;
  Off();
  ASSERT_EQ(rec.sends.size(), 1u);
  EXPECT_EQ(rec.sends[0].second.param, PAVYR_M_CLUSTER_SHUTDOWN);
}

// Left on, and out of the disk action, where nothing would ever take it
// out again.
TEST_F(StoragePowerTest, AUnitSharedWithARunningServerStaysOn) {
  const int third = AddServer("srvc", "10.0.0.3", kRunFlagNormal);
  Feed(ups_o, third);  // not a user of the device
  Off();
  UsersDown();
  EXPECT_EQ(Off(), 1);
  EXPECT_FALSE(Commanded(ups_o));
  EXPECT_EQ(netItem.SnmpList[ups_o].action, kActionWaitDeviceOn);
  EXPECT_NE(Log().find("held by a running server, left on"), std::string::npos);
}

// A peer whose card refused is tried once more a second later, in the
// same call; a card that takes that try ends the sequence as usual.
TEST_F(StoragePowerTest, AFailedPeerCommandIsTriedOnceMoreASecondLater) {
  Off();
  UsersDown();
  rec.failing_cards.insert(Ip(peer));
  clock.OnSleep([&](uint32_t) {
    std::lock_guard<std::mutex> lock(rec.mu);
    rec.failing_cards.clear();
  });
  EXPECT_EQ(Off(), 1);
  const auto ups = rec.Ups();
  EXPECT_EQ(std::count(ups.begin(), ups.end(), "off " + Ip(peer) + " 3"), 2);
  EXPECT_EQ(netItem.SnmpList[peer].action, kActionPowerFailOff);
  EXPECT_EQ(Log().find("left on"), std::string::npos);
}

// Through the action step: the device leaves its power failure with no
// peer left in the disk action, where nothing would command it again: a
// peer whose card refused every try is left on, waiting for the mains,
// and the device itself goes off after it.
TEST_F(StoragePowerTest, ThePowerFailureEndsWithNoPeerLeftInTheDiskAction) {
  UsersDown();
  rec.failing_cards.insert(Ip(peer));
  NetItemAction();
  std::vector<std::string> device_lines;
  for (const std::string& l : rec.Ups()) {
    if (l.find(" " + Ip(ups_m)) == std::string::npos &&
        l.find(" " + Ip(ups_o)) == std::string::npos) {
      device_lines.push_back(l);
    }
  }
  std::vector<std::string> expected(kDeviceOffRounds, "off " + Ip(peer) + " 3");
  expected.push_back("off " + Ip(dev) + " 3");
  EXPECT_EQ(device_lines, expected);
  EXPECT_EQ(netItem.SnmpList[peer].action, kActionWaitDeviceOn);
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionPowerFailWatch);
  rec.Clear();
  for (int pass = 0; pass < 3; ++pass) NetItemAction();
  EXPECT_TRUE(rec.Ups().empty()) << "nothing is commanded again";
}

TEST_F(StoragePowerTest, WithStorageTheFlushComesBeforeTheDeviceUnitsGoOffInWarmUpOrder) {
  auto controllers = StartControllers(2);
  ASSERT_EQ(controllers.size(), 2u);
  UseControllers(controllers);
  MonitorState st;
  StartZenthoraMonitor(st);
  netItem.SnmpList[dev].WarmUpNumber = 1;
  netItem.SnmpList[peer].WarmUpNumber = 2;
  Off();
  UsersDown();
  EXPECT_EQ(Off(), 0) << "the servers' UPS units still supply";
  EXPECT_EQ(controllers[0]->connections(), 0);
  EXPECT_TRUE(Commanded(ups_m));
  for (int k : {ups_m, ups_o}) netItem.SnmpList[k].status = kUpsStatusOff;
  int result = 0;
  for (int pass = 0; pass < 50 && result == 0; ++pass) {
    result = Off();
    if (result == 0) {
      EXPECT_FALSE(Commanded(dev) || Commanded(peer)) << "no device unit off before the flush";
      ZenthoraMonitorCycle(st);
    }
  }
  ASSERT_EQ(result, 1);
  for (const auto& c : controllers) {
    EXPECT_EQ(c->Codes().front(), 0x80);
    EXPECT_EQ(c->Codes().back(), 0x90);
  }
  const auto ups = rec.Ups();
  ASSERT_GE(ups.size(), 2u);
  EXPECT_EQ(ups[ups.size() - 2], "off " + Ip(peer) + " 2") << "highest warm-up number first";
  EXPECT_EQ(ups[ups.size() - 1], "off " + Ip(dev) + " 2");
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionPowerFailOff);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(netItem.StorageBlock.entry[i].Connected, 0);
  EXPECT_EQ(netItem.StorageBlock.PollingStopped, 1);
}

// The device's UPS and its peer in one active sync group: after the flush
// the first of them in the warm-up order switches the group, the other is
// passed over, and each takes its new action only once a card accepted a
// command for the group.
TEST_F(StoragePowerTest, WithStorageTheDevicesSyncGroupIsSwitchedOnceAfterTheFlush) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  MonitorState st;
  ReadyForTheFlush(controllers, st);
  for (int k : {dev, peer}) {
    NetItemSnmp& u = netItem.SnmpList[k];
    u.SCG_MGN = u.SCG_MGN_now = 5;
    u.SCGonoff = 1;
  }
  // The first member's card refuses: the group is still to be switched, so
  // the next member sends the group's command.
  rec.failing_cards.insert(Ip(peer));
  ASSERT_EQ(OffThroughTheFlush(st), 1);
  auto device_commands = [&] {
    std::vector<std::string> out;
    for (const std::string& l : rec.Ups()) {
      if (l.find(" " + Ip(dev) + " ") != std::string::npos ||
          l.find(" " + Ip(peer) + " ") != std::string::npos) {
        out.push_back(l);
      }
    }
    return out;
  };
  EXPECT_EQ(device_commands(),
            std::vector<std::string>({"off " + Ip(peer) + " 6", "off " + Ip(dev) + " 6"}));
  for (int k : {dev, peer}) EXPECT_EQ(netItem.SnmpList[k].action, kActionPowerFailOff) << k;
  EXPECT_EQ(CountOf(Log(), "    sync skip!"), 1) << "the peer went with the device's command";

  // Again with every card answering: one command for the group.
  rec.failing_cards.clear();
  rec.Clear();
  netItem.SnmpList[dev].action = kActionPowerFail;
  netItem.SnmpList[peer].action = kActionNormal;
  netItem.StorageBlock.PollingStopped = 0;
  ASSERT_EQ(OffThroughTheFlush(st), 1);
  EXPECT_EQ(device_commands(), std::vector<std::string>({"off " + Ip(peer) + " 6"}));
  EXPECT_EQ(CountOf(Log(), "    sync skip!"), 2);
  for (int k : {dev, peer}) EXPECT_EQ(netItem.SnmpList[k].action, kActionPowerFailOff) << k;
}

// A user server that comes back (by hand) while the array flushes, and
// goes down again, has the array flushed anew before any of its units goes
// off: the first flush does not cover what the server wrote meanwhile.
TEST_F(StoragePowerTest, WithStorageAServerBackDuringTheFlushHasTheArrayFlushedAnew) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  MonitorState st;
  ReadyForTheFlush(controllers, st);
  EXPECT_EQ(Off(), 0);
  EXPECT_EQ(CodesText(*controllers[0]), "80");
  netItem.ServerList[other].RunFlag = kRunFlagNormal;
  netItem.SnmpList[ups_o].status = kUpsStatusOnLine;
  for (int pass = 0; pass < 3; ++pass) {
    ZenthoraMonitorCycle(st);  // the controller ends its flush meanwhile
    EXPECT_EQ(Off(), 0);
  }
  EXPECT_FALSE(Commanded(dev) || Commanded(peer));
  UsersDown();
  netItem.SnmpList[ups_o].status = kUpsStatusOff;
  ASSERT_EQ(OffThroughTheFlush(st), 1);
  const std::vector<uint8_t> codes = controllers[0]->Codes();
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x80), 2) << CodesText(*controllers[0]);
  EXPECT_EQ(codes.back(), 0x90);
  EXPECT_TRUE(Commanded(dev) && Commanded(peer));
}

// While the storage sleep thread works on the array (here started for the
// peer), the action step's sequences for the device pass the units over:
// no mark, no request, no command, no byte to a controller. Once the thread
// has ended they go on.
TEST_F(StoragePowerTest, TheSequencesPassOverTheUnitsTheSleepThreadWorksOn) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  UseControllers(controllers);
  UsersDown();
  for (int k : {ups_m, ups_o}) netItem.SnmpList[k].status = kUpsStatusOff;
  netItem.SnmpList[peer].action = kActionDiskWatch;
  NetItemStorageBlock& b = netItem.StorageBlock;
  b.SleepThreadRunning = 1;
  b.SleepIndex = peer;
  struct Case {
    const char* name;
    int32_t action;  // the device's, as the action step finds it
  } const cases[] = {
      {"power failure", kActionPowerFail},
      {"power-on", kActionDeviceRestored},
      {"sleep", kActionDiskWatch},
  };
  for (const Case& k : cases) {
    netItem.SnmpList[dev].action = k.action;
    {
      MyMutexLock lock(mutex_site::kActionStep);
      ActionNetItemSnmp(dev);
      EXPECT_EQ(PowerOffMDisk_Zenthora(dev), 0) << k.name;
    }
    EXPECT_EQ(netItem.SnmpList[dev].action, k.action) << k.name;
    EXPECT_EQ(netItem.SnmpList[peer].action, kActionDiskWatch) << k.name;
    for (int u : {ups_m, ups_o}) EXPECT_EQ(netItem.SnmpList[u].action, kActionNormal) << k.name;
    EXPECT_TRUE(rec.Ups().empty()) << k.name;
    EXPECT_TRUE(rec.sends.empty()) << k.name;
    EXPECT_EQ(controllers[0]->connections(), 0) << k.name;
  }
  EXPECT_EQ(pavyr->PF, 0);
  b.SleepThreadRunning = 0;
  netItem.SnmpList[dev].action = kActionPowerFail;
  EXPECT_EQ(Off(), 0) << "the flush has only begun";
  EXPECT_EQ(netItem.SnmpList[peer].action, kActionDisk);
  EXPECT_EQ(CodesText(*controllers[0]), "80");
}

TEST_F(StoragePowerTest, PeersWithEqualWarmUpNumbersGoInReverseListOrderBothWays) {
  const int third = AddItem("disk-ups-3", "10.0.2.3", 3);
  Peer(dev, third);
  for (int k : {peer, third}) netItem.SnmpList[k].WarmUpNumber = 1;
  netItem.SnmpList[dev].WarmUpNumber = 2;
  // The device lists peer, then third.
  EXPECT_EQ(WarmUpOrder(netItem, dev, true), std::vector<int>({third, peer, dev}));
  EXPECT_EQ(WarmUpOrder(netItem, dev, false), std::vector<int>({dev, third, peer}));
}

// ---- power-on ----------------------------------------------------------------------

class StoragePowerOnTest : public StoragePowerTest {
 protected:
  void SetUp() override {
    StoragePowerTest::SetUp();
    netItem.ServerList[other].RunFlag = kRunFlagWaitPowerOn;
    for (int k : {dev, peer, ups_o}) {
      NetItemSnmp& u = netItem.SnmpList[k];
      u.active = 0;
      u.status = kUpsStatusOff;
      u.action = kActionWaitDeviceOn;
      u.AutoReturnSw = 1;
    }
    netItem.SnmpList[dev].action = kActionDeviceRestored;
    netItem.SnmpList[dev].WarmUpTime = 60;
    netItem.SnmpList[dev].WarmUpNumber = 2;
    netItem.SnmpList[peer].WarmUpNumber = 1;
  }
  void ComesOn(int k) {
    NetItemSnmp& u = netItem.SnmpList[k];
    u.active = 1;
    u.status = kUpsStatusOnLine;
  }
};

TEST_F(StoragePowerOnTest, StorageUnitsComeOnOnePerCallThenWarmUpControllersAndServers) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  UseControllers(controllers);
  MonitorState st;
  StartZenthoraMonitor(st);
  netItem.StorageBlock.entry[0].Connected = 0;  // as the storage power-off leaves it

  EXPECT_EQ(On(), 0);
  EXPECT_EQ(rec.Ups(), std::vector<std::string>({"on " + Ip(peer) + " 2"}));
  EXPECT_EQ(netItem.SnmpList[peer].action, kActionSleepRecovery);
  ComesOn(peer);
  EXPECT_EQ(On(), 0);
  EXPECT_EQ(rec.Ups().back(), "on " + Ip(dev) + " 2");
  EXPECT_EQ(rec.Ups().size(), 2u) << "one device unit per call";
  EXPECT_EQ(netItem.SnmpList[peer].action, kActionNormal);
  ComesOn(dev);
  netItem.SnmpList[dev].action = kActionDeviceRestored;  // the status poll's step once it is on

  EXPECT_EQ(On(), 0) << "warming up";
  EXPECT_NE(Log().find(" wait my UPS Warm-UP: (" + std::to_string(dev) + ")(0):(60)"),
            std::string::npos);
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionDeviceRestored);
  netItem.SnmpList[dev].onTime = 60;

  EXPECT_EQ(On(), 0) << "the controller has not answered since its power returned";
  EXPECT_EQ(netItem.StorageBlock.PollingStopped, 0);
  EXPECT_EQ(netItem.StorageBlock.PollInterval, 5);
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionDeviceRestored);
  ZenthoraMonitorCycle(st);

  EXPECT_EQ(On(), 1);
  EXPECT_EQ(rec.Ups().back(), "on " + Ip(ups_o) + " 2");
  EXPECT_EQ(netItem.SnmpList[ups_o].action, kActionSleepRecovery);
  EXPECT_EQ(netItem.StorageBlock.PollInterval, 60);
  EXPECT_EQ(netItem.StorageBlock.PowerOnWaitCount, 0);
}

// Through the action step: a device whose units are all on keeps its
// action until the servers' units are on too, so a server unit whose card
// refused the first switch-on is switched on by a later step.
TEST_F(StoragePowerOnTest, WithStorageTheDeviceKeepsItsActionUntilTheServersUnitsAreOn) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  UseControllers(controllers);
  MonitorState st;
  StartZenthoraMonitor(st);
  ZenthoraMonitorCycle(st);  // the controller answers without a warning
  ComesOn(dev);
  ComesOn(peer);
  netItem.SnmpList[peer].action = kActionNormal;
  netItem.SnmpList[dev].onTime = 60;
  rec.failing_cards.insert(Ip(ups_o));
  NetItemAction();
  EXPECT_EQ(rec.Ups(), std::vector<std::string>({"on " + Ip(ups_o) + " 2"}));
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionDeviceRestored);
  rec.failing_cards.clear();
  rec.Clear();
  NetItemAction();
  EXPECT_EQ(rec.Ups(), std::vector<std::string>({"on " + Ip(ups_o) + " 2"}));
  EXPECT_EQ(netItem.SnmpList[ups_o].action, kActionSleepRecovery);
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionNormal) << "the sequence is done";
}

TEST_F(StoragePowerOnTest, WithoutStorageTheDeviceWaitsForMainsAndKeepsItsActionWhileOn) {
  for (int k : {dev, peer}) netItem.SnmpList[k].AutoReturn = 0;
  netItem.SnmpList[peer].involt = kNoItem;
  EXPECT_EQ(On(), 0);
  EXPECT_NE(Log().find("UPS(" + std::to_string(peer) + ") not restore pow fail"),
            std::string::npos);
  EXPECT_TRUE(rec.Ups().empty());
  netItem.SnmpList[peer].involt = 100;

  EXPECT_EQ(On(), 0);
  EXPECT_EQ(rec.Ups(), std::vector<std::string>({"on " + Ip(dev) + " 2"}));
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionWarmUpOn);
  ComesOn(dev);
  netItem.SnmpList[dev].onTime = 60;
  // The peer in 17 and off is switched on in step 3 and keeps the call at 0.
  EXPECT_EQ(On(), 0);
  EXPECT_EQ(rec.Ups().back(), "on " + Ip(peer) + " 2");
  EXPECT_EQ(netItem.SnmpList[dev].action, kActionWarmUpOn)
      << "the device keeps its action while its sequence runs";
  ComesOn(peer);
  netItem.SnmpList[peer].action = kActionNormal;
  // The server's UPS cannot be switched on yet: the sequence is not done.
  rec.failing_cards.insert(Ip(ups_o));
  EXPECT_EQ(On(), 0);
  EXPECT_EQ(netItem.SnmpList[ups_o].action, kActionWaitDeviceOn);
  rec.failing_cards.clear();
  EXPECT_EQ(On(), 1);
  EXPECT_EQ(netItem.SnmpList[ups_o].action, kActionSleepRecovery);
}

}  // namespace
}  // namespace tarvex::test
