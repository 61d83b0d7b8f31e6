// schedule_test_support.h - a private install root, a fresh state record,
// a virtual clock and a chosen time zone for the schedule tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "pav_pc.h"
#include "schedule.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex::test {

inline void UseZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Seconds of a UTC date.
inline int64_t Utc(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<int64_t>(timegm(&tm));
}

class ScheduleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    UseZone("UTC");
    root_ = std::make_unique<TempRoot>();
    clock_ = std::make_unique<VirtualClock>(Utc(2027, 1, 1, 12, 0));
    StartCommonShareMem();
    FillGuardArea(pavyr);
  }
  void TearDown() override {
    clock_.reset();
    root_.reset();
    UseZone("UTC");
  }
  void WriteSchedule(const std::string& text) { root_->Write("data/schedule.vsk", text); }

  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<VirtualClock> clock_;
};

}  // namespace tarvex::test
