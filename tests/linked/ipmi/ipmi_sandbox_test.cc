// The built daemon in a sandbox with the stand-in IPMI library in its
// install root: the linkage mode is on, start-up waits for the monitor's
// first pass, and the monitor finds this server's controller through the
// library (its journal) - or, without a controller, start-up goes on all
// the same. A library that is present but cannot be loaded, or lacks an
// entry point, never holds start-up: the monitor's load tries and look-ups
// go on in its own thread.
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
void PrepareRoot(const TempRoot& root, const std::string& state,
                 const char* library = YRIPMI_STANDIN_PATH) {
  root.Write("libvelkor-test.so", "");
  root.Write("data/.Ordemix.vsk", "");
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\nTraceMode=ON\n");
  std::string tree = FixtureTree("two_groups");
  const std::string anchor = "message=clia msg\n";
  tree.replace(tree.find(anchor), anchor.size(), anchor + "BoxID=1\nSlotID=3\nrack=1\n");
  root.Write("data/yr_e_net.ini", tree);
  std::filesystem::copy_file(library, root.Path("libyripmi.so"));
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

// Start-up reaches its main loop well before the 12 loads 5 s apart, or
// the 10 look-ups 5 s apart of a missing name, would have ended.
TEST(IpmiSandbox, ALibraryThatCannotBeBoundDoesNotHoldStartUp) {
  constexpr int kStartUpMs = 30000;
  const struct {
    const char* name;
    bool garbage;              // present, but no shared object
    const char* monitor_line;  // the monitor goes on with its binding
  } cases[] = {
      {"unloadable", true, " libyripmi(for IPMI dlopen(, RTLD_NOW) error... "},
      {"an entry missing", false, "LinkIpmiLib start... "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    PrepareRoot(root, "local icmb=0x0103 unit=0 slot=3 mac=00-11-22-33-44-03 power=1 acpi=0\n",
                YRIPMI_NOSYM_PATH);
    if (c.garbage) root.Write("libyripmi.so", "not a shared object\n");
    Sandbox sb(root.path(), "clia");
    ASSERT_TRUE(sb.ok());
    EXPECT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
    if (!WaitForLog(root, "local(main) pid = ", kStartUpMs)) {
      ADD_FAILURE() << "start-up held\n" << root.Read("tarvexd.log");
      continue;
    }
    EXPECT_TRUE(WaitForLog(root, "IPMIMonitor_tid(YrServerIPMIMonitor) = ", 1000));
    EXPECT_TRUE(WaitForLog(root, c.monitor_line, 10000)) << root.Read("tarvexd.log");
  }
}

}  // namespace
}  // namespace tarvex::test
