// The ring-log record format and its wrap, as every deliverable's writers
// and readers rely on it.
#include "ring_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex {
namespace {

using test::ReadFile;
using test::WriteFile;

// Constructor fields used here: a tag, a header text, whether the value field is written, and the
// wrap multiplier. kNoValue's records are 101 bytes, wrapping at 100 x N.
const RingLogFormat kDaemon{};
const RingLogFormat kDrasen{"[DRASEN]", "00000\r\n"};
const RingLogFormat kNoValue{"", "00000\n", false, 100};

// Local time in UTC so the records' clock texts are known.
class RingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records print local time, so TZ is fixed to UTC and tzset applies it before any record is
    // formatted.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  test::TempRoot root_;
  test::VirtualClock clock_{1796000000};  // 2026/11/30 00:53:20 UTC
  std::string path_ = root_.Path("ring.log");
};

// Formats a fixed broken-down time. tm_mon counts from zero, so 11 prints as month 12. The buffer
// is pre-filled with '?' so any byte the formatter leaves unwritten fails the comparison.
std::string Record(const RingLogFormat& f, const char* msg, uint32_t value) {
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 8;
  when.tm_hour = 7;
  when.tm_min = 5;
  when.tm_sec = 9;
  std::string out(static_cast<size_t>(RingRecordLength(f)), '?');
  RingFormatRecord(f, when, msg, value, out.data());
  return out;
}

// Daemon: 31 bytes of clock, value and blanks, 80 message characters and LF make 112. Drasen: 39
// bytes before the message, then 72 characters and LF, also 112. No value field: 20 + 80 + 1 =
// 101.
TEST(RingRecord, LayoutsAndMessageFitting) {
  const std::string hundred(100, 'x');
  struct Case {
    const char* name;
    const RingLogFormat* format;
    const char* msg;
    uint32_t value;
    std::string want;
  } cases[] = {
      {"daemon", &kDaemon, "hello", 0xABCu,
       "2026/12/08 07:05:09 [00000abc] hello" + std::string(75, ' ') + "\n"},
      {"cut after 80", &kDaemon, hundred.c_str(), 0xFFFFFFFFu,
       "2026/12/08 07:05:09 [ffffffff] " + std::string(80, 'x') + "\n"},
      {"empty is 80 blanks", &kDaemon, "", 0, "2026/12/08 07:05:09 [00000000] " +
                                                  std::string(80, ' ') + "\n"},
      {"null is 80 blanks", &kDaemon, nullptr, 0, "2026/12/08 07:05:09 [00000000] " +
                                                      std::string(80, ' ') + "\n"},
      {"LF inside kept", &kDaemon, "a\nb", 1,
       "2026/12/08 07:05:09 [00000001] a\nb" + std::string(77, ' ') + "\n"},
      {"drasen tag, 72 chars", &kDrasen, hundred.c_str(), 0x20000000u,
       "2026/12/08 07:05:09 [20000000][DRASEN] " + std::string(72, 'x') + "\n"},
      {"no value field", &kNoValue, "st", 7, "2026/12/08 07:05:09 st" + std::string(78, ' ') + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Record(*c.format, c.msg, c.value), c.want);
  }
  EXPECT_EQ(RingRecordLength(kDaemon), 112);
  EXPECT_EQ(RingRecordLength(kDrasen), 112);
  EXPECT_EQ(RingRecordLength(kNoValue), 101);
}

TEST(RingRecord, HeaderValueIsTrustedOnlyWhenItNamesASlot) {
  // 111 x 8000 = 888000. A header is kept only when it is a multiple of 112 below that: 887936 is
  // 7928 x 112, while 888048 reaches the wrap and 113 is not a boundary.
  const int64_t wrap = 111 * 8000;
  struct Case {
    const char* header;
    int64_t want;
  } cases[] = {
      {"00000\n", 0},          {"00000\r\n", 0},          {"00000112\n", 112},
      {"00887936\n", 887936},  {"00888048\n", 0},         // at or past the wrap point
      {"-0000112\n", 0},       {"00000113\n", 0},         // negative, not a record boundary
      {"garbage!\n", 0},       {"", 0},                   {"00000224 tail", 224},
      {"000002240000", 224},  // only eight digits belong to the header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(RingNextOffset(c.header, 112, wrap), c.want);
  }
}

TEST_F(RingLogTest, NewFileHoldsHeaderAndOneExactRecord) {
  ASSERT_TRUE(RingLogWrite(path_, 8000, kDaemon, "first", 0x1234));
  std::string file = ReadFile(path_);
  // 9 header bytes plus one 112-byte record; the header holds 112, the offset of the next slot.
  ASSERT_EQ(file.size(), 121u);
  EXPECT_EQ(file, "00000112\n2026/11/30 00:53:20 [00001234] first" + std::string(75, ' ') + "\n");

  // The clock moves by 61 seconds, as the second record's clock text shows.
  clock_.Advance(61000);
  ASSERT_TRUE(RingLogWrite(path_, 8000, kDaemon, "second", 1));
  file = ReadFile(path_);
  ASSERT_EQ(file.size(), 9u + 2 * 112);
  EXPECT_EQ(file.substr(0, 9), "00000224\n");
  static const std::regex kRecord(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[[0-9a-f]{8}\] [^\n]{80}\n)");
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(std::regex_match(file.substr(9 + 112 * k, 112), kRecord));
  }
  EXPECT_EQ(file.substr(9 + 112, 20), "2026/11/30 00:54:21 ");
}

TEST_F(RingLogTest, WrapsAt111TimesNAndOverwritesTheOldest) {
  // N = 8: wrap point 888, so ceil(888 / 112) = 8 slots.
  for (int k = 0; k < 8; ++k) ASSERT_TRUE(RingLogWrite(path_, 8, kDaemon, "r", k));
  std::string file = ReadFile(path_);
  EXPECT_EQ(file.size(), 9u + 8 * 112);
  // After eight records the next offset, 896, is at or past 888, so the header returns to 0 and
  // the ninth write overwrites slot 0.
  EXPECT_EQ(file.substr(0, 9), "00000000\n");
  EXPECT_EQ(file.substr(9 + 7 * 112 + 20, 10), "[00000007]");

  ASSERT_TRUE(RingLogWrite(path_, 8, kDaemon, "r", 8));
  file = ReadFile(path_);
  EXPECT_EQ(file.size(), 9u + 8 * 112);  // no growth after the wrap
  EXPECT_EQ(file.substr(0, 9), "00000112\n");
  EXPECT_EQ(file.substr(9 + 20, 10), "[00000008]");
  EXPECT_EQ(file.substr(9 + 112 + 20, 10), "[00000001]");
}

TEST_F(RingLogTest, LastSlotOfAnEightThousandRecordFileResetsTheHeader) {
  WriteFile(path_, "00887936\n");
  ASSERT_TRUE(RingLogWrite(path_, 8000, kDaemon, "last", 0));
  std::string file = ReadFile(path_);
  // The record is written at 9 + 887936 = 887945 and ends at 888057. The next offset, 888048,
  // passes 888000, so the header resets to 0.
  ASSERT_EQ(file.size(), 888057u);
  EXPECT_EQ(file.substr(0, 9), "00000000\n");
  EXPECT_EQ(file.substr(887945, 20), "2026/11/30 00:53:20 ");
}

// Every header that is not a usable slot sends the record to byte 9 and leaves a header of 112.
// "00000050" is not a multiple of 112. "00001120" passes the wrap of 888 for N = 8. 99999984 is
// 892857 x 112, but UINT32_MAX is clamped to 900900, whose wrap is 99999900.
TEST_F(RingLogTest, HeadersOfOtherWritersAndCorruptHeaders) {
  struct Case {
    const char* name;
    std::string before;
    uint32_t n;
    size_t record_at;
    const char* header_after;
  } cases[] = {
      {"CR LF header of the client library", "00000\r\n", 8000, 9, "00000112\n"},
      {"not a record boundary", "00000050\n" + std::string(224, 'z'), 8000, 9, "00000112\n"},
      {"negative", "-0000112\n", 8000, 9, "00000112\n"},
      {"text", "##corrupt#\n", 8000, 9, "00000112\n"},
      {"past the wrap of a smaller size", "00001120\n", 8, 9, "00000112\n"},
      {"header that would outgrow eight digits", "99999984\n", UINT32_MAX, 9, "00000112\n"},
      {"valid header is followed", "00000224\n", 8000, 9 + 224, "00000336\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, c.before);
    ASSERT_TRUE(RingLogWrite(path_, c.n, kDaemon, "m", 0xC));
    std::string file = ReadFile(path_);
    EXPECT_EQ(file.substr(0, 9), c.header_after);
    ASSERT_GE(file.size(), c.record_at + 112);
    EXPECT_EQ(file.substr(c.record_at, 32), "2026/11/30 00:53:20 [0000000c] m");
    EXPECT_EQ(file[c.record_at + 111], '\n');
  }
}

// Both layouts are 112 bytes per record, so the daemon's record lands at slot 112 after the
// library's and the slots stay aligned.
TEST_F(RingLogTest, WritersOfDifferentLayoutsShareOneFileAligned) {
  // The client library starts the daemon's log with its own shorter header;
  // the daemon's writer then follows on at the next slot, and vice versa.
  ASSERT_TRUE(RingLogWrite(path_, 8000, kDrasen, "from the library", 0x20000000u));
  std::string file = ReadFile(path_);
  ASSERT_EQ(file.size(), 121u);
  EXPECT_EQ(file.substr(0, 9), "00000112\n");
  EXPECT_EQ(file.substr(9 + 19, 20), " [20000000][DRASEN] ");
  ASSERT_TRUE(RingLogWrite(path_, 8000, kDaemon, "from the daemon", 2));
  file = ReadFile(path_);
  ASSERT_EQ(file.size(), 9u + 2 * 112);
  EXPECT_EQ(file.substr(9 + 112 + 19, 28), " [00000002] from the daemon ");

  // A fresh file of the client library: "00000\r\n" then the first record
  // at byte 9, the header rewritten to its nine bytes.
  std::string other = root_.Path("other.log");
  ASSERT_TRUE(RingLogWrite(other, 8000, kDrasen, "x", 0));
  EXPECT_EQ(ReadFile(other).substr(0, 9), "00000112\n");
}

TEST_F(RingLogTest, EventLogLayoutWrapsAtItsOwnPoint) {
  // 101-byte records wrapping at 100 x N.
  WriteFile(path_, "00000909\n");  // 9 x 101, the last slot for N = 10
  ASSERT_TRUE(RingLogWrite(path_, 10, kNoValue, "status", 0));
  std::string file = ReadFile(path_);
  EXPECT_EQ(file.substr(0, 9), "00000000\n");
  EXPECT_EQ(file.size(), 9u + 10 * 101);
  EXPECT_EQ(file.substr(9 + 909, 27), "2026/11/30 00:53:20 status ");
}

TEST_F(RingLogTest, UnwritableFileIsSkipped) {
  // The write fails and returns false rather than creating the missing directory.
  EXPECT_FALSE(RingLogWrite(root_.Path("missing-dir/x.log"), 8000, kDaemon, "m", 0));
  EXPECT_FALSE(root_.Exists("missing-dir"));
}

// 900900 x 111 = 99999900 and 1000000 x 100 = 100000000, so every offset below the wrap point fits
// the header's eight digits.
TEST(RingSize, ClampKeepsHeaderWithinEightDigits) {
  EXPECT_EQ(ClampRingSize(8000), 8000u);
  EXPECT_EQ(ClampRingSize(900900), 900900u);
  EXPECT_EQ(ClampRingSize(900901), 900900u);
  EXPECT_EQ(ClampRingSize(UINT32_MAX), 900900u);
  EXPECT_EQ(ClampRingSize(UINT32_MAX, kNoValue), 1000000u);
}

}  // namespace
}  // namespace tarvex
