// The library's trace, trap and event ring logs, and SetErs2Status.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "velkor.h"
#include "velkor_env.h"
#include "velkor_log.h"

namespace velkor {
namespace {

using test::VelkorEnv;

// Each ring file starts with a 9-byte header: eight decimal digits giving the offset of the next
// record, then a newline.
std::string Header(const std::string& file) { return file.substr(0, 9); }

// A trace record is 112 bytes. It holds a 31-byte prefix (date, time, the code as eight bracketed
// hex digits, a space), then 80 message bytes and a newline: 31 + 80 + 1 = 112.
TEST(TraceLog, RecordLayout) {
  VelkorEnv env;
  // Removing the file first makes the record land at offset 0, so the header reads 112.
  std::filesystem::remove(env.root().DataPath("velkor.log"));
  VeskLocalLog("hello card", static_cast<int>(0x80100001u));
  const std::string file = env.root().Read("data/velkor.log");
  ASSERT_EQ(file.size(), 9u + 112u);
  EXPECT_EQ(Header(file), "00000112\n");
  const std::string rec = file.substr(9);
  EXPECT_TRUE(std::regex_match(rec.substr(0, 31),
                               std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[80100001\] )")))
      << rec;
  EXPECT_EQ(rec.substr(31, 80), "hello card" + std::string(70, ' '));
  EXPECT_EQ(rec.back(), '\n');
}

TEST(TraceLog, MessagesAreCutOrPaddedToEighty) {
  VelkorEnv env;
  std::filesystem::remove(env.root().DataPath("velkor.log"));
  VeskLocalLog(std::string(100, 'm').c_str(), 0);
  VeskLocalLog("", 0);
  const std::string file = env.root().Read("data/velkor.log");
  ASSERT_EQ(file.size(), 9u + 2 * 112u);
  // The 100-byte message is cut to 80, and the empty one is padded to 80 spaces.
  EXPECT_EQ(file.substr(9 + 31, 81), std::string(80, 'm') + "\n");
  EXPECT_EQ(file.substr(9 + 112 + 31, 81), std::string(80, ' ') + "\n");
}

TEST(TraceLog, WrapsAfterTheLastSlot) {
  VelkorEnv env;
  // The 7,929th record goes to 887,936 after the header; the next one to 0.
  env.root().Write("data/velkor.log", "00887936\n");
  VeskLocalLog("last slot", 0);
  std::string file = env.root().Read("data/velkor.log");
  // The record is written at the given offset. The header then wraps to 0, because 887936 + 112 =
  // 888048 would be past the last slot.
  ASSERT_EQ(file.size(), 9u + 887936u + 112u);
  EXPECT_EQ(Header(file), "00000000\n");
  EXPECT_EQ(file.substr(9 + 887936 + 31, 9), "last slot");
  VeskLocalLog("first again", 0);
  file = env.root().Read("data/velkor.log");
  EXPECT_EQ(Header(file), "00000112\n");
  EXPECT_EQ(file.substr(9 + 31, 11), "first again");
}

// Indexes from 9000 up name the own-UPS file, with _n added for 9000 + n. Smaller indexes are
// zero-padded to at least three digits, and -1 gives an empty name.
TEST(EventLog, FileNamesByIndex) {
  const struct {
    int index;
    const char* name;
  } cases[] = {{9000, "UPS/MYUPS.LOG"},  {9002, "UPS/MYUPS_2.LOG"}, {5, "UPS/UPS005.LOG"},
               {999, "UPS/UPS999.LOG"},  {1003, "UPS/UPS1003.LOG"}, {8999, "UPS/UPS8999.LOG"},
               {9100, "UPS/MYUPS_100.LOG"}, {-1, ""}};
  for (const auto& c : cases) EXPECT_EQ(EventLogName(c.index), c.name) << c.index;
  EXPECT_EQ(TrapLogName(5), "snmptrap/snmp005.log");
  EXPECT_EQ(TrapLogName(9000), "snmptrap/snmp9000.log");
}

// An event record is 101 bytes: a 20-byte date-time with its space, 80 message bytes, and a
// newline.
TEST(EventLog, RecordLayoutAndWrap) {
  VelkorEnv env;
  ReportLog(1003, " 1 01 230 ");
  std::string file = env.root().Read("data/UPS/UPS1003.LOG");
  ASSERT_EQ(file.size(), 9u + 101u);
  EXPECT_EQ(Header(file), "00000101\n");
  const std::string rec = file.substr(9);
  EXPECT_TRUE(std::regex_match(rec.substr(0, 20), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
      << rec;
  EXPECT_EQ(rec.substr(20), " 1 01 230 " + std::string(70, ' ') + "\n");

  // 9,901 slots: the one at 999,900 is the last.
  env.root().Write("data/UPS/MYUPS.LOG", "00999900\n");
  ReportLog(9000, "last");
  file = env.root().Read("data/UPS/MYUPS.LOG");
  ASSERT_EQ(file.size(), 9u + 999900u + 101u);
  // Writing into the last slot resets the header to 0, as with the trace log.
  EXPECT_EQ(Header(file), "00000000\n");
}

TEST(TrapLog, WritesPerIndexAndNotesMissingDirectory) {
  VelkorEnv env;
  VeskLocalLogM(5, "trap line", 7);
  const std::string file = env.root().Read("data/snmptrap/snmp005.log");
  ASSERT_EQ(file.size(), 9u + 112u);
  // Trap records put the bracketed code right after the 20-byte date-time.
  EXPECT_EQ(file.substr(9 + 20, 11), "[00000007] ");

  // With the directories gone, neither log can be written. Each failure is reported in the trace
  // log with the full path.
  std::filesystem::remove_all(env.root().DataPath("snmptrap"));
  std::filesystem::remove_all(env.root().DataPath("UPS"));
  VeskLocalLogM(6, "lost", 0);
  ReportLog(7, "lost");
  EXPECT_TRUE(env.Logged(" can't open [" + env.root().DataPath("snmptrap/snmp006.log") + "]"));
  EXPECT_TRUE(env.Logged(" Can't make [" + env.root().DataPath("UPS/UPS007.LOG") + "]!"));
}

TEST(ReturnCodes, StatusCharactersAndLogTexts) {
  const struct {
    uint32_t code;
    char status;
    const char* text;
  } cases[] = {
      {0, '0', nullptr},
      {UPS_ERROR, 'F', "Command Error(UPS_ERROR)"},
      {UPS_E_BAD_PROTCOL, 'F', "Command Error(UPS_E_BAD_PROTCOL)"},
      {UPS_E_UNAVAILABLE, 'A', "Command Error(UPS_E_UNAVAILABLE)"},
      {UPS_E_INVALID_PARAM, 'A', "Command Error(UPS_E_INVALID_PARAM)"},
      {UPS_E_NO_REGISTER, 'F', "Command Error(UPS_E_NO_REGISTER)"},
      {UPS_E_NOT_PAVPC, 'F', "Command Error(UPS_E_NOT_PAVPC)"},
      {UPS_E_MANAGER_CONNECTED, '9', "Command Error(UPS_E_MANAGER_CONNECTED)"},
      {UPSC_E_PROCESS_NOW, '7', "Command Error(UPSC_E_PROCESS_NOW)"},
      {UPS_ERROR_ABNORMAL, 'F', "Command Error(UPS_ERROR_ABNORMAL)"},
      {UPS_E_NO_SERVER, '7', "Command Error(UPS_E_NO_SERVER)"},
      {UPS_E_CANT_ACCESS, 'F', "Command Error(UPS_E_CANT_ACCESS)"},
      {UPS_E_CANT_SERVER_ATTACH, 'F', "Command Error(UPS_E_CANT_SERVER_ATTACH)"},
      {UPS_E_SERVER_SHUTDOWN_NOW, 'F', "Command Error(UPS_E_SERVER_SHUTDOWN_NOW)"},
      {UPS_E_SHUTDOWN_NOW, 'F', "Command Error(UPS_E_SHUTDOWN_NOW)"},
      {UPS_E_NO_SHUTDOWN, 'F', "Command Error(UPS_E_NO_SHUTDOWN)"},
      {UPS_E_REGISTER_FAIL, 'F', "Command Error(UPS_E_REGISTER_FAIL)"},
      {UPS_E_NOT_COMMAND_UPS, 'A', "Command Error(UPS_E_NOT_COMMAND_UPS)"},
      {0x12345678u, 'F', "Command Error(?)"},
  };
  // Each case gets a fresh environment, and only codes other than zero add a trace line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    VelkorEnv env;
    const size_t before = env.LogMessages().size();
    EXPECT_EQ(SetErs2Status(4, c.code), c.status);
    const auto after = env.LogMessages();
    if (c.text == nullptr) {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), c.text);
      const std::string file = env.root().Read("data/velkor.log");
      // Earlier trace records fill 112 bytes each, so the new one starts at 9 + 112 × before. Its
      // byte 20 begins the bracketed code, here the first argument, 4.
      EXPECT_EQ(file.substr(9 + 112 * before + 20, 11), "[00000004] ");
    }
  }
}

}  // namespace
}  // namespace velkor
