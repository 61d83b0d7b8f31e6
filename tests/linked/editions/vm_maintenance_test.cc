// The VM manager's maintenance command run for real against a stand-in
// program (gex_standin, found in PATH as YR_GEX.EXE): the option by host
// kind, the "GET" query and its "already on" answer, the background "OFF",
// failures, a time-out, and a host name with shell characters arriving as
// one literal argument.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command_runner.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "log_records.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "ups_action.h"
#include "vm_maintenance.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;
using Call = std::vector<std::string>;

class GexTest : public ::testing::Test {
 protected:
  GexTest() {
    StartCommonShareMem();
    memset(&netItem, 0, sizeof netItem);
    pavyr->everythingCon = kLinkageVmMaintenance;
    Host(0, "master", 0, 0);
    netItem.ServerList[0].type = kServerTypeControl;
    netItem.myIndex = 0;
    Host(1, "h1", 0, 0);  // -M
    Host(2, "h2", 1, 0);  // -ML
    Host(3, "h3", 1, 1);  // -MLE
    std::filesystem::create_directories(root.Path("bin"));
    std::filesystem::create_symlink(GEX_STANDIN, root.Path("bin/YR_GEX.EXE"));
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (root.Path("bin") + ":" + old_path_).c_str(), 1);
    setenv("GEX_STANDIN_LOG", root.Path("gex.log").c_str(), 1);
    for (const char* v : kExitVars) unsetenv(v);
  }
  ~GexTest() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("GEX_STANDIN_LOG");
    for (const char* v : kExitVars) unsetenv(v);
    memset(&netItem, 0, sizeof netItem);
  }
  void Host(int i, const char* name, int clinux, int esx) {
    NetItemServer& s = netItem.ServerList[i];
    snprintf(s.name, sizeof s.name, "%s", name);
    snprintf(s.IpAddress, sizeof s.IpAddress, "10.0.0.%d", 10 + i);
    s.type = kServerTypeLinked;
    s.Clinux = clinux;
    s.EsxServer = esx;
  }
  // The runs the stand-in recorded, each as its argument list.
  std::vector<Call> Calls() const {
    std::vector<Call> out;
    const std::string text = root.Read("gex.log");
    size_t at = 0;
    while (at < text.size()) {
      const size_t eol = text.find('\n', at);
      const int argc = std::stoi(text.substr(at + 5, eol - at - 5));
      at = eol + 1;
      Call call;
      for (int i = 0; i < argc; ++i) {
        const size_t colon = text.find(':', at);
        const size_t len = std::stoul(text.substr(at, colon - at));
        call.push_back(text.substr(colon + 1, len));
        at = colon + 1 + len + 1;
      }
      out.push_back(call);
    }
    return out;
  }
  std::vector<std::string> Texts() const { return LogTexts(root.Read("tarvexd.log")); }
  static constexpr const char* kExitVars[] = {"GEX_STANDIN_EXIT", "GEX_STANDIN_EXIT_GET",
                                              "GEX_STANDIN_EXIT_ON", "GEX_STANDIN_EXIT_OFF",
                                              "GEX_STANDIN_SLEEP_MS"};

  TempRoot root;
  std::string old_path_;
};

TEST_F(GexTest, OptionByHostKindAndTheQueryBeforeOn) {
  struct Case {
    int index;
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {1, {{"-M", "GET", "h1"}, {"-M", "ON", "h1"}}},
      {2, {{"-ML", "GET", "h2"}, {"-ML", "ON", "h2"}}},
      {3, {{"-MLE", "ON", "h3"}}},  // no query for this kind
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    unlink(root.Path("gex.log").c_str());
    const int changes = netItem.changeCounter;
    EXPECT_EQ(GexCommand(c.index, "ON"), 1);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_STREQ(netItem.ServerList[c.index].GexMainteMode, "ON");
    EXPECT_EQ(netItem.changeCounter, changes + 1);
  }
  const std::vector<std::string> texts = Texts();
  const int at = FindLine(texts, "[h2][10.0.0.12][2] gex maintenance mode [ON]");
  ASSERT_GE(at, 0);
  EXPECT_EQ(texts[at + 1], "[h2][10.0.0.12][2] GexCommand Mainte Change SUCCESS [ON]");
}

TEST_F(GexTest, AlreadyOnGivesNoOnAndAFailedQueryOrOnIsAnError) {
  setenv("GEX_STANDIN_EXIT_GET", "11", 1);
  EXPECT_EQ(GexCommand(1, "ON"), 1);
  EXPECT_EQ(Calls(), (std::vector<Call>{{"-M", "GET", "h1"}}));
  EXPECT_STREQ(netItem.ServerList[1].GexMainteMode, "");
  EXPECT_EQ(netItem.changeCounter, 0);

  // Any other answer of the query goes on to ON; ON must exit 0.
  setenv("GEX_STANDIN_EXIT_GET", "1", 1);
  setenv("GEX_STANDIN_EXIT_ON", "3", 1);
  EXPECT_EQ(GexCommand(2, "ON"), 0);
  EXPECT_EQ(Calls().size(), 3u);
  EXPECT_STREQ(netItem.ServerList[2].GexMainteMode, "");
  EXPECT_EQ(netItem.changeCounter, 0);
  EXPECT_GE(FindLine(Texts(), "[h2][10.0.0.12][2] GexCommand Mainte Change ERROR [ON]"), 0);
  EXPECT_EQ(FindLine(Texts(), "[h1][10.0.0.11][1] GexCommand Mainte Change SUCCESS [ON]"), -1);

  // No program at all: nothing runs, an error.
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(GexCommand(3, "ON"), 0);
  EXPECT_EQ(Calls().size(), 3u);
  EXPECT_GE(FindLine(Texts(), "[h3][10.0.0.13][3] GexCommand Mainte Change ERROR [ON]"), 0);
}

TEST_F(GexTest, OffRunsOnlyAfterAnOnAndInTheBackground) {
  EXPECT_EQ(GexCommand(1, "OFF"), 0);  // never set: no command
  usleep(200 * 1000);
  EXPECT_TRUE(Calls().empty());

  snprintf(netItem.ServerList[1].GexMainteMode, 256, "%s", "ON");
  setenv("GEX_STANDIN_EXIT_OFF", "5", 1);       // started is enough
  setenv("GEX_STANDIN_SLEEP_MS", "300", 1);
  EXPECT_EQ(GexCommand(1, "OFF"), 1);
  EXPECT_STREQ(netItem.ServerList[1].GexMainteMode, "OFF");
  EXPECT_EQ(netItem.changeCounter, 1);
  EXPECT_TRUE(WaitFor([&] { return !Calls().empty(); }, 5000));
  EXPECT_EQ(Calls(), (std::vector<Call>{{"-M", "OFF", "h1"}}));
  EXPECT_GE(FindLine(Texts(), "[h1][10.0.0.11][1] GexCommand Mainte Change SUCCESS [OFF]"), 0);
}

TEST_F(GexTest, HostNameWithShellCharactersIsOneLiteralArgument) {
  const char* name = "h;touch pwned $(id) `x`|&>y '\"";
  snprintf(netItem.ServerList[3].name, sizeof netItem.ServerList[3].name, "%s", name);
  const std::string cwd = std::filesystem::current_path();
  EXPECT_EQ(GexCommand(3, "ON"), 1);
  EXPECT_EQ(Calls(), (std::vector<Call>{{"-MLE", "ON", name}}));
  EXPECT_FALSE(std::filesystem::exists(cwd + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(cwd + "/y"));
}

TEST_F(GexTest, OutsideItsModeNothingRunsAndBadArgumentsAreRefused) {
  struct Case {
    const char* what;
    int32_t everything_con;
    int32_t own_type;
    int index;
    const char* verb;
    int result;
  };
  const Case cases[] = {
      {"IPMI linkage", kLinkageIpmi, kServerTypeControl, 1, "ON", 1},
      {"no linkage", kLinkageNone, kServerTypeControl, 1, "ON", 1},
      {"blade console linkage", kLinkageBladeConsole, kServerTypeControl, 1, "ON", 1},
      {"not master-capable", kLinkageVmMaintenance, kServerTypeLinked, 1, "ON", 1},
      {"index below the table", kLinkageVmMaintenance, kServerTypeControl, -1, "ON", 0},
      {"index past the table", kLinkageVmMaintenance, kServerTypeControl, kMaxServers, "ON", 0},
      {"empty record", kLinkageVmMaintenance, kServerTypeControl, 50, "ON", 0},
      {"unknown verb", kLinkageVmMaintenance, kServerTypeControl, 1, "on", 0},
      {"no verb", kLinkageVmMaintenance, kServerTypeControl, 1, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pavyr->everythingCon = c.everything_con;
    netItem.ServerList[0].type = c.own_type;
    EXPECT_EQ(GexCommand(c.index, c.verb), c.result);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(netItem.changeCounter, 0);
}

TEST_F(GexTest, ARunPastItsTimeOutIsStoppedAndFails) {
  setenv("GEX_STANDIN_SLEEP_MS", "30000", 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunGexCommand(netItem, *pavyr, 1, "ON", 500), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(Calls(), (std::vector<Call>{{"-M", "GET", "h1"}}));  // the query never ended
  EXPECT_GE(FindLine(Texts(), "[h1] YR_GEX.EXE -M GET: no end in 500 ms, stopped"), 0);
  EXPECT_GE(FindLine(Texts(), "[h1][10.0.0.11][1] GexCommand Mainte Change ERROR [ON]"), 0);
}

// What the action step's road to the VM command leaves: each run of the
// command and each request sent, with whether mymutex was held then.
struct RoadRecord {
  int runs = 0;
  int runs_under_lock = 0;
  std::vector<NetItemMessage> sent;
  std::vector<std::string> sent_to;
  int sends_under_lock = 0;
  int sends_before_on = 0;  // sent before the host's ON had run
  std::string gex_log;
  std::string host_record;  // the host's name as the stand-in records it
};
RoadRecord* g_road = nullptr;

bool HeldHere() {
  // mymutex is a default mutex: a try by its owner fails too.
  if (pthread_mutex_trylock(&mymutex) != 0) return true;
  pthread_mutex_unlock(&mymutex);
  return false;
}

RunOutcome RoadRun(const char* const* argv, int timeout_ms, bool background, int* status) {
  ++g_road->runs;
  if (HeldHere()) ++g_road->runs_under_lock;
  return RunArgv(argv, timeout_ms, background, status);
}

int RoadSend(int, const char* ip, int, const void* data, int len) {
  if (len != static_cast<int>(kNetItemMessageSize)) return 0;
  NetItemMessage msg{};
  DecodeNetItemMessage(static_cast<const uint8_t*>(data), kNetItemMessageSize, &msg);
  g_road->sent.push_back(msg);
  g_road->sent_to.emplace_back(ip);
  if (HeldHere()) ++g_road->sends_under_lock;
  std::string log;
  if (FILE* f = fopen(g_road->gex_log.c_str(), "r")) {
    char buf[512];
    const size_t n = fread(buf, 1, sizeof buf, f);
    log.assign(buf, n);
    fclose(f);
  }
  if (log.find("2:ON\n" + g_road->host_record) == std::string::npos) ++g_road->sends_before_on;
  return 1;
}

// The master's power-fail requests reached through the real action step:
// to the hosts of its own UPS on that UPS's power failure and on the
// storage power-off of a linked device it uses, and to the hosts of
// another UPS on its power failure. The VM command runs before each
// request, never under mymutex, in the blocking mode and in the bounded
// try-lock mode alike (which must not spend its tries on the mutex its own
// thread holds). A host's report that calls for the command (the
// dispatcher's road) runs it outside the mutex too.
TEST_F(GexTest, ActionStepRunsTheCommandOutsideTheDaemonMutex) {
  alarm(60);  // a step that deadlocks on mymutex ends the test here
  pavyr->VmMainteFeature = 1;
  netItem.MasterIndex = 0;
  netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
  netItem.ServerList[1].RunFlag = kRunFlagNormal;
  snprintf(netItem.ServerList[1].Code, sizeof netItem.ServerList[1].Code, "%s", "grp");
  // Item k named `name` at `ip`, of `type`; a UPS feeds no server yet.
  auto item = [](int k, const char* name, const char* ip, int32_t type) -> NetItemSnmp& {
    NetItemSnmp& u = netItem.SnmpList[k];
    snprintf(u.name, sizeof u.name, "%s", name);
    snprintf(u.IpAddress, sizeof u.IpAddress, "%s", ip);
    u.type = type;
    if (type == kItemTypeUps) {
      for (int32_t& s : u.server) s = kNoItem;
    }
    return u;
  };
  // ups0 feeds this server (0) and h1, ups2 feeds h2 alone.
  NetItemSnmp& ups = item(0, "ups0", "10.0.1.1", kItemTypeUps);
  ups.server[0] = 0;
  ups.server[1] = 1;
  ups.serverCount = 2;
  for (int s = 0; s < 2; ++s) {
    netItem.ServerList[s].snmp[0] = 0;
    netItem.ServerList[s].snmpCount = 1;
  }
  NetItemSnmp& dev = item(1, "disk1", "10.0.1.2", kItemTypeDeviceFirst);
  dev.user[0] = 0;
  dev.userCount = 1;
  NetItemSnmp& other = item(2, "ups2", "10.0.1.3", kItemTypeUps);
  other.server[0] = 2;
  other.serverCount = 1;
  netItem.ServerList[2].snmp[0] = 2;
  netItem.ServerList[2].snmpCount = 1;
  netItem.ServerList[2].RunFlag = kRunFlagNormal;
  snprintf(netItem.ServerList[2].Code, sizeof netItem.ServerList[2].Code, "%s", "grp");
  netItem.ServerCount = 3;
  netItem.SnmpCount = 3;

  LinkedSeams seams = DefaultLinkedSeams();
  seams.run_command = RoadRun;
  seams.send = RoadSend;
  seams.syslog_line = [](const char*) {};
  SetLinkedSeams(&seams);
  struct Case {
    const char* what;
    int32_t mutex_mode;
    int item;  // the item in power failure
    int host;  // the host told to go down
    const char* option;
    int32_t sub;
  };
  const Case cases[] = {
      {"own UPS", 0, 0, 1, "-M", PAVYR_M_POWER_FAIL_OFF},
      {"own UPS, bounded try-lock", 1, 0, 1, "-M", PAVYR_M_POWER_FAIL_OFF},
      {"storage power-off", 0, 1, 1, "-M", PAVYR_M_POWER_FAIL_OFF},
      {"storage power-off, bounded try-lock", 1, 1, 1, "-M", PAVYR_M_POWER_FAIL_OFF},
      {"another UPS", 0, 2, 2, "-ML", PAVYR_M_POWER_FAIL_OFF},
      {"another UPS, bounded try-lock", 1, 2, 2, "-ML", PAVYR_M_POWER_FAIL_OFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RoadRecord road;
    road.gex_log = root.Path("gex.log");
    const std::string host = netItem.ServerList[c.host].name;
    road.host_record = std::to_string(host.size()) + ":" + host + "\n";
    g_road = &road;
    unlink(road.gex_log.c_str());
    unlink(root.Path("tarvexd.log").c_str());
    pavyr->MutexMode = c.mutex_mode;
    pavyr->PF = 0;
    pavyr->LinkStatus = 0;
    pavyr->StorageWord = 0;
    for (int i = 1; i < 3; ++i) {
      netItem.ServerList[i].pfailLogged = 0;
      netItem.ServerList[i].GexMainteMode[0] = '\0';
    }
    for (int k = 0; k < 3; ++k) netItem.SnmpList[k].action = kActionNormal;
    netItem.SnmpList[c.item].action = kActionPowerFail;

    NetItemAction();

    EXPECT_EQ(Calls(), (std::vector<Call>{{c.option, "GET", host}, {c.option, "ON", host}}));
    EXPECT_STREQ(netItem.ServerList[c.host].GexMainteMode, "ON");
    EXPECT_EQ(road.runs, 2);
    EXPECT_EQ(road.runs_under_lock, 0);
    ASSERT_EQ(road.sent.size(), 1u);
    EXPECT_EQ(road.sent_to[0], netItem.ServerList[c.host].IpAddress);
    EXPECT_EQ(road.sent[0].type, PAVYR_SNMP_REQUEST_ACTION);
    EXPECT_EQ(road.sent[0].param, c.sub);
    EXPECT_EQ(GetIcmbMarker(road.sent[0]), IcmbChoice::kByOs) << "value \"ICMBN\"";
    EXPECT_EQ(road.sends_before_on, 0);
    EXPECT_EQ(road.sends_under_lock, 0);
    EXPECT_EQ(netItem.ServerList[c.host].pfailLogged, 99);
    EXPECT_EQ(root.Read("tarvexd.log").find("[trylock error]"), std::string::npos);
    EXPECT_FALSE(HeldHere());
  }

  // The dispatcher: h1 reports a reboot (53).
  RoadRecord road;
  road.gex_log = root.Path("gex.log");
  g_road = &road;
  unlink(road.gex_log.c_str());
  netItem.ServerList[1].GexMainteMode[0] = '\0';
  NetItemMessage report = MakeNetItemMessage("grp", "h1", kRunFlagPendingReboot, 1);
  EXPECT_EQ(YRserverRCVControl(&report, "10.0.0.11", 6000), 1);
  EXPECT_EQ(Calls(), (std::vector<Call>{{"-M", "GET", "h1"}, {"-M", "ON", "h1"}}));
  EXPECT_EQ(road.runs_under_lock, 0);
  EXPECT_FALSE(HeldHere());
  g_road = nullptr;
  SetLinkedSeams(nullptr);
  alarm(0);
}

TEST(CommandRunner, Outcomes) {
  int status = -1;
  const char* missing[] = {"/nonexistent/program", nullptr};
  EXPECT_EQ(RunArgv(missing, 1000, false, &status), RunOutcome::kNotStarted);
  const char* empty[] = {nullptr};
  EXPECT_EQ(RunArgv(empty, 1000, false, &status), RunOutcome::kNotStarted);
  const char* exits[] = {"sh", "-c", "exit 7", nullptr};
  EXPECT_EQ(RunArgv(exits, 5000, false, &status), RunOutcome::kExited);
  EXPECT_EQ(status, 7);
  const char* killed[] = {"sh", "-c", "kill -9 $$", nullptr};
  EXPECT_EQ(RunArgv(killed, 5000, false, &status), RunOutcome::kSignalled);
  EXPECT_EQ(status, 128 + 9);
  const char* slow[] = {"sleep", "30", nullptr};
  EXPECT_EQ(RunArgv(slow, 200, false, &status), RunOutcome::kTimedOut);
  EXPECT_EQ(RunArgv(slow, 200, true, &status), RunOutcome::kStarted);
}

}  // namespace
}  // namespace tarvex::test
