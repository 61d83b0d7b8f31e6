// The controllers' wire format: the command bytes, the reply's check byte,
// the status-bit decision table, and one exchange with a bad check byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "storage_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Renders n bytes as two-digit uppercase hex joined by single spaces, e.g. {0x01, 0xF0} gives "01
// F0", so a whole frame compares as one readable string.
std::string Hex(const uint8_t* b, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    char t[4];
    // t holds a leading space, two digits and the terminator; the space goes before every byte but
    // the first.
    snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
    s += t;
  }
  return s;
}

TEST(ZenthoraWire, CommandBytes) {
  struct Case {
    uint8_t code;
    const char* wire;
  } const cases[] = {
      {kZenthoraStatusQuery, "01 F0 00 0E"},
      {kZenthoraFlushPowerOff, "01 80 00 7E"},
      {kZenthoraFlushSleep, "01 81 00 7F"},
      {kZenthoraLeaveFlush, "01 90 00 6E"},
  };
  // Each code must encode to exactly the four listed bytes; a wrong length or any differing byte
  // shows up as a mismatched string.
  for (const Case& k : cases) {
    const auto c = EncodeZenthoraCommand(k.code);
    EXPECT_EQ(Hex(c.data(), c.size()), k.wire);
  }
}

TEST(ZenthoraWire, ReplyFieldsAndCheckByte) {
  // id 01, serial 00..0F, stat1 0x31, stat2 0x02, check = ~(xor of 0-18).
  uint8_t r[20] = {0x01, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                   0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x31, 0x02, 0x00};
  // The check byte is computed over the filled frame and then stored, so the zero placed in r[19]
  // is only a placeholder that gets overwritten.
  r[19] = ExpectedReplyCheck(r);
  EXPECT_EQ(r[19], 0xCD);  // 01 ^ (00..0F: 00) ^ 31 ^ 02 = 0x32, complemented
  // The id, stat1 and stat2 come from bytes 0, 17 and 18, and SerialHex renders bytes 1 to 16 as
  // lowercase hex.
  const ZenthoraReply d = DecodeZenthoraReply(r);
  EXPECT_EQ(d.id, 0x01);
  EXPECT_EQ(d.stat1, 0x31);
  EXPECT_EQ(d.stat2, 0x02);
  EXPECT_EQ(SerialHex(d), "000102030405060708090a0b0c0d0e0f");
  // The exchange test below relies on the controller's replies carrying a valid check byte by
  // default and an invalid one on request, so both are checked here.
  const auto standin = ZenthoraStandin::ReplyBytes(0x30, true);
  EXPECT_EQ(standin[19], ExpectedReplyCheck(standin.data()));
  const auto bad = ZenthoraStandin::ReplyBytes(0x30, false);
  EXPECT_NE(bad[19], ExpectedReplyCheck(bad.data()));
}

TEST(ZenthoraStatusBits, DecisionTable) {
  struct Case {
    const char* name;
    uint8_t stat1;
    uint8_t latched;
    std::vector<unsigned> events;
    uint8_t latched_after;
    int lines;
  } const cases[] = {
      {"all normal", 0x30, 0x00, {}, 0x00, 0},
      {"flush starts", 0xB0, 0x00, {1506}, 0x80, 1},
      {"flush start repeats: nothing", 0xB0, 0x80, {}, 0x80, 0},
      {"flush start clears", 0x30, 0x80, {}, 0x00, 1},
      {"flush ends", 0x70, 0x00, {1507}, 0x40, 1},
      {"flush end clears", 0x30, 0x40, {}, 0x00, 1},
      {"DC goes off: a line, no event", 0x10, 0x00, {}, 0x20, 1},
      {"DC back", 0x30, 0x20, {}, 0x00, 1},
      {"AC-LINK off", 0x20, 0x00, {1505}, 0x10, 1},
      {"AC-LINK off repeats", 0x20, 0x10, {}, 0x10, 0},
      {"AC-LINK back", 0x30, 0x10, {}, 0x00, 1},
      {"warning", 0x31, 0x00, {1503}, 0x01, 1},
      {"warning with a flush latched", 0xB1, 0x80, {1508}, 0x81, 1},
      {"warning and flush start together", 0xB1, 0x00, {1506, 1508}, 0x81, 2},
      {"warning restored", 0x30, 0x01, {1504}, 0x00, 1},
      {"everything off at once", 0x00, 0x00, {1505}, 0x30, 2},
  };
  // count is the number of log lines the decision yields; a notice with event 0 is a line without
  // an event, as in "DC goes off". Events are therefore collected apart from the line count.
  for (const Case& k : cases) {
    const StatusBitsDecision d = DecideStatusBits(k.stat1, k.latched);
    std::vector<unsigned> events;
    for (int i = 0; i < d.count; ++i) {
      if (d.notices[i].event != 0) events.push_back(d.notices[i].event);
    }
    EXPECT_EQ(events, k.events) << k.name;
    EXPECT_EQ(d.latched, k.latched_after) << k.name;
    EXPECT_EQ(d.count, k.lines) << k.name;
  }
}

class ZenthoraExchangeTest : public StorageTest {};

TEST_F(ZenthoraExchangeTest, ABadCheckByteIsLoggedAndItsBitsAreNotUsed) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  ZenthoraStandin& c = *controllers[0];
  // A clean exchange gives kOk and a stat1 (byte 17) of 0x30, the all-normal value in the decision
  // table.
  ExchangeOutcome good = ZenthoraExchange(c.address().c_str(), c.port(), kZenthoraStatusQuery, 0);
  EXPECT_EQ(good.result, ExchangeResult::kOk);
  EXPECT_EQ(good.reply[17], 0x30);

  // After SetFault, the controller answers with a wrong check byte.
  c.SetFault(ZenthoraFault::kBadCheck);
  ExchangeOutcome bad = ZenthoraExchange(c.address().c_str(), c.port(), kZenthoraStatusQuery, 0);
  EXPECT_EQ(bad.result, ExchangeResult::kBadCheck);
  EXPECT_EQ(bad.reply[17], 0) << "nothing of a reply with a bad check byte is passed on";
  EXPECT_NE(Log().find("  parity error?[LRC=0x"), std::string::npos);
  // Both queries reached the controller, whose received codes read "f0 f0", so the failure lies in
  // the reply and not in the sending.
  EXPECT_EQ(CodesText(c), "f0 f0");
}

TEST_F(ZenthoraExchangeTest, CommandBytesAreLoggedAboveDebugFive) {
  auto controllers = StartControllers(1);
  ASSERT_EQ(controllers.size(), 1u);
  // A debug level of 6 is above five, so the sent frame is logged; the log writes hex in
  // lowercase, unlike Hex().
  ZenthoraExchange(controllers[0]->address().c_str(), controllers[0]->port(), kZenthoraFlushSleep,
                   6);
  EXPECT_NE(Log().find("01 81 00 7f"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
