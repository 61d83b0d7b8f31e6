// snmp.vsk [Snmp] into the library's settings: defaults, derivations, clamps.
#include <gtest/gtest.h>

#include <cstring>

#include "config_table.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using test::VelkorEnv;

TEST(SnmpSettings, DefaultsWithoutFile) {
  VelkorEnv env;
  EXPECT_STREQ(UpsIp[0], "127.0.0.1");
  EXPECT_STREQ(UpsIp[129], "127.0.0.1");
  EXPECT_STREQ(UpsIpServer[0], "");
  EXPECT_STREQ(UpsCommunity, "quendy");
  EXPECT_EQ(UpsOffMode[0], 'S');
  EXPECT_EQ(PowerFailWait, 60u);
  EXPECT_EQ(PowerFailWaitOther, 15u);  // 60 - 45
  EXPECT_EQ(SnmpTrapInt, 10000u);
  EXPECT_STREQ(DilayTimeCut, "Y");
  EXPECT_EQ(GetRetryMax, 5u);
  EXPECT_EQ(SetRetryMax, 5u);
  EXPECT_STREQ(SecurityName, "<default>");
  EXPECT_STREQ(SendIp, "255.255.255.255");
  EXPECT_EQ(upsAdvConfigHighTransferVolt, 108);
  EXPECT_EQ(upsAdvConfigLowTransferVolt, 87);
  EXPECT_EQ(upsAdvConfigAlarm, 1);
  EXPECT_EQ(upsAdvConfigMinReturnCapacity, 90);
  EXPECT_EQ(upsAdvConfigLowBatteryRunTime, 120);
  EXPECT_EQ(upsAdvTestDiagnosticSchedule, 5);
  EXPECT_STREQ(upsBasicIdentName, "UPS");
  EXPECT_EQ(OffRequestCount, 2);
  EXPECT_EQ(OffRequestInterval, 1);
  EXPECT_EQ(UpscApiSupportLevel, 9612);
  EXPECT_EQ(g_bDebugMode, 0);  // TraceMode missing
  EXPECT_TRUE(env.Logged("### [UPS_IP] = (127.0.0.1) Community : (quendy)"));
  EXPECT_TRUE(env.Logged(" OffRequestCount=2 OffRequestInterval=1"));
}

TEST(SnmpSettings, OtherWaitDerivation) {
  struct Case {
    uint32_t wait;
    int64_t other;  // -1: key missing
    uint32_t want;
  };
  const Case cases[] = {
      {30, -1, 15}, {59, -1, 15}, {60, -1, 15}, {100, -1, 55}, {100, 200, 55},
      {100, 145, 145}, {100, 146, 55}, {100, 0, 0}, {30, 75, 75}, {30, 76, 15},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DerivePowerFailWaitOther(c.wait, c.other), c.want)
        << "wait " << c.wait << " other " << c.other;
  }
}

TEST(SnmpSettings, DerivationsAndClamps) {
  struct Case {
    const char* lines;
    uint32_t wait, other, trap_ms;
    int count, interval;
  };
  const Case cases[] = {
      {"UPS_Power_fail_wait=10\n", 30, 15, 10000, 2, 1},
      {"UPS_Power_fail_wait=100\n", 100, 55, 10000, 2, 1},
      {"UPS_Power_fail_wait=100\nUPS_Power_fail_wait_other=200\n", 100, 55, 10000, 2, 1},
      {"UPS_Power_fail_wait=-7\nUPS_Power_fail_wait_other=-3\n", 30, 15, 10000, 2, 1},
      {"SNMP_Trap_interval=1\n", 60, 15, 2000, 2, 1},
      {"SNMP_Trap_interval=-5\n", 60, 15, 2000, 2, 1},
      {"OffRequestCount=50\nOffRequestInterval=11\n", 60, 15, 10000, 10, 10},
      {"OffRequestCount=0\nOffRequestInterval=-1\n", 60, 15, 10000, 1, 0},
      {"OffRequestCount=abc\n", 60, 15, 10000, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    VelkorEnv env(c.lines);
    EXPECT_EQ(PowerFailWait, c.wait);
    EXPECT_EQ(PowerFailWaitOther, c.other);
    EXPECT_EQ(SnmpTrapInt, c.trap_ms);
    EXPECT_EQ(OffRequestCount, c.count);
    EXPECT_EQ(OffRequestInterval, c.interval);
  }
}

TEST(SnmpSettings, AddressesSwitchesAndTexts) {
  VelkorEnv env(
      "UPS_IP=\nUPS_IP5=\nUPS_IP7=10.0.0.7\nUPS_IP_S3=10.0.1.3\nSERVER_IP_15=10.0.2.15\n"
      "UPS_IP_O0=10.0.3.0\nUPS_Com=secret\nUPS_Off=Turn\nYR_MIB_Conv=yes\nNO_TRAP=Y\n"
      "AUTO_REBOOT_ORG=y\nNAME=GROUPCODE\nPORT=6000\nHUX_PORT=70000\nSEND_IP=10.255.255.255\n"
      "SNMP_GET_RETRY=0\nSNMP_SET_RETRY=-2\nDilayTimeCut=N\n"
      "upsBasicIdentName=An identification name much longer than forty characters\n");
  EXPECT_STREQ(UpsIp[0], "");            // an empty UPS_IP stays empty
  EXPECT_STREQ(UpsIp[5], "127.0.0.1");   // an empty UPS_IP5 means no UPS
  EXPECT_STREQ(UpsIp[7], "10.0.0.7");
  EXPECT_STREQ(UpsIpServer[3], "10.0.1.3");
  EXPECT_STREQ(ServerIP[15], "10.0.2.15");
  EXPECT_STREQ(UpsIpOther[0], "10.0.3.0");
  EXPECT_STREQ(UpsCommunity, "secret");
  EXPECT_EQ(UpsOffMode[0], 'T');
  EXPECT_EQ(g_bYR_MIBConvertMode, 1);
  EXPECT_EQ(NO_TRAP_SERVICE, 1);
  EXPECT_EQ(g_Auto_Reboot_Org, 1);
  EXPECT_STREQ(SecurityName, "GROUPCODE");
  EXPECT_EQ(CommunicationPortNo, 6000);
  EXPECT_EQ(HuxPortNo, 0);  // out of the 16-bit range
  EXPECT_STREQ(SendIp, "10.255.255.255");
  EXPECT_EQ(GetRetryMax, 0u);  // 0 makes the retrying callers skip
  EXPECT_EQ(SetRetryMax, 1u);  // negative: one try
  EXPECT_STREQ(DilayTimeCut, "N");
  EXPECT_EQ(std::strlen(upsBasicIdentName), 39u);  // cut to its field
  EXPECT_TRUE(env.Logged("### [UPS_IP7] = (10.0.0.7)"));
  EXPECT_FALSE(env.Logged("### [UPS_IP5]"));
  EXPECT_TRUE(env.Logged("### [YR_MIB_Conv mode] YR_MIB_Conv = yes"));
}

TEST(SnmpSettings, TextValuedUpsParameters) {
  struct Case {
    const char* line;
    int* global;
    int want;
  };
  const Case cases[] = {
      {"upsAdvConfigAlarm=atLowBattery", &upsAdvConfigAlarm, 2},
      {"upsAdvConfigAlarm=never", &upsAdvConfigAlarm, 3},
      {"upsAdvConfigAlarm=Never", &upsAdvConfigAlarm, 1},
      {"upsAdvConfigSensitivity=low", &upsAdvConfigSensitivity, 2},
      {"upsAdvConfigSensitivity=medium", &upsAdvConfigSensitivity, 3},
      {"upsAdvConfigSensitivity=Medium", &upsAdvConfigSensitivity, 1},
      {"upsAdvConfigSensitivity=high", &upsAdvConfigSensitivity, 4},
      {"upsAdvTestDiagnosticSchedule=biweekly", &upsAdvTestDiagnosticSchedule, 2},
      {"upsAdvTestDiagnosticSchedule=weekly", &upsAdvTestDiagnosticSchedule, 3},
      {"upsAdvTestDiagnosticSchedule=atTurnOn", &upsAdvTestDiagnosticSchedule, 4},
      {"upsAdvTestDiagnosticSchedule=daily", &upsAdvTestDiagnosticSchedule, 5},
      {"upsAdvConfigHighTransferVolt=253", &upsAdvConfigHighTransferVolt, 253},
      {"upsAdvConfigLowBatteryRunTime=x", &upsAdvConfigLowBatteryRunTime, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    VelkorEnv env(std::string(c.line) + "\n");
    EXPECT_EQ(*c.global, c.want);
  }
}

TEST(SnmpSettings, TraceSwitch) {
  {
    VelkorEnv env("", "TraceMode=ON\n");
    EXPECT_EQ(g_bDebugMode, 1);
    EXPECT_TRUE(env.Logged("[velkor] lib_init start"));
    EXPECT_TRUE(env.Logged("[velkor] g_hLocalLogging3Mutex ok"));
    EXPECT_TRUE(env.Logged("[velkor] lib_init end"));
  }
  VelkorEnv env("", "TraceMode=on\n");
  EXPECT_EQ(g_bDebugMode, 0);
  EXPECT_FALSE(env.Logged("[velkor] lib_init start"));
}

}  // namespace
}  // namespace velkor
