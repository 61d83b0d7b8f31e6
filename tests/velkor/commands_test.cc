// Status reads and output commands on a fake transport and a virtual clock:
// the request sequences, waits, fallbacks and the sleep-time arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sleep_plan.h"
#include "snmp_transport.h"
#include "ups_objects.h"
#include "velkor.h"
#include "velkor_env.h"
#include "virtual_clock.h"

namespace velkor {
namespace {

using test::VelkorEnv;

// One request the fake transport received: the virtual time it started, SET or GET, the object,
// and the value for numeric or text SETs.
struct Call {
  int64_t at_ms;
  bool set;
  std::string oid;
  int64_t number;
  std::string text;
};

// The card as the fake transport sees it.
struct FakeCardState {
  // Injected error codes popped one per GET of the object before any answer; an empty or absent
  // queue means the GET answers normally.
  std::map<std::string, std::deque<uint32_t>> get_codes;  // consumed per call
  std::map<std::string, std::deque<uint32_t>> set_codes;
  // A code returned for every SET of the object; FakeSet checks it before set_codes.
  std::map<std::string, uint32_t> set_always;             // every SET of the object
  std::map<std::string, int64_t> numbers;
  std::map<std::string, std::string> texts;
  // Returned for a GET of an object with no entry in numbers or texts.
  uint32_t missing_code = UPS_E_CANT_ACCESS;
  // How long each answer takes; requests left unanswered take net-snmp's
  // time-out with its retries and fail as a time-out does.
  int64_t answer_ms = 0;
  // When set, every request goes unanswered, whatever the unanswered sets hold.
  bool silent = false;
  std::set<std::string> unanswered_gets, unanswered_sets;
  std::vector<Call> calls;
  tarvex::test::VirtualClock* clock = nullptr;
};

// The virtual cost of one unanswered request, standing for the time-out with its retries.
constexpr int64_t kTimeOutMs = 6000;

// Lets the clock run for one exchange; false when it goes unanswered.
bool Exchange(FakeCardState& c, const std::set<std::string>& unanswered, const char* oid) {
  // An unanswered request costs kTimeOutMs and fails; an answered one costs answer_ms, so
  // slow-card tests move virtual time without real waits.
  if (c.silent || unanswered.count(oid) != 0) {
    c.clock->Advance(kTimeOutMs);
    return false;
  }
  c.clock->Advance(c.answer_ms);
  return true;
}
// The Transport holds plain function pointers, so FakeGet and FakeSet reach the card through this;
// the fixture sets it in its constructor and clears it in its destructor.
FakeCardState* g_card = nullptr;

// Returns 0, meaning no injected error, once the queue for the object is used up.
uint32_t Next(std::map<std::string, std::deque<uint32_t>>& codes, const std::string& oid) {
  auto it = codes.find(oid);
  if (it == codes.end() || it->second.empty()) return 0;
  const uint32_t rc = it->second.front();
  it->second.pop_front();
  return rc;
}

uint32_t FakeGet(const char*, const char* oid, char type, void* out, size_t capacity, int) {
  FakeCardState& c = *g_card;
  // The call is recorded before the exchange, so unanswered requests appear in calls too.
  c.calls.push_back({c.clock->now_ms(), false, oid, 0, ""});
  if (!Exchange(c, c.unanswered_gets, oid)) return UPS_E_NO_SERVER;
  // An injected code wins over the stored value, but only after the exchange, so it still costs
  // answer_ms.
  if (const uint32_t rc = Next(c.get_codes, oid); rc != 0) return rc;
  if (type == 's') {
    auto it = c.texts.find(oid);
    if (it == c.texts.end()) return c.missing_code;
    std::snprintf(static_cast<char*>(out), capacity, "%s", it->second.c_str());
    return 0;
  }
  auto it = c.numbers.find(oid);
  if (it == c.numbers.end()) return c.missing_code;
  // Numbers are handed over as their low 32 bits.
  const uint32_t bits = static_cast<uint32_t>(it->second);
  std::memcpy(out, &bits, sizeof bits);
  return 0;
}

uint32_t FakeSet(const char*, const char* oid, char type, const void* value) {
  FakeCardState& c = *g_card;
  Call call{c.clock->now_ms(), true, oid, 0, ""};
  // 'i' values are read as signed and 't' values as unsigned 32-bit; e.g. the one-year 3153600000
  // ticks arrive whole only through the 't' path.
  if (type == 'i') {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    call.number = v;
  } else if (type == 't') {
    uint32_t v;
    std::memcpy(&v, value, sizeof v);
    call.number = v;
  } else {
    call.text = static_cast<const char*>(value);
  }
  c.calls.push_back(call);
  if (!Exchange(c, c.unanswered_sets, oid)) return UPS_E_NO_SERVER;
  if (auto it = c.set_always.find(oid); it != c.set_always.end()) return it->second;
  return Next(c.set_codes, oid);
}

const Transport kFake{FakeGet, FakeSet};

class CommandTest : public ::testing::Test {
 protected:
  explicit CommandTest(const std::string& snmp_vsk = "")
      : env_(snmp_vsk) {
    // The card needs the clock so Exchange can advance it; the fixture's clock_ is constructed
    // before card_, so its address is usable here.
    card_.clock = &clock_;
    g_card = &card_;
    SetTransportForTest(&kFake);
    // The baseline for Elapsed; differences between calls use at_ms directly.
    start_ms_ = clock_.now_ms();
    // A card on line with its delays: shutoff 90 s, low-battery run 120 s.
    card_.numbers = {{mib::kUpsAdvConfigShutoffDelay, 9000},
                     {mib::kUpsAdvConfigLowBatteryRunTime, 12000},
                     {mib::kUpsBasicOutputStatus, 2},
                     {mib::kUpsBasicBatteryTimeOnBattery, 0},
                     {mib::kUpsAdvInputLineFailCause, 1},
                     {mib::kUpsAdvBatteryCapacity, 100},
                     {mib::kUpsAdvInputLineVoltage, 230},
                     {mib::kUpsAdvBatteryTemperature, 25},
                     {mib::kUpsAdvBatteryReplaceIndicator, 1},
                     {mib::kUpsSCGMembershipGroupNumber, 7},
                     {mib::kUpsSCGActiveMembershipStatus, 1},
                     {mib::kUpsSCGPowerSynchronizationDelayTime, 120},
                     {mib::kUpsSCGReturnBatteryCapacityOffset, 10},
                     {mib::kUpsSCGNumOfGroupMembers, 2}};
    // The name is read and written back by the status reads. The state-flags text is checked by
    // GetUpsDetailStatusFromSnmp2, which fails when its sixth flag is cleared.
    card_.texts = {{mib::kUpsBasicIdentName, "UPS"},
                   {mib::kUpsBasicStateOutputState, "0001010000000000"}};
  }
  ~CommandTest() override {
    SetTransportForTest(nullptr);
    g_card = nullptr;
  }

  std::vector<Call> Sets() const {
    std::vector<Call> out;
    for (const Call& c : card_.calls) {
      if (c.set) out.push_back(c);
    }
    return out;
  }
  int64_t Elapsed(const Call& c) const { return c.at_ms - start_ms_; }

  VelkorEnv env_;
  tarvex::test::VirtualClock clock_;
  FakeCardState card_;
  int64_t start_ms_ = 0;
  // The library takes a writable char*, hence an array rather than a string literal.
  char ip_[16] = "10.1.2.3";
};

// d is shutoff plus low-battery run; the table shows a lead of d + 30 = 240 s taken off the time.
// E.g. relative 7200 gives 6960 s, 696000 ticks; cut truncates to tenths of an hour: 1.93 h
// becomes 1.9 h, 6840 s, 684000 ticks. Relative times cap at one year; past absolute times, or
// those inside the lead, become 600 s. Modes 1003, 1005, 3 and 5 give commands 3 or 5.
TEST(SleepPlanTable, RelativeAndAbsoluteTimes) {
  const int64_t now = 1796000000;
  const int64_t d = 210;  // shutoff 90 s + low-battery run 120 s
  const struct {
    const char* name;
    int mode;
    int64_t ontime;
    bool cut;
    int64_t seconds;
    uint32_t ticks;
    int command;
  } cases[] = {
      {"sleep time 0", 1005, 0, true, 0, 0, 5},
      {"two hours, cut to 1.9 h", 1003, 7200, true, 6960, 684000, 3},
      {"two hours, not cut", 1003, 7200, false, 6960, 696000, 3},
      {"exactly the lead time", 1003, 240, true, 0, 0, 3},
      {"two years: one year", 1003, 2 * 31536000, true, 31536000, 3153600000u, 3},
      {"two years, not cut", 1005, 2 * 31536000, false, 31536000, 3153600000u, 5},
      {"absolute, future", 3, now + 240 + 7200, true, 7200, 720000, 3},
      {"absolute, past", 3, now - 5, false, 600, 60000, 3},
      {"absolute, past, cut", 5, now - 5, true, 600, 36000, 5},
      {"absolute, before the lead time", 3, now + 100, false, 600, 60000, 3},
      {"absolute, over a year", 3, now + 240 + 31536001, false, 600, 60000, 3},
      {"absolute, one year", 3, now + 240 + 31536000, true, 31536000, 3153600000u, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SleepPlan p = PlanSleep(c.mode, c.ontime, now, d, c.cut);
    EXPECT_EQ(p.seconds, c.seconds);
    EXPECT_EQ(p.ticks, c.ticks);
    EXPECT_EQ(p.command, c.command);
  }
}

TEST_F(CommandTest, SleepRelativeSequence) {
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip_, 1003, 7200), 1);
  const auto sets = Sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].oid, mib::kUpsAdvConfigUpsSleepTime);
  EXPECT_EQ(sets[0].number, 684000);
  EXPECT_EQ(sets[1].oid, mib::kUpsAdvControlUpsSleep);
  EXPECT_EQ(sets[1].number, 3);
  // The sleep time is set first, then the command follows after one OffRequestInterval.
  EXPECT_EQ(Elapsed(sets[1]) - Elapsed(sets[0]), 1000);  // OffRequestInterval
  EXPECT_TRUE(env_.Logged(" [10.1.2.3]sleep time is 6840sec : 1.9h"));
  EXPECT_TRUE(env_.Logged("  [10.1.2.3]shutdown delay time is 90sec"));
  EXPECT_TRUE(env_.Logged("  [10.1.2.3]LowBattery RunTime is 120sec"));
  EXPECT_TRUE(env_.Logged("SetUpsOffbySnmp success!"));
}

// Sleep time 0 sends 0 ticks. Two years is capped to one year, 3153600000 ticks, which exceeds the
// signed 32-bit range.
TEST_F(CommandTest, SleepZeroAndOneYear) {
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip_, 1005, 0), 1);
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip_, 1005, 2 * 31536000), 1);
  const auto sets = Sets();
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0].number, 0);
  EXPECT_EQ(sets[1].number, 5);
  EXPECT_EQ(sets[2].number, 3153600000);  // arrives unsigned, whole
  EXPECT_EQ(sets[3].number, 5);
}

// Without the card's delays, the 180 s default shutoff applies: 180 + 120 + 30 = 330, and 7200 -
// 330 = 6870 s = 1.908 h, cut to 1.9 h, the same 684000 ticks.
TEST_F(CommandTest, SleepFallsBackToDefaultDelays) {
  card_.numbers.erase(mib::kUpsAdvConfigShutoffDelay);
  card_.numbers.erase(mib::kUpsAdvConfigLowBatteryRunTime);
  // 180 s + 120 s + 30 s before a relative 7,200 s: 6,870 s, cut to 1.9 h.
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip_, 1003, 7200), 1);
  EXPECT_EQ(Sets()[0].number, 684000);
  EXPECT_TRUE(env_.Logged("  [10.1.2.3]shutdown delay time is 180sec"));
  EXPECT_TRUE(env_.Logged("  [10.1.2.3]LowBattery RunTime is 120sec"));
}

TEST_F(CommandTest, SleepAbsoluteAndPast) {
  // Read from the installed virtual clock, so absolute times match what the library sees.
  const int64_t now = tarvex::WallSeconds();
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip_, 3, static_cast<time_t>(now + 240 + 7200)), 1);
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip_, 5, static_cast<time_t>(now - 3600)), 1);
  const auto sets = Sets();
  ASSERT_EQ(sets.size(), 4u);
  EXPECT_EQ(sets[0].number, 720000);
  EXPECT_EQ(sets[1].number, 3);
  // Time past: 600 s, then the cut of mode 5, 0.16 h to 0.1 h = 360 s.
  EXPECT_EQ(sets[2].number, 36000);  // 600 s, cut to 0.1 h
  EXPECT_EQ(sets[3].number, 5);
}

TEST_F(CommandTest, SleepCommandRetriesAndFailures) {
  // The sleep time cannot be set: nothing else is sent.
  card_.set_codes[mib::kUpsAdvConfigUpsSleepTime] = {UPS_E_CANT_ACCESS};
  EXPECT_EQ(SetUpsSleepOffbySnmp(ip_, 1003, 7200), 0);
  EXPECT_EQ(Sets().size(), 1u);
  EXPECT_TRUE(env_.Logged("SetUpsSleepOffbySnmp[10.1.2.3] error1!"));

  // Two refusals of the command, then taken: three tries, 1 s apart.
  card_.calls.clear();
  // The single refusal queued for the sleep time was used up by the first call, so this call's
  // sleep time is accepted.
  card_.set_codes[mib::kUpsAdvControlUpsSleep] = {UPS_E_NO_SERVER};
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip_, 1003, 7200), 1);
  auto sets = Sets();
  ASSERT_EQ(sets.size(), 3u);  // OffRequestCount 2: sleep time + two tries
  EXPECT_EQ(sets[2].at_ms - sets[1].at_ms, 1000);

  card_.calls.clear();
  // set_always now refuses every try: the sleep time plus two command tries, then error2.
  card_.set_always[mib::kUpsAdvControlUpsSleep] = UPS_E_NO_SERVER;
  EXPECT_EQ(SetUpsSleepOffbySnmp(ip_, 1003, 7200), 0);
  EXPECT_EQ(Sets().size(), 3u);
  EXPECT_TRUE(env_.Logged("SetUpsSleepOffbySnmp[10.1.2.3] error2!"));
}

TEST_F(CommandTest, PowerFailOffTakenByTheCard) {
  ASSERT_EQ(SetUpsPowerFailOffbySnmp(ip_), 1);
  const auto sets = Sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].oid, mib::kUpsAdvConfigUpsSleepTime);
  EXPECT_EQ(sets[0].number, 0);
  EXPECT_EQ(sets[1].oid, mib::kUpsBasicControlConserveBattery);
  EXPECT_EQ(sets[1].number, 2);
  EXPECT_EQ(sets[1].at_ms - sets[0].at_ms, 1000);
}

// When conserve-battery fails, the sleep command 3 follows. A badValue stops conserve after one
// try, while a genErr is tried twice. The first sleep SET is refused, so both sleep tries are
// sent. set_always is replaced and set_codes re-armed for each case.
TEST_F(CommandTest, PowerFailOffFallsBackToSleep) {
  struct Case {
    const char* name;
    uint32_t conserve;
    size_t conserve_tries;
  };
  const Case cases[] = {{"badValue: one try", UPS_E_INVALID_PARAM, 1},
                        {"genErr: every try", UPS_E_CANT_ACCESS, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card_.calls.clear();
    card_.set_always = {{mib::kUpsBasicControlConserveBattery, c.conserve}};
    card_.set_codes[mib::kUpsAdvControlUpsSleep] = {UPS_E_CANT_ACCESS};  // first sleep refused
    ASSERT_EQ(SetUpsPowerFailOffbySnmp(ip_), 1);
    const auto sets = Sets();
    ASSERT_EQ(sets.size(), 1 + c.conserve_tries + 2);  // every sleep try is sent
    for (size_t i = 1; i <= c.conserve_tries; ++i) {
      EXPECT_EQ(sets[i].oid, mib::kUpsBasicControlConserveBattery);
    }
    EXPECT_EQ(sets[1 + c.conserve_tries].oid, mib::kUpsAdvControlUpsSleep);
    EXPECT_EQ(sets[1 + c.conserve_tries].number, 3);
    EXPECT_EQ(sets.back().oid, mib::kUpsAdvControlUpsSleep);
  }
  EXPECT_TRUE(env_.Logged("SetUpsPowerFailOffbySnmp[10.1.2.3] error(UPS_E_INVALID_PARAM)!"));
  EXPECT_TRUE(env_.Logged("SetUpsSleepbySnmp[10.1.2.3] success!"));
}

// Once the sleep time cannot be set, no sleep command is sent even though conserve-battery also
// failed.
TEST_F(CommandTest, PowerFailOffSilentCardGetsNoSleep) {
  card_.set_always = {{mib::kUpsAdvConfigUpsSleepTime, UPS_E_NO_SERVER},
                      {mib::kUpsBasicControlConserveBattery, UPS_E_NO_SERVER}};
  EXPECT_EQ(SetUpsPowerFailOffbySnmp(ip_), 0);
  for (const Call& c : Sets()) EXPECT_NE(c.oid, mib::kUpsAdvControlUpsSleep);
  EXPECT_TRUE(env_.Logged("SetUpsSleepOffbySnmp[10.1.2.3] error!"));
  EXPECT_TRUE(env_.Logged(" powerfail retrun sleep time set error"));
}

TEST_F(CommandTest, SwitchOffRetriesWithinCount) {
  card_.set_codes[mib::kUpsAdvControlUpsOff] = {UPS_E_NO_SERVER};
  ASSERT_EQ(SetUpsOffbySnmp(ip_, 3), 1);
  auto sets = Sets();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[1].at_ms - sets[0].at_ms, 1000);
  card_.calls.clear();
  card_.set_always[mib::kUpsAdvControlUpsOff] = UPS_E_CANT_ACCESS;
  // answer_ms is 0, so the elapsed virtual time is the waits alone: two tries, one 1000 ms wait
  // between them.
  const int64_t before = clock_.now_ms();
  EXPECT_EQ(SetUpsOffbySnmp(ip_, 3), 0);
  EXPECT_EQ(Sets().size(), 2u);
  EXPECT_EQ(clock_.now_ms() - before, 1000);  // no wait after the last try
}

TEST_F(CommandTest, SingleShotCommands) {
  EXPECT_EQ(SetUpsOnbySnmp(ip_, 2), 1);
  EXPECT_EQ(SetUpsSyncActivebySnmp(ip_, 1), 1);
  EXPECT_EQ(SetUpsShutdownDelaybySnmp(ip_, 90), 1);
  // 50000000 s is 5000000000 hundredths, above 4294967295, so nothing is sent, which is why three
  // SETs are counted.
  EXPECT_EQ(SetUpsShutdownDelaybySnmp(ip_, 50000000), 0);  // hundredths beyond 32 bits
  const auto sets = Sets();
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].oid, mib::kUpsAdvControlTurnOnUPS);
  EXPECT_EQ(sets[1].oid, mib::kUpsSCGActiveMembershipStatus);
  EXPECT_EQ(sets[2].number, 9000);
  card_.set_always[mib::kUpsAdvControlTurnOnUPS] = UPS_E_NO_SERVER;
  EXPECT_EQ(SetUpsOnbySnmp(ip_, 3), 0);
  EXPECT_TRUE(env_.Logged("SetUpsOnbySnmp[10.1.2.3] error!"));
}

TEST_F(CommandTest, DetailStatusOnBatteryAndSelfTest) {
  int out, volt, charge, run, cause;
  ASSERT_EQ(GetUpsDetailStatusFromSnmp(ip_, &out, &volt, &charge, &run, &cause), 1);
  EXPECT_EQ(out, 2);
  // Output status 2 is not on battery, so the fail cause is left as VELKOR_NOT_ANSWERED.
  EXPECT_EQ(cause, VELKOR_NOT_ANSWERED);  // not on battery: not asked
  EXPECT_EQ(volt, 230);

  card_.numbers[mib::kUpsBasicOutputStatus] = 3;
  // Hundredths of a second: 1000 reads back as run 10.
  card_.numbers[mib::kUpsBasicBatteryTimeOnBattery] = 1000;  // 10 s
  card_.numbers[mib::kUpsAdvInputLineFailCause] = 9;
  ASSERT_EQ(GetUpsDetailStatusFromSnmp(ip_, &out, &volt, &charge, &run, &cause), 1);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(run, 10);
  EXPECT_EQ(cause, 9);
  EXPECT_TRUE(env_.Logged("[10.1.2.3] self-test!!"));

  card_.numbers[mib::kUpsAdvInputLineFailCause] = 4;
  ASSERT_EQ(GetUpsDetailStatusFromSnmp(ip_, &out, &volt, &charge, &run, &cause), 1);
  EXPECT_TRUE(env_.Logged(" [10.1.2.3] is OnBattery. Input is (4)!"));
}

TEST_F(CommandTest, DetailStatusWriteTestFailures) {
  int out, volt, charge, run, cause;
  // The card reads but refuses the write-back: four tries 400 ms apart.
  card_.set_always[mib::kUpsBasicIdentName] = UPS_E_CANT_ACCESS;
  int64_t before = clock_.now_ms();
  EXPECT_EQ(GetUpsDetailStatusFromSnmp(ip_, &out, &volt, &charge, &run, &cause), 0);
  // Answers cost 0 ms here, so only the three 400 ms waits between the four write tries move the
  // clock.
  EXPECT_EQ(clock_.now_ms() - before, 3 * 400);
  EXPECT_EQ(out, VELKOR_NOT_ANSWERED);
  EXPECT_TRUE(env_.Logged("GetUpsDetailStatusFromSnmp(outsts)[10.1.2.3] name error! check=1"));
  EXPECT_EQ(Sets().size(), 4u);

  // The name cannot be read: four tries 100 ms apart, nothing written.
  card_.calls.clear();
  // One queued failure per name read try, all four of them.
  card_.get_codes[mib::kUpsBasicIdentName] = {UPS_E_NO_SERVER, UPS_E_NO_SERVER, UPS_E_NO_SERVER,
                                              UPS_E_NO_SERVER};
  before = clock_.now_ms();
  EXPECT_EQ(GetUpsDetailStatusFromSnmp(ip_, &out, &volt, &charge, &run, &cause), 0);
  EXPECT_EQ(clock_.now_ms() - before, 3 * 100);
  EXPECT_TRUE(Sets().empty());
  EXPECT_TRUE(env_.Logged("GetUpsDetailStatusFromSnmp(outsts)[10.1.2.3] name error! check=0"));
}

TEST_F(CommandTest, DetailStatus2SerialLinkAndExtras) {
  // Set to -1 first, so the check shows the read filled them.
  int out, volt, charge, run, temp = -1, needs = -1, cause;
  ASSERT_EQ(GetUpsDetailStatusFromSnmp2(ip_, &out, &volt, &charge, &run, &temp, &needs, &cause), 1);
  EXPECT_EQ(temp, 25);
  EXPECT_EQ(needs, 1);
  card_.texts[mib::kUpsBasicStateOutputState] = "0001000000000000";
  EXPECT_EQ(GetUpsDetailStatusFromSnmp2(ip_, &out, &volt, &charge, &run, &temp, &needs, &cause), 0);
  EXPECT_TRUE(env_.Logged("not Serial Communication(10.1.2.3)=[0001000000000000"));
  // An unreadable flag set does not stop the read.
  card_.texts.erase(mib::kUpsBasicStateOutputState);
  EXPECT_EQ(GetUpsDetailStatusFromSnmp2(ip_, &out, &volt, &charge, &run, &temp, &needs, &cause), 1);
}

// A status read asks every object however long the card takes: only the
// transport's own time-out bounds one request. A card that answers each
// object 5 s late, or drops the optional state-flags and replacement
// objects, is read whole and its power failure shows; a silent card or one
// that refuses the name write still fails where the read says it does.
TEST_F(CommandTest, StatusReadAsksEveryObjectOfASlowOrPartlyAnsweringCard) {
  card_.numbers[mib::kUpsBasicOutputStatus] = 3;  // on battery for 400 s
  // 40000 hundredths is 400 s of battery time.
  card_.numbers[mib::kUpsBasicBatteryTimeOnBattery] = 40000;
  const struct {
    const char* what;
    int64_t answer_ms;
    bool silent;
    std::set<std::string> gets, sets;  // left unanswered
    int result;
    size_t requests;  // made by the read
  } cases[] = {
      // flags, temperature, replacement, name get and set, output status,
      // battery time, fail cause, capacity, input voltage
      {"answers in 1 s", 1000, false, {}, {}, 1, 10},
      {"answers in 5 s", 5000, false, {}, {}, 1, 10},
      {"drops the state flags and the replacement indicator",
       0,
       false,
       {mib::kUpsBasicStateOutputState, mib::kUpsAdvBatteryReplaceIndicator},
       {},
       1,
       10},
      {"silent", 0, true, {}, {}, 0, 2},
      {"drops the name write", 100, false, {}, {mib::kUpsBasicIdentName}, 0, 3 + 1 + 4},
      {"drops the name", 100, false, {mib::kUpsBasicIdentName}, {}, 0, 3 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    card_.calls.clear();
    card_.answer_ms = c.answer_ms;
    card_.silent = c.silent;
    card_.unanswered_gets = c.gets;
    card_.unanswered_sets = c.sets;
    int out, volt, charge, run, temp, needs, cause;
    EXPECT_EQ(GetUpsDetailStatusFromSnmp2(ip_, &out, &volt, &charge, &run, &temp, &needs, &cause),
              c.result);
    EXPECT_EQ(card_.calls.size(), c.requests);
    if (c.result == 1) {
      EXPECT_EQ(out, 3);
      EXPECT_EQ(run, 400);
      EXPECT_EQ(charge, 100);
      EXPECT_EQ(volt, 230);
    }
  }
  // The detail read without the extras and the sync-group read the same.
  card_.silent = false;
  card_.unanswered_gets.clear();
  card_.unanswered_sets.clear();
  card_.answer_ms = 5000;
  card_.calls.clear();
  int out, volt, charge, run, cause;
  EXPECT_EQ(GetUpsDetailStatusFromSnmp(ip_, &out, &volt, &charge, &run, &cause), 1);
  // Seven requests: name read and write, output status, battery time, fail cause, capacity and
  // input voltage.
  EXPECT_EQ(card_.calls.size(), 7u);
  EXPECT_EQ(run, 400);
  card_.calls.clear();
  int mgn, onoff, psd, rbco, n;
  char sync[65];
  EXPECT_EQ(GetUpsDetailStatusFromSnmp3(ip_, &mgn, &onoff, &psd, &rbco, &n, sync), 1);
  EXPECT_EQ(card_.calls.size(), 6u);
  EXPECT_EQ(n, 2);
}

// The probes write the whole status line whatever the card's pace: a card
// that answers each object 3 s late gives the same line as a fast one.
TEST_F(CommandTest, ProbeStatusLineIsWholeForASlowCard) {
  // The registry entry maps index 1000 to the card's address, so the probes can find it by index.
  env_.root().Write("data/UPS/UPSinfo.ini",
                    "[index]\nMode=TOLVEX/YR\n10.1.2.3=1000\n[1000]\nIP=10.1.2.3\nname=ups\n"
                    "path=UPS00\nUPS_type=Smart-UPS 1500]]\nUPS_Sno.=AS0123]]\n");
  card_.texts[mib::kSysDescr] = "APC Web/SNMP Management Card";
  card_.texts[mib::kUpsBasicIdentModel] = "Smart-UPS 1500";
  card_.texts[mib::kUpsAdvIdentSerialNumber] = "AS0123";
  card_.numbers[mib::kUpsBasicInputPhase] = 1;
  const char* const kLine = " 1 01 230 --- --- --  02 - --- -- ---- ---  100 025 ----  1";
  for (const int64_t answer_ms : {0, 3000}) {
    SCOPED_TRACE(answer_ms);
    card_.calls.clear();
    card_.answer_ms = answer_ms;
    UPSCheckSnmpRequest(1000, 0);
    EXPECT_EQ(card_.calls.size(), 3u + 16u);
  }
  // The liveness probe of a linked terminal: temperature, then the line.
  card_.calls.clear();
  EXPECT_EQ(UPSCheckSnmpRequest2(1000, 0), 1);
  EXPECT_EQ(card_.calls.size(), 1u + 16u);
  const std::vector<std::string> lines = env_.LogMessages("data/UPS/UPS1000.LOG");
  // Two lines come from the UPSCheckSnmpRequest runs, at 0 and 3000 ms, and one from
  // UPSCheckSnmpRequest2, all identical.
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) EXPECT_EQ(line, kLine);
}

TEST_F(CommandTest, GroupStateStopsAfterThirtyOneFailures) {
  int mgn, onoff, psd, rbco, n;
  char sync[65];
  ASSERT_EQ(GetUpsDetailStatusFromSnmp3(ip_, &mgn, &onoff, &psd, &rbco, &n, sync), 1);
  EXPECT_EQ(mgn, 7);
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(sync, "0001010000000000");
  card_.numbers.erase(mib::kUpsSCGMembershipGroupNumber);
  for (int i = 0; i < 31; ++i) {
    EXPECT_EQ(GetUpsDetailStatusFromSnmp3(ip_, &mgn, &onoff, &psd, &rbco, &n, sync), 0);
  }
  EXPECT_TRUE(env_.Logged("GetUpsDetailStatusFromSnmp3(MGN)[10.1.2.3] error! Errcount:[31]"));
  card_.numbers[mib::kUpsSCGMembershipGroupNumber] = 7;
  card_.calls.clear();
  // After 31 failures, a read asks only the output state and returns 0, even though the group
  // number answers again.
  EXPECT_EQ(GetUpsDetailStatusFromSnmp3(ip_, &mgn, &onoff, &psd, &rbco, &n, sync), 0);
  ASSERT_EQ(card_.calls.size(), 1u);  // only the output-state read
  EXPECT_EQ(card_.calls[0].oid, mib::kUpsBasicStateOutputState);
}

TEST_F(CommandTest, InputStatusCodes) {
  const struct {
    int64_t volt, capacity;
    int want;
  } cases[] = {{0, 100, 2}, {108, 100, 5}, {300, 100, 5}, {87, 100, 6},
               {50, 100, 6}, {100, 89, 3}, {100, 90, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volt);
    card_.numbers[mib::kUpsAdvInputLineVoltage] = c.volt;
    card_.numbers[mib::kUpsAdvBatteryCapacity] = c.capacity;
    int sts = 0;
    ASSERT_EQ(GetUpsInputStatusFromSnmp(ip_, &sts), 1);
    EXPECT_EQ(sts, c.want);
  }
  card_.numbers.erase(mib::kUpsAdvInputLineVoltage);
  int sts = 0;
  EXPECT_EQ(GetUpsInputStatusFromSnmp(ip_, &sts), 0);
  EXPECT_TRUE(env_.Logged("GetUpsInputStatusFromSnmp(1)[10.1.2.3] error!"));
}

}  // namespace
}  // namespace velkor
