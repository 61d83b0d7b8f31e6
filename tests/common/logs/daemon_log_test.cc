// The daemon's three ring logs, their switches and the main log's mutex.
#include "daemon_log.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "temp_root.h"

namespace {

using tarvex::test::TempRoot;

class DaemonLogTest : public ::testing::Test {
 protected:
  // The size, level and cancel settings are process-wide globals, so each test puts them back to
  // 8000, 0 and 0 for the next one.
  void TearDown() override {
    g_LogFileSize = 8000;
    g_LogRecordLevel = 0;
    LogRecordCancel = 0;
  }
  // The bracketed values of the file's records, in slot order.
  static std::vector<std::string> Values(const std::string& file) {
    std::vector<std::string> out;
    // The 9-byte header comes first, then 112-byte records; the 8 hex digits of the value begin 21
    // bytes into a record, after the clock text and the '['. A trailing partial record is not
    // read.
    for (size_t at = 9; at + 112 <= file.size(); at += 112) out.push_back(file.substr(at + 21, 8));
    return out;
  }
  TempRoot root_;
};

TEST_F(DaemonLogTest, EachWriterHasItsOwnFileUnderTheInstallRoot) {
  EXPECT_EQ(VeskLocalLog("main", 1), 1);
  EXPECT_EQ(VeskLocalLog_NoExclusion("main unlocked", 2), 1);
  EXPECT_EQ(VeskLocalLogJobWork("job", 3), 1);
  EXPECT_EQ(VeskLocalLogUdpWork("udp", 4), 1);
  // The locked and unlocked main-log writers share one file, and their records appear in call
  // order.
  EXPECT_EQ(Values(root_.Read("tarvexd.log")), (std::vector<std::string>{"00000001", "00000002"}));
  EXPECT_EQ(Values(root_.Read("orvjob.log")), std::vector<std::string>{"00000003"});
  EXPECT_EQ(Values(root_.Read("orvudp.log")), std::vector<std::string>{"00000004"});
  // The message starts 31 bytes into a record, after "] ", and is padded with blanks.
  EXPECT_EQ(root_.Read("orvjob.log").substr(9 + 31, 4), "job ");
}

TEST_F(DaemonLogTest, SizeSettingAppliesToAllThreeLogs) {
  g_LogFileSize = 2;  // wrap point 222: two slots
  for (int k = 0; k < 3; ++k) {
    VeskLocalLog("m", k);
    VeskLocalLogJobWork("j", k);
    VeskLocalLogUdpWork("u", k);
  }
  for (const char* file : {"tarvexd.log", "orvjob.log", "orvudp.log"}) {
    SCOPED_TRACE(file);
    std::string content = root_.Read(file);
    // Each file has three records in two slots: k=0 goes to slot 0, k=1 to slot 1, and k=2 wraps
    // to slot 0. The header then points at slot 1 (112), and the values in slot order are 2, 1.
    EXPECT_EQ(content.size(), 9u + 2 * 112);
    EXPECT_EQ(content.substr(0, 9), "00000112\n");
    EXPECT_EQ(Values(content), (std::vector<std::string>{"00000002", "00000001"}));
  }
}

TEST_F(DaemonLogTest, CancelSilencesOnlyTheMainLog) {
  LogRecordCancel = 1;
  EXPECT_EQ(VeskLocalLog("m", 1), 0);
  EXPECT_EQ(VeskLocalLog_NoExclusion("m", 1), 0);
  // A cancelled write returns 0 before the file is ever created.
  EXPECT_FALSE(root_.Exists("tarvexd.log"));
  EXPECT_EQ(VeskLocalLogJobWork("j", 1), 1);
  EXPECT_EQ(VeskLocalLogUdpWork("u", 1), 1);

  g_LogRecordLevel = 10;  // the unlocked road is silenced as well
  EXPECT_EQ(VeskLocalLog("m", 1), 0);
  LogRecordCancel = 0;
  EXPECT_EQ(VeskLocalLog("m", 1), 1);
}

TEST_F(DaemonLogTest, LevelAboveNineWritesWithoutTheMutex) {
  // With the mutex held elsewhere a locked write would never return.
  ASSERT_EQ(pthread_mutex_lock(&logmutex), 0);
  g_LogRecordLevel = 10;
  EXPECT_EQ(VeskLocalLog("unlocked", 7), 1);
  pthread_mutex_unlock(&logmutex);
  EXPECT_EQ(Values(root_.Read("tarvexd.log")), std::vector<std::string>{"00000007"});
}

TEST_F(DaemonLogTest, ThreadsOfTheDaemonNeverShareASlotOfAnyLog) {
  // Job runners, UDP threads and cluster packet threads log at the same
  // moment; no writer may lose a record to another in the same slot.
  struct Case {
    const char* file;
    int (*writer)(const char*, int);
  } cases[] = {
      {"tarvexd.log", VeskLocalLog},
      {"orvjob.log", VeskLocalLogJobWork},
      {"orvudp.log", VeskLocalLogUdpWork},
  };
  constexpr int kThreads = 8;
  constexpr int kEach = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &c] {
        for (int k = 0; k < kEach; ++k) c.writer("concurrent", t * 1000 + k);
      });
    }
    for (auto& th : threads) th.join();
    std::string content = root_.Read(c.file);
    // 480 records make 53760 bytes, far below the wrap point of 888000, so no slot is reused. The
    // header equals the bytes of records written, and 480 distinct values show that no record
    // overwrote another.
    ASSERT_EQ(content.size(), 9u + kThreads * kEach * 112);
    EXPECT_EQ(std::stoi(content.substr(0, 8)), kThreads * kEach * 112);
    std::vector<std::string> values = Values(content);
    EXPECT_EQ(std::set<std::string>(values.begin(), values.end()).size(),
              static_cast<size_t>(kThreads * kEach));
  }
}

// The text is parsed as hexadecimal: 1F40 is 8000 and 1F3F is 7999, which is raised to the floor
// of 8000. DBF24 is 900900, the ceiling, so anything larger is capped there. Null, "<default>",
// empty, non-hex or negative text gives 8000.
TEST(LogFileSize, ReadAsHexadecimalWithFloorAndCeiling) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {nullptr, 8000},     {"<default>", 8000}, {"", 8000},         {"zz", 8000},
      {"1F40", 8000},      {"1F3F", 8000},      {"8000", 32768},    {"3e80", 16000},
      {"-5", 8000},        {"DBF24", 900900},   {"DBF25", 900900},  {"FFFFFFFF", 900900},
      {"FFFFFFFFFFFFFFFFFFFF", 900900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    EXPECT_EQ(tarvex::LogFileSizeFromText(c.text), c.want);
  }
}

}  // namespace
