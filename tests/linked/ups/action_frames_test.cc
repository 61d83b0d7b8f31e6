// The requests the action step makes, as the 56-byte frames the request
// senders put on the wire (the senders themselves are tested with the
// dispatcher; here they only show what the step decided).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linked_control.h"
#include "ups_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Hex of a 16-byte text field.
std::string Text16(const std::string& text) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < 16; ++i) {
    snprintf(two, sizeof two, "%02x", i < text.size() ? static_cast<unsigned char>(text[i]) : 0);
    out += two;
  }
  return out;
}

std::string Le32(uint32_t v) {
  char buf[9];
  snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff,
           v >> 24);
  return buf;
}

// "<ip>:6000 " and the request frame to server `name`.
std::string Request(const std::string& ip, const std::string& name, uint32_t sub,
                    const std::string& value) {
  return ip + ":6000 " + Text16("code") + Text16(name) + Le32(0x5a) + Le32(sub) + Text16(value);
}

// srva (master, this server, 0) fed by u0; srvb (1) and srvc (2, an older
// system) fed by u1.
class ActionFrames : public UpsTest {
 protected:
  ActionFrames() {
    AddServer("srva", "10.0.0.1", kServerTypeControl);
    AddServer("srvb", "10.0.0.2");
    AddServer("srvc", "10.0.0.3");
    AddItem("u0", "10.0.1.1");
    AddItem("u1", "10.0.1.2", kItemTypeUps, "f2");
    Feed(0, 0);
    Feed(1, 1);
    Feed(1, 2);
    netItem.ServerList[2].Oldlinux = 1;
    netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
    SetMe(0);
    SetMaster(0);
    pavyr->SendPortNo = 6000;
    snprintf(pavyr->SendIp, sizeof pavyr->SendIp, "10.0.0.255");
    UseRealRequests();
  }
  // The action step holds mymutex; the senders give it up while sending.
  void Server(int i, int32_t request) {
    MyMutexLock lock(mutex_site::kActionStep);
    netItem.ServerList[i].request_RunFlag = request;
    ActionNetItemServer(i);
  }
  void Snmp(int k, int32_t action) {
    MyMutexLock lock(mutex_site::kActionStep);
    netItem.SnmpList[k].action = action;
    ActionNetItemSnmp(k);
  }
};

TEST_F(ActionFrames, PowerFailureOfAnotherServersUpsOrdersItsServersDown) {
  Snmp(1, kActionPowerFail);
  EXPECT_EQ(TakeFrames(), (std::vector<std::string>{
                              Request("10.0.0.2", "srvb", 0x31, "ICMBN"),
                              Request("10.0.0.3", "srvc", 0x33, "ICMBN"),
                          }));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});  // they still run
  // The first frame, byte for byte.
  EXPECT_EQ(Request("10.0.0.2", "srvb", 0x31, "ICMBN"),
            "10.0.0.2:6000 "
            "636f6465000000000000000000000000"    // code "code"
            "73727662000000000000000000000000"    // name "srvb"
            "5a000000" "31000000"                 // type 90, sub-code 0x31
            "49434d424e0000000000000000000000");  // "ICMBN"
}

TEST_F(ActionFrames, PowerOffOrderGoesToTheServersOfTheUps) {
  Server(1, PAVYR_M_POWER_OFF);
  EXPECT_EQ(TakeFrames(), (std::vector<std::string>{
                              Request("10.0.0.2", "srvb", 0x32, "ICMBN"),
                              Request("10.0.0.3", "srvc", 0x32, "ICMBN"),
                          }));
}

// The request to the servers of a UPS reaches nobody for a server without
// one: its power-off order goes to it alone.
TEST_F(ActionFrames, PowerOffOrderReachesAServerWithoutUps) {
  const int alone = AddServer("srvd", "10.0.0.4");
  Server(alone, PAVYR_M_POWER_OFF);
  EXPECT_EQ(TakeFrames(),
            std::vector<std::string>{Request("10.0.0.4", "srvd", 0x32, "ICMBN")});
}

TEST_F(ActionFrames, CodeRequestCarriesTheSendAddress) {
  Server(2, PAVYR_M_CODE_SET_REQUEST);
  EXPECT_EQ(TakeFrames(),
            std::vector<std::string>{Request("10.0.0.3", "srvc", 0xd0, "10.0.0.255")});
}

TEST_F(ActionFrames, SnmpErrorRebootGoesToTheOneServer) {
  netItem.SnmpAutoRunning = 2;
  netItem.SnmpList[1].action = kActionLinkError;
  netItem.ServerList[1].RunFlag = kRunFlagPending;
  netItem.ServerList[2].RunFlag = kRunFlagPending;
  int picked;
  {
    MyMutexLock lock(mutex_site::kActionStep);
    picked = ScanActionNetItemServer();
  }
  EXPECT_EQ(picked, 1);
  EXPECT_EQ(TakeFrames(),
            std::vector<std::string>{Request("10.0.0.2", "srvb", 0xe0, "ICMBN")});
}

}  // namespace
}  // namespace tarvex::test
