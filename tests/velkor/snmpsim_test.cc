// Status reads and output commands against snmpsim-served UPS cards.
#include <gtest/gtest.h>

#include <string>

#include "snmp_transport.h"
#include "snmpsim_card.h"
#include "ups_objects.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::cardsim::SnmpSimCard;
using test::VelkorEnv;

// A GET through the library, for checking what the card now holds.
int64_t CardNumber(const std::string& ip, const char* oid, char letter = 'i') {
  // Reads through an unsigned buffer. 'i' is turned back into signed 32 bits; 't' stays unsigned,
  // so 3153600000 ticks reads correctly.
  uint32_t v = 0;
  EXPECT_EQ(SnmpGetValue(ip.c_str(), oid, letter, &v, sizeof v, 1), 0u) << oid;
  return letter == 'i' ? static_cast<int32_t>(v) : static_cast<int64_t>(v);
}

// 'i' and 't' take the number itself; other letters take its text.
void SetNumber(const std::string& ip, const char* oid, char letter, uint32_t v) {
  // The text lives in a named string so its pointer stays valid for the whole SnmpSetValue call.
  const std::string text = std::to_string(v);
  const void* value = letter == 'i' || letter == 't' ? static_cast<const void*>(&v)
                                                     : static_cast<const void*>(text.c_str());
  ASSERT_EQ(SnmpSetValue(ip.c_str(), oid, letter, value), 0u) << oid;
}

// A freshly served card reads as output status 2 at 230 V, fully charged, with no time on battery.
// It has no fail cause, so the cause slot holds VELKOR_NOT_ANSWERED.
TEST(SnmpSimCards, DetailStatusOnLineAndOnBattery) {
  SnmpSimCard sim;
  ASSERT_TRUE(sim.ok());
  VelkorEnv env("OffRequestInterval=0\n");
  std::string ip = sim.address();
  int out, volt, charge, run, cause, temp, needs;
  ASSERT_EQ(GetUpsDetailStatusFromSnmp(ip.data(), &out, &volt, &charge, &run, &cause), 1);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(volt, 230);
  EXPECT_EQ(charge, 100);
  EXPECT_EQ(run, 0);
  EXPECT_EQ(cause, VELKOR_NOT_ANSWERED);

  // The mains fails: the card reports on battery for 12 s after a blackout.
  SetNumber(ip, mib::kUpsBasicOutputStatus, 'i', 3);
  // 1200 ticks is 12 s, which GetUpsDetailStatusFromSnmp2 reports as run = 12.
  SetNumber(ip, mib::kUpsBasicBatteryTimeOnBattery, 't', 1200);
  SetNumber(ip, mib::kUpsAdvInputLineFailCause, 'i', 4);
  // 'u' objects are written from their decimal text, so this sends "0".
  SetNumber(ip, mib::kUpsAdvInputLineVoltage, 'u', 0);
  SetNumber(ip, mib::kUpsAdvBatteryCapacity, 'u', 97);
  ASSERT_EQ(GetUpsDetailStatusFromSnmp2(ip.data(), &out, &volt, &charge, &run, &temp, &needs,
                                        &cause),
            1);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(run, 12);
  EXPECT_EQ(cause, 4);
  EXPECT_EQ(volt, 0);
  EXPECT_EQ(charge, 97);
  // Temperature 25 and needs = 1 come from the card's served values; this test sets neither.
  EXPECT_EQ(temp, 25);
  EXPECT_EQ(needs, 1);
  EXPECT_TRUE(env.Logged(" [" + ip + "] is OnBattery. Input is (4)!"));

  int sts = 0;
  // Output status 3 is the on-battery value just written. The input status of 2 follows from the
  // failed line.
  ASSERT_EQ(GetUpsStatusFromSnmp(ip.data(), &sts), 1);
  EXPECT_EQ(sts, 3);
  ASSERT_EQ(GetUpsInputStatusFromSnmp(ip.data(), &sts), 1);
  EXPECT_EQ(sts, 2);  // no input
}

TEST(SnmpSimCards, OutputCommandsChangeTheCard) {
  SnmpSimCard sim;
  ASSERT_TRUE(sim.ok());
  VelkorEnv env("OffRequestInterval=0\n");
  std::string ip = sim.address();

  // Each output command writes its argument straight to its control object, and the read-back
  // proves that.
  ASSERT_EQ(SetUpsOffbySnmp(ip.data(), 3), 1);
  EXPECT_EQ(CardNumber(ip, mib::kUpsAdvControlUpsOff), 3);
  ASSERT_EQ(SetUpsOnbySnmp(ip.data(), 2), 1);
  EXPECT_EQ(CardNumber(ip, mib::kUpsAdvControlTurnOnUPS), 2);
  ASSERT_EQ(SetUpsSyncActivebySnmp(ip.data(), 1), 1);
  EXPECT_EQ(CardNumber(ip, mib::kUpsSCGActiveMembershipStatus), 1);
  ASSERT_EQ(SetUpsShutdownDelaybySnmp(ip.data(), 60), 1);
  // 60 s becomes 6000 ticks. This delay also takes part in the sleep-time calculation below.
  EXPECT_EQ(CardNumber(ip, mib::kUpsAdvConfigShutoffDelay, 't'), 6000);

  // Shutoff delay now 60 s, low-battery run time 120 s: 7,200 s -> 6,990 s,
  // cut to 1.9 h.
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip.data(), 1005, 7200), 1);
  // 1.9 h is 6840 s, which is 684000 ticks.
  EXPECT_EQ(CardNumber(ip, mib::kUpsAdvConfigUpsSleepTime, 't'), 684000);
  EXPECT_EQ(CardNumber(ip, mib::kUpsAdvControlUpsSleep), 5);
  // Two years are asked for, but the card gets 3153600000 ticks, which is 31,536,000 s or one
  // year. That value is above 2^31, so the read must use 't'.
  ASSERT_EQ(SetUpsSleepOffbySnmp(ip.data(), 1003, 2 * 31536000), 1);
  EXPECT_EQ(CardNumber(ip, mib::kUpsAdvConfigUpsSleepTime, 't'), 3153600000);

  // A power-fail off both sets conserve-battery to 2 and clears the sleep time written just
  // before.
  ASSERT_EQ(SetUpsPowerFailOffbySnmp(ip.data()), 1);
  EXPECT_EQ(CardNumber(ip, mib::kUpsBasicControlConserveBattery), 2);
  EXPECT_EQ(CardNumber(ip, mib::kUpsAdvConfigUpsSleepTime, 't'), 0);
}

TEST(SnmpSimCards, WrongCommunityIsNoAnswer) {
  SnmpSimCard sim;
  ASSERT_TRUE(sim.ok());
  // A community the card does not accept gets no answer. The call then returns 0 and logs the read
  // error.
  VelkorEnv env("UPS_Com=notthecard\n");
  std::string ip = sim.address();
  int sts = 0;
  EXPECT_EQ(GetUpsStatusFromSnmp(ip.data(), &sts), 0);
  EXPECT_TRUE(env.Logged("GetUpsStatusFromSnmp[" + ip + "] error!"));
}

}  // namespace
}  // namespace velkor
