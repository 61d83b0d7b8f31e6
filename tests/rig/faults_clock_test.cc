// A wall clock stepped by an hour, forward and back, in a quiet set.
//
// A sandbox shares the machine's clock, so each daemon here reads its wall
// clock through the platform clock's test seam: TARVEX_WALL_OFFSET_FILE
// names a file of seconds to add, looked at again twice a second. The set:
// srva and srvb, control terminals, srvc a linked terminal, all fed by the
// rig's card, which stays on line. The steps come once every daemon has
// passed the cycles after which silence counts: a server that took the
// step for an hour of silence would mark the others unknown, or see the
// master stopped and elect another one.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "faults_fixture.h"

namespace tarvex::rig::faults {
namespace {

RigOptions ClockSet(const OffsetFiles& files) {
  RigOptions o{.servers = {{"srva", kControl}, {"srvb", kControl}, {"srvc", kLinked}}, .cards = 1};
  for (ServerSpec& s : o.servers) {
    s.config = {{"SleepTime", "1"}};
    s.env = {"TARVEX_WALL_OFFSET_FILE=" + files.Path(s.name)};
    files.Set(s.name, "0");
  }
  return o;
}

// What a mistaken silence leaves in a log.
constexpr const char* kSilenceLines[] = {"-> PAVYR_UNFIXED", "-> PAVYR_M_MASTER_STOPED",
                                         "-> Master is me!", "I can't hear!?"};

// How far the time stamp of the newest record of a ring log is from the
// real wall clock, in seconds. The header (8 digits and a line end) holds
// the offset of the next record; 0 after a wrap, the newest is then the
// last one of the file.
long NewestRecordSkew(const std::string& log) {
  constexpr size_t kHeader = 9, kRecord = 112;
  if (log.size() < kHeader + kRecord) return 0;
  const size_t next = static_cast<size_t>(std::atol(log.substr(0, 8).c_str()));
  const size_t at = next >= kRecord && kHeader + next <= log.size()
                        ? kHeader + next - kRecord
                        : log.size() - kRecord;
  struct tm tm {};
  if (strptime(log.c_str() + at, "%Y/%m/%d %H:%M:%S", &tm) == nullptr) return 0;
  tm.tm_isdst = -1;
  return static_cast<long>(mktime(&tm) - time(nullptr));
}

TEST(FaultsClock, AnHourForwardAndBackIsNoSilenceNoElectionAndNoShutdown) {
  OffsetFiles files;
  Rig rig(ClockSet(files));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  ASSERT_TRUE(a.WaitForLog(kMasterReady, 30000)) << Explain(rig);
  // Past the 16th worker cycle of every daemon (32 s), silence counts.
  std::this_thread::sleep_for(std::chrono::seconds(34));
  Stopwatch t;
  const size_t mark = rig.observer().Mark();
  // What the logs held before (the master's own take-over at its start).
  int before[3][std::size(kSilenceLines)];
  for (int i = 0; i < 3; ++i) {
    const std::string log = rig.server(i).Log();
    for (size_t k = 0; k < std::size(kSilenceLines); ++k) {
      before[i][k] = test::CountOf(log, kSilenceLines[k]);
    }
  }

  // srva and srvc an hour ahead, srvb an hour behind; then everybody back.
  const struct {
    const char* offsets[3];
  } kSteps[] = {{{"3600", "-3600", "3600"}}, {{"0", "0", "0"}}};
  for (const auto& step : kSteps) {
    for (int i = 0; i < 3; ++i) files.Set(rig.server(i).name(), step.offsets[i]);
    // Ten worker cycles and four liveness passes of the master's status.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // Each daemon's clock took the step: the newest line of its log,
    // written within the last 25 s, carries the new time.
    for (int i = 0; i < 3; ++i) {
      const long skew = NewestRecordSkew(rig.server(i).Log()) - std::atol(step.offsets[i]);
      EXPECT_GE(skew, -25) << rig.server(i).name();
      EXPECT_LE(skew, 2) << rig.server(i).name();
    }
    t.Lap(std::string("step ") + step.offsets[0]);
  }
  for (int i = 0; i < 3; ++i) {
    RigServer& s = rig.server(i);
    SCOPED_TRACE(s.name());
    const std::string log = s.Log();
    for (size_t k = 0; k < std::size(kSilenceLines); ++k) {
      EXPECT_EQ(test::CountOf(log, kSilenceLines[k]), before[i][k])
          << kSilenceLines[k] << "\n" << LogTail(s);
    }
    EXPECT_TRUE(s.ShutdownCommands().empty());
    EXPECT_EQ(s.DaemonPids().size(), 1u);
  }
  // Only srva announced itself master.
  for (const Frame& f : rig.observer().Frames(MessageOfType(PAVYR_M_MASTER), mark)) {
    EXPECT_EQ(f.src, a.address()) << f.Describe();
  }
  t.Print("wall clock steps");
}

}  // namespace
}  // namespace tarvex::rig::faults
