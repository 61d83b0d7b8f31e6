// The built daemon in a sandbox with the YRL_M layout (no UPS library
// build, the YRL_M marker): it logs the editions, takes the subordinate
// service mode, completes the tree with the default option group under its
// own name and reaches its main loop.
#include <gtest/gtest.h>

#include <string>

#include "process_runner.h"
#include "temp_root.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

TEST(EditionsDaemon, SubordinateLayoutStartsInServiceModeOne) {
  TempRoot root;
  root.Write("data/.OrdemixM.vsk", "");
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\nTraceMode=ON\n");
  Sandbox sb(root.path(), "subnode");
  ASSERT_TRUE(sb.ok());
  ASSERT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 40000)) << root.Read("tarvexd.log");
  const std::string log = root.Read("tarvexd.log");
  EXPECT_NE(log.find("]    YRL_M [1][Linux][CD-ROM]"), std::string::npos) << log;
  EXPECT_NE(log.find("] YRL_M [1][Linux][CD-ROM]"), std::string::npos);
  EXPECT_NE(log.find("] YR    [0][Linux][CD-ROM]"), std::string::npos);
  EXPECT_NE(log.find("[00000001] YR option version..."), std::string::npos);
  EXPECT_NE(log.find("OptionPKG:1 info: port=6000"), std::string::npos);
  EXPECT_EQ(log.find("myname not found"), std::string::npos);
  // Found in the default option group as its linked terminal.
  const std::string tree = root.Read("data/yr_e_net.ini");
  EXPECT_NE(tree.find("name=subnode"), std::string::npos) << tree;
  EXPECT_NE(root.Read("data/yr_e_net.vsk").find("MyName=subnode"), std::string::npos);
  EXPECT_EQ(sb.Tarvexd({"-stop"}).rc, 0);
}

}  // namespace
}  // namespace tarvex::test
