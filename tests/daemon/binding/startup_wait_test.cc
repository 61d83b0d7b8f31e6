// The built daemon in a sandbox, named in a tree that makes it a control
// terminal fed by one UPS: start-up binds the UPS library and waits in
// WaitTrelStartUp until a card answers. Runs against the stand-in build
// (whose WaitTrelStartUp answers while the root holds "cards-answer"), then
// against the real build and an snmpsim card inside the sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "binding_test_support.h"
#include "card_value.h"
#include "process_runner.h"
#include "snmpsim_card.h"
#include "syslog_capture.h"
#include "temp_root.h"
#include "wait_and_count.h"
#include "tree_builder.h"

namespace tarvex::test {
namespace {

// Control terminal srva and UPS upsa1 at `ups_address`, one group.
std::string MasterTree(const std::string& ups_address) {
  TreeBuilder t;
  t.SetRootKey("report_wait", "1");
  TreeGroup& g = t.AddGroup("GroupA");
  g.settings = {{"Port", "6100"}, {"Security", "alphaCode"}, {"Communtiy", "quendy"}};
  g.leaves = {
      {"srva", "127.0.0.1", 1, 0, {}},
      {"upsa1", ups_address, 0, 0, {{"PowerFailWatchTime", "30"}}},
  };
  return t.Ini();
}

// `library`: the build installed as libvelkor.so; `snmp_keys`: lines of
// snmp.vsk [SNMP] besides NO_TRAP (set, so start-up skips the probe).
void PrepareRoot(const TempRoot& root, const std::string& library, const std::string& snmp_keys) {
  root.Write("libvelkor.so", ReadFile(library));
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\nTraceMode=ON\n");
  root.Write("data/snmp.vsk", "[SNMP]\nNO_TRAP=N\n" + snmp_keys);
  root.Write("data/yr_e_net.ini", MasterTree("127.0.0.2"));
}

bool SawSyslog(SyslogCapture& cap, const std::string& a, const std::string& b) {
  for (int i = 0; i < 40; ++i) {
    for (const SyslogLine& line : cap.Lines(0, 100)) {
      if (line.message.find(a) != std::string::npos && line.message.find(b) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

TEST(StartupWait, AnsweringCardLetsStartUpGoOn) {
  TempRoot root;
  PrepareRoot(root, STANDIN_GOOD, "");
  root.Write("cards-answer", "");
  Sandbox sb(root.path(), "srva");
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 40000)) << root.Read("tarvexd.log");

  const auto log = LogMessages(root);
  EXPECT_EQ(CountMessages(log, "LinkSnmpLib start..."), 1);
  EXPECT_EQ(CountMessages(log, " libvelkor(for old) use..."), 1);
  EXPECT_EQ(CountMessages(log, "LinkSnmpLib end :"), 1);
  EXPECT_EQ(CountMessages(log, "SnmpWaitTime=2"), 1);
  EXPECT_EQ(CountMessages(log, " WaitTrelStartUp start"), 1);
  EXPECT_EQ(CountMessages(log, "SNMP UPS can't connection"), 0);
  EXPECT_EQ(CountMessages(log, "SNMP_GET_RETRY"), 0);
  EXPECT_EQ(CountMessages(log, "YR_SnmpVeskDataRead end"), 1);
  // The tree's UPS address went to the library's address list.
  EXPECT_NE(root.Read("data/snmp.vsk").find("UPS_IP=127.0.0.2"), std::string::npos);
}

// Nobody answers: past STARTUP_TIME (0 minutes here) the daemon logs and
// raises event 1102 once, and keeps asking every 3 s; the moment a card
// answers it goes on. SNMP_GET_RETRY=0 is called out at once.
TEST(StartupWait, SilentCardHoldsStartUpWithEvent1102) {
  TempRoot root;
  PrepareRoot(root, STANDIN_GOOD, "STARTUP_TIME=0\nSNMP_GET_RETRY=0\n");
  SyslogCapture cap;
  Sandbox sb(root.path(), "srva");
  ASSERT_TRUE(sb.ok());
  ASSERT_TRUE(sb.RouteSyslog(cap.socket_path(), root.Path("sbdev")));
  EXPECT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, " SNMP UPS can't connection...-> retry", 40000))
      << root.Read("tarvexd.log");
  EXPECT_TRUE(SawSyslog(cap, "SNMP ConnectionStatus", "Fail"));
  EXPECT_TRUE(SawSyslog(cap, "SNMP_GET_RETRY=[0]", "waits for ever"));

  // Held: still asking, not past the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto log = LogMessages(root);
  EXPECT_GE(CountMessages(log, " WaitTrelStartUp start"), 2);
  EXPECT_EQ(CountMessages(log, " SNMP UPS can't connection...-> retry"), 1);
  EXPECT_EQ(CountMessages(log, "local(main) pid = "), 0);
  EXPECT_EQ(CountMessages(log, "SNMP_GET_RETRY=[0]"), 1);

  root.Write("cards-answer", "");
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 20000)) << root.Read("tarvexd.log");
  log = LogMessages(root);
  EXPECT_EQ(CountMessages(log, " SNMP UPS can't connection...-> retry"), 1);
}

// snmpsim's data for one standard card, in a directory snmpsimd can read
// after it drops to nobody; removed on scope exit.
class SimulatorData {
 public:
  SimulatorData() {
    char tmpl[] = "/tmp/tarvex-binding-sim-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/data");
    std::filesystem::create_directories(dir_ + "/cache");
    chmod(dir_.c_str(), 0755);
    chmod((dir_ + "/data").c_str(), 0755);
    chmod((dir_ + "/cache").c_str(), 0777);
    std::ofstream(dir_ + "/data/quendy.snmprec")
        << cardsim::SnmpSimCard::Snmprec(cardsim::StandardUpsObjects());
  }
  ~SimulatorData() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // snmpsimd serving the card at `endpoint`, left running in the background
  // of the sandbox (the sandbox's stop ends it).
  std::string StartCommand(const std::string& endpoint) const {
    return "/usr/bin/snmpsimd --data-dir=" + dir_ + "/data --cache-dir=" + dir_ +
           "/cache --variation-modules-dir=/usr/share/snmpsim/variation --logging-method=null"
           " --process-user=nobody --process-group=nogroup --agent-udpv4-endpoint=" +
           endpoint + " </dev/null >/dev/null 2>&1 &";
  }
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

// The real build: the card at 127.0.0.2 (port 161 of the sandbox's own
// loopback) is silent at first, so start-up holds with event 1102; once
// snmpsimd serves it, WaitTrelStartUp returns 1 and start-up goes on.
TEST(StartupWait, RealLibraryHoldsUntilTheSimulatedCardAnswers) {
  TempRoot root;
  PrepareRoot(root, VELKOR_BUILD, "STARTUP_TIME=0\n");
  SimulatorData sim;
  ASSERT_TRUE(sim.ok());
  SyslogCapture cap;
  Sandbox sb(root.path(), "srva");
  ASSERT_TRUE(sb.ok());
  ASSERT_TRUE(sb.RouteSyslog(cap.socket_path(), root.Path("sbdev")));
  // A silent card costs 300 ms per request instead of net-snmp's seconds.
  EXPECT_EQ(sb.Exec({"/usr/bin/env", "TARVEX_SNMP_TIMEOUT_MS=300", "TARVEX_SNMP_RETRIES=0",
                     TarvexdPath(), "-start"},
                    true)
                .rc,
            0);
  ASSERT_TRUE(WaitForLog(root, " SNMP UPS can't connection...-> retry", 40000))
      << root.Read("tarvexd.log");
  EXPECT_TRUE(SawSyslog(cap, "SNMP ConnectionStatus", "Fail"));
  EXPECT_EQ(CountMessages(LogMessages(root), "local(main) pid = "), 0);

  ASSERT_EQ(sb.Shell(sim.StartCommand("127.0.0.2:161")).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 40000)) << root.Read("tarvexd.log");
  const auto log = LogMessages(root);
  EXPECT_EQ(CountMessages(log, " SNMP UPS can't connection...-> retry"), 1);
  EXPECT_EQ(CountMessages(log, "dlsym error"), 0);
  EXPECT_EQ(CountMessages(log, "dl_err"), 0);
}

}  // namespace
}  // namespace tarvex::test
