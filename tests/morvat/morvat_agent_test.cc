// The command library against a real SNMP agent: each test starts a private
// snmpd that speaks only SNMPv1 with one community and serves the UPS card
// objects through a pass script logging each SET, then runs the test front
// end (morvat_cli) the way an operator's front end would and reads what it
// printed on standard error.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ring_records.h"
#include "temp_root.h"
#include "ups_agent.h"

extern char** environ;

namespace tarvex::test {
void PrintTo(const AgentSet& s, std::ostream* os) {
  *os << "{" << s.oid << " " << s.type << " " << s.value << "}";
}
}  // namespace tarvex::test

namespace {

using tarvex::test::AgentSet;
using tarvex::test::AgentValue;
using tarvex::test::TempRoot;
using tarvex::test::UpsAgent;

std::string Oid(const std::string& tail) { return ".1.3.6.1.4.1.318.1.1.1." + tail; }

struct CliResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the front end with `args` after its name; extra_env entries are
// added to this process's environment (which carries TARVEX_ROOT).
CliResult RunCli(const TempRoot& root, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv_text = {MORVAT_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = extra_env;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out_path = root.Path("cli.out");
  const std::string err_path = root.Path("cli.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  CliResult result;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    result.err = "posix_spawn failed";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = root.Read("cli.out");
  result.err = root.Read("cli.err");
  return result;
}

// A card on line with every object the commands read or write.
std::map<std::string, AgentValue> CardObjects() {
  return {
      {Oid("4.1.1.0"), {"integer", "2"}},        // upsBasicOutputStatus: on line
      {Oid("3.2.1.0"), {"gauge", "101"}},        // input line voltage
      {Oid("3.2.3.0"), {"gauge", "98"}},         // input min line voltage
      {Oid("3.2.2.0"), {"gauge", "104"}},        // input max line voltage
      {Oid("4.2.1.0"), {"gauge", "100"}},        // output voltage
      {Oid("4.2.3.0"), {"gauge", "37"}},         // output load
      {Oid("2.2.1.0"), {"gauge", "95"}},         // battery capacity
      {Oid("2.2.2.0"), {"gauge", "31"}},         // battery temperature
      {Oid("1.1.1.0"), {"string", std::string(300, 'M')}},  // model
      {Oid("1.1.2.0"), {"string", "rack-ups"}},
      {Oid("1.2.3.0"), {"string", "SN0042"}},
      {Oid("1.2.1.0"), {"string", "FW7.1"}},
      {Oid("5.2.10.0"), {"timeticks", "9000"}},
      {Oid("5.2.9.0"), {"timeticks", "1200"}},
      {Oid("5.2.2.0"), {"integer", "127"}},
      {Oid("5.2.3.0"), {"integer", "97"}},
      {Oid("5.2.4.0"), {"integer", "1"}},
      {Oid("5.2.5.0"), {"timeticks", "3000"}},
      {Oid("5.2.6.0"), {"integer", "15"}},
      {Oid("5.2.7.0"), {"integer", "3"}},
      {Oid("5.2.8.0"), {"timeticks", "12000"}},
      {Oid("5.2.14.0"), {"timeticks", "6000"}},
      {Oid("7.2.1.0"), {"integer", "2"}},
      {Oid("7.2.3.0"), {"integer", "1"}},
      {Oid("7.2.4.0"), {"string", "12/01/2026"}},
      {Oid("7.2.6.0"), {"integer", "2"}},
      {Oid("7.2.7.0"), {"string", "11/20/2026"}},
      {Oid("6.2.1.0"), {"integer", "1"}},  // upsAdvControlUpsOff
      {Oid("6.2.6.0"), {"integer", "1"}},  // upsAdvControlTurnOnUPS
      {Oid("6.2.5.0"), {"integer", "1"}},  // upsAdvControlFlashAndBeep
      {Oid("7.2.2.0"), {"integer", "1"}},  // upsAdvTestDiagnostics
      {Oid("7.2.5.0"), {"integer", "1"}},  // upsAdvTestRuntimeCalibration
  };
}

TEST(MorvatAgent, GetPowerStatusPrintsOneLine) {
  TempRoot root;
  UpsAgent agent(CardObjects());
  ASSERT_TRUE(agent.started()) << agent.Log();
  const CliResult r = RunCli(root, {"-GET", "-UPS_POW_STATUS", agent.peer(), UpsAgent::kCommunity});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "OID2upsBasicOutputStatus = 2\n");
  EXPECT_EQ(r.out, "YrSnmpCmd: 0\n");
  const std::string log = root.DataPath("velkor.log");
  EXPECT_TRUE(tarvex::test::RingHasMessage(log, "morvat start!"));
  EXPECT_TRUE(tarvex::test::RingHasMessage(
      log, "argv(1)=-GET argv(2)=-UPS_POW_STATUS argv(3)=" + agent.peer() + " argv(4)=" +
               UpsAgent::kCommunity + " "));
  EXPECT_TRUE(tarvex::test::RingHasMessage(log, "snmp_synch_response (0) :1 :" + agent.peer()));
}

// Every object of the largest GET, printed in order under its own name and
// by its type; the 300-byte model name comes out cut to 255 bytes.
TEST(MorvatAgent, GetUpsDataPrintsEveryObjectByType) {
  TempRoot root;
  UpsAgent agent(CardObjects());
  ASSERT_TRUE(agent.started()) << agent.Log();
  const CliResult r = RunCli(root, {"-GET", "-UPS_DATA", agent.peer(), UpsAgent::kCommunity});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string expected = "OID2upsBasicIdentModel = " + std::string(255, 'M') + "\n" +
                               "OID2upsBasicIdentName = rack-ups\n"
                               "OID2upsAdvIdentSerialNumber = SN0042\n"
                               "OID2upsAdvIdentFirmwareRevision = FW7.1\n"
                               "OID2upsAdvConfigShutoffDelay = 9000\n"
                               "OID2upsAdvConfigReturnDelay = 1200\n"
                               "OID2upsAdvConfigHighTransferVolt = 127\n"
                               "OID2upsAdvConfigLowTransferVolt = 97\n"
                               "OID2upsAdvConfigAlarm = 1\n"
                               "OID2upsAdvConfigAlarmTimer = 3000\n"
                               "OID2upsAdvConfigMinReturnCapacity = 15\n"
                               "OID2upsAdvConfigSensitivity = 3\n"
                               "OID2upsAdvConfigLowBatteryRunTime = 12000\n"
                               "OID2upsAdvConfigBattExhaustThresh = 6000\n"
                               "OID2upsAdvTestDiagnosticSchedule = 2\n"
                               "OID2upsAdvTestDiagnosticsResults = 1\n"
                               "OID2upsAdvTestLastDiagnosticsDate = 12/01/2026\n"
                               "OID2upsAdvTestCalibrationResults = 2\n"
                               "OID2upsAdvTestCalibrationDate = 11/20/2026\n";
  EXPECT_EQ(r.err, expected);
}

// Each single-object SET: the value the card accepted, printed under the
// command's name, and what the agent actually received.
TEST(MorvatAgent, SingleObjectSetsReachTheCard) {
  struct Case {
    const char* command;
    const char* oid_tail;
    const char* value;
  };
  const Case cases[] = {
      {"-UPS_OFF", "6.2.1.0", "2"},
      {"-UPS_ON", "6.2.6.0", "2"},
      {"-UPS_LANP_BUZZER", "6.2.5.0", "2"},
      {"-UPS_SELF_TEST", "7.2.2.0", "2"},
      {"-UPS_CALIBRATION_START", "7.2.5.0", "2"},
      {"-UPS_CALIBRATION_CANCEL", "7.2.5.0", "3"},
  };
  TempRoot root;
  UpsAgent agent(CardObjects());
  ASSERT_TRUE(agent.started()) << agent.Log();
  std::vector<AgentSet> expected_sets;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const CliResult r = RunCli(root, {"-SET", c.command, agent.peer(), UpsAgent::kCommunity});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, std::string(c.command) + " = " + c.value + "\n");
    expected_sets.push_back({Oid(c.oid_tail), "integer", c.value});
    EXPECT_EQ(agent.Sets(), expected_sets);
  }
}

// The twelve values go out in command-line order with their types; a
// value longer than 255 bytes is cut to 255 before it is sent. (Takes about
// eleven seconds: the objects are added one second apart.)
TEST(MorvatAgent, SetUpsDataSendsTwelveValuesInOrder) {
  TempRoot root;
  UpsAgent agent(CardObjects());
  ASSERT_TRUE(agent.started()) << agent.Log();
  const std::string long_name(300, 'N');
  const std::string cut_name(255, 'N');
  const CliResult r =
      RunCli(root, {"-SET", "-UPS_DATA", agent.peer(), UpsAgent::kCommunity, long_name, "600",
                    "300", "132", "92", "2", "3", "400", "4", "25", "18000", "7000"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::vector<AgentSet> expected = {
      {Oid("1.1.2.0"), "string", cut_name},   {Oid("5.2.10.0"), "timeticks", "600"},
      {Oid("5.2.9.0"), "timeticks", "300"},   {Oid("5.2.2.0"), "integer", "132"},
      {Oid("5.2.3.0"), "integer", "92"},      {Oid("5.2.7.0"), "integer", "2"},
      {Oid("5.2.4.0"), "integer", "3"},       {Oid("5.2.5.0"), "timeticks", "400"},
      {Oid("7.2.1.0"), "integer", "4"},       {Oid("5.2.6.0"), "integer", "25"},
      {Oid("5.2.8.0"), "timeticks", "18000"}, {Oid("5.2.14.0"), "timeticks", "7000"},
  };
  EXPECT_EQ(agent.Sets(), expected);
  EXPECT_EQ(r.err, "OID2upsBasicIdentName = " + cut_name + "\n" +
                       "OID2upsAdvConfigShutoffDelay = 600\n"
                       "OID2upsAdvConfigReturnDelay = 300\n"
                       "OID2upsAdvConfigHighTransferVolt = 132\n"
                       "OID2upsAdvConfigLowTransferVolt = 92\n"
                       "OID2upsAdvConfigSensitivity = 2\n"
                       "OID2upsAdvConfigAlarm = 3\n"
                       "OID2upsAdvConfigAlarmTimer = 400\n"
                       "OID2upsAdvTestDiagnosticSchedule = 4\n"
                       "OID2upsAdvConfigMinReturnCapacity = 25\n"
                       "OID2upsAdvConfigLowBatteryRunTime = 18000\n"
                       "OID2upsAdvConfigBattExhaustThresh = 7000\n");
}

// Objects the card does not have are named, dropped, and the request sent
// again; what comes back is printed under each value's own object.
TEST(MorvatAgent, MissingObjectsAreDroppedAndTheRestKeepTheirNames) {
  struct Case {
    const char* label;
    const char* command;
    std::vector<std::string> missing;  // OID tails the card lacks
    int exit_code;
    std::string values;  // what is printed after the missing names
  };
  const Case cases[] = {
      {"second object missing", "-UPS_STATUS", {"3.2.3.0"}, 0,
       "OID2upsAdvInputLineVoltage = 101\n"
       "OID2upsAdvInputMaxLineVoltage = 104\n"
       "OID2upsAdvOutputVoltage = 100\n"
       "OID2upsAdvOutputLoad = 37\n"
       "OID2upsAdvBatteryCapacity = 95\n"
       "OID2upsAdvBatteryTemperature = 31\n"},
      {"first and last missing", "-UPS_STATUS", {"3.2.1.0", "2.2.2.0"}, 0,
       "OID2upsAdvInputMinLineVoltage = 98\n"
       "OID2upsAdvInputMaxLineVoltage = 104\n"
       "OID2upsAdvOutputVoltage = 100\n"
       "OID2upsAdvOutputLoad = 37\n"
       "OID2upsAdvBatteryCapacity = 95\n"},
      {"nothing left to send", "-UPS_POW_STATUS", {"4.1.1.0"}, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot root;
    auto objects = CardObjects();
    for (const auto& tail : c.missing) objects.erase(Oid(tail));
    UpsAgent agent(objects);
    ASSERT_TRUE(agent.started()) << agent.Log();
    const CliResult r = RunCli(root, {"-GET", c.command, agent.peer(), UpsAgent::kCommunity});
    EXPECT_EQ(r.exit_code, c.exit_code);
    // The agent chooses which missing object it reports first; net-snmp
    // may render the leading ".1" as "iso".
    const std::string prefix = "This name doesn't exist: ";
    std::multiset<std::string> named;
    std::string values;
    size_t at = 0;
    while (at < r.err.size()) {
      size_t end = r.err.find('\n', at);
      if (end == std::string::npos) end = r.err.size() - 1;
      std::string line = r.err.substr(at, end + 1 - at);
      at = end + 1;
      if (line.rfind(prefix, 0) == 0) {
        std::string id = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        if (id.rfind("iso.", 0) == 0) id = ".1." + id.substr(4);
        named.insert(id);
      } else {
        ASSERT_TRUE(named.size() == c.missing.size()) << "value before a missing name: " << r.err;
        values += line;
      }
    }
    std::multiset<std::string> expected_named;
    for (const auto& tail : c.missing) expected_named.insert(Oid(tail));
    EXPECT_EQ(named, expected_named) << r.err;
    EXPECT_EQ(values, c.values);
    EXPECT_TRUE(tarvex::test::RingHasMessage(
        root.DataPath("velkor.log"),
        "  Error in packet. Reason: (noSuchName) There is no such variable name in this MIB."));
  }
}

// A community the card does not know gets no answer at all: the command
// gives up with the time-out message (one short try, set by the test).
TEST(MorvatAgent, WrongCommunityTimesOut) {
  TempRoot root;
  UpsAgent agent(CardObjects());
  ASSERT_TRUE(agent.started()) << agent.Log();
  const auto started = std::chrono::steady_clock::now();
  const CliResult r = RunCli(root, {"-SET", "-UPS_OFF", agent.peer(), "not-the-community"},
                             {"TARVEX_TEST_SNMP_TIMEOUT_MS=300"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Timeout: No Response from " + agent.peer() + "\n");
  EXPECT_TRUE(agent.Sets().empty());
}

}  // namespace
