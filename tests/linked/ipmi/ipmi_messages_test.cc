// The IPMI address, rack and information messages: who is answered, the
// answers byte by byte, the learning of MAC, address and mask, the rack-set
// request, the MAC request sender, and the check that holds the OS shutdown.
#include <cstdlib>
#include <functional>
#include <string>

#include "ipmi_answers.h"
#include "ipmi_test_support.h"
#include "linked_control.h"

namespace tarvex::test {
namespace {

using linked::MessageField;

// The 56 wire bytes as hex, two digits a byte.
std::string Hex(const NetItemMessage& msg) {
  // Going by the expected strings, the 56 bytes are: a 16-byte code, a 16-byte name, the type as
  // four little-endian bytes from byte 32, and a 20-byte payload from byte 36. So substr(64)
  // starts at the type and substr(72) at the payload.
  uint8_t b[56];
  EncodeNetItemMessage(msg, b);
  std::string out;
  char two[3];
  for (uint8_t x : b) {
    // Two hex digits plus the terminator fill the 3-byte buffer; x is promoted to int for %02x.
    snprintf(two, sizeof two, "%02x", x);
    out += two;
  }
  return out;
}

// Hex of a text in a field of `size` bytes, zero-filled.
std::string Field(const std::string& text, size_t size) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < size; ++i) {
    // Bytes past the end of the text are written as 00. For example, Field("srv0", 16) is 73727630
    // followed by 24 zeros.
    snprintf(two, sizeof two, "%02x", i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
    out += two;
  }
  return out;
}

// Only a non-null payload is written, starting at byte 36. A null payload leaves the payload bytes
// as MakeNetItemMessage set them.
NetItemMessage Request(const char* code, const char* name, int32_t type, const char* payload36) {
  NetItemMessage m = MakeNetItemMessage(code, name, type, 0);
  if (payload36 != nullptr) WritePayloadText(&m, 36, payload36);
  return m;
}

class IpmiMessageTest : public IpmiTest {
 protected:
  // srv1 at index 1 gets the code GRP1code, which its own requests and answers use. This server's
  // learnt MAC is what the MAC answers carry. The interface list offers two interfaces, so a
  // request can be matched by its IP= address.
  void SetUp() override {
    IpmiTest::SetUp();
    AddServer(1, "srv1", "10.0.0.11", 2);
    snprintf(S(1).Code, sizeof S(1).Code, "GRP1code");
    snprintf(A(0).LearntMac, sizeof A(0).LearntMac, "00-11-22-33-44-00");
    world_.interface_list =
        "MAC=00-aa-bb-cc-dd-01,IP=192.168.5.7,MASK=255.255.255.0,"
        "MAC=00-aa-bb-cc-dd-02,IP=10.0.0.10,MASK=255.255.0.0,";
  }
  linked::NetItemIpmi& A(int i) { return netItem_a.Ipmi[i]; }
  linked::NetItemServer& S(int i) { return netItem.ServerList[i]; }
  int Handle(NetItemMessage m) {
    switch (m.type) {
      case PAVYR_IPMI_REQUEST_MAC: return GetIPMIreqMAC(&m, "10.9.9.9", 7001);
      case PAVYR_IPMI_REQUEST_WOLIP: return GetIPMIreqWOLIP(&m, "10.9.9.9", 7001);
      case PAVYR_REQUEST_INFO: return GetreqINFO(&m, "10.9.9.9", 7001);
      case PAVYR_REQUEST_INFO_SECOND: return GetreqINFO2(&m, "10.9.9.9", 7001);
      default: return -1;
    }
  }
};

// ---- who is answered ------------------------------------------------------------

TEST_F(IpmiMessageTest, RequesterRule) {
  // Each case checks three things: the handler's result, the number of frames sent, and how often
  // the interface list was read. A MAC request with an IP= payload gets two frames and one
  // interface read. An empty payload gets one frame, and only when the local controller is known
  // or the linkage is 2.
  struct Case {
    const char* name;
    int32_t type;
    const char* code;
    const char* target;
    const char* payload;
    std::function<void()> set;
    int answered;   // handler result
    size_t frames;  // answers sent
    int ifconfig;   // interface list read
  } cases[] = {
      {"console MAC request, daemon form", 196, "Kestavin", "anyone", "IP=10.0.0.10", [] {}, 1, 2,
       1},
      {"console MAC request, console form, no controller", 196, "Kestavin", "x", "", [] {}, 0, 0,
       0},
      {"console MAC request, console form, controller known", 196, "Kestavin", "x", "",
       [] { pavyr->LocalIpmiKnown = 1; }, 1, 1, 0},
      {"console MAC request, console form, blade linkage", 196, "Kestavin", "x", "",
       [] { pavyr->everythingCon = 2; }, 1, 1, 0},
      {"peer names this server with its code", 196, "KWELDmox", "srv0", "IP=10.0.0.10", [] {}, 1,
       2, 1},
      {"request for another server is not answered", 196, "GRP1code", "srv1", "IP=10.0.0.11",
       [] {}, 0, 0, 0},
      {"this server's name with a wrong code", 196, "wrong", "srv0", "IP=10.0.0.10", [] {}, 0, 0,
       0},
      {"the second console code is not for MAC requests", 196, "Ecgqtrje0", "srv0",
       "IP=10.0.0.10", [] {}, 0, 0, 0},
      {"Wake-on-LAN address, console", 198, "Kestavin", "x", nullptr, [] {}, 1, 1, 0},
      {"Wake-on-LAN address, stranger", 198, "nobody", "srv0", nullptr, [] {}, 0, 0, 0},
      {"information, console", 200, "Kestavin", "x", nullptr, [] {}, 1, 1, 0},
      {"information, peer", 200, "KWELDmox", "srv0", nullptr, [] {}, 1, 1, 0},
      {"information, stranger", 200, "KWELDmox", "srv1", nullptr, [] {}, 0, 0, 0},
      {"second information, second console code", 241, "Ecgqtrje0", "x", nullptr, [] {}, 1, 1, 0},
      {"second information, first console code", 241, "Kestavin", "x", nullptr, [] {}, 0, 0, 0},
  };
  // Every case starts from no local controller and everythingCon 1, so only its own set can change
  // who is answered.
  for (const Case& c : cases) {
    world_.sent.clear();
    world_.interface_calls = 0;
    pavyr->LocalIpmiKnown = 0;
    pavyr->everythingCon = 1;
    c.set();
    EXPECT_EQ(Handle(Request(c.code, c.target, c.type, c.payload)), c.answered) << c.name;
    EXPECT_EQ(world_.sent.size(), c.frames) << c.name;
    EXPECT_EQ(world_.interface_calls, c.ifconfig) << c.name;
    // Each reply goes back to the requester's address and port. It carries this server's name
    // srv0, whatever name the request gave, and echoes the request's code.
    for (const Sent& s : world_.sent) {
      EXPECT_EQ(s.addr, "10.9.9.9") << c.name;
      EXPECT_EQ(s.port, 7001) << c.name;
      EXPECT_EQ(MessageField(s.msg.name), "srv0") << c.name << ": answered with its own name";
      EXPECT_EQ(MessageField(s.msg.code), c.code) << c.name;
    }
  }
}

// ---- the answers, byte by byte --------------------------------------------------

TEST_F(IpmiMessageTest, MacAnswersForTheDaemonForm) {
  ASSERT_EQ(Handle(Request("Kestavin", "x", 196, "IP=10.0.0.10")), 1);
  ASSERT_EQ(world_.sent.size(), 2u);
  // Every reply begins with the request's code and this server's name.
  const std::string head = Field("Kestavin", 16) + Field("srv0", 16);
  // The first frame has type 197 (c5000000) and holds this server's learnt MAC in 18 bytes, then
  // 'M' (0x4d) and 2, the number of MAC= entries in the interface list.
  EXPECT_EQ(Hex(world_.sent[0].msg),
            head + "c5000000" + Field("00-11-22-33-44-00", 18) + "4d02");
  // 203: 1, 'I', the MAC of the interface with 10.0.0.10, 'I' address 'S' mask.
  EXPECT_EQ(Hex(world_.sent[1].msg),
            head + "cb000000" + "0149" + "00aabbccdd02" + "49" + "0a00000a" + "53" + "ffff0000" +
                "0000");
}

TEST_F(IpmiMessageTest, MacAnswersWhenTheAddressIsNotFound) {
  ASSERT_EQ(Handle(Request("Kestavin", "x", 196, "IP=10.0.0.99")), 1);
  ASSERT_EQ(world_.sent.size(), 2u);
  EXPECT_EQ(Hex(world_.sent[1].msg).substr(64),
            "cb000000" "014d" "00aabbccdd01" "000000000000000000000000");
  EXPECT_TRUE(Logged("Check_Ip 10.0.0.99 is not found in mac_sub"));
}

TEST_F(IpmiMessageTest, NoMacEntryNoSecondAnswer) {
  // The result is the same whether the listing succeeds with no MAC= entry (1) or fails (0): only
  // the first frame goes out, ending in 'M' and a count of 0.
  for (int listed : {1, 0}) {
    world_.sent.clear();
    world_.interface_list = "IP=10.0.0.10,MASK=255.0.0.0,";
    world_.interface_result = listed;
    ASSERT_EQ(Handle(Request("Kestavin", "x", 196, "IP=10.0.0.10")), 1);
    ASSERT_EQ(world_.sent.size(), 1u);
    // Offset 108 in hex is byte 54, the last two bytes of the message.
    EXPECT_EQ(Hex(world_.sent[0].msg).substr(72 + 36), "4d00") << "'M' and no MAC entries";
  }
  EXPECT_TRUE(Logged(" check ipconfig...error end!"));
}

TEST_F(IpmiMessageTest, ConsoleFormMacAnswer) {
  // With the local controller known, an empty payload gets a single frame: the learnt MAC in 18
  // bytes and two zero bytes, with no 'M' count and no interface read.
  pavyr->LocalIpmiKnown = 1;
  ASSERT_EQ(Handle(Request("Kestavin", "x", 196, "")), 1);
  ASSERT_EQ(world_.sent.size(), 1u);
  EXPECT_EQ(Hex(world_.sent[0].msg).substr(72), Field("00-11-22-33-44-00", 18) + "0000");
}

TEST_F(IpmiMessageTest, OutsideTheSetRecordZeroAndTheComputerNameStandIn) {
  // Outside the set, with record zero cleared, the answer still carries record zero's learnt MAC,
  // and it takes its name from CName.
  netItem.myIndex = linked::kNoItem;
  memset(&S(0), 0, sizeof S(0));
  snprintf(pavyr->CName, sizeof pavyr->CName, "lonely");
  snprintf(A(0).LearntMac, sizeof A(0).LearntMac, "00-11-22-33-44-77");
  pavyr->LocalIpmiKnown = 1;
  ASSERT_EQ(Handle(Request("Kestavin", "x", 196, "")), 1);
  ASSERT_EQ(world_.sent.size(), 1u);
  EXPECT_EQ(MessageField(world_.sent[0].msg.name), "lonely");
  EXPECT_EQ(Hex(world_.sent[0].msg).substr(72, 36), Field("00-11-22-33-44-77", 18));
}

TEST_F(IpmiMessageTest, WakeOnLanAddressAnswer) {
  // The answer has type 199 (c7000000), four zero bytes, and then WOLIP slot 0 in 16 bytes.
  snprintf(A(0).WOLIP[0], sizeof A(0).WOLIP[0], "192.168.100.255");
  ASSERT_EQ(Handle(Request("Kestavin", "x", 198, nullptr)), 1);
  EXPECT_EQ(Hex(world_.sent[0].msg).substr(64),
            "c7000000" "00000000" + Field("192.168.100.255", 16));
}

TEST_F(IpmiMessageTest, InformationAnswer) {
  pavyr->LocalIpmiKnown = 1;
  A(0).ICMB = 0x0102;
  A(0).IcmbBox = 1;
  A(0).IcmbSlot = 3;
  A(0).IcmbRack = 2;
  A(0).rack = 0x105;
  pavyr->service = 900;
  // Editions 0, 1 and 5 are installed, which gives the edition byte 0x23 (bits 0, 1 and 5: 0x01 +
  // 0x02 + 0x20). Edition 1 gets another first origin and edition 5 empty ones, which the
  // expectation reads as 0x22 for entries 1 and 5. ICMB 0x0102 goes out as 0201, and rack 0x105 as
  // its low byte 05.
  for (int k : {0, 1, 5}) {
    pavyr->InstalledEditions[k].installed = 1;
    snprintf(pavyr->InstalledEditions[k].origin1, 65, "Linux");
    snprintf(pavyr->InstalledEditions[k].origin2, 65, "CD-ROM");
  }
  snprintf(pavyr->InstalledEditions[1].origin1, 65, "Brennokvistalmore");
  pavyr->InstalledEditions[5].origin1[0] = '\0';
  pavyr->InstalledEditions[5].origin2[0] = '\0';
  ASSERT_EQ(Handle(Request("Kestavin", "x", 200, nullptr)), 1);
  // 'L', editions 0,1,5, "03.434", ICMB little-endian, box 1 slot 3 third 2,
  // factory entries 1 and 5, rack low byte, full mode and controller known.
  EXPECT_EQ(Hex(world_.sent[0].msg).substr(64),
            "c9000000" "00000000" "4c" "23" + Field("03.434", 6) + "0201" "010302" "22" "05" "03");
}

TEST_F(IpmiMessageTest, InformationAnswerWithoutController) {
  // With LocalIpmiKnown left at 0, the ICMB set in A(0) is not sent; the bytes checked start at
  // byte 48.
  A(0).ICMB = 0x0102;
  A(0).rack = 1;
  pavyr->service = 1;
  ASSERT_EQ(Handle(Request("Kestavin", "x", 200, nullptr)), 1);
  // No controller: no ICMB, the configured box 1 and slot 1, subordinate.
  EXPECT_EQ(Hex(world_.sent[0].msg).substr(96), "0000" "010100" "00" "01" "00");
}

TEST_F(IpmiMessageTest, SecondInformationAnswerCarriesTheRunFlag) {
  // RunFlag 0x40 fills the type field (40000000). ShutdownRequest2 is printed as seven characters
  // in an 8-byte field: 0x31 is 49 and becomes 0000049, 123456789 keeps its first seven digits,
  // and -5 keeps its sign as -000005.
  const struct {
    int32_t request2;
    const char* digits;
  } cases[] = {{0, "0000000"}, {0x31, "0000049"}, {123456789, "1234567"}, {-5, "-000005"}};
  for (const auto& c : cases) {
    world_.sent.clear();
    S(0).RunFlag = 0x40;
    pavyr->ShutdownRequest2 = c.request2;
    ASSERT_EQ(Handle(Request("Ecgqtrje0", "x", 241, nullptr)), 1);
    EXPECT_EQ(Hex(world_.sent[0].msg).substr(64),
              std::string("40000000") + "00000000" + "0000" + Field("03.434", 6) +
                  Field(c.digits, 8))
        << c.request2;
  }
}

// ---- through the dispatcher ----------------------------------------------------

TEST_F(IpmiMessageTest, TheDispatcherHandsTheTypesOver) {
  // The name is filled with 'N' and has no terminator, yet the dispatcher still hands type 196 to
  // the MAC handler and both frames go out.
  NetItemMessage m = Request("Kestavin", "x", 196, "IP=10.0.0.10");
  memset(m.name, 'N', sizeof m.name);  // no terminator: the dispatcher cuts it
  EXPECT_EQ(YRserverRCVControl(&m, "10.9.9.9", 7001), 1);
  EXPECT_EQ(world_.sent.size(), 2u);
  world_.sent.clear();
  // The type-241 answer takes this server's RunFlag as its type, so PAVYR_M_MASTER appears there.
  S(0).RunFlag = PAVYR_M_MASTER;
  m = Request("Ecgqtrje0", "x", 241, nullptr);
  EXPECT_EQ(YRserverRCVControl(&m, "10.9.9.9", 7001), 1);
  ASSERT_EQ(world_.sent.size(), 1u);
  EXPECT_EQ(world_.sent[0].msg.type, PAVYR_M_MASTER);
  world_.sent.clear();
  m = Request("GRP1code", "srv1", 196, "IP=10.0.0.11");
  EXPECT_EQ(YRserverRCVControl(&m, "10.9.9.9", 7001), 0) << "not this server's request";
  EXPECT_TRUE(world_.sent.empty());
  // A rack-set request arrives as an action message, and its triple 7-1-4 stores rack 7 and slot 4
  // for this server.
  m = MakeNetItemMessage("KWELDmox", "srv0", PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_RACK_SET_REQUEST);
  SetRackTriple(&m, RackTriple{7, 1, 4});
  EXPECT_EQ(YRserverRCVControl(&m, "10.0.0.1", 6000), 1);
  EXPECT_EQ(A(0).rack, 7);
  EXPECT_EQ(A(0).SlotID, 4);
}

// ---- messages with no terminator anywhere -----------------------------------------

// Each handler gets a 56-byte message at the very end of its allocation,
// every byte 'A': a read past any field or past byte 55 is caught by the
// address sanitizer.
TEST_F(IpmiMessageTest, UnterminatedMessagesStayInsideTheirBytes) {
  using Handler = int (*)(NetItemMessage*, const char*, int);
  // Eight handlers run for each of eight types. Each message is allocated at exactly
  // sizeof(NetItemMessage), so any read past byte 55 falls outside the allocation.
  const Handler handlers[] = {GetIPMIreqMAC,    GetIPMIreqMACans, GetIPMIreqMACans2,
                              GetIPMIreqWOLIP,  GetIPMIreqWOLIPans, GetreqINFO,
                              GetreqINFOans,    GetreqINFO2};
  pavyr->LocalIpmiKnown = 1;
  // DebugBits 1 turns on trace logging, so the paths that print message fields run as well.
  pavyr->DebugBits = 1;
  for (const int32_t type : {196, 197, 198, 199, 200, 201, 203, 241}) {
    for (Handler h : handlers) {
      auto* m = static_cast<NetItemMessage*>(malloc(sizeof(NetItemMessage)));
      memset(m, 'A', sizeof *m);
      // Only the type is overwritten; code and name stay all 'A', a name no handler answers for.
      m->type = type;
      h(m, "10.9.9.9", 7001);
      free(m);
    }
    auto* m = static_cast<NetItemMessage*>(malloc(sizeof(NetItemMessage)));
    memset(m, 'A', sizeof *m);
    RackSetRequestRcv(m, "10.9.9.9");
    free(m);
  }
  EXPECT_TRUE(world_.sent.empty()) << "none of them names this server";
}

// ---- learning from the answers ----------------------------------------------------

NetItemMessage MacAnswer(const char* code, const char* name, const char* mac) {
  NetItemMessage m = MakeNetItemMessage(code, name, PAVYR_IPMI_REQUEST_MAC_ANS, 0);
  // The MAC is copied into an 18-byte zeroed buffer, capped at 18 characters. A longer text fills
  // the buffer with no terminator.
  uint8_t text[18] = {};
  memcpy(text, mac, strnlen(mac, 18));
  WritePayload(&m, 36, text, sizeof text);
  return m;
}

TEST_F(IpmiMessageTest, MacAnswerIsLearnt) {
  const int changes = netItem.changeCounter;
  NetItemMessage m = MacAnswer("GRP1code", "srv1", "00-aa-bb-cc-dd-11");
  EXPECT_EQ(GetIPMIreqMACans(&m, "10.0.0.11", 6000), 1);
  EXPECT_STREQ(A(1).LearntMac, "00-aa-bb-cc-dd-11");
  // A new MAC raises changeCounter by exactly one.
  EXPECT_EQ(netItem.changeCounter, changes + 1);
  EXPECT_TRUE(Logged(" Mac Change![]->[00-aa-bb-cc-dd-11]:[srv1]"));
  m = MacAnswer("GRP1code", "srv1", "00-AA-BB-CC-DD-11");
  GetIPMIreqMACans(&m, "10.0.0.11", 6000);
  EXPECT_EQ(netItem.changeCounter, changes + 1) << "the same MAC in capitals is no change";
}

TEST_F(IpmiMessageTest, MacAnswerRefusals) {
  // Every refusal leaves LearntMac empty while the handler still returns 1. "00-aa-bb-cc-dd-1122"
  // has 19 characters, so its 18 copied bytes carry no terminator.
  const struct {
    const char* name;
    const char* code;
    const char* sender;
    const char* mac;
    const char* log;
  } cases[] = {
      {"wrong code", "nope", "srv1", "00-aa-bb-cc-dd-11", " unmatch code! [srv1]"},
      {"unknown server", "GRP1code", "ghost", "00-aa-bb-cc-dd-11", nullptr},
      {"not six hexadecimal pairs", "GRP1code", "srv1", "00-aa-bb-cc-dd-1g", " Mac refused"},
      {"colons", "GRP1code", "srv1", "00:aa:bb:cc:dd:11", " Mac refused"},
      {"no terminator in 18 bytes", "GRP1code", "srv1", "00-aa-bb-cc-dd-1122", " Mac refused"},
      {"empty", "GRP1code", "srv1", "", nullptr},
  };
  for (const auto& c : cases) {
    NetItemMessage m = MacAnswer(c.code, c.sender, c.mac);
    EXPECT_EQ(GetIPMIreqMACans(&m, "10.0.0.11", 6000), 1) << c.name;
    EXPECT_STREQ(A(1).LearntMac, "") << c.name;
    if (c.log != nullptr) {
      EXPECT_TRUE(Logged(c.log)) << c.name;
    }
  }
}

TEST_F(IpmiMessageTest, ConfiguredMacDisagreementIsLogged) {
  // A configured MAC that differs from the answer is only logged; the configured value is not
  // replaced.
  snprintf(A(1).Mac, sizeof A(1).Mac, "00-aa-bb-cc-dd-99");
  NetItemMessage m = MacAnswer("GRP1code", "srv1", "00-aa-bb-cc-dd-11");
  GetIPMIreqMACans(&m, "10.0.0.11", 6000);
  EXPECT_TRUE(Logged(" Mac SG unmatch?! SG:[00-aa-bb-cc-dd-99] [00-aa-bb-cc-dd-11]"));
  EXPECT_STREQ(A(1).Mac, "00-aa-bb-cc-dd-99") << "the configured MAC stays";
}

TEST_F(IpmiMessageTest, BladeLinkageLearnsTheConfiguredMac) {
  // With the blade linkage and BoxID 0xFF, the answered MAC fills the empty configured Mac as well
  // as LearntMac.
  pavyr->everythingCon = kLinkageBladeConsole;
  A(1).BoxID = 0xFF;
  NetItemMessage m = MacAnswer("GRP1code", "srv1", "00-aa-bb-cc-dd-11");
  GetIPMIreqMACans(&m, "10.0.0.11", 6000);
  EXPECT_STREQ(A(1).Mac, "00-aa-bb-cc-dd-11");
  EXPECT_STREQ(A(1).LearntMac, "00-aa-bb-cc-dd-11");
  EXPECT_TRUE(Logged(" Mac no SG...: SG <-[00-aa-bb-cc-dd-11]:[srv1]"));
}

NetItemMessage MacAnswer2(const char* name, uint8_t form, const uint8_t ip[4]) {
  NetItemMessage m = MakeNetItemMessage("GRP1code", name, PAVYR_IPMI_REQUEST_MAC_ANS_2, 0);
  const uint8_t p[20] = {1,     form,  0x00, 0xaa, 0xbb, 0xcc, 0xdd, 0x11, 'I',  ip[0],
                         ip[1], ip[2], ip[3], 'S', 255,  255,  255,  0,    0,    0};
  WritePayload(&m, 36, p, sizeof p);
  return m;
}

TEST_F(IpmiMessageTest, SecondMacAnswerLearnsAddressAndMask) {
  const uint8_t own_ip[4] = {10, 0, 0, 11};
  NetItemMessage m = MacAnswer2("srv1", 'I', own_ip);
  EXPECT_EQ(GetIPMIreqMACans2(&m, "10.0.0.11", 6000), 1);
  EXPECT_STREQ(A(1).LearntMac, "00-aa-bb-cc-dd-11");
  EXPECT_STREQ(A(1).LearntIp, "10.0.0.11");
  EXPECT_STREQ(A(1).LearntMask, "255.255.255.0");
  EXPECT_TRUE(Logged(" Ip Change![]->[10.0.0.11]:[srv1]"));
  EXPECT_TRUE(Logged(" Mask Change![]->[255.255.255.0]:[srv1]"));
}

TEST_F(IpmiMessageTest, SecondMacAnswerForAnotherAddressOrWithoutTheBlockIsDropped) {
  const uint8_t other_ip[4] = {10, 0, 0, 99};
  // An address other than the sender's is logged and dropped, and form 'M' in place of 'I' is
  // dropped too, so neither answer leaves anything learnt.
  NetItemMessage m = MacAnswer2("srv1", 'I', other_ip);
  GetIPMIreqMACans2(&m, "10.0.0.11", 6000);
  EXPECT_TRUE(Logged(" buff_ip![10.0.0.99] buff_mac![00-aa-bb-cc-dd-11]"));
  const uint8_t own_ip[4] = {10, 0, 0, 11};
  m = MacAnswer2("srv1", 'M', own_ip);
  GetIPMIreqMACans2(&m, "10.0.0.11", 6000);
  EXPECT_STREQ(A(1).LearntMac, "");
  EXPECT_STREQ(A(1).LearntIp, "");
}

// ---- rack set, MAC request, shutdown hold -----------------------------------------

TEST_F(IpmiMessageTest, RackSetRequest) {
  // With rack 0xFF beforehand, the log shows only the new triple. Once a rack is set, it shows old
  // -> new.
  A(0).rack = 0xFF;
  NetItemMessage m = MakeNetItemMessage("KWELDmox", "srv0", PAVYR_SNMP_REQUEST_ACTION,
                                        PAVYR_M_RACK_SET_REQUEST);
  SetRackTriple(&m, RackTriple{3, 4, 5});
  RackSetRequestRcv(&m, "10.0.0.1");
  EXPECT_EQ(A(0).rack, 3);
  EXPECT_EQ(A(0).BoxID, 4);
  EXPECT_EQ(A(0).SlotID, 5);
  EXPECT_TRUE(Logged(" PAVYR_M_RACK_SET_REQUEST[3-4-5] <- (10.0.0.1)"));
  SetRackTriple(&m, RackTriple{6, 1, 2});
  RackSetRequestRcv(&m, "10.0.0.1");
  EXPECT_TRUE(Logged(" PAVYR_M_RACK_SET_REQUEST[3-4-5 -> 6-1-2] <- (10.0.0.1)"));
  EXPECT_EQ(A(0).rack, 6);
  // Outside the set the request is received but nothing is stored.
  netItem.myIndex = linked::kNoItem;
  SetRackTriple(&m, RackTriple{9, 9, 9});
  RackSetRequestRcv(&m, "10.0.0.1");
  EXPECT_EQ(A(0).rack, 6) << "not in the set: nothing stored";
}

TEST_F(IpmiMessageTest, MacRequestSender) {
  // Index 130 and an index with no server both give 0. A send gives 1: srv1's code and name, type
  // 196 (c4000000), "IP=" plus srv1's address, and MacAskTime set to the current wall time.
  EXPECT_EQ(ReqIPMIreqMAC2(130), 0);
  EXPECT_EQ(ReqIPMIreqMAC2(7), 0) << "no such server";
  EXPECT_EQ(ReqIPMIreqMAC2(1), 1);
  ASSERT_EQ(world_.sent.size(), 1u);
  EXPECT_EQ(world_.sent[0].addr, "10.0.0.11");
  EXPECT_EQ(world_.sent[0].port, 6000);
  EXPECT_EQ(Hex(world_.sent[0].msg),
            Field("GRP1code", 16) + Field("srv1", 16) + "c4000000" + Field("IP=10.0.0.11", 20));
  EXPECT_EQ(A(1).MacAskTime, WallSeconds());
  A(1).MacAskTime = 0;
  // send_result 0 makes the send fail: the result is 0, MacAskTime stays at 0, and the error is
  // logged with the server and its address.
  world_.send_result = 0;
  EXPECT_EQ(ReqIPMIreqMAC2(1), 0);
  EXPECT_EQ(A(1).MacAskTime, 0);
  EXPECT_TRUE(Logged("UDP Send error[PAVYR_IPMI_REQUEST_MAC](srv1 [10.0.0.11.6000])"));
}

TEST_F(IpmiMessageTest, ShutdownHeldOnlyForAPeerStillCountingDown) {
  // The baseline holds the shutdown (1): local controller known, srv1 powering off (RunFlag 4)
  // after being powered off by IPMI with the capability bit, in the countdown state, with power
  // seen on. Each case changes one of these. With ICMB 0 the hold stays, since the power state was
  // never read.
  struct Case {
    const char* name;
    std::function<void(linked::NetItemServer&, linked::NetItemIpmi&)> set;
    int held;
  } cases[] = {
      {"peer counting down, power on", [](auto&, auto&) {}, 1},
      {"no local controller", [](auto&, auto&) { pavyr->LocalIpmiKnown = 0; }, 0},
      {"not powered off by IPMI", [](auto&, auto& a) { a.PowerControl = 0; }, 0},
      {"no capability bit", [](auto&, auto& a) { a.PowerCapability = 2; }, 0},
      {"peer not powering off", [](auto& s, auto&) { s.RunFlag = 2; }, 0},
      {"peer already off (state 14, still RunFlag 4)",
       [](auto&, auto& a) { a.IpmiState = linked::kIpmiOff; }, 0},
      {"power seen off", [](auto&, auto& a) { a.PowerStatus[0] = 0; }, 0},
      {"power state never read", [](auto&, auto& a) { a.ICMB = 0; }, 1},
  };
  for (const Case& c : cases) {
    pavyr->LocalIpmiKnown = 1;
    S(1).RunFlag = 4;
    A(1).PowerControl = 1;
    A(1).PowerCapability = 1;
    A(1).IpmiState = linked::kIpmiOffCountdown;
    A(1).ICMB = 0x0102;
    A(1).PowerStatus[0] = 1;
    c.set(S(1), A(1));
    EXPECT_EQ(CheckMyControlPowerOff(), c.held) << c.name;
  }
}

}  // namespace
}  // namespace tarvex::test
