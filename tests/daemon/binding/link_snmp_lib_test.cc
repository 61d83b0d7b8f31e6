// The daemon's binding of the UPS library: which candidate build is bound,
// what NO_TRAP becomes, the log lines, the entry table, and the waits, with
// stand-in builds copied under a private install root and a virtual clock.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "binding_test_support.h"
#include "inifile_io.h"
#include "net_item.h"
#include "pav_pc.h"
#include "startup.h"
#include "temp_root.h"
#include "ups_binding.h"
#include "virtual_clock.h"

namespace {

using tarvex::daemon::kUpsLibraryCandidates;
using tarvex::test::AsLogged;
using tarvex::test::CountMessages;
using tarvex::test::LogMessages;
using tarvex::test::MessageStartingWith;
using tarvex::test::ReadFile;
using tarvex::test::TempRoot;
using tarvex::test::VirtualClock;

enum class Build { kGood, kNoSync, kNoWait, kBroken };

std::string BuildPath(Build b) {
  switch (b) {
    case Build::kGood:
      return STANDIN_GOOD;
    case Build::kNoSync:
      return STANDIN_NO_SYNC;
    case Build::kNoWait:
      return STANDIN_NO_WAIT;
    case Build::kBroken:
      return STANDIN_BROKEN;
  }
  return "";
}

void InstallBuild(const TempRoot& root, int index, Build b) {
  root.Write(kUpsLibraryCandidates[index].file, ReadFile(BuildPath(b)));
}

void WriteNoTrap(const TempRoot& root, const char* value) {
  root.Write("data/snmp.vsk", std::string("[SNMP]\nNO_TRAP=") + value + "\n");
}

std::string NoTrap() {
  char v[INI_VALUE_SIZE] = {};
  ReadConfigFileEx("snmp.vsk", "SNMP", "NO_TRAP", v);
  return v;
}

// Candidate index of the bound build, -1 when it is none of the root's.
int BoundCandidate(const TempRoot& root) {
  for (int i = 0; i < tarvex::daemon::kUpsLibraryCandidateCount; ++i) {
    void* h = dlopen(root.Path(kUpsLibraryCandidates[i].file).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) continue;
    dlclose(h);
    if (h == pavyr->UpsLibHandle) return i;
  }
  return -1;
}

// The daemon keeps its build for life; a test unloads it so the next
// test's copy is a fresh load.
void Unbind() {
  if (pavyr->UpsLibHandle != nullptr) dlclose(pavyr->UpsLibHandle);
  pavyr->UpsLibHandle = nullptr;
}

class LinkSnmpLibTest : public ::testing::Test {
 protected:
  void SetUp() override { StartCommonShareMem(); }
  void TearDown() override { Unbind(); }
  void Install(int index, Build b) { InstallBuild(root_, index, b); }
  void SetNoTrap(const char* value) { WriteNoTrap(root_, value); }
  int BoundCandidate() { return ::BoundCandidate(root_); }

  TempRoot root_;
  VirtualClock clock_;
};

// Which build is bound and what NO_TRAP becomes: the probe pass writes "Y"
// for candidates 1 to 8 and "N" for the old build; the binding pass writes
// "Y" for candidates 1 to 5 only and leaves NO_TRAP alone otherwise.
TEST(LinkSnmpLib, CandidateOrderAndNoTrapRules) {
  struct Case {
    const char* what;
    std::map<int, Build> builds;  // candidate index (0-based) -> stand-in
    const char* no_trap_before;   // nullptr: no key
    int bound;                    // candidate index
    const char* no_trap_after;
    int64_t slept_ms;             // the 2 s pause after a probe, nothing else
  };
  const Case cases[] = {
      {"only the old build, first start", {{8, Build::kGood}}, nullptr, 8, "N", 2000},
      {"only the old build, later start", {{8, Build::kGood}}, "N", 8, "N", 0},
      {"broken RHEL6, good RHEL5, first start",
       {{0, Build::kBroken}, {3, Build::kGood}}, nullptr, 3, "Y", 2000},
      {"broken RHEL6, good RedHat7.2 with N kept",
       {{0, Build::kBroken}, {5, Build::kGood}}, "N", 5, "N", 0},
      {"RHEL3 bound writes Y over N", {{4, Build::kGood}, {8, Build::kGood}}, "N", 4, "Y", 0},
      {"first loadable wins over later ones", {{1, Build::kGood}, {2, Build::kGood}}, "Y", 1, "Y",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    StartCommonShareMem();
    VirtualClock clock;
    for (const auto& [index, build] : c.builds) InstallBuild(root, index, build);
    if (c.no_trap_before) WriteNoTrap(root, c.no_trap_before);

    LinkSnmpLib();

    ASSERT_NE(pavyr->UpsLibHandle, nullptr);
    EXPECT_EQ(BoundCandidate(root), c.bound);
    EXPECT_EQ(NoTrap(), c.no_trap_after);
    EXPECT_EQ(clock.slept_ms(), c.slept_ms);
    Unbind();
  }
}

// Only libvelkor.so loads: the first start probes (failure lines with the
// probe's labels, "Turbo7.2" among them), writes NO_TRAP N, then binds with
// the binding pass's texts; a later start skips the probe.
TEST_F(LinkSnmpLibTest, OnlyOldBuildProbesThenBindsAndLaterStartSkipsProbe) {
  Install(8, Build::kGood);
  LinkSnmpLib();
  ASSERT_NE(pavyr->UpsLibHandle, nullptr);
  EXPECT_EQ(NoTrap(), "N");

  const auto log = LogMessages(root_);
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "LinkSnmpLib start...");
  EXPECT_EQ(log.back(), "LinkSnmpLib end :");
  // The dlerror text follows (as far as the record's 80 characters go).
  const std::string probe_el6 =
      MessageStartingWith(log, " first libvelkor(for RHEL6) dlopen(, RTLD_NOW) error... ");
  EXPECT_NE(probe_el6.find(root_.path() + "/"), std::string::npos) << probe_el6;
  EXPECT_EQ(CountMessages(log, " first libvelkor(for Turbo7.2) dlopen(, RTLD_NOW) error... "), 1);
  EXPECT_EQ(CountMessages(log, " first libvelkor(for old) use..."), 1);
  // Binding pass: " first" for candidates 1 to 4, without it from 5 on.
  EXPECT_EQ(CountMessages(log, " first libvelkor(for RHEL5) dlopen(, RTLD_NOW) error... "), 2);
  EXPECT_EQ(CountMessages(log, " libvelkor(for RHEL3) dlopen(, RTLD_NOW) error... "), 2);
  EXPECT_EQ(CountMessages(log, " first libvelkor(for RHEL3) dlopen"), 1);
  EXPECT_EQ(CountMessages(log, " libvelkor(for Turbo7) dlopen(, RTLD_NOW) error... "), 1);
  EXPECT_NE(MessageStartingWith(log, " libvelkor(for old) use..."), "");
  EXPECT_NE(MessageStartingWith(log, "SNMP-API link hadle:["), "");
  EXPECT_EQ(CountMessages(log, "dlsym error"), 0);
  EXPECT_EQ(CountMessages(log, "dl_err"), 0);
  EXPECT_EQ(clock_.slept_ms(), 2000);

  // Every slot holds the function of its own name, in table order.
  for (int i = 0; i < kUpsEntryCount; ++i) {
    void* slot = nullptr;
    memcpy(&slot, reinterpret_cast<const char*>(&pavyr->UpsEntry) + i * sizeof(void*),
           sizeof slot);
    EXPECT_EQ(slot, dlsym(pavyr->UpsLibHandle, kUpsEntryNames[i])) << kUpsEntryNames[i];
  }
  EXPECT_EQ(pavyr->UpsEntry.KibVeskStop(), 101);
  EXPECT_EQ(pavyr->UpsEntry.WaitTrelStartUp(300), 0);
  root_.Write("cards-answer", "");
  EXPECT_EQ(pavyr->UpsEntry.WaitTrelStartUp(300), 1);
  char ip[] = "10.0.0.1";
  EXPECT_EQ(pavyr->UpsEntry.SetUpsSyncActivebySnmp(ip, 1), 117);

  // Later start: NO_TRAP is there, so no probe and no pause.
  dlclose(pavyr->UpsLibHandle);
  unlink(root_.Path("tarvexd.log").c_str());
  LinkSnmpLib();
  ASSERT_NE(pavyr->UpsLibHandle, nullptr);
  const auto later = LogMessages(root_);
  EXPECT_EQ(CountMessages(later, " first libvelkor(for old) use..."), 0);
  EXPECT_EQ(CountMessages(later, " libvelkor(for old) use..."), 1);
  EXPECT_EQ(CountMessages(later, "Turbo7.2"), 0);
  EXPECT_EQ(NoTrap(), "N");
  EXPECT_EQ(clock_.slept_ms(), 2000);
}

// A broken first candidate is passed over with its dlerror text; a good
// later one is bound.
TEST_F(LinkSnmpLibTest, BrokenFirstCandidateIsSkipped) {
  Install(0, Build::kBroken);
  Install(2, Build::kGood);
  SetNoTrap("N");
  LinkSnmpLib();
  ASSERT_NE(pavyr->UpsLibHandle, nullptr);
  EXPECT_EQ(BoundCandidate(), 2);
  const auto log = LogMessages(root_);
  const std::string el6 =
      MessageStartingWith(log, " first libvelkor(for RHEL6) dlopen(, RTLD_NOW) error... ");
  EXPECT_NE(el6.find(root_.path()), std::string::npos) << el6;
  EXPECT_NE(MessageStartingWith(log, " first libvelkor(for SLES10) use..."), "");
  EXPECT_EQ(CountMessages(log, "SLES11) dlopen"), 1);
  EXPECT_EQ(NoTrap(), "Y");
  for (int i = 0; i < kUpsEntryCount; ++i) {
    EXPECT_EQ(CountMessages(log, kUpsEntryNames[i]), 0);
  }
}

// A build without SetUpsSyncActivebySnmp is bound with that entry NULL after
// ten look-ups 5 s apart (45 s), and its own log line.
TEST_F(LinkSnmpLibTest, MissingSyncEntryStaysNullWithItsLine) {
  Install(8, Build::kNoSync);
  SetNoTrap("N");
  LinkSnmpLib();
  ASSERT_NE(pavyr->UpsLibHandle, nullptr);
  EXPECT_EQ(pavyr->UpsEntry.SetUpsSyncActivebySnmp, nullptr);
  EXPECT_NE(pavyr->UpsEntry.GetUpsDetailStatusFromSnmp3, nullptr);
  EXPECT_NE(pavyr->UpsEntry.WaitTrelStartUp, nullptr);
  EXPECT_EQ(clock_.slept_ms(), 45000);
  EXPECT_EQ(clock_.sleeps(), 9u);

  dlerror();
  dlsym(pavyr->UpsLibHandle, "SetUpsSyncActivebySnmp");
  const char* err = dlerror();
  ASSERT_NE(err, nullptr);
  const auto log = LogMessages(root_);
  EXPECT_EQ(CountMessages(log, "dl_err:[SUSAbSnmp]"), 1);
  EXPECT_EQ(MessageStartingWith(log, "dl_err:[SUSAbSnmp]"),
            AsLogged(std::string("dl_err:[SUSAbSnmp]") + err));
  EXPECT_EQ(log.back(), "LinkSnmpLib end :");
}

// Start-up on a control terminal fed by one UPS, with a bound build that
// lacks WaitTrelStartUp: the missing entry is never called and start-up
// does not wait for it for ever; it says so once and goes on, as with a
// library that does not ask to wait.
TEST_F(LinkSnmpLibTest, StartupGoesOnWhenTheBoundBuildLacksWaitTrelStartUp) {
  Install(8, Build::kNoWait);
  SetNoTrap("N");
  std::memset(&netItem, 0, sizeof netItem);
  std::snprintf(netItem.ServerList[0].name, sizeof netItem.ServerList[0].name, "srva");
  netItem.ServerList[0].type = 1;
  netItem.ServerList[0].snmpCount = 1;
  netItem.ServerList[0].snmp[0] = 0;
  netItem.ServerCount = 1;
  netItem.SnmpCount = 1;
  netItem.myIndex = 0;
  struct StillWaiting {};
  clock_.OnSleep([this](uint32_t) {
    if (clock_.slept_ms() > 3600 * 1000) throw StillWaiting{};
  });
  bool returned = false;
  try {
    tarvex::daemon::Step29UpsLibrary();
    returned = true;
  } catch (const StillWaiting&) {
  }
  clock_.OnSleep(nullptr);
  std::memset(&netItem, 0, sizeof netItem);
  EXPECT_TRUE(returned) << "start-up still waits after an hour";
  ASSERT_NE(pavyr->UpsLibHandle, nullptr);
  EXPECT_EQ(pavyr->UpsEntry.WaitTrelStartUp, nullptr);
  const auto log = LogMessages(root_);
  EXPECT_EQ(CountMessages(log, "dlsym error:[WaitTrelStartUp]"), 1);
  EXPECT_EQ(CountMessages(log, "WaitTrelStartUp not bound"), 1);
  EXPECT_EQ(CountMessages(log, "SNMP UPS can't connection"), 0);
  EXPECT_EQ(log.back(), "WaitTrelStartUp not bound");
}

// Nothing loadable: the probe gives up after 12 passes (55 s of waits) with
// "first SNMP err"; with NO_TRAP present the binding pass does the same with
// "SNMP err". Failures are logged in the first pass only; nothing stays
// bound from an earlier call; NO_TRAP is not written.
TEST(LinkSnmpLib, NothingLoadable) {
  struct Case {
    const char* no_trap;
    const char* final_prefix;
  };
  for (const Case& c : {Case{nullptr, "first SNMP err["}, Case{"Y", "SNMP err["}}) {
    SCOPED_TRACE(c.final_prefix);
    TempRoot root;
    StartCommonShareMem();
    VirtualClock clock;
    InstallBuild(root, 1, Build::kBroken);
    if (c.no_trap) WriteNoTrap(root, c.no_trap);
    pavyr->UpsEntry.KibVeskStop = +[]() { return 7; };

    LinkSnmpLib();

    EXPECT_EQ(pavyr->UpsLibHandle, nullptr);
    EXPECT_EQ(pavyr->UpsEntry.KibVeskStop, nullptr);
    EXPECT_EQ(clock.slept_ms(), 11 * 5000);
    const auto log = LogMessages(root);
    EXPECT_EQ(CountMessages(log, "libvelkor(for RHEL6) dlopen(, RTLD_NOW) error... "), 1);
    EXPECT_EQ(CountMessages(log, "SLES11) dlopen(, RTLD_NOW) error... "), 1);
    const std::string last = log.back();
    EXPECT_EQ(last.rfind(c.final_prefix, 0), 0u) << last;
    EXPECT_NE(last.find("libvelkor.so"), std::string::npos) << last;
    EXPECT_EQ(CountMessages(log, "LinkSnmpLib end"), 0);
    EXPECT_EQ(NoTrap(), c.no_trap ? c.no_trap : INI_DEFAULT_MARKER);
  }
}

TEST(GetRetryRuling, ZeroOrUnreadableRetryCountDisablesTheStartupWait) {
  struct Case {
    const char* value;
    bool disables;
  };
  const Case cases[] = {
      {nullptr, false}, {"5", false}, {"1", false}, {"-3", false},
      {"0", true},      {" 0", true}, {"00", true}, {"none", true}, {"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tarvex::daemon::GetRetryDisablesStartupWait(c.value), c.disables)
        << (c.value ? c.value : "(missing)");
  }
}

}  // namespace
