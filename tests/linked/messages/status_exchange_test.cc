// This server's own status announcement and report, the code-set reply,
// and the conversion of the next power-on text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "exchange_fixture.h"
#include "status_exchange.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class StatusExchangeTest : public ExchangeTest {
 protected:
  // Three records are set up and this server is record 1, so its announcements name srv1 with
  // index 1.
  StatusExchangeTest() { Servers({1, 2, 2}, 1); }
};

TEST_F(StatusExchangeTest, AnnouncementGoldenFrameAndChangeCount) {
  YRserverSetMyStatus(kRunFlagPending);
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].ip, "10.0.0.255");
  EXPECT_EQ(frames[0].port, 6000);
  EXPECT_EQ(frames[0].hex, Golden("67727000000000000000000000000000"   // "grp"
                                  "73727631000000000000000000000000"   // "srv1"
                                  "03000000 01000000"                  // 3, index 1
                                  "00000000000000000000000000000000"));
  EXPECT_EQ(netItem.ServerList[1].RunFlag, kRunFlagPending);
  // One real change takes the counter to 2.
  EXPECT_EQ(netItem.changeCounter, 2);
  // The same status again is sent without counting a change.
  YRserverSetMyStatus(kRunFlagPending);
  EXPECT_EQ(record.Frames().size(), 2u);
  EXPECT_EQ(netItem.changeCounter, 2);
}

TEST_F(StatusExchangeTest, RefusedChanges) {
  struct Case {
    const char* what;
    int32_t own;
    bool master;
    int32_t decision;
    int32_t to;
    int32_t want_own;
    int want_frames;
    int32_t want_changes;
  };
  // Worked rows: while carrying out a request (90) the own flag is kept and nothing is sent. A
  // master at 192 refuses under decision states 49 and 69, but a non-master at 192 moves to 2.
  // From 69, only the move to 4 goes through; 51 is refused. Refused rows other than the first
  // still show one counted change but no frame.
  const Case cases[] = {
      {"a request is being carried out", 90, false, 2, 2, 90, 0, 0},
      {"master during power-fail jobs", 192, true, 49, 2, 192, 0, 1},
      {"master during cluster power-fail wait", 192, true, 69, 4, 192, 0, 1},
      {"not the master: allowed", 192, false, 49, 2, 2, 1, 2},
      {"cluster power-fail start keeps its state", 69, false, 2, 51, 69, 0, 1},
      {"cluster power-fail start may go on", 69, false, 2, 4, 4, 1, 2},
  };
  for (const Case& c : cases) {
    // Each row resets the own flag, the master, the decision state, the counter and the recorder,
    // so rows do not affect one another.
    netItem.ServerList[1].RunFlag = c.own;
    netItem.MasterIndex = c.master ? 1 : 0;
    pavyr->DecisionState = c.decision;
    netItem.changeCounter = 0;
    record.Clear();
    YRserverSetMyStatus(c.to);
    EXPECT_EQ(netItem.ServerList[1].RunFlag, c.want_own) << c.what;
    EXPECT_EQ(static_cast<int>(record.Frames().size()), c.want_frames) << c.what;
    EXPECT_EQ(netItem.changeCounter, c.want_changes) << c.what;
  }
}

TEST_F(StatusExchangeTest, NothingOutsideTheSet) {
  // With myIndex at kNoItem, neither the status call nor the report sends anything.
  netItem.myIndex = kNoItem;
  YRserverSetMyStatus(kRunFlagNormal);
  YRserverReport();
  // Without MyName the table stays zero: index 0 is no record either.
  memset(&netItem, 0, sizeof netItem);
  YRserverSetMyStatus(kRunFlagNormal);
  YRserverReport();
  EXPECT_TRUE(record.Frames().empty());
}

// Reports of 4 and 65 carry the next power-on time; a server carrying out
// a request reports its request instead of 90; the periodic report has
// param 0.
TEST_F(StatusExchangeTest, ReportValueAndParam) {
  // Schedule 1 makes the reports carry the next ON time converted from NextOnText.
  pavyr->schedule = 1;
  const struct tm now = LocalNow();
  char text[32];
  // The text is today at 23:59 in local time, as ten digits YYMMDDhhmm.
  snprintf(text, sizeof text, "%02d%02d%02d%02d%02d", (now.tm_year + 1900) % 100, now.tm_mon + 1,
           now.tm_mday, 23, 59);
  ASSERT_EQ(strlen(text), 10u);
  memcpy(pavyr->NextOnText[0], text, sizeof pavyr->NextOnText[0]);
  // The expected value comes from the same conversion, YRTimeChange, so the test compares the
  // frames with it rather than with a fixed number.
  const time_t want = YRTimeChange(text);
  ASSERT_NE(want, 0);
  // The power-off request announcement is the first frame and carries param 1.
  YRserverSetMyStatus(PAVYR_POWEROFF_REQUEST);
  netItem.ServerList[1].RunFlag = kRunFlagClusterPending;
  YRserverReport();
  // A server carrying out a request reports its request_RunFlag; for that type the ON time is 0.
  netItem.ServerList[1].RunFlag = PAVYR_SNMP_REQUEST_ACTION;
  netItem.ServerList[1].request_RunFlag = kRunFlagWaitPowerOn;
  YRserverReport();
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(GetOnTime(frames[0].msg), static_cast<int32_t>(want));
  EXPECT_EQ(frames[0].msg.param, 1);
  EXPECT_EQ(frames[1].msg.type, kRunFlagClusterPending);
  EXPECT_EQ(GetOnTime(frames[1].msg), static_cast<int32_t>(want));
  EXPECT_EQ(frames[1].msg.param, 0);
  EXPECT_EQ(frames[2].msg.type, kRunFlagWaitPowerOn);
  EXPECT_EQ(GetOnTime(frames[2].msg), 0);
}

TEST(NextOnText, ConversionTable) {
  struct tm now {};
  // Now is fixed at 2026-06-10 12:00 with DST off, so every expected mktime value is independent
  // of the day the test runs.
  now.tm_year = 2026 - 1900;
  now.tm_mon = 5;  // June
  now.tm_mday = 10;
  now.tm_hour = 12;
  now.tm_isdst = 0;
  auto at = [](int year, int month, int day, int hour, int minute) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = 0;
    return mktime(&t);
  };
  struct Case {
    const char* what;
    const char* text;
    int32_t schedule;
    time_t want;
    time_t shutdown_began = 0;  // 0: no shutdown under way
  };
  const Case cases[] = {
      {"later this year", "2607011230", 1, at(2026, 7, 1, 12, 30)},
      {"later today", "2606101300", 2, at(2026, 6, 10, 13, 0)},
      {"next year", "2703010600", 1, at(2027, 3, 1, 6, 0)},
      // A held text whose ON line has passed sets no wake time, whatever
      // its month says.
      {"earlier today has passed", "2606100800", 1, 0},
      {"this very minute has passed", "2606101200", 1, 0},
      {"an earlier month of this year has passed", "2603010600", 1, 0},
      {"last year has passed", "2507011230", 1, 0},
      {"beyond the 32-bit times of the reports", "9907011230", 1, 0},
      // One that came while this server was going down is still its ON time.
      {"passed after the shutdown began", "2606101130", 1, at(2026, 6, 10, 11, 30),
       at(2026, 6, 10, 11, 0)},
      {"passed before the shutdown began", "2606101030", 1, 0, at(2026, 6, 10, 11, 0)},
      {"no ON schedule", "2607011230", 3, 0},
      {"no schedule", "2607011230", 0, 0},
      {"shorter than ten digits", "260701123", 1, 0},
      {"not digits", "26070112x0", 1, 0},
      {"empty", "", 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeFromNextOnText(c.text, c.schedule, now, c.shutdown_began), c.want) << c.what;
  }
  // A null text gives 0, with shutdown_began left at its default.
  EXPECT_EQ(TimeFromNextOnText(nullptr, 1, now), 0);
}

TEST_F(StatusExchangeTest, CodeSetReplyAndRackReply) {
  YRserverSetCodeToClient("10.0.0.3", 2, 1);
  EXPECT_EQ(record.Frames().size(), 1u) << "no rack reply outside the IPMI modes";
  // everythingCon 2 enables the second, rack reply frame built from netItem_a.Ipmi[2].
  pavyr->everythingCon = 2;
  netItem_a.Ipmi[2].rack = 3;
  netItem_a.Ipmi[2].BoxID = 4;
  netItem_a.Ipmi[2].SlotID = 5;
  record.Clear();
  YRserverSetCodeToClient("10.0.0.99", 2, 0);
  const auto frames = record.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].ip, "10.0.0.3") << "always to the record's address";
  EXPECT_EQ(frames[0].msg.param, PAVYR_M_CODE_SET_REQUEST);
  // Rack, box and slot fill the first three bytes of the last field.
  EXPECT_EQ(frames[1].hex, Golden("67727000000000000000000000000000"   // "grp"
                                  "73727632000000000000000000000000"   // "srv2"
                                  "5a000000 d1000000"                  // 90, 0xD1
                                  "03040500000000000000000000000000"));  // rack 3, box 4, slot 5
  record.Clear();
  // Indexes 3 and -1 lie outside the three records set up, so no frame goes out.
  YRserverSetCodeToClient("10.0.0.3", 3, 1);
  YRserverSetCodeToClient("10.0.0.3", -1, 1);
  EXPECT_TRUE(record.Frames().empty());
}

}  // namespace
}  // namespace tarvex::test
