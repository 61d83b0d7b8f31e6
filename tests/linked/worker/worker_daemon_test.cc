// The built daemon in a sandbox as the only control terminal of a set: its
// worker starts after the configured delay, announces the master role,
// takes it in its first cycle, hears its own report and shows itself as
// master in the status file.
#include <gtest/gtest.h>

#include <string>

#include "process_runner.h"
#include "temp_root.h"
#include "tree_builder.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

// A control terminal and a linked terminal, no UPS units (so no UPS library
// is needed); reports go to the loopback address the daemon listens on.
std::string Tree() {
  TreeBuilder t;
  TreeGroup& g = t.AddGroup("GroupA");
  g.settings = {{"SendIp", "127.0.0.1"}, {"Port", "6000"}, {"Security", "alphaCode"}};
  g.leaves = {{"srva", "127.0.0.1", 1, 0, {}}, {"clia", "127.0.0.2", 2, 0, {}}};
  return t.Ini();
}

TEST(WorkerDaemon, OnlyControlTerminalBecomesMasterThroughItsOwnReport) {
  TempRoot root;
  root.Write("libvelkor-test.so", "");
  root.Write("data/.Ordemix.vsk", "");
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\nSleepTime=1\n");
  root.Write("data/snmp.vsk", "[SNMP]\nSEND_IP=127.0.0.1\nPORT=6000\nDEBUG=1\n");
  root.Write("data/yr_e_net.ini", Tree());
  Sandbox sb(root.path(), "srva");
  ASSERT_TRUE(sb.ok());
  ASSERT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "YRServerCommunicationWorkman [Master Mode]...", 40000))
      << root.Read("tarvexd.log");
  // Its own report comes back to it (the trace bit of DEBUG shows it). The
  // first echo of its 0xc0 only makes it the master; when the worker's first
  // election comes after that echo, the next 0xc0 is the report of the
  // eighth cycle, 16 s on.
  ASSERT_TRUE(WaitForLog(root, " Master is (0). 0xc0 from (0)[srva]", 25000))
      << root.Read("tarvexd.log");
  ASSERT_TRUE(WaitFor(
      [&] { return root.Read("data/yr_e_net_d.vsk").find("RunFlag=192") != std::string::npos; },
      10000));
  const std::string log = root.Read("tarvexd.log");
  EXPECT_EQ(log.find("not built yet: YRServerCommunicationWorkman"), std::string::npos);
  EXPECT_EQ(sb.Tarvexd({"-stop"}).rc, 0);
}

}  // namespace
}  // namespace tarvex::test
