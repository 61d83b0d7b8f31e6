#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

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

// The real wall clock's test seam: the offset file is looked at again at
// most twice a second; a file that says no number keeps the last offset.
// The variable is read once per process, so the test runs in a process of
// its own (the death-test machinery starts one).
int WallOffsetRoad() {
  const std::string path = "/tmp/tarvex-wall-offset-" + std::to_string(getpid());
  const auto write = [&](const char* text) { std::ofstream(path, std::ios::trunc) << text; };
  const auto skew = [] { return WallSeconds() - static_cast<int64_t>(time(nullptr)); };
  const auto near = [](int64_t a, int64_t b) { return a - b >= -1 && a - b <= 1; };
  write("3600\n");
  setenv("TARVEX_WALL_OFFSET_FILE", path.c_str(), 1);
  if (!near(skew(), 3600)) return 1;
  if (MonotonicMs() < 0) return 2;  // the monotonic clock takes no offset
  write("-3600\n");
  usleep(600 * 1000);
  if (!near(skew(), -3600)) return 3;
  write("not a number\n");
  usleep(600 * 1000);
  if (!near(skew(), -3600)) return 4;
  unlink(path.c_str());
  usleep(600 * 1000);
  if (!near(skew(), -3600)) return 5;
  write("0");
  usleep(600 * 1000);
  const bool back = near(skew(), 0);
  unlink(path.c_str());
  return back ? 0 : 6;
}

TEST(ClockDeathTest, WallOffsetFileStepsOnlyTheWallClock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(WallOffsetRoad()), ::testing::ExitedWithCode(0), "");
}

TEST(Clock, WithoutTheOffsetVariableTheWallClockIsTheSystems) {
  if (std::getenv("TARVEX_WALL_OFFSET_FILE") != nullptr) GTEST_SKIP();
  const int64_t before = static_cast<int64_t>(time(nullptr));
  const int64_t wall = WallSeconds();
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, static_cast<int64_t>(time(nullptr)));
}

}  // namespace
}  // namespace tarvex
