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
#include "log_records.h"
#include "net_item.h"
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
