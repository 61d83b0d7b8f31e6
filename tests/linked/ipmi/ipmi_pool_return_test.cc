// A VM host that comes back (reports running after another state) is asked
// for its MAC again, so a host whose hardware was replaced by a pool server
// is seen: its new MAC answer leads to the swap of the two tree sections.
// The real dispatcher, IPMI monitor and pool check, with the recording
// seams of the IPMI tests.
#include <string>

#include "ipmi_test_support.h"
#include "linked_control.h"
#include "linked_ini.h"

namespace tarvex::test {
namespace {

constexpr char kPathA[] = "\\\\network\\G\\A";
constexpr char kPathB[] = "\\\\network\\G\\B";
constexpr char kOldMac[] = "00-11-22-33-44-55";
constexpr char kPoolMac[] = "66-77-88-99-aa-bb";

class PoolReturnTest : public IpmiTest {
 protected:
  void SetUp() override {
    IpmiTest::SetUp();
    pavyr->everythingCon = kLinkageVmMaintenance;
    pavyr->VmMainteFeature = 1;
    AddServer(1, "hostA", "10.0.0.11", 2, kOldMac);
    AddServer(2, "hostB", "10.0.0.12", 3, kPoolMac);
    snprintf(S(1).Code, sizeof S(1).Code, "GRP1code");
    snprintf(S(1).path, sizeof S(1).path, "%s", kPathA);
    snprintf(S(2).path, sizeof S(2).path, "%s", kPathB);
    // hostA's MAC was learnt when it first answered.
    snprintf(A(1).LearntMac, sizeof A(1).LearntMac, "%s", kOldMac);
    root_.Write("data/yr_e_net.ini", std::string("[") + kPathA +
                                         "]\nname=hostA\nIpAddress=10.0.0.11\nMac=" + kOldMac +
                                         "\n[" + kPathB + "]\nname=hostB\nIpAddress=10.0.0.12\n"
                                         "Mac=" + kPoolMac + "\n");
    root_.Write("data/RCVDATA/.keep", "");
    monitor_.Start();
  }
  linked::NetItemIpmi& A(int i) { return netItem_a.Ipmi[i]; }
  linked::NetItemServer& S(int i) { return netItem.ServerList[i]; }
  int Deliver(NetItemMessage m) { return YRserverRCVControl(&m, "10.0.0.11", 6000); }
  int MacRequestsTo(const std::string& addr) const {
    int n = 0;
    for (const Sent& s : world_.sent) n += s.addr == addr && s.msg.type == PAVYR_IPMI_REQUEST_MAC;
    return n;
  }
  // Monitor passes (one second each) until hostA was asked for its MAC.
  bool PassesUntilAsked(int limit) {
    for (int i = 0; i < limit && MacRequestsTo("10.0.0.11") == 0; ++i) {
      if (!monitor_.Pass()) return false;
    }
    return MacRequestsTo("10.0.0.11") > 0;
  }
  std::string Tree(const char* section, const char* key) const {
    return linked::IniRead(linked::kTreeFile, section, key);
  }

  linked::IpmiMonitor monitor_;
};

TEST_F(PoolReturnTest, AReturningHostIsAskedForItsMacAgainAndANewMacSwapsTheTree) {
  S(1).RunFlag = kRunFlagPendingReboot;
  EXPECT_FALSE(PassesUntilAsked(30)) << "a host whose MAC is known is not asked";

  // hostA comes back, on the hardware of pool server hostB.
  EXPECT_EQ(Deliver(MakeNetItemMessage("GRP1code", "hostA", kRunFlagNormal, 1)), 1);
  EXPECT_EQ(S(1).RunFlag, kRunFlagNormal);
  EXPECT_STREQ(A(1).LearntMac, "") << "the learnt MAC is cleared first";
  ASSERT_TRUE(PassesUntilAsked(30));

  NetItemMessage answer = MakeNetItemMessage("GRP1code", "hostA", PAVYR_IPMI_REQUEST_MAC_ANS, 0);
  WritePayloadText(&answer, 36, kPoolMac);
  EXPECT_EQ(Deliver(answer), 1);
  EXPECT_STREQ(A(1).LearntMac, kPoolMac);

  PoolServerActionCheck();
  EXPECT_EQ(Tree(kPathA, "name"), "hostB");
  EXPECT_EQ(Tree(kPathB, "name"), "hostA");
  EXPECT_EQ(Tree(kPathA, "IpAddress"), "10.0.0.12");
  EXPECT_STREQ(A(1).Mac, kPoolMac);
  EXPECT_TRUE(Logged("Mac found [hostB][10.0.0.12][2] [66-77-88-99-aa-bb]"));
  EXPECT_EQ(root_.Read("data/RCVDATA/yr_e_net.cfg"), root_.Read("data/yr_e_net.ini"));
}

TEST_F(PoolReturnTest, TheSameStateAgainKeepsTheLearntMac) {
  S(1).RunFlag = kRunFlagNormal;
  EXPECT_EQ(Deliver(MakeNetItemMessage("GRP1code", "hostA", kRunFlagNormal, 1)), 1);
  EXPECT_STREQ(A(1).LearntMac, kOldMac);
  EXPECT_FALSE(PassesUntilAsked(30));
}

}  // namespace
}  // namespace tarvex::test
