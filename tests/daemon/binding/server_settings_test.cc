// The start-up read of the per-server rack, IPMI and Wake-on-LAN settings
// and of the send settings of snmp.vsk, on a private install root.
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "binding_test_support.h"
#include "net_item.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "ups_binding.h"

namespace {

using tarvex::test::CountMessages;
using tarvex::test::LogMessages;
using tarvex::test::TempRoot;

// Writes name and path into ServerList[index]; snprintf cuts each to its field and always ends it
// with NUL, and the "%s" format keeps any % in the text literal.
void AddServer(int index, const char* name, const char* path) {
  snprintf(netItem.ServerList[index].name, sizeof netItem.ServerList[index].name, "%s", name);
  snprintf(netItem.ServerList[index].path, sizeof netItem.ServerList[index].path, "%s", path);
}

// Each test starts from zeroed netItem and netItem_a with this server at index 0 and three named
// records whose paths are the tree's section keys; record 3 has a path but no name.
class ServerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommonShareMem();
    // Clearing both tables stops values left by an earlier YR_SnmpVeskDataRead call from meeting
    // this test's expectations.
    memset(&netItem, 0, sizeof netItem);
    memset(&netItem_a, 0, sizeof netItem_a);
    netItem.myIndex = 0;
    AddServer(0, "srva", "\\\\network\\GroupA\\servers\\srva");
    AddServer(1, "srvb", "\\\\network\\GroupA\\servers\\srvb");
    AddServer(2, "srvc", "\\\\network\\GroupA\\servers\\srvc");
    // A record without a name is passed over even with a path.
    snprintf(netItem.ServerList[3].path, sizeof netItem.ServerList[3].path, "%s",
             "\\\\network\\GroupA\\servers\\srvd");
  }

  // Each test gets its own install root, and the files written into it are the ones the read under
  // test opens.
  TempRoot root_;
};

// Results land in netItem_a.Ipmi at the ServerList index whose path matches a section; the "[\\]"
// section's WakeOnWait applies to every WakeTable unit.
TEST_F(ServerSettingsTest, TreeKeysIntoTheSideTable) {
  root_.Write("data/yr_e_net.ini",
              "[\\]\n"
              "WakeOnWait=7\n"
              "[\\\\network\\GroupA\\servers\\srva]\n"
              "name=srva\n"
              "rack=4\nBoxID=2\nSlotID=300\nPowerOffTimer=90\n"
              "Mac=00-1a-2b-3c-4d-5e\nICMBaddr=00a1\n"
              "[\\\\network\\GroupA\\servers\\srvb]\n"
              "name=srvb\n"
              "BoxID=-1\nSlotID=x\nICMBaddr=0042\n"
              "[\\\\network\\GroupA\\servers\\srvd]\n"
              "rack=9\n");
  // Slot 3 is preset so that any write by the read for the nameless record shows up.
  snprintf(netItem_a.Ipmi[3].Mac, sizeof netItem_a.Ipmi[3].Mac, "%s", "untouched");
  netItem_a.Ipmi[3].rack = 42;

  YR_SnmpVeskDataRead();

  const auto& a = netItem_a.Ipmi[0];
  EXPECT_EQ(a.rack, 4);
  EXPECT_EQ(a.BoxID, 2);
  // SlotID=300 is more than a byte holds and becomes 255, as "300" does for BoundedByteSetting
  // below.
  EXPECT_EQ(a.SlotID, 255);  // above 255
  EXPECT_EQ(a.PowerOffTimer, 90);
  EXPECT_STREQ(a.Mac, "00-1a-2b-3c-4d-5e");
  // ICMBaddr is read as hex: "00a1" is 0xa1, or 161.
  EXPECT_EQ(a.ICMB, 0xa1);

  // Missing rack and timer, ids that are no byte, ICMB ignored without a MAC.
  const auto& b = netItem_a.Ipmi[1];
  // rack is missing, BoxID=-1 is negative and SlotID=x is no number, so all three come out as 255.
  EXPECT_EQ(b.rack, 255);
  EXPECT_EQ(b.BoxID, 255);
  EXPECT_EQ(b.SlotID, 255);
  EXPECT_EQ(b.PowerOffTimer, 0);
  EXPECT_STREQ(b.Mac, "");
  EXPECT_EQ(b.ICMB, 0);

  // No node at all for srvc.
  EXPECT_EQ(netItem_a.Ipmi[2].rack, 255);
  EXPECT_EQ(netItem_a.Ipmi[2].SlotID, 255);

  // The nameless record is not read.
  EXPECT_EQ(netItem_a.Ipmi[3].rack, 42);
  EXPECT_STREQ(netItem_a.Ipmi[3].Mac, "untouched");

  // ASSERT stops at the first wrong unit instead of reporting every cell of the table.
  for (const auto& row : netItem_a.WakeTable) {
    for (const auto& unit : row) ASSERT_EQ(unit.WakeOnWait, 7);
  }
  const auto log = LogMessages(root_);
  EXPECT_EQ(log.front(), "YR_SnmpVeskDataRead start");
  EXPECT_EQ(log.back(), "YR_SnmpVeskDataRead end");
  // WakeOnWait is not written back, nothing else of the tree either.
  EXPECT_EQ(root_.Read("data/yr_e_net.ini").find("WakeOnWait=3"), std::string::npos);
}

// No tree file exists here, so the read blanks the preset MAC in modes 0, 1 and 3 and keeps it in
// mode 2.
TEST_F(ServerSettingsTest, EmptyMacKeepsTheLearntOneOnlyInLinkageModeTwo) {
  for (int mode : {0, 1, 2, 3}) {
    SCOPED_TRACE(mode);
    pavyr->everythingCon = mode;
    snprintf(netItem_a.Ipmi[0].Mac, sizeof netItem_a.Ipmi[0].Mac, "%s", "11-22-33-44-55-66");
    YR_SnmpVeskDataRead();
    EXPECT_STREQ(netItem_a.Ipmi[0].Mac, mode == 2 ? "11-22-33-44-55-66" : "");
  }
  // No tree file at all: the wake wait is 3 everywhere.
  EXPECT_EQ(netItem_a.WakeTable[0][0].WakeOnWait, 3);
  EXPECT_EQ(netItem_a.WakeTable[16][16].WakeOnWait, 3);
}

TEST_F(ServerSettingsTest, SendSettingsFromSnmpVsk) {
  struct Case {
    const char* what;
    std::string snmp_vsk;
    int32_t service;
    uint16_t port_before;
    uint16_t port;
    const char* send_ip;
    const char* name;
  };
  const Case cases[] = {
      {"all missing, subordinate", "", 1, 0, 6000, "255.255.255.255", "<default>"},
      {"all missing, full service", "", 900, 0, 0, "255.255.255.255", "<default>"},
      {"missing port keeps a set one", "", 1, 6100, 6100, "255.255.255.255", "<default>"},
      {"given", "[SNMP]\nPORT=6200\nSEND_IP=192.168.10.255\nNAME=alphaCode\n", 1, 0, 6200,
       "192.168.10.255", "alphaCode"},
      {"format characters are text", "[SNMP]\nNAME=%s%n%x\n", 900, 0, 0, "255.255.255.255",
       "%s%n%x"},
      {"long texts are cut to their fields",
       "[SNMP]\nNAME=abcdefghijklmnopqrstuvwxyz\nSEND_IP=" + std::string(100, '9') + "\n", 900,
       0, 0, nullptr, "abcdefghijklmno"},
      {"port out of range keeps the old one", "[SNMP]\nPORT=70000\n", 1, 6100, 6100,
       "255.255.255.255", "<default>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty text gives a snmp.vsk with no [SNMP] section, so every key is missing.
    root_.Write("data/snmp.vsk", c.snmp_vsk);
    pavyr->service = c.service;
    pavyr->SendPortNo = c.port_before;
    pavyr->TraceMode = 1;
    YR_SnmpVeskDataRead();
    EXPECT_EQ(pavyr->SendPortNo, c.port);
    if (c.send_ip) {
      EXPECT_STREQ(pavyr->SendIp, c.send_ip);
    } else {
      EXPECT_EQ(std::string(pavyr->SendIp), std::string(sizeof pavyr->SendIp - 1, '9'));
    }
    EXPECT_STREQ(pavyr->SnmpName, c.name);
  }
  // The trace line carries NAME as text.
  const auto log = LogMessages(root_);
  // Only the format-characters case gives port 0, the default address and this Code, so one match
  // shows that NAME is logged as plain text.
  EXPECT_EQ(CountMessages(log, "OptionPKG:900 info: port=0 send_ip=[255.255.255.255] Code=[%s%n%x]"),
            1);
}

TEST(ServerSettingDecisions, ByteSettingsAndSendPort) {
  using tarvex::daemon::BoundedByteSetting;
  using tarvex::daemon::DecideSendPortNo;
  struct ByteCase {
    const char* text;
    int32_t value;
  };
  // Missing, negative, above 255 and non-numeric texts all give 255, while a leading number is
  // taken: "12abc" gives 12.
  for (const ByteCase& c : {ByteCase{nullptr, 255}, ByteCase{"0", 0}, ByteCase{"255", 255},
                            ByteCase{"256", 255}, ByteCase{"300", 255}, ByteCase{"-1", 255},
                            ByteCase{"12abc", 12}, ByteCase{"abc", 255}}) {
    EXPECT_EQ(BoundedByteSetting(c.text), c.value) << (c.text ? c.text : "(missing)");
  }
  // Starting at 1 shows that the call with no text overwrites the port: it gives 6000 with a
  // second argument of 1 and 0 with 0.
  uint16_t port = 1;
  EXPECT_TRUE(DecideSendPortNo(nullptr, 1, 0, &port));
  EXPECT_EQ(port, 6000);
  EXPECT_TRUE(DecideSendPortNo(nullptr, 0, 0, &port));
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(DecideSendPortNo("0", 1, 6000, &port));
  EXPECT_EQ(port, 0);
  EXPECT_TRUE(DecideSendPortNo("65535", 1, 6000, &port));
  EXPECT_EQ(port, 65535);
  // The port held 65535 before this call and ends at 6000, the third argument: a rejected text
  // returns false and stores the given previous port.
  EXPECT_FALSE(DecideSendPortNo("65536", 1, 6000, &port));
  EXPECT_EQ(port, 6000);
  EXPECT_FALSE(DecideSendPortNo("port", 1, 6000, &port));
  EXPECT_EQ(port, 6000);
}

// DownJobCommunication returns 0 here.
TEST(DownJobCommunication, DoesNothing) { EXPECT_EQ(DownJobCommunication(), 0); }

}  // namespace
