// Wake-on-LAN without a network: the MAC forms, the packet bytes, the
// directed broadcasts, the five slots a server gets from the tree, and the
// results of a packet that cannot be sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "editions_support.h"
#include "linked_control.h"
#include "log_records.h"
#include "net_item.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "wake_on_lan.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Each text is parsed into a zeroed buffer, and the bytes are compared only when it is accepted.
// Fields of one digit are padded, so "0-1a-2-3c-4-f" gives 00 1a 02 3c 04 0f. The text is rejected
// for fewer than six fields, mixed separators, no separators, a non-hex digit, an empty text or a
// null pointer.
TEST(WakeOnLanMac, BothNotationsOneOrTwoDigits) {
  struct Case {
    const char* text;
    const char* hex;  // nullptr: unreadable
  };
  const Case cases[] = {
      {"00-1a-2B-3c-4d-5e", "001a2b3c4d5e"},
      {"00:1a:2b:3c:4d:5e", "001a2b3c4d5e"},
      {"0-1a-2-3c-4-f", "001a023c040f"},
      {"a:b:c:d:e:f", "0a0b0c0d0e0f"},
      {"FF-FF-FF-FF-FF-FF", "ffffffffffff"},
      {"00-1a-2b-3c-4d", nullptr},        // five fields
      {"00:1a-2b:3c-4d:5e", nullptr},      // the notations mixed
      {"001a2b3c4d5e", nullptr},
      {"zz-1a-2b-3c-4d-5e", nullptr},
      {"", nullptr},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    uint8_t mac[kMacBytes] = {};
    const bool ok = ParseWakeOnLanMac(c.text, mac);
    EXPECT_EQ(ok, c.hex != nullptr);
    if (ok) {
      EXPECT_EQ(Hex(mac, kMacBytes), c.hex);
    }
  }
}

// Six 0xff bytes followed by sixteen copies of the six MAC bytes come to 102 bytes, or 204 hex
// characters, so the packet buffer must be exactly that size for the strings to match.
TEST(WakeOnLanPacket, SixFfThenTheMacSixteenTimes) {
  const uint8_t mac[kMacBytes] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  uint8_t packet[kMagicPacketSize];
  BuildMagicPacket(mac, packet);
  std::string want = "ffffffffffff";
  for (int i = 0; i < 16; ++i) want += "001a2b3c4d5e";
  EXPECT_EQ(Hex(packet, sizeof packet), want);
}

TEST(WakeOnLanSlots, DirectedBroadcastTable) {
  struct Case {
    const char* address;
    const char* mask;
    const char* want;
  };
  const Case cases[] = {
      {"192.168.10.20", "255.255.255.0", "192.168.10.255"},
      {"10.1.2.3", "255.255.0.0", "10.1.255.255"},
      {"172.16.5.77", "255.255.255.192", "172.16.5.127"},
      {"192.168.10.0", "255.255.255.0", "255.255.255.255"},  // fourth octet 0
      {"192.168.10.0", "255.255.0.0", "255.255.255.255"},
      {"192.168.10.20", "0.255.255.0", "255.255.255.255"},   // mask's first octet 0
      {"192.168.10.20", "", "255.255.255.255"},
      {"", "255.255.255.0", "255.255.255.255"},
      {"192.168", "255.255.255.0", "255.255.255.255"},       // fields not read stay 0
      {"300.1.2.3", "255.255.255.0", "44.1.2.255"},          // octets kept to a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + c.mask);
    EXPECT_EQ(DirectedBroadcast(ReadQuad(c.address), ReadQuad(c.mask)), c.want);
  }
}

// Server fills one slot of the process-wide server list, and Slot reads back wake address k of
// server i as a string.
class WakeOnLanTreeTest : public ClearedTablesTest {
 protected:
  void Server(int i, const char* ip) {
    snprintf(netItem.ServerList[i].name, sizeof netItem.ServerList[i].name, "srv%d", i);
    snprintf(netItem.ServerList[i].IpAddress, sizeof netItem.ServerList[i].IpAddress, "%s", ip);
  }
  std::string Slot(int i, int k) const { return netItem_a.Ipmi[i].WOLIP[k]; }

  TempRoot root;
};

// Slot 0 combines the server's IpAddress with SubNetMask[0], and slots 1 and 2 combine IP[k] with
// SubNetMask[k]. An address with no mask, or a fourth octet of 0, falls back to all-ones. Slot 3
// is all-ones here, and slot 4 is the server's own address.
TEST_F(WakeOnLanTreeTest, FiveSlotsFromTheTree) {
  const char* path = "\\\\network\\G\\h1";
  root.Write("data/yr_e_net.ini",
             "[\\\\network\\G\\h1]\n"
             "SubNetMask[0]=255.255.255.0\n"
             "IP[0]=10.9.9.9\n"              // never read: slot 0 uses IpAddress
             "IP[1]=172.16.5.77\n"           // SubNetMask[1] missing
             "IP[2]=10.20.30.0\n"            // fourth octet 0
             "SubNetMask[2]=255.255.255.0\n");
  Server(4, "192.168.10.20");
  MakeWOLfromINI(path, 4);
  EXPECT_EQ(Slot(4, 0), "192.168.10.255");
  EXPECT_EQ(Slot(4, 1), "255.255.255.255");
  EXPECT_EQ(Slot(4, 2), "255.255.255.255");
  EXPECT_EQ(Slot(4, 3), "255.255.255.255");
  EXPECT_EQ(Slot(4, 4), "192.168.10.20");

  // The same server with full keys: every slot rebuilt, none kept.
  root.Write("data/yr_e_net.ini",
             "[\\\\network\\G\\h1]\n"
             "SubNetMask[0]=255.255.0.0\n"
             "IP[1]=172.16.5.77\nSubNetMask[1]=255.255.255.192\n"
             "IP[2]=10.20.30.40\nSubNetMask[2]=255.0.0.0\n");
  MakeWOLfromINI(path, 4);
  EXPECT_EQ(Slot(4, 0), "192.168.255.255");
  EXPECT_EQ(Slot(4, 1), "172.16.5.127");
  EXPECT_EQ(Slot(4, 2), "10.255.255.255");
}

// A section that is not in the tree leaves slots 0 to 3 at all-ones. An index of -1 or
// kMaxServers, or a null path, returns without touching netItem_a at all, which the byte
// comparison checks.
TEST_F(WakeOnLanTreeTest, MissingSectionGivesBroadcastsAndABadIndexChangesNothing) {
  Server(0, "10.0.0.5");
  MakeWOLfromINI("\\\\network\\nowhere", 0);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(Slot(0, k), "255.255.255.255") << k;
  EXPECT_EQ(Slot(0, 4), "10.0.0.5");
  const NetItemA before = netItem_a;
  MakeWOLfromINI("\\\\network\\nowhere", -1);
  MakeWOLfromINI("\\\\network\\nowhere", kMaxServers);
  MakeWOLfromINI(nullptr, 0);
  EXPECT_EQ(memcmp(&before, &netItem_a, sizeof before), 0);
}

// Results without any packet on a network: stopping, a bad MAC, no socket
// yet, and a send that fails (a descriptor that is not a socket).
TEST_F(WakeOnLanTreeTest, ResultsWhenNothingCanBeSent) {
  // Status 2 lets packets be sent. With no socket the send is still attempted and fails with
  // EBADF, while a bad MAC is reported before any send.
  pavyr->PavPcStatus = 2;
  pavyr->SendSocket = -1;
  EXPECT_EQ(YR_WakeOnLAN("00-1a-2b-3c-4d-5e", "192.168.10.255", 0), kWakeOnLanNotSent);
  EXPECT_EQ(YR_WakeOnLAN("00-1a-2b-3c-4d", "192.168.10.255", 0), kWakeOnLanBadMac);
  const int file = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  pavyr->SendSocket = file;
  EXPECT_EQ(YR_WakeOnLAN("00:1a:2b:3c:4d:5e", "192.168.10.255", 0), kWakeOnLanNotSent);
  // Phases 3 and 7 are checked before the MAC, so even the text "bad" gets kWakeOnLanStopping.
  for (int32_t phase : {3, 7}) {
    pavyr->PavPcStatus = phase;
    EXPECT_EQ(YR_WakeOnLAN("00:1a:2b:3c:4d:5e", "192.168.10.255", 0), kWakeOnLanStopping);
    EXPECT_EQ(YR_WakeOnLAN("bad", "192.168.10.255", 0), kWakeOnLanStopping);
  }
  close(file);
  // Each failed send logs two lines: the named errno line, then the system's text for it. The two
  // failures give four lines in all.
  const std::vector<std::string> texts = LogTexts(root.Read("tarvexd.log"));
  const int first = FindLine(texts, " WakeONLAN sendto Err EBADF(9)");
  ASSERT_GE(first, 0);
  EXPECT_EQ(texts[first + 1], "Bad file descriptor");
  const int second = FindLine(texts, " WakeONLAN sendto Err ENOTSOCK(88)");
  ASSERT_GT(second, first);
  EXPECT_EQ(texts[second + 1], "Socket operation on non-socket");
  EXPECT_EQ(texts.size(), 4u);  // a bad MAC and stopping log nothing
}

// Only some errno values have a name here. For the others the function returns nullptr, and the
// log line carries just the number.
TEST(WakeOnLanErrors, NamedErrorsAndTheRest) {
  EXPECT_STREQ(SendErrorName(EINTR), "EINTR");
  EXPECT_STREQ(SendErrorName(EMSGSIZE), "EMSGSIZE");
  EXPECT_STREQ(SendErrorName(ENOBUFS), "ENOBUFS");
  EXPECT_EQ(SendErrorName(EACCES), nullptr);  // printed as " WakeONLAN sendto Err 13"
  EXPECT_EQ(SendErrorName(ENETUNREACH), nullptr);
}

}  // namespace
}  // namespace tarvex::test
