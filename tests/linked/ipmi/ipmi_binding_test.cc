// The binding of the IPMI library, against the stand-in library built by
// the tests (libyripmi.so, and a build that lacks YR_GetSystemRestartCause),
// and the monitor driving the stand-in's chassis through the real binding.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "ipmi_link.h"
#include "ipmi_monitor.h"
#include "ipmi_test_support.h"
#include "linked_seams.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex::test {
namespace {

// Fixture that copies a built library into a temporary root as libyripmi.so and binds it from
// there. TearDown always unbinds, so a failed assertion leaves no handle for the next test. The
// VirtualClock records each sleep instead of taking it, so retry delays can be read back from
// slept_ms.
class IpmiBindingTest : public ::testing::Test {
 protected:
  // The binding writes its handle and entry table into pavyr, so the shared memory must exist
  // before any LinkIpmiLib call.
  void SetUp() override { StartCommonShareMem(); }
  void TearDown() override { UnlinkIpmiLib(); }
  // overwrite_existing lets a test replace a library that is already installed; without it
  // copy_file throws when the target exists.
  void Install(const char* built) {
    std::filesystem::copy_file(built, root_.Path("libyripmi.so"),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Reads the whole daemon log on every call, so a match may come from any earlier step of the
  // same test.
  bool Logged(const std::string& text) const {
    return root_.Read("tarvexd.log").find(text) != std::string::npos;
  }

  TempRoot root_;
  VirtualClock clock_;
};

// With every name present, each look-up succeeds on its first try, so no sleep is recorded.
// UnlinkIpmiLib then clears both the handle and the entries.
TEST_F(IpmiBindingTest, BindsTheSixEntries) {
  Install(YRIPMI_STANDIN_PATH);
  ASSERT_EQ(LinkIpmiLib(0), 1);
  EXPECT_NE(pavyr->IpmiLibHandle, nullptr);
  EXPECT_TRUE(linked::IpmiEntriesComplete(pavyr->IpmiEntry));
  EXPECT_EQ(clock_.slept_ms(), 0);
  EXPECT_TRUE(Logged("LinkIpmiLib start... "));
  EXPECT_TRUE(Logged(" libyripmi use... "));
  EXPECT_TRUE(Logged("IPMI-API link hadle:["));
  EXPECT_TRUE(Logged("LinkIpmiLib end : "));
  UnlinkIpmiLib();
  EXPECT_EQ(pavyr->IpmiLibHandle, nullptr);
  EXPECT_EQ(pavyr->IpmiEntry.YR_ChassisControl, nullptr);
}

// Each missing name is looked up ten times with 5000 ms between tries: nine sleeps, 9 * 5000 =
// 45000 ms. The other entries still bind and LinkIpmiLib still returns 1.
TEST_F(IpmiBindingTest, ABuildLackingOneEntryLeavesItNullAfterTenLookUps) {
  Install(YRIPMI_NOSYM_PATH);
  ASSERT_EQ(LinkIpmiLib(0), 1);
  EXPECT_EQ(pavyr->IpmiEntry.YR_GetSystemRestartCause, nullptr);
  EXPECT_NE(pavyr->IpmiEntry.YR_ChassisControl, nullptr);
  EXPECT_FALSE(linked::IpmiEntriesComplete(pavyr->IpmiEntry));
  EXPECT_EQ(clock_.slept_ms(), 9 * 5000);
  EXPECT_TRUE(Logged("dlsym error:[DL_YR_GetSystemRestartCause]"));
  // The quiet binding makes the same nine sleeps, so the running total doubles to 90000 ms, and it
  // still writes the dlsym error.
  ASSERT_EQ(LinkIpmiLib(1), 1);
  EXPECT_EQ(pavyr->IpmiEntry.YR_GetSystemRestartCause, nullptr);
  EXPECT_EQ(clock_.slept_ms(), 2 * 9 * 5000) << "a quiet binding looks each name up as often";
  // The second find starts one character after the first match, so it succeeds only when the line
  // was written twice.
  const std::string log = root_.Read("tarvexd.log");
  const std::string line = "dlsym error:[DL_YR_GetSystemRestartCause]";
  EXPECT_NE(log.find(line, log.find(line) + 1), std::string::npos) << "logged by both";
}

// A quiet binding tries dlopen once and logs nothing. The loud one tries twelve times with eleven
// 5000 ms sleeps, 55000 ms in all, and logs only the first and last failures.
TEST_F(IpmiBindingTest, AMissingLibraryIsTriedTwelveTimesOrOnceQuietly) {
  EXPECT_EQ(LinkIpmiLib(1), 0);
  EXPECT_EQ(clock_.slept_ms(), 0);
  EXPECT_EQ(root_.Read("tarvexd.log").find("dlopen"), std::string::npos) << "quiet";
  EXPECT_EQ(LinkIpmiLib(0), 0);
  EXPECT_EQ(clock_.slept_ms(), 11 * 5000);
  const std::string log = root_.Read("tarvexd.log");
  size_t n = 0;
  // Each search restarts one character past the last match, so every occurrence is counted once.
  for (size_t p = log.find("libyripmi(for IPMI dlopen"); p != std::string::npos;
       p = log.find("libyripmi(for IPMI dlopen", p + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u) << "the first and the last failure";
  EXPECT_EQ(pavyr->IpmiLibHandle, nullptr);
}

// Two bindings followed by a single unlink must leave the library unmapped. RTLD_NOLOAD returns a
// handle only for an object still loaded, so a non-null result means the second LinkIpmiLib kept
// the first reference.
TEST_F(IpmiBindingTest, BindingAgainReleasesTheEarlierBinding) {
  Install(YRIPMI_STANDIN_PATH);
  ASSERT_EQ(LinkIpmiLib(1), 1);
  ASSERT_EQ(LinkIpmiLib(1), 1);
  UnlinkIpmiLib();
  void* still = dlopen(root_.Path("libyripmi.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(still, nullptr) << "one release unloads it: no reference was left behind";
  // Drops the probe's own reference so that a leaked load does not carry into later tests.
  if (still != nullptr) dlclose(still);
}

// The state file holds one line per chassis: the "local" line answers YR_read_status called with
// zeros, and "chassis" lines are found by YR_FindConfig2. Each call is also appended to
// yripmi.journal with its arguments and result.
TEST_F(IpmiBindingTest, StandInAnswersFromItsStateFileAndJournalsEveryCall) {
  Install(YRIPMI_STANDIN_PATH);
  root_.Write("yripmi_state.txt",
              "# test chassis\n"
              "local icmb=0x0101 unit=0 slot=1 mac=00-11-22-33-44-01 power=1 acpi=0 "
              "bmc_ip=10.1.0.1 name=Blade-A\n"
              "chassis icmb=0x0102 unit=0 slot=2 mac=00-11-22-33-44-02 power=0 acpi=5\n");
  ASSERT_EQ(LinkIpmiLib(1), 1);
  const IpmiEntryTable& t = pavyr->IpmiEntry;
  unsigned status = 0;
  EXPECT_EQ(t.YR_CheckIPMI_SA(&status), 0);
  YrIpmiInfo info{};
  ASSERT_EQ(t.YR_read_status(&info, 0, 0, 0, &status), 0);
  EXPECT_EQ(linked::IpmiIcmb(info), 0x0101);
  EXPECT_EQ(linked::IpmiText(info.machine_name), "Blade-A");
  EXPECT_EQ(linked::IpmiText(info.bmc_ip), "10.1.0.1");
  info = YrIpmiInfo{};
  info.unit = 0;
  info.slot = 2;
  // Look-up by position: by=1, mode 3, unit 0 and slot 2 select the second line.
  ASSERT_EQ(t.YR_FindConfig2(&info, 1, 3, &status), 0);
  EXPECT_EQ(linked::IpmiIcmb(info), 0x0102);
  info = YrIpmiInfo{};
  // The MAC is written with colons and no terminator; the journal line checked below records it
  // with dashes and with unit and slot 0.
  memcpy(info.mac, "00:11:22:33:44:02", 17);
  ASSERT_EQ(t.YR_FindConfig2(&info, 2, 6, &status), 0);
  EXPECT_EQ(info.slot, 2);
  // Powering on chassis 0x0102 rewrites its line in the state file to power=1 acpi=0.
  ASSERT_EQ(t.YR_ChassisControl(1, 1, 0x0102, &status), 0);
  EXPECT_NE(root_.Read("yripmi_state.txt").find("slot=2 mac=00-11-22-33-44-02 power=1 acpi=0"),
            std::string::npos)
      << root_.Read("yripmi_state.txt");
  EXPECT_NE(t.YR_ChassisControl(1, 1, 0x0999, &status), 0) << "no such chassis";
  // The appended "fail" line makes YR_ChassisControl return -5 and set status to 0x77.
  root_.Write("yripmi_state.txt", root_.Read("yripmi_state.txt") + "fail YR_ChassisControl -5 0x77\n");
  EXPECT_EQ(t.YR_ChassisControl(0, 1, 0x0102, &status), -5);
  EXPECT_EQ(status, 0x77u);
  const std::string journal = root_.Read("yripmi.journal");
  EXPECT_NE(journal.find("YR_CheckIPMI_SA -> 0"), std::string::npos) << journal;
  EXPECT_NE(journal.find("YR_FindConfig2 by=2 mode=6 unit=0 slot=0 mac=00-11-22-33-44-02 -> 0"),
            std::string::npos);
  EXPECT_NE(journal.find("YR_ChassisControl power_on=1 what=1 icmb=0x0102 -> 0"),
            std::string::npos);
  EXPECT_NE(journal.find("YR_ChassisControl power_on=0 what=1 icmb=0x0102 -> -5"),
            std::string::npos);
}

// The monitor with the daemon's own binding (LinkIpmiLib from the install
// root) and the stand-in's chassis; sends, syslog and Wake-on-LAN recorded.
class IpmiStandInMonitorTest : public IpmiTest {
 protected:
  // The seams point at the daemon's real LinkIpmiLib and UnlinkIpmiLib and at the table they fill,
  // so the monitor calls the built library through the real binding. srv1 sits at slot 2 with the
  // MAC of the chassis line that State writes.
  void SetUp() override {
    IpmiTest::SetUp();
    std::filesystem::copy_file(YRIPMI_STANDIN_PATH, root_.Path("libyripmi.so"));
    seams_.link_ipmi = LinkIpmiLib;
    seams_.unlink_ipmi = UnlinkIpmiLib;
    seams_.ipmi = []() -> const IpmiEntryTable* { return &pavyr->IpmiEntry; };
    AddServer(1, "srv1", "10.0.0.11", 2, "00-11-22-33-44-02");
  }
  // Unbinds before the base class tears down, so the handle does not outlive the test.
  void TearDown() override {
    UnlinkIpmiLib();
    IpmiTest::TearDown();
  }
  // The local line stays fixed and only the words after srv1's chassis MAC vary. For example,
  // "power=1 acpi=5" reports an ACPI state of 5 while the power is still on.
  void State(const std::string& chassis_words) {
    root_.Write("yripmi_state.txt",
                "local icmb=0x0101 unit=0 slot=1 mac=00-11-22-33-44-00 power=1 acpi=0\n"
                "chassis icmb=0x0102 unit=0 slot=2 mac=00-11-22-33-44-02 " +
                    chassis_words + "\n");
  }
  // Checks done before each pass. Returns false at once if a pass reports that the monitor
  // stopped; otherwise returns whether done holds after at most limit passes.
  bool PassUntil(const std::function<bool()>& done, int limit) {
    for (int i = 0; i < limit && !done(); ++i) {
      if (!monitor_.Pass()) return false;
    }
    return done();
  }
  bool Journal(const std::string& line) {
    return root_.Read("yripmi.journal").find(line) != std::string::npos;
  }
  linked::IpmiMonitor monitor_;
};

// The progress code start-up waits for, as the monitor's binding begins.
int g_step_at_binding = -1;

// For both an unloadable file and a library lacking one entry, the first pass must publish step 2
// before binding begins. The sleep taken in that pass must cover the binding's retries: 11 * 5000
// ms for twelve dlopen tries, or 9 * 5000 ms for ten look-ups of the missing name.
TEST_F(IpmiStandInMonitorTest, StepTwoIsGivenBeforeTheLibraryIsBound) {
  const struct {
    const char* name;
    bool garbage;
    int64_t pass_ms;  // what the binding costs the monitor's own pass
  } cases[] = {
      {"unloadable", true, 11 * 5000},
      {"an entry missing", false, 9 * 5000},
  };
  // The seam records IpmiMonitorStep at the moment binding begins. A captureless lambda cannot
  // reach the test object, so the value goes into a global.
  seams_.link_ipmi = [](int quiet) {
    g_step_at_binding = pavyr->IpmiMonitorStep.load();
    return LinkIpmiLib(quiet);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Releases the previous case's binding so the replaced file is opened afresh.
    UnlinkIpmiLib();
    std::filesystem::copy_file(YRIPMI_NOSYM_PATH, root_.Path("libyripmi.so"),
                               std::filesystem::copy_options::overwrite_existing);
    // Overwrites the copied library with plain text, so dlopen fails on it.
    if (c.garbage) root_.Write("libyripmi.so", "not a shared object\n");
    State("power=1 acpi=0");
    pavyr->LocalIpmiKnown = 0;
    g_step_at_binding = -1;
    // A fresh monitor for each case, so Start is seen to leave the step at 1 before the pass
    // raises it.
    linked::IpmiMonitor m;
    m.Start();
    EXPECT_EQ(pavyr->IpmiMonitorStep.load(), 1);
    const int64_t before = clock_.slept_ms();
    ASSERT_TRUE(m.Pass());
    EXPECT_GE(g_step_at_binding, 2);
    EXPECT_GE(clock_.slept_ms() - before, c.pass_ms);
    EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 0);
  }
}

// A library that lacks an entry makes every pass bind it again, ten
// look-ups 5 s apart for the missing name: with eight servers a server's
// turn comes about every 400 s, so its first turn inside the arming window
// may come more than UnitPowOnSendTime after its power-on time. A counter
// left from its last wake-up must not keep it from being armed and woken.
TEST_F(IpmiStandInMonitorTest, ASlowTurnPastThePowerOnTimeStillArmsAServerWokenBefore) {
  std::filesystem::copy_file(YRIPMI_NOSYM_PATH, root_.Path("libyripmi.so"),
                             std::filesystem::copy_options::overwrite_existing);
  // Servers 2 to 7 take slots 3 to 8; together with this server and srv1 the set holds eight.
  for (int i = 2; i < 8; ++i) {
    AddServer(i, ("srv" + std::to_string(i)).c_str(), ("10.0.0.1" + std::to_string(i)).c_str(),
              i + 1);
  }
  auto& s = netItem.ServerList[1];
  auto& a = netItem_a.Ipmi[1];
  s.RunFlag = 0x0E;  // off after a power failure
  a.IpmiState = linked::kIpmiPoweredOn;
  a.IpmiCounter = 40;  // where its last wake-up cycle ended
  // The power-on time is set 150 s after the current wall time, and it is kept to measure how late
  // the arming turn came.
  s.Ontime = static_cast<int32_t>(WallSeconds()) + 150;
  const int32_t ontime = s.Ontime;
  monitor_.Start();
  ASSERT_TRUE(PassUntil([&] { return !world_.wakes.empty(); }, 16));
  // The arming turn must come after ontime plus UnitPowOnSendTime. That is the case where the
  // counter of 40 left from the last wake-up is still present.
  EXPECT_GT(WallSeconds() - ontime, monitor_.settings().UnitPowOnSendTime)
      << "the turn that armed it came late";
  // rfind with position 0 is a prefix test. srv1 has no WOLIP slots set, so its first wake-up goes
  // to the broadcast address.
  EXPECT_EQ(world_.wakes[0].rfind("00-11-22-33-44-02 255.255.255.255", 0), 0u) << world_.wakes[0];
  // The missing entry keeps the local controller unknown throughout, so Wake-on-LAN is the only
  // way this server is woken.
  EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 0);
}

TEST_F(IpmiStandInMonitorTest, SoftOffThenChassisOffThenPowerOnAgain) {
  State("power=1 acpi=0");
  monitor_.Start();
  auto& a = netItem_a.Ipmi[1];
  auto& s = netItem.ServerList[1];
  ASSERT_TRUE(PassUntil([&] { return a.IpmiState == linked::kIpmiRunning; }, 6));
  EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 1);
  // RunFlag 4 together with a fresh heard time reports srv1 as powering off, and the next State
  // reports acpi 5 with power still on. Together they lead to the power-off command looked for in
  // the journal.
  s.RunFlag = 4;
  linked::MarkHeard(s, static_cast<int32_t>(WallSeconds()), linked::MonoStamp());
  State("power=1 acpi=5");
  ASSERT_TRUE(PassUntil([&] { return Journal("power_on=0 what=1 icmb=0x0102 -> 0"); }, 12));
  EXPECT_NE(root_.Read("yripmi_state.txt").find("power=0"), std::string::npos);
  ASSERT_TRUE(PassUntil([&] { return a.IpmiState == linked::kIpmiOff; }, 4));
  // A power-on time 5 s ahead arms the wake-up again. The four Wake-on-LAN sends come before the
  // chassis power-on command shows in the journal.
  s.Ontime = static_cast<int32_t>(WallSeconds()) + 5;
  ASSERT_TRUE(PassUntil([&] { return Journal("power_on=1 what=1 icmb=0x0102 -> 0"); }, 40));
  EXPECT_EQ(world_.wakes.size(), 4u) << "the four Wake-on-LAN steps came first";
  EXPECT_NE(root_.Read("yripmi_state.txt").find("power=1 acpi=0"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
