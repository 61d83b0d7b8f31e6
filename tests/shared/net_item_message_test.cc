/*
 * Pins the wire layout of the 56-byte item message and the helpers that read and write its fields:
 * encoded messages are compared with golden bytes built by FromHex, then decoded back. Bytes 0-15
 * hold the code text, 16-31 the name text, 32-35 type and 36-39 param as little-endian signed
 * 32-bit values, and 40-55 the value field. The payload helpers address bytes 36-55 by wire
 * offset, across param and value. Each test starts from MakeNetItemMessage and layers setters on
 * it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net_item_message.h"

namespace {

// Spaces are dropped, then each pair of hex digits becomes one byte, so "fe ff" and "feff" both
// give {0xfe, 0xff}; a trailing odd digit is ignored because the loop needs i + 1 inside the
// string, and a non-hex pair makes std::stoul throw.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> Encode(const NetItemMessage& msg) {
  std::vector<uint8_t> out(kNetItemMessageSize);
  EncodeNetItemMessage(msg, out.data());
  return out;
}

// A periodic status report of type 4 carrying an ON time, as a peer sends it.
const char kStatusReportHex[] =
    "4b57454c446d6f782d6465662d000000"  // "KWELDmox-def-"
    "73727630310000000000000000000000"  // "srv01"
    "04000000"                          // type 4
    "00000000"                          // param 0
    "80e3ff6a000000000000000000000000"; // ON time 0x6affe380

TEST(NetItemMessageCodec, StatusReportGoldenBytes) {
  // The ON time is set after construction and lands at bytes 40-43 as 80 e3 ff 6a, least
  // significant byte first.
  NetItemMessage msg = MakeNetItemMessage(kSubordinateDefaultCode, "srv01", PAVYR_POWEROFF_REQUEST, 0);
  SetOnTime(&msg, 0x6affe380);
  EXPECT_EQ(Encode(msg), FromHex(kStatusReportHex));

  const std::vector<uint8_t> wire = FromHex(kStatusReportHex);
  NetItemMessage back;
  ASSERT_TRUE(DecodeNetItemMessage(wire.data(), wire.size(), &back));
  EXPECT_STREQ(back.code, "KWELDmox-def-");
  EXPECT_STREQ(back.name, "srv01");
  EXPECT_EQ(back.type, 4);
  EXPECT_EQ(back.param, 0);
  EXPECT_EQ(GetOnTime(back), 0x6affe380);
}

TEST(NetItemMessageCodec, RequestWithNegativeAndHighValuesIsLittleEndianSigned) {
  NetItemMessage msg = MakeNetItemMessage("grp", "target", PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_OFF);
  SetIcmbMarker(&msg, true);
  EXPECT_EQ(Encode(msg), FromHex("67727000000000000000000000000000"
                                 "74617267657400000000000000000000"
                                 "5a000000"
                                 "e1000000"
                                 "49434d42590000000000000000000000"));
  // Sign handling: -2 must appear as fe ff ff ff and 0x80000001 as 01 00 00 80, and both must
  // decode back as negative int32 values, not large unsigned ones.
  msg.type = -2;
  msg.param = static_cast<int32_t>(0x80000001u);
  const std::vector<uint8_t> wire = Encode(msg);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 32, wire.begin() + 40),
            FromHex("feffffff 01000080"));
  NetItemMessage back;
  ASSERT_TRUE(DecodeNetItemMessage(wire.data(), wire.size(), &back));
  EXPECT_EQ(back.type, -2);
  EXPECT_EQ(back.param, INT32_MIN + 1);
}

TEST(NetItemMessageCodec, DecodeRefusesShortDatagramsAndTerminatesTexts) {
  // No NUL falls inside either 16-byte text field, so the decoder must cut each text to 15
  // characters and terminate it itself.
  std::vector<uint8_t> wire(64, 'A');  // no NUL anywhere, longer than 56
  NetItemMessage msg;
  ASSERT_TRUE(DecodeNetItemMessage(wire.data(), wire.size(), &msg));
  EXPECT_EQ(std::string(msg.code), std::string(15, 'A'));
  EXPECT_EQ(std::string(msg.name), std::string(15, 'A'));

  // A short datagram must never leave an earlier message behind.
  EXPECT_FALSE(DecodeNetItemMessage(wire.data(), 55, &msg));
  EXPECT_EQ(msg.code[0], '\0');
  EXPECT_EQ(msg.type, 0);
  EXPECT_FALSE(DecodeNetItemMessage(nullptr, 56, &msg));
}

TEST(NetItemMessageCodec, TextFieldsAreBoundedAt15Characters) {
  char field[16];
  std::memset(field, 'x', sizeof field);
  // A 16-byte field takes at most 15 characters plus its NUL; longer text is reported with false,
  // and a null source succeeds with an empty string.
  EXPECT_TRUE(SetNetItemText(field, "123456789012345"));
  EXPECT_STREQ(field, "123456789012345");
  EXPECT_FALSE(SetNetItemText(field, "1234567890123456789"));
  EXPECT_STREQ(field, "123456789012345");
  EXPECT_TRUE(SetNetItemText(field, nullptr));
  EXPECT_STREQ(field, "");

  NetItemMessage msg = MakeNetItemMessage("", "", 0, 0);
  EXPECT_TRUE(SetValueText(&msg, "192.168.100.200"));
  char text[32];
  GetValueText(msg, text, sizeof text);
  EXPECT_STREQ(text, "192.168.100.200");
  EXPECT_FALSE(SetValueText(&msg, "1921.1681.1001.2001"));
  GetValueText(msg, text, sizeof text);
  EXPECT_EQ(std::strlen(text), 15u);
}

TEST(NetItemMessageCodec, IcmbMarkerRecognisedOnlyWhenExact) {
  struct Case {
    const char* name;
    const char* bytes;  // bytes 40-44
    IcmbChoice want;
  };
  // Only the exact, case-sensitive four-character marker counts; with it, the fifth byte picks
  // kByIpmi or kByOs and any other byte gives kUnknown, and without it the result is kNone
  // whatever the fifth byte is.
  const Case cases[] = {
      {"by IPMI", "ICMBY", IcmbChoice::kByIpmi},
      {"by OS", "ICMBN", IcmbChoice::kByOs},
      {"other choice byte", "ICMBy", IcmbChoice::kUnknown},
      {"wrong case marker", "ICMbY", IcmbChoice::kNone},
      {"no marker", "\0\0\0\0Y", IcmbChoice::kNone},
  };
  for (const Case& c : cases) {
    NetItemMessage msg = MakeNetItemMessage("c", "n", PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_OFF);
    std::memcpy(msg.value, c.bytes, 5);
    EXPECT_EQ(GetIcmbMarker(msg), c.want) << c.name;
  }
  NetItemMessage msg = MakeNetItemMessage("c", "n", 0, 0);
  SetIcmbMarker(&msg, false);
  EXPECT_EQ(GetIcmbMarker(msg), IcmbChoice::kByOs);
}

TEST(NetItemMessageCodec, PayloadAddressedByWireBytesRunsOverParam) {
  // MAC answer 2: byte 36 = 1, 37 'I', 38-43 MAC, 44 'I', 45-48 address,
  // 49 'S', 50-53 mask, 54-55 zero.
  NetItemMessage msg = MakeNetItemMessage("code", "srv", PAVYR_IPMI_REQUEST_MAC_ANS_2, 0);
  const uint8_t head[2] = {1, 'I'};
  const uint8_t mac[6] = {0x00, 0x1b, 0x21, 0xaa, 0xbb, 0xcc};
  const uint8_t addr[5] = {'I', 192, 168, 1, 7};
  const uint8_t mask[5] = {'S', 255, 255, 255, 0};
  // Offsets are wire positions: 36 is param's first byte and 40 value's first, so one payload may
  // straddle both fields.
  ASSERT_TRUE(WritePayload(&msg, 36, head, 2));
  ASSERT_TRUE(WritePayload(&msg, 38, mac, 6));
  ASSERT_TRUE(WritePayload(&msg, 44, addr, 5));
  ASSERT_TRUE(WritePayload(&msg, 49, mask, 5));
  const std::vector<uint8_t> wire = Encode(msg);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 36, wire.end()),
            FromHex("0149 001b21aabbcc 49c0a80107 53ffffff00 0000"));

  uint8_t got[6];
  ASSERT_TRUE(ReadPayload(msg, 38, got, 6));
  EXPECT_EQ(std::memcmp(got, mac, 6), 0);

  // Spans outside bytes 36-55 are refused.
  EXPECT_FALSE(WritePayload(&msg, 50, mac, 7));
  EXPECT_FALSE(WritePayload(&msg, 35, mac, 1));
  EXPECT_FALSE(ReadPayload(msg, 54, got, 3));

  // MAC answer text from byte 36 on, cut inside byte 55.
  NetItemMessage ans = MakeNetItemMessage("code", "srv", PAVYR_IPMI_REQUEST_MAC_ANS, 0);
  EXPECT_TRUE(WritePayloadText(&ans, 36, "00-1B-21-AA-BB-CC"));
  char text[32];
  ReadPayloadText(ans, 36, text, sizeof text);
  EXPECT_STREQ(text, "00-1B-21-AA-BB-CC");
  // The 24-character text needs more than the 20 bytes from 36 on, so the write is refused, yet
  // the read gives its first 19 characters, leaving byte 55 for the terminator.
  EXPECT_FALSE(WritePayloadText(&ans, 36, "IP=255.255.255.255-extra"));
  ReadPayloadText(ans, 36, text, sizeof text);
  EXPECT_STREQ(text, "IP=255.255.255.255-");
  ReadPayloadText(ans, 36, text, 4);  // caller's buffer bounds the copy
  EXPECT_STREQ(text, "IP=");
}

TEST(NetItemMessageCodec, RackTriple) {
  NetItemMessage msg = MakeNetItemMessage("c", "n", PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_RACK_SET_REQUEST);
  // Rack, box and slot take one byte each at wire bytes 40-42 with 43 left zero: 3, 255 and 17
  // become 03 ff 11 00, and 255 reads back as 255, so each is an unsigned byte.
  SetRackTriple(&msg, RackTriple{3, 255, 17});
  const std::vector<uint8_t> wire = Encode(msg);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 40, wire.begin() + 44), FromHex("03ff1100"));
  const RackTriple t = GetRackTriple(msg);
  EXPECT_EQ(t.rack, 3);
  EXPECT_EQ(t.box, 255);
  EXPECT_EQ(t.slot, 17);
}

}  // namespace
