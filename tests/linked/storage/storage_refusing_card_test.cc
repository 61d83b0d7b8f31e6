// A storage array whose UPS card refuses its switch-off, through the
// master's action step: the array is flushed, its units are commanded in
// the call whose flush ended (a refusing card a bounded number of times),
// and the power failure of the array ends there. The mains' return, the
// servers, the master's own shutdown wait and a card that accepts late
// then find a finished sequence, not one that keeps going.
#include <algorithm>

#include "array_power_fail_fixture.h"

namespace tarvex::test {
namespace {

using RefusingCardTest = ArrayPowerFailTest;

// However long the card refuses, it is commanded a bounded number of
// times, all after the one flush, and the array's power failure ends with
// its units commanded: the other unit once, the refusing one waiting for
// the mains with the rest.
TEST_F(RefusingCardTest, ARefusingCardGetsABoundedNumberOfSwitchOffsAfterOneFlush) {
  struct Case {
    const char* name;
    bool device_refuses;  // else the peer's card refuses
    int32_t auto_return;  // 0: every round tries the command twice
  } const cases[] = {
      {"peer refuses", false, 1},
      {"device refuses", true, 1},
      {"peer refuses, units return by themselves", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Shape shape;
    shape.auto_return = c.auto_return;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    const int refusing = c.device_refuses ? dev : peer;
    const int accepting = c.device_refuses ? peer : dev;
    rec.failing_cards = {netItem.SnmpList[refusing].IpAddress};
    ASSERT_NO_FATAL_FAILURE(RunTheSequence());
    Steps(200);
    const long tries_per_round = c.auto_return == 0 ? 2 : 1;
    EXPECT_LE(StorageOffsTo(refusing), kDeviceOffRounds * tries_per_round);
    EXPECT_EQ(StorageOffsTo(accepting), 1);
    EXPECT_EQ(Codes(0x80), 1) << "one flush";
    EXPECT_EQ(Codes(0x90), 1);
    for (int k : {dev, peer}) {
      EXPECT_EQ(netItem.SnmpList[k].action, kActionWaitDeviceOn) << k;
    }
    EXPECT_NE(Log().find(" Zenthora UPS Off refused, left on (" + std::to_string(refusing) + ")"),
              std::string::npos);
  }
}

// The mains returns while the refused unit still runs on its battery (its
// card still refuses commands): the
// device's power-on starts (17 -> 20/18), switches the array's unit that
// went off back on, waits for the controller, and switches the user
// server's UPS on, which waited for the array.
TEST_F(RefusingCardTest, TheArraysPowerOnStartsWhenTheMainsReturns) {
  Shape shape;
  shape.master_uses_array = false;  // the server's UPS then waits for the array
  ASSERT_NO_FATAL_FAILURE(Build(shape));
  netItem.ServerList[other].RunFlag = PAVYR_M_POWER_FAIL_OFF;
  rec.failing_cards = {netItem.SnmpList[peer].IpAddress};
  ASSERT_NO_FATAL_FAILURE(RunTheSequence());
  ASSERT_EQ(netItem.SnmpList[ups_o].action, kActionWaitDeviceOn);

  // Mains back: what went off stays off until it is switched on.
  Reads(dev, kUpsStatusOff);
  Reads(peer, kUpsStatusOnLine);
  Reads(ups_o, kUpsStatusOff);
  Reads(ups_m, kUpsStatusOnLine);
  bool reached = false;
  for (int pass = 0; pass < 40 && CommandsTo("on", ups_o) == 0; ++pass) {
    MonitorPass();
    const int32_t a = netItem.SnmpList[dev].action;
    reached = reached || a == kActionDeviceRestored || a == kActionWarmUpOn;
    NetItemAction();
    ZenthoraMonitorCycle(st);
    if (CommandsTo("on", dev) > 0) Reads(dev, kUpsStatusOnLine);
  }
  EXPECT_TRUE(reached) << "the device's power-on began";
  EXPECT_GT(CommandsTo("on", dev), 0);
  EXPECT_EQ(CommandsTo("on", ups_o), 1) << "the user server's UPS is back on";
  EXPECT_EQ(Codes(0x80), 1) << "nothing flushed again";
}

// A user server brought back by hand while the array's card still
// refuses is not ordered down again; when it goes down once more and the
// card then accepts, no unit of the array goes off on the old flush.
TEST_F(RefusingCardTest, AServerBroughtBackIsNotOrderedDownAndALateAcceptNeedsANewFlush) {
  ASSERT_NO_FATAL_FAILURE(Build(Shape{}));
  rec.failing_cards = {netItem.SnmpList[peer].IpAddress};
  ASSERT_NO_FATAL_FAILURE(RunTheSequence());
  const int orders = OrdersTo(other);

  netItem.ServerList[other].RunFlag = kRunFlagNormal;
  netItem.SnmpList[ups_o].status = kUpsStatusOnLine;
  Steps(30);
  EXPECT_EQ(OrdersTo(other), orders) << "no second power-fail order";

  // The server went down again (by its own hand) and the card now accepts.
  netItem.ServerList[other].RunFlag = PAVYR_M_POWER_FAIL_OFF;
  netItem.SnmpList[ups_o].status = kUpsStatusOff;
  rec.failing_cards.clear();
  const long offs = StorageOffsTo(peer) + StorageOffsTo(dev);
  const long starts = Codes(0x80);
  Steps(30);
  const bool switched = StorageOffsTo(peer) + StorageOffsTo(dev) > offs;
  EXPECT_TRUE(!switched || Codes(0x80) > starts) << "a switch-off without a flush after the server ran";
}

// The master's power-fail wait for what feeds it ends once the array's
// units are commanded, whichever card refused and however the array is to
// come back; also when the master has no UPS of its own and waits on the
// array alone.
TEST_F(RefusingCardTest, TheMastersPowerFailWaitEnds) {
  struct Case {
    const char* name;
    Shape shape;
    const char* refusing;  // "peer", "dev" or ""
  } const cases[] = {
      {"no UPS of its own, peer refuses", {true, false, false, 1, 1}, "peer"},
      {"no UPS of its own, device refuses", {true, false, false, 1, 1}, "dev"},
      {"no UPS of its own, array stays off", {true, false, false, 1, 0}, ""},
      {"fed by the array's units, peer refuses", {true, false, true, 0, 1}, "peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_NO_FATAL_FAILURE(Build(c.shape));
    const std::string refusing = c.refusing;
    if (!refusing.empty()) {
      rec.failing_cards = {netItem.SnmpList[refusing == "dev" ? dev : peer].IpAddress};
    }
    Steps(1);  // the flush has begun
    EXPECT_FALSE(daemon::PowerFailFeedWaitOver(netItem)) << "before the array's power-off";
    ASSERT_NO_FATAL_FAILURE(RunTheSequence());
    EXPECT_EQ(netItem.ServerList[master].disk_action, dev);
    EXPECT_TRUE(daemon::PowerFailFeedWaitOver(netItem));
    Steps(20);
    EXPECT_TRUE(daemon::PowerFailFeedWaitOver(netItem)) << "and stays over";
  }
}


// ---- an array without storage controllers -------------------------------------------

// The device's power-off ends once its units are commanded: a card that
// refuses (a peer's, or the device's own after its peers went) is tried a
// bounded number of times, then its unit is left on, and the device's
// power failure ends.
TEST_F(RefusingCardTest, WithoutStorageARefusingCardGetsABoundedNumberOfSwitchOffs) {
  struct Case {
    const char* name;
    bool device_refuses;  // else the peer's card refuses
    int32_t auto_return;  // 0: the power-fail off, else the plain off
    int32_t delay;        // the refusing unit's PowerFailOffDelayTime
  } const cases[] = {
      {"peer, plain off", false, 1, 0},
      {"peer, power-fail off", false, 0, 0},
      {"peer, power-fail off refused once its delay has run", false, 0, 30},
      {"device, plain off", true, 1, 0},
      {"device, power-fail off refused once its delay has run", true, 0, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Shape shape;
    shape.storage = false;
    shape.auto_return = c.auto_return;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    const int refusing = c.device_refuses ? dev : peer;
    const int accepting = c.device_refuses ? peer : dev;
    netItem.SnmpList[refusing].PowerFailOffDelayTime = c.delay;
    rec.failing_cards = {netItem.SnmpList[refusing].IpAddress};
    Steps(260, 1);
    EXPECT_LE(StorageOffsTo(refusing), kDeviceOffRounds);
    EXPECT_EQ(StorageOffsTo(accepting), 1);
    EXPECT_EQ(netItem.SnmpList[accepting].action, kActionWaitDeviceOn);
    // Left on: the peer waits for the device's power-on; the device's own
    // OFF watch starts that power-on when it ends.
    EXPECT_EQ(netItem.SnmpList[refusing].action,
              c.device_refuses ? kActionPowerFailWatch : kActionWaitDeviceOn);
    EXPECT_NE(Log().find("refused, left on (" + std::to_string(refusing) + ")"),
              std::string::npos);
    EXPECT_EQ(OrdersTo(other), 0) << "the server was down before, and is not ordered down";
  }
}

// With the mains back the device's power-on runs although one of its units
// never went off, and switches the user server's UPS back on.
TEST_F(RefusingCardTest, WithoutStorageTheDevicesPowerOnStartsWhenTheMainsReturns) {
  for (const bool device_refuses : {false, true}) {
    SCOPED_TRACE(device_refuses ? "device refuses" : "peer refuses");
    Fresh();
    Shape shape;
    shape.storage = false;
    shape.master_uses_array = false;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    netItem.WarmUpNumberSt = 2;  // the lowest warm-up number the worker found
    const int refusing = device_refuses ? dev : peer;
    const int accepting = device_refuses ? peer : dev;
    rec.failing_cards = {netItem.SnmpList[refusing].IpAddress};
    Steps(5, 1);
    ASSERT_EQ(netItem.SnmpList[ups_o].action, kActionWaitDeviceOn);
    ASSERT_NE(netItem.SnmpList[dev].action, kActionPowerFail);

    // Mains back: the refused unit runs on, what went off stays off until
    // it is switched on.
    Reads(refusing, kUpsStatusOnLine);
    Reads(accepting, kUpsStatusOff);
    Reads(ups_o, kUpsStatusOff);
    Reads(ups_m, kUpsStatusOnLine);
    bool reached = false;
    for (int pass = 0; pass < 60 && CommandsTo("on", ups_o) == 0; ++pass) {
      MonitorPass();
      // The power-on runs from whichever of the device's units reaches it.
      for (int k : {dev, peer}) {
        const int32_t a = netItem.SnmpList[k].action;
        reached = reached || a == kActionDeviceRestored || a == kActionWarmUpOn;
      }
      NetItemAction();
      if (CommandsTo("on", accepting) > 0) Reads(accepting, kUpsStatusOnLine);
      clock.Advance(20000);
    }
    EXPECT_TRUE(reached) << "the device's power-on began";
    EXPECT_EQ(CommandsTo("on", accepting), 1);
    EXPECT_EQ(CommandsTo("on", ups_o), 1) << "the user server's UPS is back on";
  }
}

// A user server brought back by hand after the power-off, while a card of
// the array still refuses, gets no second power-fail order.
TEST_F(RefusingCardTest, WithoutStorageAServerBroughtBackIsNotOrderedDownAgain) {
  for (const bool device_refuses : {false, true}) {
    SCOPED_TRACE(device_refuses ? "device refuses" : "peer refuses");
    Fresh();
    Shape shape;
    shape.storage = false;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    netItem.ServerList[other].RunFlag = kRunFlagNormal;  // still up when the failure begins
    const int refusing = device_refuses ? dev : peer;
    rec.failing_cards = {netItem.SnmpList[refusing].IpAddress};
    Steps(1, 1);
    ASSERT_EQ(OrdersTo(other), 1);
    netItem.ServerList[other].RunFlag = PAVYR_M_POWER_FAIL_OFF;
    Steps(20, 1);

    netItem.ServerList[other].RunFlag = kRunFlagNormal;
    Steps(30, 1);
    EXPECT_EQ(OrdersTo(other), 1) << "no second power-fail order";
    EXPECT_LE(StorageOffsTo(refusing), kDeviceOffRounds);
  }
}

// A delayed power-fail off is no refusal: each unit's off goes out once,
// when its delay has run, and the sequence goes on after it.
TEST_F(RefusingCardTest, WithoutStorageADelayedPowerFailOffGoesOutAtItsTime) {
  struct Case {
    const char* name;
    const char* delayed;  // "peer", "dev" or "ups_o" (the other server's UPS)
  } const cases[] = {
      {"the peer's", "peer"},
      {"the device's own", "dev"},
      {"the user server's UPS", "ups_o"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Shape shape;
    shape.storage = false;
    shape.auto_return = 0;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    netItem.ServerList[other].type = kServerTypeLinked;  // not master-capable: its UPS may wait
    netItem.ServerList[other].RunFlag = PAVYR_POWEROFF_REQUEST;
    const std::string which = c.delayed;
    const int delayed = which == "peer" ? peer : which == "dev" ? dev : ups_o;
    netItem.SnmpList[delayed].PowerFailOffDelayTime = 30;
    Steps(5, 5);  // 25 s
    EXPECT_EQ(StorageOffsTo(delayed), 0) << "not before its time";
    Steps(20, 5);
    EXPECT_EQ(StorageOffsTo(delayed), 1);
    for (int k : {dev, peer, ups_o, ups_m}) EXPECT_EQ(StorageOffsTo(k), 1) << k;
    EXPECT_NE(netItem.SnmpList[dev].action, kActionPowerFail);
    for (int k : {peer, ups_o, ups_m}) {
      EXPECT_NE(netItem.SnmpList[k].action, kActionDisk) << k;
    }
    EXPECT_EQ(Log().find("left on"), std::string::npos);
  }
}

// A user server's UPS whose card refuses is tried a bounded number of
// times and left on; the array waits for what a switch-off would have
// given that server (with storage, the flush comes only then), and the
// device's power-off and the master's power-fail wait end.
TEST_F(RefusingCardTest, ARefusingUserServersUpsIsLeftAndTheSequenceEnds) {
  struct Case {
    const char* name;
    bool storage;
    bool masters_own;  // the master's UPS refuses, else the other server's
  } const cases[] = {
      {"with storage, the other server's UPS", true, false},
      {"with storage, the master's own UPS", true, true},
      {"without storage, the other server's UPS", false, false},
      {"without storage, the master's own UPS", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Shape shape;
    shape.storage = c.storage;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    const int refusing = c.masters_own ? ups_m : ups_o;
    netItem.SnmpList[refusing].status = kUpsStatusOnBattery;
    rec.failing_cards = {netItem.SnmpList[refusing].IpAddress};
    Steps(20, 10);  // 200 s: a switch-off it had taken would still be running
    if (c.storage) {
      EXPECT_EQ(Codes(0x80), 0) << "no flush while the server may still have power";
      EXPECT_EQ(StorageOffsTo(dev) + StorageOffsTo(peer), 0);
    }
    Steps(80, 10);
    EXPECT_LE(StorageOffsTo(refusing), kDeviceOffRounds);
    EXPECT_EQ(netItem.SnmpList[refusing].action, kActionWaitDeviceOn);
    EXPECT_EQ(StorageOffsTo(dev), 1);
    EXPECT_EQ(StorageOffsTo(peer), 1);
    EXPECT_NE(netItem.SnmpList[dev].action, kActionPowerFail);
    if (c.storage) {
      EXPECT_EQ(Codes(0x80), 1);
    }
    EXPECT_TRUE(daemon::PowerFailFeedWaitOver(netItem));
  }
}

// A user server's UPS whose card refuses while it is on its own mains (the
// array's feed failed, not the server's): left on, it reads on line, and the
// UPS monitor, which takes a unit on line for one whose watch is over, must
// not hand it back to the array's power-off as a unit still to switch. The
// card is tried a bounded number of times, and the array is flushed once,
// when the unit's deadline has passed, then switched off.
TEST_F(RefusingCardTest, AUserServersUpsOnMainsThatRefusesIsLeftForGood) {
  ASSERT_NO_FATAL_FAILURE(Build(Shape{}));
  rec.failing_cards = {netItem.SnmpList[ups_o].IpAddress};
  netItem.SnmpList[ups_o].status = kUpsStatusOnLine;
  Reads(ups_o, kUpsStatusOnLine);
  Reads(ups_m, kUpsStatusOff);
  Reads(dev, kUpsStatusOnBattery);
  Reads(peer, kUpsStatusOnBattery);
  for (int pass = 0; pass < 150; ++pass) {  // 25 minutes
    MonitorPass();
    NetItemAction();
    ZenthoraMonitorCycle(st);
    clock.Advance(10000);
  }
  EXPECT_LE(StorageOffsTo(ups_o), kDeviceOffRounds);
  EXPECT_EQ(Codes(0x80), 1) << "one flush";
  EXPECT_EQ(StorageOffsTo(dev), 1);
  EXPECT_EQ(StorageOffsTo(peer), 1);
  EXPECT_NE(netItem.SnmpList[dev].action, kActionPowerFail) << "the power failure is over";
}

// A delayed power-fail off that the card refused once its delay had run
// leaves no start time behind: when the unit is back on the mains and a
// later failure of its own needs it off, the delay counts anew from that
// failure instead of the off going out at once, under servers that may
// still run their power-fail jobs.
TEST_F(RefusingCardTest, ALeftOnUnitsDelayCountsAnewInTheNextFailure) {
  struct Case {
    const char* name;
    bool storage;
    bool device;  // the device's own unit refuses, else the other server's UPS
  } const cases[] = {
      {"a user server's UPS, with storage", true, false},
      {"the device's own unit, without storage", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    {
      std::lock_guard<std::mutex> lock(g_readings_mu);
      g_readings.clear();
    }
    Shape shape;
    shape.auto_return = 0;
    shape.storage = c.storage;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    netItem.ServerList[other].type = kServerTypeLinked;  // not master-capable: its UPS may wait
    netItem.ServerList[other].RunFlag = PAVYR_POWEROFF_REQUEST;
    const int k = c.device ? dev : ups_o;
    NetItemSnmp& u = netItem.SnmpList[k];
    u.PowerFailOffDelayTime = 30;
    u.status = kUpsStatusOnBattery;
    rec.failing_cards = {u.IpAddress};
    Reads(ups_o, kUpsStatusOnBattery);
    Reads(ups_m, kUpsStatusOff);
    Reads(dev, kUpsStatusOnBattery);
    Reads(peer, kUpsStatusOnBattery);
    const std::string left_on = "refused, left on (" + std::to_string(k) + ")";
    ASSERT_TRUE(RunUntil(200, 10, [&] { return Log().find(left_on) != std::string::npos; }));

    // The mains returns; the unit that never went off is back to normal.
    for (int j : {dev, peer, ups_o}) Reads(j, kUpsStatusOnLine);
    ASSERT_TRUE(RunUntil(100, 10, [&] { return u.action == kActionNormal; }));

    // A failure of its own, the card accepting now.
    rec.failing_cards.clear();
    const long before = StorageOffsTo(k);
    Reads(k, kUpsStatusOnBattery, 600);
    RunUntil(3, 5, [] { return false; });  // 15 s
    EXPECT_EQ(StorageOffsTo(k), before) << "not before its delay";
    RunUntil(6, 5, [] { return false; });
    EXPECT_EQ(StorageOffsTo(k), before + 1);
  }
}

// A user server whose UPS was left on comes back (by hand) before the array
// was flushed, and goes down again: the flush waits as long from that new
// going down as it would have from the first, since the server, still
// powered, may write until then.
TEST_F(RefusingCardTest, AServerBackOnALeftOnUpsRestartsTheFlushWait) {
  ASSERT_NO_FATAL_FAILURE(Build(Shape{}));
  NetItemSnmp& u = netItem.SnmpList[ups_o];
  u.status = kUpsStatusOnBattery;
  rec.failing_cards = {u.IpAddress};
  Reads(ups_o, kUpsStatusOnBattery);
  Reads(ups_m, kUpsStatusOff);
  Reads(dev, kUpsStatusOnBattery);
  Reads(peer, kUpsStatusOnBattery);
  const std::string left_on = "refused, left on (" + std::to_string(ups_o) + ")";
  ASSERT_TRUE(RunUntil(20, 10, [&] { return Log().find(left_on) != std::string::npos; }));

  netItem.ServerList[other].RunFlag = kRunFlagNormal;  // back by hand
  RunUntil(10, 10, [] { return false; });
  ASSERT_EQ(Codes(0x80), 0);
  netItem.ServerList[other].RunFlag = PAVYR_M_POWER_FAIL_OFF;  // and down again
  const int64_t down = WallSeconds();
  ASSERT_TRUE(RunUntil(200, 10, [&] { return Codes(0x80) > 0; }));
  EXPECT_GE(WallSeconds() - down, Sleep_or_Off_actionTime) << "flushed too soon after it went down";
  EXPECT_LE(StorageOffsTo(ups_o), 2 * kDeviceOffRounds);
  ASSERT_TRUE(RunUntil(100, 10, [&] { return StorageOffsTo(dev) > 0; }));
  EXPECT_EQ(Codes(0x80), 1);
}

// A user server's UPS left on while on its own mains, whose server then
// reports its shutdown done (4): the master's request 4 for that server
// finds the unit still waiting (17), not one whose wait the UPS monitor
// took for over, and leaves it to the device's sequence instead of
// commanding the refusing card on every action step.
TEST_F(RefusingCardTest, AServersOffRequestLeavesItsUpsLeftOnAlone) {
  for (const bool storage : {true, false}) {
    SCOPED_TRACE(storage ? "with storage" : "without storage");
    Fresh();
    {
      std::lock_guard<std::mutex> lock(g_readings_mu);
      g_readings.clear();
    }
    Shape shape;
    shape.master_uses_array = false;
    shape.storage = storage;
    ASSERT_NO_FATAL_FAILURE(Build(shape));
    rec.failing_cards = {netItem.SnmpList[ups_o].IpAddress};
    netItem.SnmpList[ups_o].status = kUpsStatusOnLine;
    Reads(ups_o, kUpsStatusOnLine);
    Reads(ups_m, kUpsStatusOnLine);
    Reads(dev, kUpsStatusOnBattery);
    Reads(peer, kUpsStatusOnBattery);
    RunUntil(10, 10, [] { return false; });
    ASSERT_NE(Log().find("refused, left on (" + std::to_string(ups_o) + ")"), std::string::npos);
    netItem.ServerList[other].RunFlag = PAVYR_POWEROFF_REQUEST;  // its jobs done
    RunUntil(100, 10, [] { return false; });
    EXPECT_LE(StorageOffsTo(ups_o), kDeviceOffRounds);
    EXPECT_EQ(netItem.ServerList[other].RunFlag, kRunFlagOffAfterPowerFail);
  }
}

}  // namespace
}  // namespace tarvex::test
