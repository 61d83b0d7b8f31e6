// The UPS state machine, one reading at a time on the virtual clock: a
// table of cases, each a short story of readings from a starting state,
// checked by the item's fields and the syslog events it raised.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ups_fixture.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// One reading in the story: the clock moves advance seconds, then the reading goes through the
// decision.
struct Step {
  int64_t advance;  // seconds before this reading
  UpsReading reading;
};

// An answered reading with the given status, seconds on battery, input voltage and temperature;
// UpsTest::Reading fills in the rest.
UpsReading R(int status, int battrun = 0, int involt = 100, int temp = 25) {
  return UpsTest::Reading(status, battrun, involt, temp);
}

// A default UpsReading, which the cases use as a card that did not answer.
UpsReading Silent() { return UpsReading{}; }

// Status kUpsStatusOnBattery with 10 s of battery time and the self-test cause. The input voltage
// decides the outcome: at 100 the status stays 2 and Battrun stays 0, while at 70 it counts as a
// power failure.
UpsReading SelfTestReading(int involt) {
  UpsReading r = R(kUpsStatusOnBattery, 10, involt);
  r.cause = kFailCauseSelfTest;
  return r;
}

// `n` readings `every` seconds apart.
std::vector<Step> Repeat(int n, int64_t every, const UpsReading& r) {
  // Every copy advances by the same amount, so Repeat(12, 8, Silent()) is 96 s of silence.
  return std::vector<Step>(n, Step{every, r});
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One row of the table. setup edits netItem after the fixture has built the topology. status and
// action are the expected final values, events lists the syslog keys in order, and more, when set,
// checks anything else.
struct Case {
  const char* name;
  std::function<void(NetItem&)> setup;
  std::vector<Step> steps;
  int32_t status;
  int32_t action;
  std::vector<std::string> events;  // catalogue keys raised, in order
  std::function<void(const NetItem&, const NetItemA&)> more = nullptr;
};

// ups1 (item 0) feeds srva (0) and srvb (1).
class MonitorTable : public UpsTest {
 protected:
  // srva is the control server, this server and the master; ups1 is item 0 and feeds both servers.
  MonitorTable() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvb", "10.0.0.2");
    AddItem("ups1", "10.0.1.1");
    Feed(0, 0);
    Feed(0, 1);
    SetMe(0);
    SetMaster(0);
  }
};

// Keeps each syslog line up to its first '(', so "YR_SLOG_SNMP_PFAIL( UPS(ups1)... )" becomes its
// key. A line without '(' stays whole, because substr reads npos as the end.
std::vector<std::string> Keys(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) out.push_back(l.substr(0, l.find('(')));
  return out;
}

// Steps are mostly 8 s apart, and an untouched item ends at status 2 and action 0. Battrun 1
// leaves status 2, while 2, 10 and 18 raise one PFAIL. Three status-4 readings raise PFAIL_L once.
// Four 70-degree readings raise nothing, but five raise TEMP once. After their event, the boost
// and temperature counts rest at 99.
const Case kCases[] = {
    {"OneSecondOnBatteryIsNotAPowerFailure", nullptr, {{8, R(3, 1)}}, 2, 0, {},
     [](const NetItem& t, const NetItemA&) { EXPECT_EQ(t.SnmpList[0].Battrun, 1); }},
    {"TwoSecondsOnBatteryRaiseThePowerFailureOnce", nullptr,
     {{8, R(3, 2)}, {8, R(3, 10)}, {8, R(3, 18)}}, 3, 0, {"YR_SLOG_SNMP_PFAIL"}},
    {"BatteryTimeOverCountsAsOnBattery", nullptr, {{8, R(2, 65)}, {8, R(2, 66)}}, 3, 0,
     {"YR_SLOG_SNMP_PFAIL"}},
    {"SelfTestWithMainsIsNoBatteryTime", nullptr, {{8, SelfTestReading(100)}}, 2, 0, {},
     [](const NetItem& t, const NetItemA&) { EXPECT_EQ(t.SnmpList[0].Battrun, 0); }},
    {"SelfTestWithoutMainsCounts", nullptr, {{8, SelfTestReading(70)}}, 3, 0,
     {"YR_SLOG_SNMP_PFAIL"}},
    {"AnswerEveryOtherTimeNeverBreaksTheLink", nullptr,
     [] {
       // Twenty readings alternate silent and answered every 8 s, and the last one answers. With
       // no SNMP_ERROR and errorSince back at 0, a 16 s gap never breaks the link.
       std::vector<Step> s;
       for (int i = 0; i < 20; ++i) s.push_back({8, i % 2 == 0 ? Silent() : R(2)});
       return s;
     }(),
     2, 0, {},
     [](const NetItem& t, const NetItemA&) { EXPECT_EQ(t.SnmpList[0].errorSince, 0); }},
    {"LongSilenceIsOneLinkErrorAndContactRestoresTheAction",
     [](NetItem& t) {
       // The item is already in a power failure with PFAIL latched at 99, so the closing
       // on-battery reply raises no second PFAIL. Twelve silences (96 s) raise one SNMP_ERROR, and
       // the reply brings back kActionPowerFail with active 1.
       t.SnmpList[0].action = kActionPowerFail;
       t.SnmpList[0].status = kUpsStatusOnBattery;
       t.SnmpList[0].pfailLatch = 99;
     },
     Join({Repeat(12, 8, Silent()), {{8, R(3, 200)}}}), 3, kActionPowerFail,
     {"YR_SLOG_SNMP_ERROR"},
     [](const NetItem& t, const NetItemA&) {
       EXPECT_EQ(t.SnmpList[0].actionSaved, kActionPowerFail);
       EXPECT_EQ(t.SnmpList[0].errorSince, 0);
       EXPECT_EQ(t.SnmpList[0].active, 1);
     }},
    {"LinkErrorKeepsAWaitingDeviceAction",
     [](NetItem& t) {
       // A type 3 item is waiting for its device. Nine silences (72 s) drop the status to kNoItem
       // and log SNMP_ERROR, but the waiting action is kept and also held in actionSaved.
       t.SnmpList[0].type = 3;
       t.SnmpList[0].action = kActionWaitDeviceOn;
     },
     Repeat(9, 8, Silent()), kNoItem, kActionWaitDeviceOn, {"YR_SLOG_SNMP_ERROR"},
     [](const NetItem& t, const NetItemA&) {
       EXPECT_EQ(t.SnmpList[0].actionSaved, kActionWaitDeviceOn);
       EXPECT_EQ(t.SnmpList[0].active, 0);
     }},
    {"NotMonitoredItemNeverBreaks",
     [](NetItem& t) { t.SnmpList[0].action = kActionNotMonitored; },
     Repeat(20, 8, Silent()), 2, kActionNotMonitored, {},
     [](const NetItem& t, const NetItemA&) { EXPECT_EQ(t.SnmpList[0].errorSince, 0); }},
    {"StorageUpsOffWaitsErrWaitTime",
     [](NetItem& t) {
       // Storage mode with a 100 s ErrWaitTime, on an item that reads off. Twelve silences are 96
       // s, so errorSince is set but the link is not yet broken.
       t.StorageBlock.Storage = 1;
       t.StorageBlock.ErrWaitTime = 100;
       t.SnmpList[0].status = kUpsStatusOff;
       t.SnmpList[0].active = 0;
     },
     Repeat(12, 8, Silent()), kUpsStatusOff, kActionNormal, {},
     [](const NetItem& t, const NetItemA&) { EXPECT_GT(t.SnmpList[0].errorSince, 0); }},
    {"StorageUpsOffBreaksAfterErrWaitTime",
     [](NetItem& t) {
       // Fourteen silences are 112 s, past the 100 s wait, so the link breaks and one SNMP_ERROR
       // is raised.
       t.StorageBlock.Storage = 1;
       t.StorageBlock.ErrWaitTime = 100;
       t.SnmpList[0].status = kUpsStatusOff;
     },
     Repeat(14, 8, Silent()), kNoItem, kActionLinkError, {"YR_SLOG_SNMP_ERROR"}},
    {"ThreeBoostsRaiseOneEvent", nullptr, Repeat(5, 8, R(4)), 4, 0, {"YR_SLOG_SNMP_PFAIL_L"}},
    {"BoostsCountAcrossOnLineUntilARestore", nullptr,
     {{8, R(4)}, {8, R(4)}, {8, R(2)}, {8, R(4)}}, 4, 0, {"YR_SLOG_SNMP_PFAIL_L"},
     [](const NetItem& t, const NetItemA&) { EXPECT_EQ(t.SnmpList[0].boostCount, 99); }},
    {"RestoreOnLineClearsTheBoostEvent", nullptr,
     Join({Repeat(3, 8, R(4)), {{8, R(2)}}, Repeat(3, 8, R(4))}), 4, 0,
     {"YR_SLOG_SNMP_PFAIL_L", "YR_SLOG_SNMP_PFAIL_RESTORE", "YR_SLOG_SNMP_PFAIL_L"}},
    {"ThreeTrimsRaiseOneEvent", nullptr, Repeat(4, 8, R(12)), 12, 0, {"YR_SLOG_SNMP_PFAIL_U"}},
    {"BoostWithoutInputIsNotBelieved", nullptr, {{8, R(4, 0, 5)}}, 2, 0, {}},
    {"BoostAfterBatteryIsNoPowerReturn",
     [](NetItem& t) {
       // The deadline 0x7fffffff lies beyond any time the case reaches, so the watch cannot time
       // out. An on-line reading after a boost status leaves srvb off and the recovery watch in
       // place.
       t.SnmpList[0].status = kUpsStatusOnSmartBoost;
       t.SnmpList[0].action = kActionRecoveryWatch;
       t.SnmpList[0].actionTimer = 0x7fffffff;
       t.ServerList[1].RunFlag = kRunFlagOffAfterPowerFail;
     },
     {{8, R(2)}}, 2, kActionRecoveryWatch, {},
     [](const NetItem& t, const NetItemA&) {
       EXPECT_EQ(t.ServerList[1].RunFlag, kRunFlagOffAfterPowerFail);
     }},
    {"FiveOutOfRangeTemperaturesRaiseOneEvent", nullptr, Repeat(7, 8, R(2, 0, 100, 70)), 2, 0,
     {"YR_SLOG_SNMP_TEMP"},
     [](const NetItem& t, const NetItemA&) { EXPECT_EQ(t.SnmpList[0].tempCount, 99); }},
    {"FourOutOfRangeTemperaturesRaiseNothing", nullptr, Repeat(4, 8, R(2, 0, 100, 70)), 2, 0,
     {}},
    {"TimedSleepAfterPowerFailIsARecoveryWatch",
     [](NetItem& t) { t.SnmpList[0].action = kActionPowerFailWatch; },
     {{8, R(5)}}, 5, kActionRecoveryWatch, {},
     [](const NetItem& t, const NetItemA&) {
       // A status 5 reading after a power-fail watch leaves the output inactive and records the
       // time it went off.
       EXPECT_EQ(t.SnmpList[0].active, 0);
       EXPECT_GT(t.SnmpList[0].upsOfftime, 0);
     }},
    {"TimedSleepAfterOrderedSleepIsASleepRecovery",
     [](NetItem& t) { t.SnmpList[0].action = kActionSleepOffWatch; },
     {{8, R(5)}}, 5, kActionSleepRecovery, {}},
    {"TimedSleepOfAPartialFailure",
     [](NetItem& t) { t.SnmpList[0].action = kActionPartialPowerFail; },
     {{8, R(5)}}, 5, kActionRecoveryWatch, {}},
    {"SleepUntilPowerReturnIsAlwaysARecoveryWatch", nullptr, {{8, R(11)}}, 11,
     kActionRecoveryWatch, {}},
    {"PowerReturnAfterSleepReleasesWaitingServers",
     [](NetItem& t) {
       // A return on line from a sleep until power return releases both servers to
       // kRunFlagWaitPowerOn, whichever off flag each held, and the action ends at normal.
       t.SnmpList[0].status = kUpsStatusSleepingUntilPowerReturn;
       t.SnmpList[0].action = kActionRecoveryWatch;
       t.ServerList[0].RunFlag = PAVYR_M_POWER_FAIL_OFF;
       t.ServerList[1].RunFlag = kRunFlagOffAfterPowerFail;
     },
     {{8, R(2)}}, 2, kActionNormal, {},
     [](const NetItem& t, const NetItemA&) {
       EXPECT_EQ(t.ServerList[0].RunFlag, kRunFlagWaitPowerOn);
       EXPECT_EQ(t.ServerList[1].RunFlag, kRunFlagWaitPowerOn);
     }},
    {"PowerReturnAfterOrderedSleepReleasesWaitingServers",
     [](NetItem& t) {
       // After an ordered sleep, only srvb, which is marked off after the power failure, is
       // released. srva is not set here and ends at kRunFlagNormal.
       t.SnmpList[0].status = kUpsStatusTimedSleeping;
       t.SnmpList[0].action = kActionSleepRecovery;
       t.ServerList[1].RunFlag = kRunFlagOffAfterPowerFail;
     },
     {{8, R(2)}}, 2, kActionNormal, {},
     [](const NetItem& t, const NetItemA&) {
       EXPECT_EQ(t.ServerList[0].RunFlag, kRunFlagNormal);
       EXPECT_EQ(t.ServerList[1].RunFlag, kRunFlagWaitPowerOn);
     }},
    {"PowerReturnOfALinkedDeviceRestoresIt",
     [](NetItem& t) {
       // A type 3 item is off in a recovery watch; an on-line reading restores the device, and the
       // status takes the reading.
       t.SnmpList[0].type = 3;
       t.SnmpList[0].status = kUpsStatusOff;
       t.SnmpList[0].action = kActionRecoveryWatch;
     },
     {{8, R(2)}}, 2, kActionDeviceRestored, {}},
    {"PowerReturnDuringAPowerFailureKeepsTheStage",
     [](NetItem& t) {
       // Power returns while the power-fail watch still has a far deadline, so the status follows
       // the reading but the watch stage stays.
       t.SnmpList[0].status = kUpsStatusOnBattery;
       t.SnmpList[0].action = kActionPowerFailWatch;
       t.SnmpList[0].actionTimer = 0x7fffffff;
     },
     {{8, R(2)}}, 2, kActionPowerFailWatch, {}},
    {"PowerReturnEndsAPendingDelayedSwitchOff",
     [](NetItem& t) {
       // A delayed switch-off is due 30 s after kStartWall, and the reading at +8 comes first. The
       // on-line reading clears the start time and returns the action to normal.
       t.SnmpList[0].status = kUpsStatusOnBattery;
       t.SnmpList[0].action = kActionPartialPowerFail;
       t.SnmpList[0].PowerFailOffStartTime = 1796000030;
     },
     {{8, R(2)}}, 2, kActionNormal, {},
     [](const NetItem& t, const NetItemA&) { EXPECT_EQ(t.SnmpList[0].PowerFailOffStartTime, 0); }},
    {"DeviceBeingSwitchedOnKeepsItsStatus",
     [](NetItem& t) {
       // A type 3 item that is being switched back on keeps status off, even though the card reads
       // on line.
       t.SnmpList[0].type = 3;
       t.SnmpList[0].status = kUpsStatusOff;
       t.SnmpList[0].action = kActionDeviceRestored;
     },
     {{8, R(2)}}, kUpsStatusOff, kActionDeviceRestored, {}},
    {"PowerFailOffWatchTimesOut",
     [](NetItem& t) {
       // Tracing the steps: the first reading at +8 sets the deadline to +578. The reading at +578
       // is still watching, as the next case checks, and the one at +579 ends the watch.
       t.SnmpList[0].status = kUpsStatusOnBattery;
       t.SnmpList[0].action = kActionPowerFailWatch;
       t.SnmpList[0].pfailLatch = 99;
     },
     // Deadline: 360 + 120 + 90 s after the first reading.
     {{8, R(3, 100)}, {570, R(3, 670)}, {1, R(3, 671)}}, 3, kActionNormal, {},
     [](const NetItem& t, const NetItemA&) {
       // The output counts as supplying again; its on-time starts afresh.
       EXPECT_EQ(t.SnmpList[0].active, 1);
       EXPECT_EQ(t.SnmpList[0].onTime, 1);
     }},
    {"PowerFailOffWatchHoldsTheOutputInactive",
     [](NetItem& t) {
       t.SnmpList[0].status = kUpsStatusOnBattery;
       t.SnmpList[0].action = kActionPowerFailWatch;
       t.SnmpList[0].pfailLatch = 99;
     },
     {{8, R(3, 100)}, {570, R(3, 670)}}, 3, kActionPowerFailWatch, {},
     [](const NetItem& t, const NetItemA&) {
       // A reading exactly at the deadline keeps the watch; the deadline is the first reading's
       // time plus 570.
       EXPECT_EQ(t.SnmpList[0].active, 0);
       EXPECT_EQ(t.SnmpList[0].actionTimer, 1796000008 + 570);
     }},
    {"PowerFailOffWatchOnBatteryEndsAtItsDeadline",
     [](NetItem& t) {
       // A deadline already set at +100 is kept, not restarted. Readings at +8 and +98 keep
       // watching, and the one at +106 ends it. In this case and the one above, onTime equals the
       // seconds since the previous reading: 8 here and 1 there.
       t.SnmpList[0].status = kUpsStatusOnBattery;
       t.SnmpList[0].action = kActionPowerFailWatch;
       t.SnmpList[0].actionTimer = 1796000100;
       t.SnmpList[0].pfailLatch = 99;
     },
     {{8, R(3, 100)}, {90, R(3, 190)}, {8, R(3, 198)}}, 3, kActionNormal, {},
     [](const NetItem& t, const NetItemA&) {
       // The output counts as supplying again; its on-time starts afresh.
       EXPECT_EQ(t.SnmpList[0].active, 1);
       EXPECT_EQ(t.SnmpList[0].onTime, 8);
     }},
    {"OffWatchTimesOutOnLine",
     [](NetItem& t) {
       // The off watch has a deadline at +10. The reading at +8 keeps it, and the one at +16 times
       // it out to normal.
       t.SnmpList[0].action = kActionSleepOffWatch;
       t.SnmpList[0].actionTimer = 1796000010;
     },
     {{8, R(2)}, {8, R(2)}}, 2, kActionNormal, {}},
    {"BypassAndHardwareFailureLatch", nullptr, {{8, R(9)}, {8, R(6)}, {8, R(10)}, {8, R(10)}}, 10,
     0, {"YR_SLOG_SNMP_PFAIL_M", "YR_SLOG_SNMP_PFAIL_M"}},
    {"UnknownStatusIsStoredAsRead", nullptr, {{8, R(8)}}, 8, 0, {}},
    {"OffDeviceStartsItsWarmUp",
     [](NetItem& t) {
       // A type 3 item with auto return and warm-up number 1, equal to WarmUpNumberSt. A status 7
       // reading starts the restore while the status stays off.
       t.SnmpList[0].type = 3;
       t.SnmpList[0].AutoReturnSw = 1;
       t.SnmpList[0].WarmUpNumber = 1;
       t.SnmpList[0].action = kActionWaitDeviceOn;
       t.WarmUpNumberSt = 1;
     },
     {{8, R(7)}}, kUpsStatusOff, kActionDeviceRestored, {}},
    {"OffDeviceWithoutMainsWaits",
     [](NetItem& t) {
       // Unlike the case above, no warm-up number is set and the input voltage is kNoItem, so the
       // device keeps waiting.
       t.SnmpList[0].type = 3;
       t.SnmpList[0].AutoReturnSw = 1;
       t.SnmpList[0].action = kActionWaitDeviceOn;
     },
     {{8, R(7, 0, kNoItem)}}, kUpsStatusOff, kActionWaitDeviceOn, {}},
};

class MonitorCases : public MonitorTable, public ::testing::WithParamInterface<Case> {};

// Each row runs on a fresh MonitorTable: setup runs first, then every step moves the clock and
// reads item 0.
TEST_P(MonitorCases, Row) {
  const Case& c = GetParam();
  if (c.setup) c.setup(netItem);
  for (const Step& s : c.steps) {
    Advance(s.advance);
    Read(0, s.reading);
  }
  const NetItemSnmp& u = netItem.SnmpList[0];
  EXPECT_EQ(u.status, c.status);
  EXPECT_EQ(u.action, c.action);
  EXPECT_EQ(Keys(World().syslog), c.events);
  if (c.more) c.more(netItem, netItem_a);
}

// The case name becomes the test name, so names must be unique and use only letters, digits and
// underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Table, MonitorCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the rest, on the same fixture -------------------------------------------

TEST_F(MonitorTable, EventsCarryTheCatalogueTextAndTheItem) {
  // No time passes between these readings. The 2 s battery reading raises PFAIL, and five
  // 80-degree readings raise one TEMP line that carries the reading and the configured range 0 to
  // 65.
  Read(0, R(3, 2));
  for (int i = 0; i < 5; ++i) Read(0, R(3, 20, 100, 80));
  EXPECT_EQ(World().syslog,
            (std::vector<std::string>{
                "YR_SLOG_SNMP_PFAIL( UPS(ups1):[IP=10.0.1.1] )\n",
                "YR_SLOG_SNMP_TEMP( UPS(ups1):[IP=10.0.1.1]   now:80 deg C  configuration range(0 "
                "- 65) )\n"}));
}

// Two readings that say replacement is needed raise event 1434 once. The not-needed reading then
// stores the value and clears the latch without raising an event.
TEST_F(MonitorTable, BatteryReplacementRaisesItsEventOnChange) {
  UpsReading r = R(2);
  r.detailed = true;
  r.battery_needs = kBatteryReplaceNeeded;
  Read(0, r);
  Read(0, r);
  r.battery_needs = kBatteryReplaceNotNeeded;
  Read(0, r);
  EXPECT_EQ(World().events, (std::vector<std::string>{"1434: UPS(ups1):[IP=10.0.1.1] "}));
  EXPECT_EQ(netItem.SnmpList[0].batteryNeeds, kBatteryReplaceNotNeeded);
  EXPECT_EQ(netItem.SnmpList[0].batteryLatch, 0);
  // An indicator that was not read is a value of its own: stored and logged.
  r.battery_needs = kNoItem;
  // kNoItem is read twice; its log line must appear once across both readings, and no event is
  // added.
  std::vector<std::string> lines = Read(0, r).log;
  EXPECT_EQ(netItem.SnmpList[0].batteryNeeds, kNoItem);
  for (const std::string& l : Read(0, r).log) lines.push_back(l);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "batteryneeds no Status1 UPS(ups1):[IP=10.0.1.1] "),
            1)
      << "logged on the change only";
  EXPECT_EQ(World().events.size(), 1u);
}

// Both storage settings put the status on line and log the ON? question. Only storage 1 also
// switches the action to kActionDeviceRestored, with its own log line placed first.
TEST_F(MonitorTable, PowerReturnToAWaitingDeviceAsksEvenWhenStorageSwitchesIt) {
  for (int storage : {0, 1}) {
    SCOPED_TRACE(storage);
    NetItemSnmp& u = netItem.SnmpList[0];
    u.type = kItemTypeDeviceFirst;
    u.status = kUpsStatusOff;
    u.action = kActionWaitDeviceOn;
    netItem.StorageBlock.Storage = storage;
    const std::vector<std::string> lines = Read(0, R(2)).log;
    EXPECT_EQ(u.action, storage == 1 ? kActionDeviceRestored : kActionWaitDeviceOn);
    EXPECT_EQ(u.status, kUpsStatusOnLine);
    std::vector<std::string> want;
    if (storage == 1) want.push_back(" Zenthora SNMP(0)[ups1]  [7] -> ON！");
    want.push_back(" SNMP(0)[ups1]  [7] -> ON? at SnmpAction_Wait_ON_P_D");
    EXPECT_EQ(lines, want);
  }
}

// onTime goes 0, then 8. When the wall clock is set back an hour it holds at 8, the next 8 s make
// it 16, and a status 7 reading resets it to 0.
TEST_F(MonitorTable, OnTimeStartsAtZeroAndNeverStepsBack) {
  NetItemSnmp& u = netItem.SnmpList[0];
  Read(0, R(2));
  EXPECT_EQ(u.onTime, 0);
  Advance(8);
  Read(0, R(2));
  EXPECT_EQ(u.onTime, 8);
  clock_.SetWall(Now() - 3600);  // the wall clock is set back an hour
  Read(0, R(2));
  EXPECT_EQ(u.onTime, 8);
  Advance(8);
  Read(0, R(2));
  EXPECT_EQ(u.onTime, 16);
  Read(0, R(7));
  EXPECT_EQ(u.onTime, 0);
}

// With result 0 and input voltage kNoItem, inputOk becomes 0 but errorSince stays 0, so a partial
// answer is not treated as silence. The next full reading sets inputOk to 1 and stores 100.
TEST_F(MonitorTable, UnreadInputVoltageIsNoMains) {
  UpsReading partial = R(2, 0, kNoItem);
  partial.result = 0;  // status and battery time read, the rest not
  Read(0, partial);
  EXPECT_EQ(netItem.SnmpList[0].inputOk, 0);
  EXPECT_EQ(netItem.SnmpList[0].errorSince, 0);
  Read(0, R(2, 0, 100));
  EXPECT_EQ(netItem.SnmpList[0].inputOk, 1);
  EXPECT_EQ(netItem.SnmpList[0].involt, 100);
}

// With the member reported disabled and partingLatch at 99, the decision sets sync_return, clears
// the latch and raises PARTING_RESTORE. Its first log line shows the stored values beside the
// earlier ones.
TEST_F(MonitorTable, SyncGroupValuesAreStoredAndTheGroupRejoinedOnRestore) {
  NetItemSnmp& u = netItem.SnmpList[0];
  u.SCG_MGN = 5;
  u.partingLatch = 99;
  UpsReading r = R(2);
  r.scg = true;
  r.scg_mgn = 5;
  r.scg_onoff = kSyncMemberDisabled;
  r.scg_psd = 120;
  r.scg_rbco = 10;
  r.scg_n = 2;
  snprintf(r.sync_sts, sizeof r.sync_sts, "%s", "0000010000");
  const UpsEffects fx = Read(0, r);
  EXPECT_EQ(u.SCG_MGN_now, 5);
  EXPECT_EQ(u.SCGN, 2);
  EXPECT_STREQ(u.SyncSts, "0000010000");
  EXPECT_TRUE(fx.sync_return);
  EXPECT_EQ(u.partingLatch, 0);
  EXPECT_EQ(Keys(World().syslog), std::vector<std::string>{"YR_SLOG_PARTING_RESTORE"});
  EXPECT_EQ(CountOf(fx.log.empty() ? "" : fx.log.front(), "SCG [5 2 120 10 2]<-[0 2 0 0 0]"), 1);
}

// In an IPMI linkage mode the servers with an IPMI position are woken by
// the IPMI monitor once mains power returns; the others follow their UPS.
TEST_F(MonitorTable, PowerReturnRaisesIpmiPowerOnRequests) {
  // srva has IPMI position 1 and Ontime kOntimeMainsReturn. It keeps its RunFlag, gets Ontime now,
  // and Ipmi[0] waits for power on with its counter cleared. srvb's Ontime is an hour ahead, so it
  // only moves to kRunFlagOffAfterPowerFail. Ipmi[1] stays 0, and one reboot request is logged.
  pavyr->everythingCon = 1;
  NetItemSnmp& u = netItem.SnmpList[0];
  u.status = kUpsStatusSleepingUntilPowerReturn;
  u.action = kActionRecoveryWatch;
  netItem.ServerList[0].RunFlag = PAVYR_M_POWER_FAIL_OFF;
  netItem.ServerList[0].Ontime = kOntimeMainsReturn;
  netItem.ServerList[1].RunFlag = PAVYR_POWEROFF_REQUEST;
  netItem.ServerList[1].Ontime = static_cast<int32_t>(Now() + 3600);  // not yet due
  netItem_a.Ipmi[0].BoxID = 1;
  netItem_a.Ipmi[0].IpmiCounter = 7;
  netItem_a.Ipmi[1].BoxID = 2;
  const UpsEffects fx = Read(0, R(2));
  const NetItemServer& a = netItem.ServerList[0];
  const NetItemServer& b = netItem.ServerList[1];
  // The IPMI servers are not released to 15: the monitor powers them on.
  EXPECT_EQ(a.RunFlag, PAVYR_M_POWER_FAIL_OFF);
  EXPECT_EQ(a.Ontime, Now());
  EXPECT_EQ(netItem_a.Ipmi[0].IpmiState, kIpmiStateWaitPowerOn);
  EXPECT_EQ(netItem_a.Ipmi[0].IpmiCounter, 0);
  EXPECT_EQ(b.RunFlag, kRunFlagOffAfterPowerFail);
  EXPECT_EQ(netItem_a.Ipmi[1].IpmiState, 0);
  EXPECT_EQ(u.action, kActionNormal);
  int reboot_lines = 0;
  for (const std::string& l : fx.log) reboot_lines += CountOf(l, "->PowerFail-reboot request!");
  EXPECT_EQ(reboot_lines, 1);
}

// With no IPMI position set, srvb's power-off request is left alone, srva is released to
// kRunFlagWaitPowerOn, and Ipmi[0] stays 0.
TEST_F(MonitorTable, PowerReturnLeavesServersWithoutIpmiPositionToTheirUps) {
  pavyr->everythingCon = 1;
  NetItemSnmp& u = netItem.SnmpList[0];
  u.status = kUpsStatusSleepingUntilPowerReturn;
  u.action = kActionRecoveryWatch;
  netItem.ServerList[1].RunFlag = PAVYR_POWEROFF_REQUEST;
  netItem.ServerList[0].RunFlag = kRunFlagOffAfterPowerFail;
  Read(0, R(2));
  EXPECT_EQ(netItem.ServerList[1].RunFlag, PAVYR_POWEROFF_REQUEST);
  EXPECT_EQ(netItem.ServerList[0].RunFlag, kRunFlagWaitPowerOn);
  EXPECT_EQ(netItem_a.Ipmi[0].IpmiState, 0);
}

}  // namespace
}  // namespace tarvex::test
