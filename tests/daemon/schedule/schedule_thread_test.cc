// The schedule thread driven pass by pass on the virtual clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "schedule_test_support.h"
#include "wait_and_count.h"
#include "web_request.h"

namespace tarvex::test {
namespace {

class ScheduleThreadTest : public ScheduleFixture {
 protected:
  // Runs passes until `done` holds after one (at most `max` passes); the
  // number of passes run.
  template <typename Done>
  int RunPasses(int max, Done done) {
    for (int i = 1; i <= max; ++i) {
      daemon::SchedulePass(&st_);
      if (done()) return i;
    }
    return max + 1;
  }
  void Start(int32_t mode, int64_t wall, const std::string& file) {
    clock_->SetWall(wall);
    pavyr->schedule = mode;
    WriteSchedule(file);
    daemon::ScheduleStart(&st_);
  }

  daemon::ScheduleThreadState st_;
};

// The moment the Time flag rose (wall seconds at the start of the first
// sleep that saw it), and what SchedReboot was then; the hook then ends the
// wait as if the power-off had taken its course.
struct OffSeen {
  std::optional<int64_t> at;
  int32_t sched_reboot = -1;
  int times = 0;
};
void WatchOff(VirtualClock& clock, OffSeen* seen, bool end_wait,
              std::function<void()> on_first = nullptr) {
  clock.OnSleep([seen, end_wait, on_first](uint32_t ms) {
    if (pavyr->Time == 1 && pavyr->SchedOffActive == 1 && !seen->at) {
      seen->at = WallSeconds() - ms / 1000;
      seen->sched_reboot = pavyr->SchedReboot;
      ++seen->times;
      if (on_first) on_first();
      if (end_wait) pavyr->SchedOffActive = 0;
    }
  });
}

TEST_F(ScheduleThreadTest, OffTimeRaisesTimeFlag) {
  Start(1, Utc(2027, 1, 1, 21, 58, 30), "OFF=2027/01/01-22:00\nON=2027/01/02-08:00\n");
  EXPECT_EQ(pavyr->NextOffTime, Utc(2027, 1, 1, 22, 0));
  EXPECT_EQ(pavyr->NextOnTime, Utc(2027, 1, 2, 8, 0));
  EXPECT_STREQ(pavyr->NextOnText[0], "2701020800");
  OffSeen seen;
  WatchOff(*clock_, &seen, true);
  RunPasses(20, [&] { return seen.at.has_value(); });
  ASSERT_TRUE(seen.at);
  EXPECT_GE(*seen.at, Utc(2027, 1, 1, 22, 0));
  EXPECT_LT(*seen.at, Utc(2027, 1, 1, 22, 0, 25));
  EXPECT_EQ(seen.sched_reboot, 0);
  EXPECT_EQ(pavyr->Time, 1);
}

TEST_F(ScheduleThreadTest, RebootPairIsOnOneMinuteAfterOff) {
  struct Case {
    const char* on;
    int32_t reboot;
  } cases[] = {{"ON=2027/01/01-22:01\n", 1}, {"ON=2027/01/01-22:02\n", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on);
    StartCommonShareMem();
    FillGuardArea(pavyr);
    Start(1, Utc(2027, 1, 1, 21, 59, 0), std::string("OFF=2027/01/01-22:00\n") + c.on);
    OffSeen seen;
    WatchOff(*clock_, &seen, true);
    RunPasses(10, [&] { return seen.at.has_value(); });
    ASSERT_TRUE(seen.at);
    EXPECT_EQ(seen.sched_reboot, c.reboot);
  }
}

TEST_F(ScheduleThreadTest, MissingOnTimeAtOffIsTriedSevenTimes) {
  Start(1, Utc(2027, 1, 1, 21, 59, 30), "OFF=2027/01/01-22:00\n");
  ASSERT_EQ(pavyr->NextOnTime, 0);
  OffSeen seen;
  WatchOff(*clock_, &seen, true);
  RunPasses(10, [&] { return seen.at.has_value(); });
  ASSERT_TRUE(seen.at);
  // Every failed read is logged, the last one also ends the re-read.
  std::string log = root_->Read("tarvexd.log");
  int retries = 0;
  int ends = 0;
  size_t pos = 0;
  while ((pos = log.find("ON Time get error... ", pos)) != std::string::npos) {
    pos += strlen("ON Time get error... ");
    const std::string rest = log.substr(pos, log.find('\n', pos) - pos);
    const std::string word = rest.substr(0, rest.find_last_not_of(' ') + 1);
    retries += word == "retry";
    ends += word == "this process end";
  }
  EXPECT_EQ(retries, 7);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(pavyr->NextOnTime, 0);
  EXPECT_EQ(seen.sched_reboot, 0);
}

// When the OFF time comes the ON time is read again; when no ON line is
// found then, the ON time held so far stays. With the file unreadable at
// that moment the power-off keeps its power-on time (the UPS sleeps until
// it instead of staying off); with the held ON time already past, the wait
// cancels the power-off as it does for an ON time that passes during it.
TEST_F(ScheduleThreadTest, OnTimeHeldWhenTheRereadAtOffFindsNone) {
  struct Case {
    const char* name;
    const char* file;
    bool remove_file;      // unreadable from the start on
    int32_t held_on;       // NextOnTime once the OFF time came
    int32_t time_after;    // the Time flag after the wait's first look
    const char* line;      // logged by the wait
  };
  const Case cases[] = {
      {"file unreadable at OFF", "OFF=2027/01/01-22:00\nON=2027/01/02-08:00\n", true,
       static_cast<int32_t>(Utc(2027, 1, 2, 8, 0)), 1, "OFF Time comming!!"},
      {"ON time already past at OFF", "OFF=2027/01/01-22:00\nON=2027/01/01-21:59\n", false,
       static_cast<int32_t>(Utc(2027, 1, 1, 21, 59)), 0,
       "OFF Time comming, but over next on-time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartCommonShareMem();
    FillGuardArea(pavyr);
    root_->Write("tarvexd.log", "");
    Start(1, Utc(2027, 1, 1, 21, 58, 30), c.file);
    ASSERT_NE(pavyr->NextOnTime, 0);
    if (c.remove_file) {
      ASSERT_EQ(unlink(root_->Path("data/schedule.vsk").c_str()), 0);
    }
    std::optional<int32_t> on_at_off;
    int looks = 0;
    clock_->OnSleep([&](uint32_t) {
      if (pavyr->SchedOffActive != 1) return;
      if (!on_at_off) on_at_off = pavyr->NextOnTime.load();
      if (++looks == 2) pavyr->SchedOffActive = 0;  // the power-off took its course
    });
    RunPasses(10, [&] { return on_at_off.has_value(); });
    clock_->OnSleep(nullptr);
    ASSERT_TRUE(on_at_off);
    EXPECT_EQ(*on_at_off, c.held_on);
    EXPECT_EQ(pavyr->Time, c.time_after);
    const std::string log = root_->Read("tarvexd.log");
    EXPECT_NE(log.find("ON Time get error... this process end"), std::string::npos);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_EQ(log.find(" next ON Time nothing"), std::string::npos);
  }
}

TEST_F(ScheduleThreadTest, ClockSetBackCancelsTimeAndRearms) {
  Start(3, Utc(2027, 1, 1, 21, 59, 0), "OFF=2027/01/01-22:00\n");
  OffSeen seen;
  WatchOff(*clock_, &seen, false, [&] { clock_->SetWall(WallSeconds() - 3600); });
  RunPasses(10, [&] { return seen.at.has_value(); });
  ASSERT_TRUE(seen.at);
  // Left the wait: Time cleared, the OFF still active and still held.
  EXPECT_EQ(pavyr->Time, 0);
  EXPECT_EQ(pavyr->SchedOffActive, 1);
  EXPECT_EQ(pavyr->NextOffTime, Utc(2027, 1, 1, 22, 0));
  // The same OFF time comes round again an hour later.
  OffSeen again;
  WatchOff(*clock_, &again, true);
  RunPasses(400, [&] { return again.at.has_value(); });
  ASSERT_TRUE(again.at);
  EXPECT_GE(*again.at, Utc(2027, 1, 1, 22, 0));
  EXPECT_LT(*again.at, Utc(2027, 1, 1, 22, 0, 25));
}

TEST_F(ScheduleThreadTest, OnTimePassingDuringTheWaitEndsIt) {
  Start(1, Utc(2027, 1, 1, 21, 59, 30), "OFF=2027/01/01-22:00\nON=2027/01/01-22:05\n");
  int64_t left_at = 0;
  RunPasses(10, [&] {
    left_at = WallSeconds();
    return pavyr->NextOffTime == 0;
  });
  EXPECT_EQ(pavyr->SchedOffActive, 0);
  EXPECT_EQ(pavyr->Time, 0);
  EXPECT_EQ(pavyr->SchedReboot, 0);
  EXPECT_EQ(pavyr->NextOffTime, 0);
  EXPECT_GT(left_at, Utc(2027, 1, 1, 22, 5));
  EXPECT_LT(left_at, Utc(2027, 1, 1, 22, 6));
}

TEST_F(ScheduleThreadTest, RemovedLineIsDroppedAfterSevenMisses) {
  Start(3, Utc(2027, 1, 1, 12, 0), "OFF=2027/01/02-12:00\n");
  ASSERT_EQ(pavyr->NextOffTime, Utc(2027, 1, 2, 12, 0));
  WriteSchedule("# nothing scheduled\n");
  RunPasses(15, [] { return false; });
  EXPECT_EQ(pavyr->NextOffTime, Utc(2027, 1, 2, 12, 0)) << "dropped before the seventh miss";
  RunPasses(1, [] { return false; });
  EXPECT_EQ(pavyr->NextOffTime, 0);
}

TEST_F(ScheduleThreadTest, ChangedLineIsPickedUpAtTheTenthPass) {
  Start(3, Utc(2027, 1, 1, 12, 0), "OFF=2027/01/02-12:00\n");
  WriteSchedule("OFF=2027/01/03-12:00\n");
  RunPasses(9, [] { return false; });
  EXPECT_EQ(pavyr->NextOffTime, Utc(2027, 1, 2, 12, 0));
  RunPasses(1, [] { return false; });
  EXPECT_EQ(pavyr->NextOffTime, Utc(2027, 1, 3, 12, 0));
}

TEST_F(ScheduleThreadTest, ClockJumpForcesTheOffReread) {
  Start(3, Utc(2027, 1, 1, 12, 0), "OFF=2027/01/02-12:00\n");
  RunPasses(1, [] { return false; });
  WriteSchedule("OFF=2027/01/05-12:00\n");
  clock_->SetWall(WallSeconds() + 600);
  RunPasses(1, [] { return false; });
  EXPECT_EQ(pavyr->NextOffTime, Utc(2027, 1, 5, 12, 0));
}

TEST_F(ScheduleThreadTest, WebRequestFileMovesManualAndReboot) {
  Start(0, Utc(2027, 1, 1, 12, 0), "");
  const std::string path = root_->Path(daemon::kWebRequestFileName);
  struct Step {
    const char* name;
    const char* content;  // nullptr: no file
    int32_t preset_manual;  // -1 keep
    int32_t preset_reboot;  // -1 keep
    int32_t manual;
    int32_t reboot;
  } steps[] = {
      {"power-off request", "From-Plud To-YR : ShutdownRequest\n", -1, -1, 1, 0},
      {"reboot request", "From-Plud To-YR : ShutdownRebootRequest\n", -1, -1, 1, 1},
      {"file removed", nullptr, -1, -1, 0, 0},
      {"reboot already set elsewhere", "From-Plud To-YR : ShutdownRebootRequest\n", -1, 1, 1, 1},
      {"removed: the other Reboot stays", nullptr, -1, -1, 0, 1},
      {"no line end: not recognised", "From-Plud To-YR : ShutdownRequest", 0, 0, 0, 0},
      {"CRLF: not recognised", "From-Plud To-YR : ShutdownRequest\r\n", -1, -1, 0, 0},
      {"empty file changes nothing", "", 1, -1, 1, 0},
      {"other line changes nothing", "hello\nFrom-Plud To-YR : ShutdownRequest\n", -1, -1, 1, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.content == nullptr) {
      unlink(path.c_str());
    } else {
      WriteFile(path, s.content);
    }
    if (s.preset_manual >= 0) pavyr->Manual = s.preset_manual;
    if (s.preset_reboot >= 0) pavyr->Reboot = s.preset_reboot;
    RunPasses(1, [] { return false; });
    EXPECT_EQ(pavyr->Manual, s.manual);
    EXPECT_EQ(pavyr->Reboot, s.reboot);
    EXPECT_EQ(pavyr->Time, 0);
  }
  EXPECT_TRUE(root_->Exists(daemon::kWebRequestFileName)) << "the thread never removes it";
}

// Each pass sleeps once: 21 s while no OFF time is held, 20 s otherwise.
// A missing schedule file is read again only at the tenth-pass refresh,
// once for each kind, never with the start's retries.
TEST_F(ScheduleThreadTest, EachPassSleepsOnce) {
  struct Case {
    const char* name;
    int32_t mode;
    const char* file;  // nullptr: no schedule file
    uint32_t pass_ms;
    int read_errors;  // "ReadSheduleFile err" lines over the twelve passes
  };
  const Case cases[] = {
      {"no schedule", 0, "", 21000, 0},
      {"OFF time ahead", 3, "OFF=2027/01/02-12:00\n", 20000, 0},
      {"schedule file missing", 1, nullptr, 21000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.mode, Utc(2027, 1, 1, 12, 0), c.file != nullptr ? c.file : "");
    if (c.file == nullptr) {
      unlink(root_->DataPath(daemon::kScheduleFileName).c_str());
      daemon::ScheduleStart(&st_);
    }
    const int errors = CountOf(root_->Read("tarvexd.log"), "ReadSheduleFile err");
    for (int pass = 1; pass <= 12; ++pass) {
      SCOPED_TRACE(pass);
      const uint64_t sleeps = clock_->sleeps();
      const int64_t slept = clock_->slept_ms();
      RunPasses(1, [] { return false; });
      EXPECT_EQ(clock_->sleeps() - sleeps, 1u);
      EXPECT_EQ(clock_->slept_ms() - slept, c.pass_ms);
    }
    EXPECT_EQ(CountOf(root_->Read("tarvexd.log"), "ReadSheduleFile err") - errors, c.read_errors);
  }
}

}  // namespace
}  // namespace tarvex::test
