// The built daemon in a sandbox of its own, started with a fixture tree:
// named in the tree it fills the linked set and reaches its main loop;
// missing from it, it reports "myname not found" (log and event 1102) and
// stays up doing nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "process_runner.h"
#include "syslog_capture.h"
#include "temp_root.h"
#include "wait_and_count.h"
#include "tree_builder.h"

namespace tarvex::test {
namespace {

// The editions YR, YR_E and YRL (a UPS library build and the option file):
// the own-name check applies whenever a tree exists.
void PrepareRoot(const TempRoot& root) {
  root.Write("libvelkor-test.so", "");
  root.Write("data/.Ordemix.vsk", "");
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\nTraceMode=ON\n");
  root.Write("data/yr_e_net.ini", FixtureTree("two_groups"));
}

TEST(LinkedStartup, DaemonNamedInTheTreeFillsTheSetAndReachesItsMainLoop) {
  TempRoot root;
  PrepareRoot(root);
  Sandbox sb(root.path(), "clia");
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 40000)) << root.Read("tarvexd.log");
  const std::string log = root.Read("tarvexd.log");
  // A linked terminal converts the whole tree as its own group.
  EXPECT_NE(log.find("YRserverSetup() Server:[3] SNMP:[4] (I am Item01)"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("myname not found"), std::string::npos);
  // The status file shows the filled table (trace dump of the setup).
  const std::string status = root.Read("data/yr_e_net_d.vsk");
  EXPECT_NE(status.find("Server(01) name     :=clia"), std::string::npos) << status;
  EXPECT_NE(status.find("Server(01) snmp[01] :=192.168.10.102"), std::string::npos);
  EXPECT_NE(status.find("[YrStorage]"), std::string::npos);
  EXPECT_NE(root.Read("data/yr_e_net.vsk").find("MyName=clia"), std::string::npos);
}

TEST(LinkedStartup, HostMissingFromTheTreeStaysUpDoingNothing) {
  TempRoot root;
  PrepareRoot(root);
  SyslogCapture cap;
  Sandbox sb(root.path(), "nobody");
  ASSERT_TRUE(sb.ok());
  ASSERT_TRUE(sb.RouteSyslog(cap.socket_path(), root.Path("sbdev")));
  EXPECT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "myname not found", 40000)) << root.Read("tarvexd.log");
  bool event = false;
  for (int i = 0; i < 40 && !event; ++i) {
    for (const SyslogLine& line : cap.Lines(0, 100)) {
      event = event || (line.message.find("Not Found ComputerName") != std::string::npos &&
                        line.message.find("Fail") != std::string::npos);
    }
  }
  EXPECT_TRUE(event);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(root.Read("tarvexd.log").find("local(main) pid = "), std::string::npos);
  RunResult status = sb.Tarvexd({"-status"});
  EXPECT_EQ(status.rc, 0) << status.out;
}

}  // namespace
}  // namespace tarvex::test
