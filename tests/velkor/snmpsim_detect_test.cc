// Start-up detection and the configuration push of a sync-group member
// against an snmpsim-served card, whose writes show in later reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "card_value.h"
#include "snmp_transport.h"
#include "snmpsim_card.h"
#include "ups_objects.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::cardsim::CardObject;
using tarvex::cardsim::kAsnIpAddress;
using tarvex::cardsim::SnmpSimCard;
using tarvex::cardsim::UpsOid;
using tarvex::cardsim::Value;
using test::VelkorEnv;

// Reads into an int32_t that starts at -1, so a failed GET shows as -1 for 'i'. Any other letter
// is reinterpreted as unsigned 32 bits, so tick counts above 2^31 come back positive.
int64_t Read(const std::string& ip, const char* oid, char letter) {
  int32_t v = -1;
  EXPECT_EQ(SnmpGetValue(ip.c_str(), oid, letter, &v, sizeof v, 1), 0u) << oid;
  return letter == 'i' ? v : static_cast<int64_t>(static_cast<uint32_t>(v));
}

TEST(SnmpSimDetect, StartUpAndSyncGroupPushReachTheCard) {
  const std::vector<CardObject> extra = {
      {UpsOid(".10.1.5.0"), Value{kAsnIpAddress, 0, "224.0.0.7", {}}, true}};
  SnmpSimCard sim(1, "quendy", extra);
  ASSERT_TRUE(sim.ok());
  const std::string ip = sim.address();
  // UPS_IP points the daemon at the card. The two upsAdvConfig entries are what start-up detection
  // must write, and the checks below read them back.
  VelkorEnv env("UPS_IP=" + ip + "\nupsAdvConfigHighTransferVolt=111\nupsAdvConfigAlarmTimer=40\n",
                "", 2000);
  // Blocks until start-up detection reports 1; the values below are only on the card once it has
  // run.
  ASSERT_EQ(WaitTrelStartUp(300), 1);
  EXPECT_EQ(Read(ip, mib::kUpsAdvConfigHighTransferVolt, 'i'), 111);
  // The alarm timer is configured in seconds but travels as ticks of one hundredth of a second: 40
  // s is 4000.
  EXPECT_EQ(Read(ip, mib::kUpsAdvConfigAlarmTimer, 't'), 4000);

  // Section 1000 ties the card's address to path UPS00, the section name the configuration file
  // below uses.
  env.root().Write("data/UPS/UPSinfo.ini", "[1000]\nIP=" + ip + "\npath=UPS00\n");
  env.root().Write("data/yr_e_net.vsk",
                   "[UPS00]\nSCGonoff=1\nSCG_MGN=7\nSCG_PSD=200\nSCG_RBCO=20\n"
                   "ShutoffDelay=300\nReturnDelay=0\nHighTransferVolt=250\nLowTransferVolt=200\n"
                   "ConfigAlarm=2\nConfigAlarmTimer=0\nMinReturnCapacity=50\nSensitivity=1\n"
                   "LowBatteryRunTime=240\nBattExhaustThresh=0\nTestDiagnosticSchedule=4\n");
  // Pushing the UPS00 settings for entry 1000 turns SCG_MGN=7, SCG_PSD=200, SCG_RBCO=20 and
  // SCGonoff=1 into the four reads that follow.
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_EQ(Read(ip, mib::kUpsSCGMembershipGroupNumber, 'i'), 7);
  EXPECT_EQ(Read(ip, mib::kUpsSCGPowerSynchronizationDelayTime, 'i'), 200);
  EXPECT_EQ(Read(ip, mib::kUpsSCGReturnBatteryCapacityOffset, 'i'), 20);
  EXPECT_EQ(Read(ip, mib::kUpsSCGActiveMembershipStatus, 'i'), 1);
  unsigned char mip[4] = {};
  // Letter 'a' fills four raw address bytes, which inet_ntop turns into dotted text.
  ASSERT_EQ(SnmpGetValue(ip.c_str(), mib::kUpsSCGMultiCastIP, 'a', mip, sizeof mip, 1), 0u);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, mip, text, sizeof text);
  EXPECT_STREQ(text, "224.0.0.100");
  // ShutoffDelay=300 s becomes 30000 ticks, and LowBatteryRunTime=240 s becomes 24000.
  EXPECT_EQ(Read(ip, mib::kUpsAdvConfigShutoffDelay, 't'), 30000);
  EXPECT_EQ(Read(ip, mib::kUpsAdvConfigLowBatteryRunTime, 't'), 24000);
  EXPECT_EQ(Read(ip, mib::kUpsAdvTestDiagnosticSchedule, 'i'), 4);
  // Besides logging success, the push records the card's serial number into the UPS information
  // file.
  EXPECT_TRUE(env.Logged("ConfigData Set:OK"));
  EXPECT_NE(env.root().Read("data/UPS/UPSinfo.ini").find("UPS_Sno.=AS0123456789]]"),
            std::string::npos);
}

}  // namespace
}  // namespace velkor
