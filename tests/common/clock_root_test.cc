#include <gtest/gtest.h>

#include <cstdlib>

#include "clock.h"
#include "install_root.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex {
namespace {

TEST(InstallRoot, DefaultEnvAndOverride) {
  unsetenv(kInstallRootEnv);
  SetInstallRoot("");
  EXPECT_EQ(InstallRoot(), "/usr/local/KELVAN");
  EXPECT_EQ(DataPath("config.vsk"), "/usr/local/KELVAN/data/config.vsk");

  setenv(kInstallRootEnv, "/tmp/x//", 1);
  EXPECT_EQ(InstallRoot(), "/tmp/x");
  setenv(kInstallRootEnv, "relative", 1);  // only absolute roots are taken
  EXPECT_EQ(InstallRoot(), "/usr/local/KELVAN");

  SetInstallRoot("/srv/y");
  EXPECT_EQ(InstallPath("tarvexd.log"), "/srv/y/tarvexd.log");
  SetInstallRoot("");
  unsetenv(kInstallRootEnv);
}

TEST(InstallRoot, TempRootPointsEverythingAway) {
  std::string dir;
  {
    test::TempRoot root;
    dir = root.path();
    EXPECT_EQ(InstallRoot(), dir);
    EXPECT_EQ(DataDir(), dir + "/data");
    root.Write("data/a.vsk", "x");
    EXPECT_EQ(root.Read("data/a.vsk"), "x");
  }
  EXPECT_EQ(InstallRoot(), "/usr/local/KELVAN");
  EXPECT_FALSE(test::ReadFile(dir + "/data/a.vsk") == "x");
}

TEST(Clock, VirtualClockDrivesEveryRead) {
  test::VirtualClock vc(1800000000, 50);
  EXPECT_EQ(WallSeconds(), 1800000000);
  EXPECT_EQ(UptimeSeconds(), 50);
  int calls = 0;
  vc.OnSleep([&](uint32_t ms) { calls += static_cast<int>(ms); });
  SleepSeconds(3600);  // returns at once
  EXPECT_EQ(WallSeconds(), 1800003600);
  EXPECT_EQ(UptimeSeconds(), 3650);
  EXPECT_EQ(MonotonicMs(), 3600000);
  EXPECT_EQ(calls, 3600000);
  vc.SetWall(1700000000);  // clock set back: monotonic time goes on
  EXPECT_EQ(WallSeconds(), 1700000000);
  EXPECT_EQ(MonotonicMs(), 3600000);
  vc.FailUptime(true);
  EXPECT_EQ(UptimeSeconds(), -1);
}

TEST(Clock, RealClockSleepsAndMovesForward) {
  int64_t start = MonotonicMs();
  SleepMs(20);
  EXPECT_GE(MonotonicMs() - start, 20);
  EXPECT_GT(UptimeSeconds(), 0);
}

}  // namespace
}  // namespace tarvex
