// Reading the next power-off / power-on time from schedule.vsk.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "linked_control.h"
#include "linked_seams.h"
#include "net_item.h"
#include "net_item_message.h"
#include "schedule_test_support.h"

namespace tarvex::test {
namespace {

using daemon::kScheduleOff;
using daemon::kScheduleOn;

struct ReadCase {
  const char* name;
  int32_t mode;
  int kind;
  const char* file;
  int64_t expected;  // 0 = none
};

// "Now" is 2027-01-01 10:30:45 UTC for every case.
const int64_t kNow = Utc(2027, 1, 1, 10, 30, 45);

const ReadCase kCases[] = {
    {"file order wins over the earlier time", 1, kScheduleOff,
     "OFF=2027/01/02-03:04\nOFF=2027/01/01-23:00\n", Utc(2027, 1, 2, 3, 4)},
    {"past OFF line skipped", 1, kScheduleOff, "OFF=2027/01/01-10:29\nOFF=2027/03/01-00:00\n",
     Utc(2027, 3, 1, 0, 0)},
    {"OFF at the current minute counts", 1, kScheduleOff, "OFF=2027/01/01-10:30\n",
     Utc(2027, 1, 1, 10, 30)},
    {"ON at the current minute does not", 1, kScheduleOn,
     "ON=2027/01/01-10:30\nON=2027/01/01-10:31\n", Utc(2027, 1, 1, 10, 31)},
    {"ON ignores OFF lines", 1, kScheduleOn, "OFF=2027/02/01-00:00\nON=2027/02/02-00:00\n",
     Utc(2027, 2, 2, 0, 0)},
    {"short fields", 1, kScheduleOff, "OFF=2027/1/2-3:4\n", Utc(2027, 1, 2, 3, 4)},
    {"CRLF and trailing blanks", 1, kScheduleOff, "OFF=2027/01/02-03:04 \r\n",
     Utc(2027, 1, 2, 3, 4)},
    {"mode 0: no OFF", 0, kScheduleOff, "OFF=2027/02/01-00:00\n", 0},
    {"mode 0: no ON", 0, kScheduleOn, "ON=2027/02/01-00:00\n", 0},
    {"mode 2: no OFF", 2, kScheduleOff, "OFF=2027/02/01-00:00\n", 0},
    {"mode 2: ON", 2, kScheduleOn, "ON=2027/02/01-00:00\n", Utc(2027, 2, 1, 0, 0)},
    {"mode 3: no ON", 3, kScheduleOn, "ON=2027/02/01-00:00\n", 0},
    {"mode 3: OFF", 3, kScheduleOff, "OFF=2027/02/01-00:00\n", Utc(2027, 2, 1, 0, 0)},
    {"two-digit year is past", 1, kScheduleOff, "OFF=27/02/01-00:00\n", 0},
    {"bad years do not count", 1, kScheduleOff,
     "OFF=1999/02/01-00:00\nOFF=2038/02/01-00:00\nOFF=9999/02/01-00:00\nOFF=2037/12/31-23:59\n",
     Utc(2037, 12, 31, 23, 59)},
    {"out-of-range fields do not count", 1, kScheduleOff,
     "OFF=2027/02/29-00:00\nOFF=2027/13/01-00:00\nOFF=2027/02/01-24:00\n"
     "OFF=2027/02/01-10:60\nOFF=2027/00/01-00:00\nOFF=2027/02/01-10:05\n",
     Utc(2027, 2, 1, 10, 5)},
    {"leap day counts in a leap year", 1, kScheduleOff, "OFF=2028/02/29-00:00\n",
     Utc(2028, 2, 29, 0, 0)},
    {"malformed lines ignored", 1, kScheduleOff,
     "off=2027/02/01-00:00\n OFF=2027/02/01-00:00\nOFF=20270/02/01-00:00\n"
     "OFF=2027/02/01-00:\nOFF=2027/02/01-0a:00\nOFF=2027-02-01-00:00\nOFF=2027/123/01-00:00\n"
     "OFF=2027/02/01-00:05\n",
     Utc(2027, 2, 1, 0, 5)},
    {"empty file", 1, kScheduleOff, "", 0},
};

class ScheduleReadTest : public ScheduleFixture {};

TEST_F(ScheduleReadTest, TableOfFiles) {
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(c.name);
    clock_->SetWall(kNow);
    pavyr->schedule = c.mode;
    WriteSchedule(c.file);
    EXPECT_EQ(static_cast<int64_t>(ReadScheduleTime(c.kind)), c.expected);
  }
}

TEST_F(ScheduleReadTest, OverlongLineIsNotASchedule) {
  clock_->SetWall(kNow);
  pavyr->schedule = 1;
  // 20 characters of line, then blanks past the limit: refused as a whole.
  WriteSchedule("OFF=2027/02/01-00:00" + std::string(120, ' ') + "\nOFF=2027/03/01-00:00\n");
  EXPECT_EQ(static_cast<int64_t>(ReadScheduleTime(kScheduleOff)), Utc(2027, 3, 1, 0, 0));
}

TEST_F(ScheduleReadTest, MissingFileGivesNoTime) {
  pavyr->schedule = 1;
  EXPECT_EQ(ReadScheduleTime(kScheduleOff), 0);
  EXPECT_EQ(ReadScheduleTime(kScheduleOn), 0);
}

TEST_F(ScheduleReadTest, OnReadWritesNextOnText) {
  clock_->SetWall(kNow);
  pavyr->schedule = 1;
  WriteSchedule("ON=2027/1/2-3:04\n");
  ASSERT_NE(ReadScheduleTime(kScheduleOn), 0);
  EXPECT_STREQ(pavyr->NextOnText[0], "2701020304");
  // An OFF read leaves the text alone.
  WriteSchedule("OFF=2031/12/31-23:59\n");
  ASSERT_NE(ReadScheduleTime(kScheduleOff), 0);
  EXPECT_STREQ(pavyr->NextOnText[0], "2701020304");
}

// The off report of a server that is not the master carries the ON time
// of its held next-power-on text. The text is only ever overwritten, so
// after its ON line has passed (and no later line replaced it) it still
// names the passed time: that time must never reach the UPS as a wake time
// (now + 60 s at the master: the servers straight back on; or, read as
// this year's or next year's date, months off).
std::vector<NetItemMessage> g_sent;

int RecordSend(int, const char*, int, const void* data, int len) {
  NetItemMessage m{};
  if (len == static_cast<int>(sizeof m)) memcpy(&m, data, sizeof m);
  g_sent.push_back(m);
  return 1;
}

TEST_F(ScheduleReadTest, PassedOnTextGivesTheOffReportNoOnTime) {
  linked::LinkedSeams seams = linked::DefaultLinkedSeams();
  seams.send = RecordSend;
  linked::SetLinkedSeams(&seams);
  memset(&netItem, 0, sizeof netItem);
  netItem.ServerCount = 2;
  for (int i = 0; i < 2; ++i) {
    snprintf(netItem.ServerList[i].name, sizeof netItem.ServerList[i].name, "srv%d", i);
    snprintf(netItem.ServerList[i].Code, sizeof netItem.ServerList[i].Code, "grp");
    netItem.ServerList[i].RunFlag = 2;
  }
  netItem.myIndex = 1;
  netItem.MasterIndex = 0;
  pavyr->schedule = 1;
  const struct {
    const char* what;
    int64_t read_at;
    const char* line;
    int64_t report_at;
    int64_t want;  // ON time of the report, 0 none
  } rows[] = {
      {"passed earlier this month", Utc(2027, 1, 1, 12, 0), "ON=2027/01/01-12:30\n",
       Utc(2027, 1, 1, 12, 31), 0},
      {"passed a year ago", Utc(2026, 1, 10, 0, 0), "ON=2026/01/15-12:00\n",
       Utc(2027, 1, 1, 12, 0), 0},
      {"still ahead", Utc(2027, 1, 1, 12, 0), "ON=2027/01/01-12:30\n", Utc(2027, 1, 1, 12, 10),
       Utc(2027, 1, 1, 12, 30)},
      {"ahead next year", Utc(2027, 12, 30, 8, 0), "ON=2028/01/02-07:00\n",
       Utc(2027, 12, 31, 8, 0), Utc(2028, 1, 2, 7, 0)},
  };
  for (const auto& row : rows) {
    clock_->SetWall(row.read_at);
    WriteSchedule(row.line);
    ASSERT_NE(ReadScheduleTime(kScheduleOn), 0) << row.what;
    clock_->SetWall(row.report_at);
    ReadScheduleTime(kScheduleOn);  // the thread's refresh: no later line
    g_sent.clear();
    netItem.ServerList[1].RunFlag = 2;
    YRserverSetMyStatus(PAVYR_POWEROFF_REQUEST);
    ASSERT_EQ(g_sent.size(), 1u) << row.what;
    EXPECT_EQ(GetOnTime(g_sent[0]), row.want) << row.what << " (text " << pavyr->NextOnText[0]
                                               << ")";
  }
  linked::SetLinkedSeams(nullptr);
}

// Local times follow the zone's daylight-saving rule on both sides of the
// change, and the "current minute" comparison is made in local time.
TEST_F(ScheduleReadTest, DaylightSavingZone) {
  UseZone("Europe/Berlin");
  clock_->SetWall(Utc(2027, 6, 1, 8, 0));  // 10:00 CEST
  pavyr->schedule = 1;
  struct Case {
    const char* line;
    int64_t utc;
  } cases[] = {
      {"OFF=2027/07/01-12:00\n", Utc(2027, 7, 1, 10, 0)},    // summer: UTC+2
      {"OFF=2027/12/01-12:00\n", Utc(2027, 12, 1, 11, 0)},   // winter: UTC+1
      {"OFF=2027/06/01-10:00\n", Utc(2027, 6, 1, 8, 0)},     // now's local minute counts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    WriteSchedule(c.line);
    EXPECT_EQ(static_cast<int64_t>(ReadScheduleTime(kScheduleOff)), c.utc);
  }
}

TEST(ScheduleLine, NextOnTextNeverOverflows) {
  char text[12];
  memset(text, '#', sizeof text);
  daemon::FormatNextOnText({2037, 12, 31, 23, 59}, text);
  EXPECT_STREQ(text, "3712312359");
  EXPECT_EQ(text[11], '#');
  daemon::FormatNextOnText({99999, 12, 31, 23, 59}, text);
  EXPECT_STREQ(text, "");
}

}  // namespace
}  // namespace tarvex::test
