// The monitor as a thread: start-up's wait for its progress, and its
// read-modify-writes of the linked-set records against the message
// handlers running at the same time (under the thread sanitizer).
#include <atomic>
#include <thread>

#include "ipmi_test_support.h"
#include "linked_control.h"

namespace tarvex::test {
namespace {

class IpmiThreadTest : public IpmiTest {};

TEST_F(IpmiThreadTest, StartUpSeesStepTwoAndTheHandlersShareTheRecords) {
  AddServer(1, "srv1", "10.0.0.11", 2);
  snprintf(netItem.ServerList[1].Code, sizeof netItem.ServerList[1].Code, "GRP1code");
  AddChassis(0x0102, 2, "00-11-22-33-44-02", true);
  world_.fail["YR_ChassisControl"] = -1;  // keeps the countdown repeating
  std::atomic<bool> stop{false};
  std::thread monitor([&] { linked::RunIpmiMonitor(&stop); });
  // Start-up's wait (1 s polls on the clock seam).
  while (pavyr->IpmiMonitorStep.load() < 2) std::this_thread::yield();
  for (int round = 0; round < 200; ++round) {
    NetItemMessage m = MakeNetItemMessage("GRP1code", "srv1", PAVYR_IPMI_REQUEST_MAC_ANS, 0);
    const char* mac = round % 2 == 0 ? "00-aa-bb-cc-dd-01" : "00-aa-bb-cc-dd-02";
    WritePayload(&m, 36, mac, 17);
    GetIPMIreqMACans(&m, "10.0.0.11", 6000);
    NetItemMessage rack = MakeNetItemMessage("KWELDmox", "srv0", PAVYR_SNMP_REQUEST_ACTION,
                                             PAVYR_M_RACK_SET_REQUEST);
    SetRackTriple(&rack, RackTriple{1, 1, 1});
    RackSetRequestRcv(&rack, "10.0.0.1");
    {
      MyMutexLock lock(mutex_site::kLinkedReceiver);
      netItem.ServerList[1].RunFlag = round % 3 == 0 ? 4 : 2;
    }
    CheckMyControlPowerOff();
    std::this_thread::yield();
  }
  stop = true;
  monitor.join();
  EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 1);
  EXPECT_GT(CountCalls("GetChassisStatus"), 0);
}

}  // namespace
}  // namespace tarvex::test
