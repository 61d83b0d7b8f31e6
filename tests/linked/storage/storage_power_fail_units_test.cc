// The user servers' UPS units in a storage array's power failure, through
// the master's action step and the UPS monitor: a unit in an active sync
// group is switched with its group (one command, group mode) and never
// under a server the group still feeds; a unit whose card took its
// switch-off keeps its part done for the rest of the sequence, however
// long the array's flush waits.
#include <algorithm>
#include <string>

#include "array_power_fail_fixture.h"

namespace tarvex::test {
namespace {

constexpr int32_t kGroup = 7;

class PowerFailUnitsTest : public ArrayPowerFailTest {
 protected:
  void Join(int k, int32_t group = kGroup) {
    NetItemSnmp& u = netItem.SnmpList[k];
    u.SCG_MGN = u.SCG_MGN_now = group;
    u.SCGonoff = 1;
  }
  // Every card reads, and its record already shows, the array's units on
  // battery and the servers' units in `ups_status`, none beyond its
  // power-fail wait: the array's feed failed.
  void ReadAll(int ups_status) {
    for (int k = 0; k < netItem.SnmpCount; ++k) {
      NetItemSnmp& u = netItem.SnmpList[k];
      u.status = u.type == kItemTypeUps ? ups_status : kUpsStatusOnBattery;
      Reads(k, u.status);
    }
  }
  // Any command that takes unit k's output away: off, power-fail off, sleep.
  long OutputCommandsTo(int k) {
    const auto ups = rec.Ups();
    const std::string ip = netItem.SnmpList[k].IpAddress;
    return std::count_if(ups.begin(), ups.end(), [&](const std::string& l) {
      return l.rfind("off " + ip + " ", 0) == 0 || l.rfind("sleep " + ip + " ", 0) == 0 ||
             l == "pfoff " + ip;
    });
  }
  long GroupSleepsTo(int k) {
    const auto ups = rec.Ups();
    return std::count(ups.begin(), ups.end(),
                      "sleep " + std::string(netItem.SnmpList[k].IpAddress) + " 1005 0");
  }
  // The cards answer what the commands did: a unit whose card took one, or
  // whose sync group's card took one, reads `after` from then on.
  void Follow(int after) {
    for (int k = 0; k < netItem.SnmpCount; ++k) {
      const NetItemSnmp& u = netItem.SnmpList[k];
      bool commanded = OutputCommandsTo(k) > 0 && !rec.failing_cards.count(u.IpAddress);
      for (int j = 0; j < netItem.SnmpCount && !commanded && u.SCGonoff == 1; ++j) {
        const NetItemSnmp& o = netItem.SnmpList[j];
        commanded = o.SCGonoff == 1 && o.SCG_MGN == u.SCG_MGN && OutputCommandsTo(j) > 0;
      }
      if (commanded) Reads(k, u.type == kItemTypeUps ? after : kUpsStatusOff);
    }
  }
  // Monitor passes and action steps, 10 s of virtual time apart, the cards
  // following their commands; `check` runs after every step.
  template <class Check>
  void Run(int passes, int after, const Check& check) {
    for (int pass = 0; pass < passes; ++pass) {
      MonitorPass();
      NetItemAction();
      ZenthoraMonitorCycle(st);
      Follow(after);
      check();
      clock.Advance(10000);
    }
  }
  void Run(int passes, int after) {
    Run(passes, after, [] {});
  }
};

// A user server's UPS in an active sync group, on the power-fail path: its
// group gets one group sleep until the mains returns (no other path would
// ever switch it), the unit leaves the disk action, and the array is
// flushed once and switched; for the master's own unit its power-fail wait
// for what feeds it ends.
TEST_F(PowerFailUnitsTest, AUserServersUnitInASyncGroupIsSwitchedWithItsGroup) {
  struct Case {
    const char* name;
    bool masters_own;   // the master's own unit is in the group, else the other server's
    bool second_unit;   // the other server has a second unit in the same group
  } const cases[] = {
      {"the other server's unit", false, false},
      {"the master's own unit", true, false},
      {"two units of the other server in one group", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_NO_FATAL_FAILURE(Build(Shape{}));
    int second = kNoItem;
    if (c.second_unit) {
      second = AddItem("ups-b2", "10.0.1.3", kItemTypeUps);
      Feed(second, other);
      Join(second);
    }
    const int unit = c.masters_own ? ups_m : ups_o;
    Join(unit);
    ReadAll(kUpsStatusOnBattery);
    Run(40, kUpsStatusSleepingUntilPowerReturn);

    EXPECT_EQ(GroupSleepsTo(unit) + (second == kNoItem ? 0 : GroupSleepsTo(second)), 1)
        << "one group command for the group";
    if (second != kNoItem) {
      EXPECT_EQ(OutputCommandsTo(second), 0) << "its group took it";
    }
    for (int k : {unit, second}) {
      if (k == kNoItem) continue;
      EXPECT_NE(netItem.SnmpList[k].action, kActionDisk) << k;
    }
    EXPECT_EQ(Codes(0x80), 1) << "the array flushed once";
    EXPECT_EQ(StorageOffsTo(dev), 1);
    EXPECT_EQ(StorageOffsTo(peer), 1);
    EXPECT_NE(netItem.SnmpList[dev].action, kActionPowerFail) << "the power failure is over";
    EXPECT_TRUE(daemon::PowerFailFeedWaitOver(netItem));
  }
}

// The master's unit and the other server's in one sync group, the other
// server still up when the array fails: the group is not switched under
// it; once it is down, one group command takes both units.
TEST_F(PowerFailUnitsTest, AGroupWaitsForAUserServerItFeeds) {
  ASSERT_NO_FATAL_FAILURE(Build(Shape{}));
  netItem.ServerList[other].RunFlag = kRunFlagNormal;
  Join(ups_m);
  Join(ups_o);
  ReadAll(kUpsStatusOnBattery);
  Run(10, kUpsStatusSleepingUntilPowerReturn);
  EXPECT_EQ(OutputCommandsTo(ups_m) + OutputCommandsTo(ups_o), 0) << "the other server runs";
  EXPECT_GT(OrdersTo(other), 0);

  netItem.ServerList[other].RunFlag = PAVYR_M_POWER_FAIL_OFF;
  Run(40, kUpsStatusSleepingUntilPowerReturn);
  EXPECT_EQ(GroupSleepsTo(ups_m) + GroupSleepsTo(ups_o), 1);
  EXPECT_EQ(OutputCommandsTo(ups_m) + OutputCommandsTo(ups_o), 1);
  for (int k : {ups_m, ups_o}) EXPECT_NE(netItem.SnmpList[k].action, kActionDisk) << k;
  EXPECT_EQ(Codes(0x80), 1);
  EXPECT_EQ(StorageOffsTo(dev), 1);
  EXPECT_TRUE(daemon::PowerFailFeedWaitOver(netItem));
}

// A sync group that also holds a unit the array's power failure must not
// switch yet, or ever: one feeding a running server outside the array, or
// one of the array's own units (which goes only after the flush). The
// group gets no command from a user server's unit; that unit is left on,
// and the array is flushed once the unit's deadline has passed and then
// switched, so nothing waits for ever.
TEST_F(PowerFailUnitsTest, AGroupThatMustStayOnIsNotSwitchedForAUserServersUnit) {
  struct Case {
    const char* name;
    bool arrays_unit;  // the group holds the array's own unit, else a running server's
    bool power_fail;   // the master uses the array (PF 1), else the plain off (group mode 6)
  } const cases[] = {
      {"a running server outside the array on the group", false, true},
      {"a running server outside the array on the group, plain off", false, false},
      {"one of the array's units in the group", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Shape shape;
    shape.master_uses_array = c.power_fail;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    int outside = kNoItem;
    int outside_ups = kNoItem;
    if (c.arrays_unit) {
      Join(dev);
    } else {
      outside = AddServer("srvc", "10.0.0.3", kRunFlagNormal);
      outside_ups = AddItem("ups-c", "10.0.1.4", kItemTypeUps);
      Feed(outside_ups, outside);
      Join(outside_ups);
    }
    Join(ups_o);
    ReadAll(kUpsStatusOnBattery);
    if (outside_ups != kNoItem) {
      netItem.SnmpList[outside_ups].status = kUpsStatusOnLine;
      Reads(outside_ups, kUpsStatusOnLine);
    }
    bool early = false;  // a command to the group before the flush began
    Run(120, kUpsStatusSleepingUntilPowerReturn, [&] {
      if (Codes(0x80) == 0 && OutputCommandsTo(ups_o) + OutputCommandsTo(dev) > 0) early = true;
    });

    EXPECT_FALSE(early);
    EXPECT_EQ(OutputCommandsTo(ups_o), 0);
    if (outside_ups != kNoItem) {
      EXPECT_EQ(OutputCommandsTo(outside_ups), 0);
    }
    EXPECT_NE(netItem.SnmpList[ups_o].action, kActionDisk);
    EXPECT_EQ(Codes(0x80), 1);
    EXPECT_EQ(StorageOffsTo(dev), 1);
    EXPECT_EQ(StorageOffsTo(peer), 1);
    EXPECT_NE(netItem.SnmpList[dev].action, kActionPowerFail);
  }
}

// The array's flush waits long (its controller never reports the end, so
// the flush holds for CacheFlashWait): the user servers' units that took
// their switch-off are not marked and commanded again whenever the UPS
// monitor ends their watch, whatever their card reads after the command.
TEST_F(PowerFailUnitsTest, AUnitThatTookItsSwitchOffIsNotCommandedAgainDuringALongFlush) {
  struct Case {
    const char* name;
    bool power_fail;  // the master uses the array (PF 1: the power-fail off), else the plain off
    int after;        // what the card reads once it took the command
  } const cases[] = {
      {"power-fail off, output off", true, kUpsStatusOff},
      {"power-fail off, asleep until the mains returns", true, kUpsStatusSleepingUntilPowerReturn},
      {"plain off, output off", false, kUpsStatusOff},
      {"plain off, asleep until the mains returns", false, kUpsStatusSleepingUntilPowerReturn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Shape shape;
    shape.master_uses_array = c.power_fail;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    controllers[0]->SetFlushNeverEnds(true);
    ReadAll(kUpsStatusOnBattery);
    Run(100, c.after);  // about 17 minutes, within the flush's 20
    ASSERT_EQ(Codes(0x80), 1) << "the flush is waiting";
    EXPECT_EQ(OutputCommandsTo(ups_o), 1);
    if (c.power_fail) {
      EXPECT_EQ(OutputCommandsTo(ups_m), 1);
    }
    EXPECT_NE(netItem.SnmpList[ups_o].action, kActionDisk);
    EXPECT_EQ(StorageOffsTo(dev) + StorageOffsTo(peer), 0) << "not before the flush ended";

    // The flush ends: the array goes, and nothing was commanded twice.
    controllers[0]->SetFlushNeverEnds(false);
    Run(30, c.after);
    EXPECT_EQ(StorageOffsTo(dev), 1);
    EXPECT_EQ(StorageOffsTo(peer), 1);
    EXPECT_EQ(OutputCommandsTo(ups_o), 1);
    EXPECT_EQ(Codes(0x80), 1);
  }
}

// A user server whose UPS was left on (its card refused) still has power
// while it runs its power-fail jobs: the array is not flushed, and then
// switched off under it, while it may still write. The flush waits for it
// as long as its jobs may run (the job time-out, counted from when it was
// last heard) and, once it reports its shutdown, as long as its UPS's
// switch-off would have given it from then; a server that died in its
// jobs holds the flush no longer than that bound.
TEST_F(PowerFailUnitsTest, TheFlushWaitsForAServerInItsJobsOnAUnitLeftOn) {
  struct Case {
    const char* name;
    int64_t reports_down_at;  // seconds after the start; 0: never (died in its jobs)
    int64_t not_before;       // the flush comes no sooner ...
    int64_t by;               // ... and by then
  } const cases[] = {
      // Left on at once (deadline 360 s); the jobs may run 10 minutes.
      {"it reports its shutdown after 300 s", 300, 300 + 360, 300 + 360 + 60},
      {"it died in its jobs", 0, 600 + 360, 600 + 360 + 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_NO_FATAL_FAILURE(Build(Shape{}));
    pavyr->PFJTimeout = 10;  // minutes
    const int64_t start = WallSeconds();
    netItem.ServerList[other].lastHeard = static_cast<int32_t>(start);  // it reported 49
    rec.failing_cards = {netItem.SnmpList[ups_o].IpAddress};
    ReadAll(kUpsStatusOnBattery);
    int64_t flushed = 0;
    Run(110, kUpsStatusOff, [&] {
      const int64_t now = WallSeconds();
      if (flushed == 0 && Codes(0x80) > 0) flushed = now - start;
      if (c.reports_down_at != 0 && now - start >= c.reports_down_at &&
          netItem.ServerList[other].RunFlag == PAVYR_M_POWER_FAIL_OFF) {
        netItem.ServerList[other].RunFlag = PAVYR_POWEROFF_REQUEST;
        netItem.ServerList[other].lastHeard = static_cast<int32_t>(now);
      }
    });
    ASSERT_NE(Log().find("refused, left on (" + std::to_string(ups_o) + ")"), std::string::npos);
    EXPECT_GE(flushed, c.not_before);
    EXPECT_LE(flushed, c.by);
    EXPECT_EQ(Codes(0x80), 1);
    EXPECT_EQ(StorageOffsTo(dev), 1);
  }
}

// The other server's UPS also feeds a server outside the array, running on
// its mains: the unit is not switched under that server, and it does not
// hold the array's power failure for ever (in the disk action its card,
// on line, would keep the flush waiting). It is left on, and the array is
// flushed once its deadline has passed and then switched.
TEST_F(PowerFailUnitsTest, AUserServersUnitThatFeedsARunningServerIsLeftOn) {
  ASSERT_NO_FATAL_FAILURE(Build(Shape{}));
  const int outside = AddServer("srvc", "10.0.0.3", kRunFlagNormal);
  Feed(ups_o, outside);
  ReadAll(kUpsStatusOnBattery);
  netItem.SnmpList[ups_o].status = kUpsStatusOnLine;
  Reads(ups_o, kUpsStatusOnLine);
  const int64_t start = WallSeconds();
  int64_t flushed = 0;
  Run(120, kUpsStatusOff, [&] {
    if (flushed == 0 && Codes(0x80) > 0) flushed = WallSeconds() - start;
  });

  EXPECT_EQ(OutputCommandsTo(ups_o), 0) << "switched under srvc";
  EXPECT_EQ(OrdersTo(outside), 0);
  EXPECT_NE(netItem.SnmpList[ups_o].action, kActionDisk);
  EXPECT_EQ(Codes(0x80), 1) << "the array flushed once";
  EXPECT_GE(flushed, 360) << "before the unit's deadline";
  EXPECT_EQ(StorageOffsTo(dev), 1);
  EXPECT_EQ(StorageOffsTo(peer), 1);
  EXPECT_NE(netItem.SnmpList[dev].action, kActionPowerFail) << "the power failure is over";
}

// The same with the shared unit second in the other server's list: srvb
// stands on ups-b alone and on ups-x, which also feeds srvc outside the
// array. ups-x is left on under srvc; ups-b, which feeds srvb alone, goes.
TEST_F(PowerFailUnitsTest, AUserServersSecondUnitThatFeedsARunningServerIsLeftOn) {
  ASSERT_NO_FATAL_FAILURE(Build(Shape{}));
  const int outside = AddServer("srvc", "10.0.0.3", kRunFlagNormal);
  const int ups_x = AddItem("ups-x", "10.0.1.3", kItemTypeUps);
  Feed(ups_x, other);
  Feed(ups_x, outside);
  ReadAll(kUpsStatusOnBattery);
  netItem.SnmpList[ups_x].status = kUpsStatusOnLine;
  Reads(ups_x, kUpsStatusOnLine);
  Run(120, kUpsStatusOff);

  EXPECT_EQ(OutputCommandsTo(ups_x), 0) << "switched under srvc";
  EXPECT_EQ(OrdersTo(outside), 0);
  EXPECT_NE(netItem.SnmpList[ups_x].action, kActionDisk);
  EXPECT_EQ(OutputCommandsTo(ups_o), 1) << "srvb's unit of its own stays on";
  EXPECT_EQ(Codes(0x80), 1) << "the array flushed once";
  EXPECT_EQ(StorageOffsTo(dev), 1);
  EXPECT_EQ(StorageOffsTo(peer), 1);
  EXPECT_NE(netItem.SnmpList[dev].action, kActionPowerFail) << "the power failure is over";
}

}  // namespace
}  // namespace tarvex::test
