// The built daemon in a sandbox with the stand-in IPMI library in its
// install root: the linkage mode is on, start-up waits for the monitor's
// first pass, and the monitor finds this server's controller through the
// library (its journal) - or, without a controller, start-up goes on all
// the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "process_runner.h"
#include "temp_root.h"
#include "tree_builder.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

// The editions YR, YR_E and YRL with the IPMI library: linkage mode 1.
// clia sits in rack 1, unit 1, slot 3.
void PrepareRoot(const TempRoot& root, const std::string& state) {
  root.Write("libvelkor-test.so", "");
  root.Write("data/.Ordemix.vsk", "");
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\nTraceMode=ON\n");
  std::string tree = FixtureTree("two_groups");
  const std::string anchor = "message=clia msg\n";
  tree.replace(tree.find(anchor), anchor.size(), anchor + "BoxID=1\nSlotID=3\nrack=1\n");
  root.Write("data/yr_e_net.ini", tree);
  std::filesystem::copy_file(YRIPMI_STANDIN_PATH, root.Path("libyripmi.so"));
  root.Write("yripmi_state.txt", state);
}

TEST(IpmiSandbox, MonitorFindsTheLocalControllerBeforeStartUpGoesOn) {
  TempRoot root;
  PrepareRoot(root, "local icmb=0x0103 unit=0 slot=3 mac=00-11-22-33-44-03 power=1 acpi=0\n");
  Sandbox sb(root.path(), "clia");
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 40000)) << root.Read("tarvexd.log");
  const std::string log = root.Read("tarvexd.log");
  const size_t found = log.find(" IPMI read LocalStatus: OK!");
  ASSERT_NE(found, std::string::npos) << log;
  EXPECT_LT(found, log.find("local(main) pid = ")) << "start-up waited for the first pass";
  EXPECT_NE(log.find(" ICMB:[0x0103] unit:[0x00] slot:[0x03(3)]"), std::string::npos);
  const std::string journal = root.Read("yripmi.journal");
  EXPECT_NE(journal.find("YR_CheckIPMI_SA -> 0"), std::string::npos) << journal;
  EXPECT_NE(journal.find("YR_read_status what=0 remote=0 icmb=0x0000 -> 0"), std::string::npos);
}

TEST(IpmiSandbox, WithoutAControllerStartUpGoesOn) {
  TempRoot root;
  PrepareRoot(root, "# no controller here\n");
  Sandbox sb(root.path(), "clia");
  ASSERT_TRUE(sb.ok());
  EXPECT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 40000)) << root.Read("tarvexd.log");
  EXPECT_NE(root.Read("tarvexd.log").find("IPMI DL_YR_CheckIPMI_SA error"), std::string::npos);
  EXPECT_NE(root.Read("yripmi.journal").find("YR_CheckIPMI_SA -> -1"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
