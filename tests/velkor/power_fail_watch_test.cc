// The power-fail watch (PavYrSnmpCheck): on-battery timing from the cards'
// answers, exclusion of dead outputs, the other UPS units, and the rotation
// of status lines over eleven calls; the settings query PavYrGetInfo.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card_value.h"
#include "fake_card.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::cardsim::FakeCard;
using tarvex::cardsim::UpsOid;
using tarvex::cardsim::Value;
using test::VelkorEnv;

void OnBattery(FakeCard& card, uint32_t seconds, int cause = 4) {
  card.Put(UpsOid(".2.1.2.0"), Value::Ticks(seconds * 100));
  card.Put(UpsOid(".3.2.5.0"), Value::Integer(cause));
}

TEST(PowerFailWatch, OnBatteryTimingOfAConfiguredUps) {
  FakeCard card;
  VelkorEnv env("UPS_IP=" + card.address() + "\nUPS_Power_fail_wait=60\n");
  struct Step {
    uint32_t seconds;
    int cause;
    int word0;
    const char* line;  // expected in the trace log ("" none)
  };
  const Step steps[] = {
      {5, 4, 0x00, ""},  // under 10 s: nothing yet
      {15, 4, 0x10, " UPS Battery running [15sec]!?"},
      {45, 4, 0x10, " UPS Battery running [45sec]"},
      {61, 4, 0x18, "**** PowerFail[61sec] TimeOut! -->shutdown ! ****"},
      {30, 4, 0x10, " UPS Battery running [30sec]"},     // below the wait again
      {90, 9, 0x00, " UPS[0] is not switched battery"},  // a self test is no failure
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.seconds);
    OnBattery(card, s.seconds, s.cause);
    EXPECT_EQ(PavYrSnmpCheck(), 1);
    EXPECT_EQ(ups_X1[0][0], s.word0);
    if (s.line[0] != '\0') {
      EXPECT_TRUE(env.Logged(s.line));
    }
  }

  // Output voltage 0 excludes the UPS; a voltage again includes it.
  card.Put(UpsOid(".4.2.1.0"), Value::Gauge(0));
  PavYrSnmpCheck();
  EXPECT_EQ(ups_X1[0][1], 0x80);
  card.Put(UpsOid(".4.2.1.0"), Value::Gauge(229));
  PavYrSnmpCheck();
  EXPECT_EQ(ups_X1[0][1], 0);

  // A card that does not answer keeps its bits.
  OnBattery(card, 20);
  PavYrSnmpCheck();
  ASSERT_EQ(ups_X1[0][0], 0x10);
  card.SetSilent(true);
  PavYrSnmpCheck();
  EXPECT_EQ(ups_X1[0][0], 0x10);
}

TEST(PowerFailWatch, OtherUpsUnitsUseTheirOwnWait) {
  FakeCard card;
  VelkorEnv env("UPS_IP=\nUPS_IP_O2=" + card.address() +
                "\nUPS_Power_fail_wait=100\nUPS_Power_fail_wait_other=20\n");
  OnBattery(card, 30);
  PavYrSnmpCheck();
  EXPECT_EQ(ups_Other_X1[0][2], 0x10);
  PavYrSnmpCheck();
  EXPECT_EQ(ups_Other_X1[0][2], 0x18);
  EXPECT_TRUE(env.Logged("**** UPS[102} PowerFail[30sec] TimeOut! -->shutdown ! ****"));
  OnBattery(card, 0);
  PavYrSnmpCheck();
  EXPECT_EQ(ups_Other_X1[0][2], 0);
  EXPECT_TRUE(env.Logged(" other_UPS[102] is not switched battery"));
}

// A mistyped other-UPS wait is not a wait of 0 s (a shutdown as soon as
// another UPS runs on battery): like a missing key it takes the wait
// derived from UPS_Power_fail_wait (100 - 45 s).
TEST(PowerFailWatch, MistypedOtherWaitTakesTheDerivedWait) {
  FakeCard card;
  VelkorEnv env("UPS_IP=\nUPS_IP_O2=" + card.address() +
                "\nUPS_Power_fail_wait=100\nUPS_Power_fail_wait_other=twenty\n");
  EXPECT_EQ(PowerFailWaitOther, 55u);
  OnBattery(card, 30);
  PavYrSnmpCheck();
  PavYrSnmpCheck();
  EXPECT_EQ(ups_Other_X1[0][2], 0x10);
  EXPECT_FALSE(env.Logged("TimeOut!"));
}

TEST(PowerFailWatch, ElevenCallsReportEveryUpsOnce) {
  FakeCard card;
  VelkorEnv env("UPS_IP=" + card.address() + "\nUPS_IP_S3=" + card.address() +
                "\nUPS_IP_O15=" + card.address() + "\n");
  for (int i = 0; i < 11; ++i) PavYrSnmpCheck();
  for (const char* log : {"data/UPS/MYUPS.LOG", "data/UPS/UPS003.LOG", "data/UPS/UPS115.LOG"}) {
    EXPECT_EQ(env.LogMessages(log).size(), 1u) << log;
  }
  // Only configured indexes get a line.
  EXPECT_FALSE(env.root().Exists("data/UPS/UPS000.LOG"));
  for (int i = 0; i < 11; ++i) PavYrSnmpCheck();  // the next round
  for (const char* log : {"data/UPS/MYUPS.LOG", "data/UPS/UPS003.LOG", "data/UPS/UPS115.LOG"}) {
    EXPECT_EQ(env.LogMessages(log).size(), 2u) << log;
  }
}

TEST(PowerFailWatch, OwnUpsWithAnInformationIndexIsReportedThere) {
  FakeCard card;
  VelkorEnv env("UPS_IP=" + card.address() + "\n");
  env.root().Write("data/UPS/UPSinfo.ini", "[index]\n" + card.address() + "=1003\n");
  PavYrSnmpCheck();
  EXPECT_FALSE(env.root().Exists("data/UPS/MYUPS.LOG"));
}

TEST(PowerFailWatch, WatcherCountWarnsAfterFiveCallsWithoutStartUp) {
  FakeCard card;
  VelkorEnv env("UPS_IP=" + card.address() + "\n");
  for (int i = 0; i < 6; ++i) PavYrSnmpCheck();
  EXPECT_TRUE(env.Logged("!!!!!! what! Trap watcher is STOP!? !!!!!!"));
}

TEST(PavYrGetInfo, CopiesOneSettingByIndex) {
  VelkorEnv env(
      "UPS_IP=10.1.1.1\nUPS_Com=secret\nUPS_Off=T\nNAME=GROUP\nPORT=5123\n"
      "SNMP_Trap_interval=3\nUPS_IP_O1=10.2.2.2\n");
  char buf[16 * 64 + 8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(PavYrGetInfo(buf, 1), 1);
  EXPECT_STREQ(buf, "10.1.1.1");
  EXPECT_EQ(buf[64], '#');  // exactly 64 bytes
  PavYrGetInfo(buf, 4);
  EXPECT_STREQ(buf, "secret");
  PavYrGetInfo(buf, 3);
  EXPECT_STREQ(buf + 64, "10.2.2.2");
  uint32_t ms = 0;
  PavYrGetInfo(reinterpret_cast<char*>(&ms), 7);
  EXPECT_EQ(ms, 3000u);
  uint16_t port = 0;
  PavYrGetInfo(reinterpret_cast<char*>(&port), 9);
  EXPECT_EQ(port, 5123);
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(PavYrGetInfo(buf, 13), 1);
  EXPECT_EQ(buf[0], '#');
}

}  // namespace
}  // namespace velkor
