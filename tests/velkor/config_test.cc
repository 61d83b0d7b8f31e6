// snmp.vsk [Snmp] into the library's settings: defaults, derivations, clamps.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "config_table.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using test::VelkorEnv;

// An env built with no settings lines leaves every key at its default. UPS_IP and
// UPS_IP1..UPS_IP129 share one table, so checking both index 0 and index 129 covers both ends of
// it.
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
  // The defaults also reach the trace log, in the same lines that a configured start-up writes.
  EXPECT_TRUE(env.Logged("### [UPS_IP] = (127.0.0.1) Community : (quendy)"));
  EXPECT_TRUE(env.Logged(" OffRequestCount=2 OffRequestInterval=1"));
}

// The cases pin the rule. A given value up to wait+45 is kept, so with wait 100, 145 stays while
// 146 falls back. A missing or larger value falls back to wait−45, but never below 15: wait 100
// gives 55, and wait 30 or 59 gives 15. A given 0 is kept as 0.
TEST(SnmpSettings, OtherWaitDerivation) {
  struct Case {
    uint32_t wait;
    int64_t other;  // -1: key missing
    uint32_t want;
  };
  // Traced example: {30, 76, 15}. 76 exceeds 30+45=75, so the fallback applies. 30−45 is below 15,
  // so the result is 15.
  const Case cases[] = {
      {30, -1, 15}, {59, -1, 15}, {60, -1, 15}, {100, -1, 55}, {100, 200, 55},
      {100, 145, 145}, {100, 146, 55}, {100, 0, 0}, {30, 75, 75}, {30, 76, 15},
  };
  for (const Case& c : cases) {
    // The streamed text names the inputs of a failing case, since the table holds no labels.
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
  // Clamps traced here: a wait below 30, including a negative one, becomes 30. Its derived other
  // then falls back to 15. SNMP_Trap_interval is in seconds and ends up in milliseconds (10 gives
  // 10000), with a floor of 2000. OffRequestCount is kept within 1..10 and OffRequestInterval
  // within 0..10. Unparsable text ("abc") counts as 0 and is then raised to 1.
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
    // The case's input lines are printed with any failure inside this iteration.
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
  // The input pairs each key with an edge value: empty addresses, lower-case switches, a port
  // above 65535, zero and negative retries and an over-long name.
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
  // "yes", "Y" and lower-case "y" all turn their switch on.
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
  // A UPS_IPn left at its no-UPS default gets no trace line, unlike UPS_IP7.
  EXPECT_FALSE(env.Logged("### [UPS_IP5]"));
  EXPECT_TRUE(env.Logged("### [YR_MIB_Conv mode] YR_MIB_Conv = yes"));
}

TEST(SnmpSettings, TextValuedUpsParameters) {
  struct Case {
    const char* line;
    int* global;
    int want;
  };
  // Matching of the text values is case-sensitive. "Never" and "Medium" match no word and give 1,
  // the same as the alarm default. Numeric text is taken as its number (253), and non-numeric text
  // on a numeric parameter gives 0.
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
    // Each case is a single line, so a newline is appended to make it a complete file line.
    VelkorEnv env(std::string(c.line) + "\n");
    EXPECT_EQ(*c.global, c.want);
  }
}

TEST(SnmpSettings, TraceSwitch) {
  {
    // TraceMode comes from the second argument, not from snmp.vsk. Only the exact text "ON"
    // switches tracing on, along with the lib_init progress lines.
    VelkorEnv env("", "TraceMode=ON\n");
    EXPECT_EQ(g_bDebugMode, 1);
    EXPECT_TRUE(env.Logged("[velkor] lib_init start"));
    EXPECT_TRUE(env.Logged("[velkor] g_hLocalLogging3Mutex ok"));
    EXPECT_TRUE(env.Logged("[velkor] lib_init end"));
  }
  // The first env is destroyed when its block closes, before this one is built, so the two
  // start-ups never overlap.
  VelkorEnv env("", "TraceMode=on\n");
  EXPECT_EQ(g_bDebugMode, 0);
  EXPECT_FALSE(env.Logged("[velkor] lib_init start"));
}

// Whether a descriptor of this process other than `except` is open on `path`.
bool OpenHere(const std::string& path, int except) {
  bool found = false;
  // Each entry of /proc/self/fd is a descriptor number whose symlink names the opened file. "."
  // and ".." are skipped. `except` -1 excludes nothing, since no descriptor has that number. The
  // directory descriptor that opendir itself holds shows up too, but it points at the directory,
  // not at `path`.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == except) continue;
      char target[512];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink does not add a terminator, so the length it returns bounds the compared text. A
      // target of 512 characters or more is cut and never matches.
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) found = true;
    }
    closedir(d);
  }
  return found;
}

// Each settings line of the start-up is written as soon as the keys it shows
// have been read, so the trace log tells how far a start-up came. snmp.vsk is
// a FIFO here: every read of it waits for the test, which notes the lines
// logged so far and then lets the read through (an empty file: defaults).
TEST(SnmpSettings, EachLogLineFollowsTheReadOfItsKeys) {
  tarvex::test::TempRoot root;
  root.Write("data/UPS/.keep", "");
  const std::string fifo = root.DataPath("snmp.vsk");
  // A reader's open of a FIFO blocks until a writer opens it. Closing the writer without writing
  // gives the reader end of file, which is why each read sees an empty file and falls back to
  // defaults.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::atomic<bool> done{false};
  // LibInit runs on its own thread because every read of snmp.vsk blocks until this thread lets it
  // through.
  std::thread lib([&] {
    LibInit();
    done.store(true);
  });
  // seen[n]: the trace log while the n-th read of snmp.vsk waits.
  std::vector<std::vector<std::string>> seen;
  // One deadline bounds all waits together, so a stuck handshake fails the test instead of hanging
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls `condition` every 100 µs. It returns false once the deadline has passed and true as soon
  // as the condition holds.
  const auto wait = [&](const auto& condition) {
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
  };
  bool in_time = true;
  for (;;) {
    // The previous read has closed the FIFO; then a reader waits in its open.
    in_time = wait([&] { return !OpenHere(fifo, -1); });
    int w = -1;
    if (in_time) {
      in_time = wait([&] {
        // A non-blocking write-only open of a FIFO fails while no reader has it open. Success
        // therefore means the library is inside its open, and `done` ends the wait once LibInit
        // has returned without another read.
        w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return w >= 0 || done.load();
      });
    }
    // Leaves either on timeout or when LibInit finished with no further read pending.
    if (!in_time || w < 0) break;
    // Once the reader holds its descriptor it is blocked reading: everything
    // before this read is done and logged.
    const bool reading = wait([&] { return OpenHere(fifo, w) || done.load(); });
    // The snapshot is kept only while the library is still blocked in this read, so seen[n] holds
    // exactly what was logged before the n-th read.
    if (reading && !done.load()) seen.push_back(VelkorEnv::LogMessagesIn(root));
    // Closing the only writer releases the reader with end of file.
    close(w);
    if (!reading) {
      in_time = false;
      break;
    }
  }
  lib.join();
  LibEnd();
  // Asserted only after join. An early return with the thread still joinable would end the process
  // instead of failing the test.
  ASSERT_TRUE(in_time);

  // The keys in the order they are read.
  std::vector<std::string> keys = {"YR_MIB_Conv", "NO_TRAP", "UPS_IP"};
  // Together with UPS_IP this gives 130 address keys. The three 16-key tables and 26 named keys
  // then bring the total to 206 reads.
  for (int i = 1; i < 130; ++i) keys.push_back("UPS_IP" + std::to_string(i));
  for (const char* side : {"UPS_IP_S", "SERVER_IP_", "UPS_IP_O"}) {
    for (int i = 0; i < 16; ++i) keys.push_back(side + std::to_string(i));
  }
  for (const char* key :
       {"UPS_Com", "UPS_Off", "UPS_Power_fail_wait", "UPS_Power_fail_wait_other",
        "UPS_other_on_wait", "SNMP_Trap_interval", "DilayTimeCut", "SNMP_GET_RETRY",
        "SNMP_SET_RETRY", "NAME", "PORT", "HUX_PORT", "SEND_IP", "AUTO_REBOOT_ORG",
        "upsAdvConfigHighTransferVolt", "upsAdvConfigLowTransferVolt", "upsAdvConfigAlarm",
        "upsAdvConfigAlarmTimer", "upsAdvConfigMinReturnCapacity", "upsAdvConfigSensitivity",
        "upsAdvConfigLowBatteryRunTime", "upsAdvConfigBattExhaustThresh",
        "upsAdvTestDiagnosticSchedule", "upsBasicIdentName", "OffRequestCount",
        "OffRequestInterval"}) {
    keys.push_back(key);
  }
  ASSERT_EQ(seen.size(), keys.size());  // one read per key

  struct Case {
    std::string line;  // the start of the log line
    std::string key;   // the last key it shows, in reading order
  };
  // Some lines show a key read well before their last key. The off mode and three timer lines all
  // appear only once DilayTimeCut has been read.
  std::vector<Case> cases = {
      {"### [YR_MIB_Conv mode] YR_MIB_Conv = <default>", "YR_MIB_Conv"},
      {"### [TRAP mode] NO_TRAP = <default>", "NO_TRAP"},
      {"### [UPS_IP] = (127.0.0.1) Community : (quendy)", "UPS_Com"},
      {"### Off Mode[UPS_Off] = (S)", "DilayTimeCut"},
      {"### SNMP watch timer[UPS_Power_fail_wait]= (60sec)", "DilayTimeCut"},
      {"### SNMP Trap Interval timer[SNMP_Trap_interval] sec= (10)", "DilayTimeCut"},
      {"### SNMP watch timer[UPS_other_on_wait]= (0sec)", "DilayTimeCut"},
      {"g_Auto_Reboot_Org (0)", "AUTO_REBOOT_ORG"},
      {"*** [upsBasicIdentName] = (UPS)", "upsBasicIdentName"},
      {" OffRequestCount=2 OffRequestInterval=1", "OffRequestInterval"},
  };
  for (const char* p : {"upsAdvConfigHighTransferVolt", "upsAdvConfigLowTransferVolt",
                        "upsAdvConfigAlarm", "upsAdvConfigAlarmTimer",
                        "upsAdvConfigMinReturnCapacity", "upsAdvConfigSensitivity",
                        "upsAdvConfigLowBatteryRunTime", "upsAdvConfigBattExhaustThresh",
                        "upsAdvTestDiagnosticSchedule"}) {
    // Only the prefix up to "(" is fixed, so each parameter's value may be anything.
    cases.push_back({std::string("*** [") + p + "] = (", p});
  }
  const auto has = [](const std::vector<std::string>& log, const std::string& line) {
    for (const std::string& m : log) {
      // rfind at position 0 tests whether `m` starts with `line`.
      if (m.rfind(line, 0) == 0) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    size_t reads_before = 0;  // reads done when the line first showed
    while (reads_before < seen.size() && !has(seen[reads_before], c.line)) ++reads_before;
    // A key missing from `keys` gives keys.size(), so the expectation cannot match by chance.
    const size_t key_at = std::find(keys.begin(), keys.end(), c.key) - keys.begin();
    EXPECT_EQ(reads_before, key_at + 1);
    EXPECT_TRUE(has(VelkorEnv::LogMessagesIn(root), c.line));
  }
}

}  // namespace
}  // namespace velkor
