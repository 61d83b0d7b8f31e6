// The IPMI monitor's decisions as tables: which servers it looks after, the
// power-on arming window, one wake-up cycle step by step, the power-off
// countdown and the learnt-MAC form.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ipmi_rules.h"
#include "net_item.h"
#include "net_item_message.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

// Box or slot value that the tables use for a position that is not set; cast into the arming
// table's slot, it behaves like slot 16.
constexpr uint8_t kNone = 0xFF;

// One row of the eligibility table: it sets up server 5 and gives the result IpmiEligible must
// return for the linkage mode in everything_con.
struct EligibleCase {
  const char* name;
  int32_t everything_con;
  bool has_name;
  uint8_t box;
  uint8_t slot;
  int32_t feeding_type;  // -1: fed by nothing
  const char* mac;
  bool eligible;
};

// Worked cases: the linkage mode, the UPS units feeding the server, its
// configured Mac and its box and slot.
const EligibleCase kEligible[] = {
    {"no name", 1, false, 1, 1, -1, "", false},
    {"box and slot known, no linkage", 0, true, 1, 2, -1, "", true},
    {"box and slot known, fed by a UPS with Mac", 1, true, 1, 2, 0, "00-11-22-33-44-55", true},
    {"box known only, no linkage", 0, true, 1, kNone, -1, "", false},
    {"slot known only, no linkage", 0, true, kNone, 2, -1, "", false},
    {"found by MAC only (box 0xFE) with a slot", 0, true, 0xFE, 3, -1, "", true},
    {"linkage, fed by nothing", 1, true, kNone, kNone, -1, "", true},
    {"linkage, fed by a UPS, Mac set", 1, true, kNone, kNone, 0, "00-11-22-33-44-55", false},
    {"linkage, fed by a UPS, no Mac: the UPS does not count", 1, true, kNone, kNone, 0, "",
     true},
    {"linkage, fed by a device only, Mac set", 1, true, kNone, kNone, 3, "00-11-22-33-44-55",
     true},
    {"blade linkage, fed by a UPS, Mac set", 2, true, kNone, kNone, 0, "00-11-22-33-44-55",
     false},
    {"no linkage, fed by nothing, no position", 0, true, kNone, kNone, -1, "", false},
};

// The NetItem is zeroed again for each row, so no name, feed or SNMP entry from an earlier row
// leaks into the next.
TEST(IpmiEligible, WorkedCases) {
  auto t = std::make_unique<NetItem>();
  for (const EligibleCase& c : kEligible) {
    memset(t.get(), 0, sizeof *t);
    NetItemServer& s = t->ServerList[5];
    if (c.has_name) snprintf(s.name, sizeof s.name, "srv5");
    // Every feed slot is set to kNoItem first, so unused slots do not read as SNMP entry 0.
    for (int32_t& k : s.snmp) k = kNoItem;
    // A feeding type of 0 or more gives the server one feed, SNMP entry 7, of that type; the rows
    // use 0 for a UPS and 3 for a device.
    if (c.feeding_type >= 0) {
      s.snmpCount = 1;
      s.snmp[0] = 7;
      t->SnmpList[7].type = c.feeding_type;
    }
    NetItemIpmi a{};
    a.BoxID = c.box;
    a.SlotID = c.slot;
    snprintf(a.Mac, sizeof a.Mac, "%s", c.mac);
    EXPECT_EQ(IpmiEligible(*t, a, 5, c.everything_con), c.eligible) << c.name;
  }
}

// One row of the arming table: ontime_from_now is the power-on time in seconds relative to now, or
// one of the two markers below.
struct ArmCase {
  const char* name;
  int slot;
  int64_t ontime_from_now;  // kNoItem: Ontime 0; kOntimeMainsReturn marker below
  int32_t state;
  int32_t counter;
  ArmResult result;
};

// Both markers lie at INT64_MIN, where no real offset falls; the loop turns them into Ontime 0 and
// kOntimeMainsReturn.
constexpr int64_t kZero = INT64_MIN;
constexpr int64_t kMarker = INT64_MIN + 1;

// Worked numbers: slot 16 arms from 9 s ahead and slot 0 from 25 s. Giving up needs both more than
// 300 s of waiting and a counter above 30, so 301 s with counter 30, or 300 s with counter 40,
// goes on.
const ArmCase kArm[] = {
    {"slot 16: 10 s ahead is not yet", 16, 10, 0, 0, ArmResult::kNothing},
    {"slot 16: 9 s ahead is armed", 16, 9, 0, 0, ArmResult::kArmed},
    {"slot 0: 26 s ahead is not yet", 0, 26, 0, 0, ArmResult::kNothing},
    {"slot 0: 25 s ahead is armed", 0, 25, 0, 0, ArmResult::kArmed},
    {"no slot: like slot 16", kNone, 9, 14, 0, ArmResult::kArmed},
    {"no power-on time", 3, kZero, 14, 0, ArmResult::kNothing},
    {"mains-return marker is not a time", 3, kMarker, 14, 0, ArmResult::kNothing},
    {"already waiting: not armed again", 3, -5, 15, 7, ArmResult::kNothing},
    {"past time, fresh counter: armed", 3, -1000, 14, 0, ArmResult::kArmed},
    {"past time, counter left from an earlier cycle: still armed", 3, -1000, 1, 40,
     ArmResult::kArmed},
    {"waiting 301 s, more than one cycle: given up", 3, -301, 15, 31, ArmResult::kGivenUp},
    {"waiting 301 s, exactly one cycle: goes on", 3, -301, 15, 30, ArmResult::kNothing},
    {"waiting 300 s: goes on", 3, -300, 15, 40, ArmResult::kNothing},
};

TEST(IpmiArming, Window) {
  const int64_t now = 1796000000;
  const IpmiSettings settings;
  for (const ArmCase& c : kArm) {
    NetItemServer s{};
    NetItemIpmi a{};
    // The cast keeps kNone as 0xFF in the uint8_t slot.
    a.SlotID = static_cast<uint8_t>(c.slot);
    a.IpmiState = c.state;
    a.IpmiCounter = c.counter;
    if (c.ontime_from_now == kZero) {
      s.Ontime = 0;
    } else if (c.ontime_from_now == kMarker) {
      s.Ontime = kOntimeMainsReturn;
    } else {
      s.Ontime = static_cast<int32_t>(now + c.ontime_from_now);
    }
    // Saved so that rows with no action can check that Ontime was left alone.
    const int32_t before = s.Ontime;
    const ArmResult r = ArmForPowerOn(s, a, now, settings);
    EXPECT_EQ(r, c.result) << c.name;
    // Arming restarts the state and counter and moves Ontime to now. Giving up turns IPMI off and
    // clears Ontime. Any other result must leave both untouched.
    if (r == ArmResult::kArmed) {
      EXPECT_EQ(a.IpmiState, kIpmiStateWaitPowerOn) << c.name;
      EXPECT_EQ(a.IpmiCounter, 0) << c.name;
      EXPECT_EQ(s.Ontime, now) << c.name;
    } else if (r == ArmResult::kGivenUp) {
      EXPECT_EQ(a.IpmiState, kIpmiOff) << c.name;
      EXPECT_EQ(s.Ontime, 0) << c.name;
    } else {
      EXPECT_EQ(s.Ontime, before) << c.name;
      EXPECT_EQ(a.IpmiState, c.state) << c.name;
    }
  }
}

// The two flag sets overlap only in part: 14 and 49 both count as off and block MAC asking, 0, 53
// and 224 block asking without counting as off, and 50 and 193 count as off without blocking it.
TEST(IpmiRunFlags, ArmingAndMacAsking) {
  for (int32_t f : {4, 12, 13, 14, 49, 50, 193}) EXPECT_TRUE(CountsAsOffForArming(f)) << f;
  for (int32_t f : {0, 1, 2, 3, 15, 53, 192, 224}) EXPECT_FALSE(CountsAsOffForArming(f)) << f;
  for (int32_t f : {0, 4, 14, 49, 53, 224}) EXPECT_TRUE(MacAskBlocked(f)) << f;
  for (int32_t f : {1, 2, 3, 50, 192}) EXPECT_FALSE(MacAskBlocked(f)) << f;
}

// Runs the wake-up cycle of one armed server pass by pass (one pass a
// second) and returns what each pass did.
std::vector<std::string> Cycle(NetItemIpmi& a, NetItemA& side, int passes, bool local,
                               int64_t armed_at) {
  // Ontime holds the arming second, and pass p runs at armed_at + p, so the step plan sees how
  // long ago the server was armed.
  NetItemServer s{};
  s.Ontime = static_cast<int32_t>(armed_at);
  const IpmiSettings settings;
  std::vector<std::string> out;
  for (int p = 1; p <= passes; ++p) {
    WakeInput in;
    in.now = armed_at + p;
    in.local_known = local;
    const WakeStep w = PlanWakeStep(s, a, side, in, settings);
    // Each step is turned into a token; every kind not named here becomes "-".
    switch (w.kind) {
      case WakeStep::kWakeOnLan: out.push_back("wol:" + w.dest); break;
      case WakeStep::kChassisOn: out.push_back("on:" + std::to_string(w.icmb)); break;
      case WakeStep::kSpacingWait: out.push_back("wait"); break;
      default: out.push_back("-"); break;
    }
  }
  return out;
}

// 46 passes = 13 idle seconds + two 16-step cycles + the first step of a third, so the output
// shows that the cycle repeats.
TEST(IpmiWakeCycle, LanThenChassisThenIdleRepeating) {
  auto side = std::make_unique<NetItemA>();
  memset(side.get(), 0, sizeof *side);
  NetItemIpmi& a = side->Ipmi[1];
  a.IpmiState = kIpmiStateWaitPowerOn;
  a.ICMB = 0x0102;
  a.rack = 1;
  a.BoxID = 1;
  a.SlotID = 2;
  snprintf(a.WOLIP[0], sizeof a.WOLIP[0], "10.0.0.255");
  snprintf(a.WOLIP[1], sizeof a.WOLIP[1], "10.1.0.255");
  a.WOLIP[2][0] = '\0';
  snprintf(a.WOLIP[3], sizeof a.WOLIP[3], "255.255.255.255");
  const auto out = Cycle(a, *side, 46, true, 1000);
  // The first 13 passes do nothing. Then four LAN wakes go to the set WOLIP entries in order,
  // skipping the empty third one, and four chassis-on steps use ICMB 0x0102, which prints as 258.
  std::vector<std::string> want(13, "-");  // seconds 1..13 only count
  const std::vector<std::string> cycle = {
      "wol:10.0.0.255", "wol:10.1.0.255", "wol:255.255.255.255", "wol:255.255.255.255",
      "on:258", "on:258", "on:258", "on:258", "-", "-", "-", "-", "-", "-", "-", "-"};
  want.insert(want.end(), cycle.begin(), cycle.end());
  want.insert(want.end(), cycle.begin(), cycle.end());
  want.push_back("wol:10.0.0.255");
  EXPECT_EQ(out, want);
  // After two full cycles the power-on is still logged only once.
  EXPECT_EQ(a.PowerOnLogged, kLoggedOnce);
}

// Without a local controller the cycle's 14th pass still sends a broadcast LAN wake, but passes 18
// to 22 send no chassis-on.
TEST(IpmiWakeCycle, WithoutLocalControllerOnlyLan) {
  auto side = std::make_unique<NetItemA>();
  memset(side.get(), 0, sizeof *side);
  NetItemIpmi& a = side->Ipmi[1];
  a.IpmiState = kIpmiStateWaitPowerOn;
  a.ICMB = 0x0102;
  a.rack = 0xFF;
  const auto out = Cycle(a, *side, 22, false, 1000);
  EXPECT_EQ(out[13], "wol:255.255.255.255");
  for (int i = 17; i < 22; ++i) EXPECT_EQ(out[i], "-") << i;
}

// While the feed is not ready, the plan does nothing and resets the counter to 0. A counter past
// kWakeCounterLimit restarts at step 1.
TEST(IpmiWakeCycle, FeedNotReadyHoldsTheCounter) {
  auto side = std::make_unique<NetItemA>();
  memset(side.get(), 0, sizeof *side);
  NetItemIpmi& a = side->Ipmi[1];
  a.IpmiState = kIpmiStateWaitPowerOn;
  a.IpmiCounter = 9;
  NetItemServer s{};
  WakeInput in;
  in.now = 5000;
  in.feed_ready = false;
  EXPECT_EQ(PlanWakeStep(s, a, *side, in, IpmiSettings{}).kind, WakeStep::kNothing);
  EXPECT_EQ(a.IpmiCounter, 0);
  a.IpmiCounter = kWakeCounterLimit + 1;
  in.feed_ready = true;
  a.PowerOnLogged = kLoggedOnce;
  const WakeStep w = PlanWakeStep(s, a, *side, in, IpmiSettings{});
  EXPECT_EQ(w.step, 1) << "a runaway counter restarts just past the cycle's base";
}

// Rack 1 boxes 1 and 2 get a WakeOnWait of 5 s, so slots of one box start at least 5 s apart while
// other boxes go on.
TEST(IpmiWakeCycle, SlotsOfOneUnitAreSpaced) {
  auto side = std::make_unique<NetItemA>();
  memset(side.get(), 0, sizeof *side);
  side->WakeTable[1][1].WakeOnWait = 5;
  side->WakeTable[1][2].WakeOnWait = 5;
  NetItemServer s{};
  s.Ontime = 100;
  auto arm = [&](int i, int box, int slot) -> NetItemIpmi& {
    NetItemIpmi& a = side->Ipmi[i];
    a.IpmiState = kIpmiStateWaitPowerOn;
    a.rack = 1;
    a.BoxID = static_cast<uint8_t>(box);
    a.SlotID = static_cast<uint8_t>(slot);
    return a;
  };
  // a (box 1, slot 2) and b (box 1, slot 3) share a unit; c is in box 2.
  NetItemIpmi& a = arm(1, 1, 2);
  NetItemIpmi& b = arm(2, 1, 3);
  NetItemIpmi& c = arm(3, 2, 3);  // another unit
  WakeInput in;
  in.now = 200;
  // a starts at 200, so b is held at 200 and 204 with last_slot 2, and it starts at 205, after
  // which the table's LastSlot is b's slot 3.
  EXPECT_EQ(PlanWakeStep(s, a, *side, in, IpmiSettings{}).kind, WakeStep::kWakeOnLan);
  const WakeStep held = PlanWakeStep(s, b, *side, in, IpmiSettings{});
  EXPECT_EQ(held.kind, WakeStep::kSpacingWait);
  EXPECT_EQ(held.last_slot, 2);
  EXPECT_EQ(held.wait, 5);
  // A held slot does not log its power-on.
  EXPECT_EQ(b.PowerOnLogged, 0);
  EXPECT_EQ(PlanWakeStep(s, c, *side, in, IpmiSettings{}).kind, WakeStep::kWakeOnLan);
  in.now = 204;
  EXPECT_EQ(PlanWakeStep(s, b, *side, in, IpmiSettings{}).kind, WakeStep::kSpacingWait);
  in.now = 205;
  const WakeStep go = PlanWakeStep(s, b, *side, in, IpmiSettings{});
  EXPECT_EQ(go.kind, WakeStep::kWakeOnLan);
  EXPECT_TRUE(go.started);
  EXPECT_EQ(side->WakeTable[1][1].LastSlot, 3);
}

// With power seen on and the counter at kSoftOffCountdown, the first five passes are silent, and
// after that every second pass fires.
TEST(IpmiOffCountdown, FiresEverySecondPassOnceRunOut) {
  NetItemIpmi a{};
  a.IpmiState = kIpmiOffCountdown;
  a.IpmiCounter = kSoftOffCountdown;
  a.ICMB = 0x0102;
  a.PowerStatus[0] = 1;
  std::string fired;
  for (int p = 0; p < 10; ++p) fired += OffCountdownFires(a) ? 'X' : '.';
  EXPECT_EQ(fired, ".....X.X.X");
  // With power status off and the counter at 0, the countdown does not fire.
  a.PowerStatus[0] = 0;
  a.IpmiCounter = 0;
  EXPECT_FALSE(OffCountdownFires(a)) << "power already seen off";
}

// The dispatcher's OffCountdown of 3 fires on the fourth pass and is then used up, so the fifth
// pass is silent.
TEST(IpmiOffCountdown, TakesTheDispatchersCountdown) {
  NetItemIpmi a{};
  a.IpmiState = kIpmiOffCountdown;
  a.OffCountdown = 3;  // twice an OFF delay of 1.5 passes, as the dispatcher starts it
  a.PowerStatus[0] = 1;
  std::string fired;
  for (int p = 0; p < 5; ++p) fired += OffCountdownFires(a) ? 'X' : '.';
  EXPECT_EQ(fired, "...X.");
  EXPECT_EQ(a.OffCountdown, 0);
}

// Only six hex pairs in either case, joined by dashes, pass; colons, a short last pair, a trailing
// dash, a non-hex digit, a misplaced dash, the empty string and null all fail.
TEST(IpmiMacForm, SixHexPairsOnly) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"00-1a-2B-3c-4d-5e", true},  {"00:1a:2b:3c:4d:5e", false}, {"00-1a-2b-3c-4d-5", false},
      {"00-1a-2b-3c-4d-5e-", false}, {"0g-1a-2b-3c-4d-5e", false}, {"", false},
      {"00-1a-2b-3c-4d5-e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSixHexPairs(c.text), c.ok) << c.text;
  EXPECT_FALSE(IsSixHexPairs(nullptr));
}

}  // namespace
}  // namespace tarvex::linked
