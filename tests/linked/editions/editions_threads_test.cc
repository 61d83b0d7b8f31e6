// The routines of this area in the threads that run them, at once: the
// subordinate receiver (UDP receiver thread), the VM manager's command
// (dispatcher or worker), the Wake-on-LAN slot rebuild (worker) and the
// status-file writer, which copies netItem under mymutex. Under
// ThreadSanitizer any change made outside mymutex shows up here.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "command_runner.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "net_item.h"
#include "os_shutdown.h"
#include "pav_pc.h"
#include "status_file.h"
#include "subordinate_receiver.h"
#include "temp_root.h"
#include "ups_action.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

std::atomic<int> g_statuses{0};
void CountStatus(int) { g_statuses.fetch_add(1); }
int Grant() { return 1; }
int NoCluster() { return 1; }
void NoRack(NetItemMessage*, const char*) {}
void NoSyslog(const char*) {}
RunOutcome FakeRun(const char* const*, int, bool background, int* status) {
  *status = 0;
  return background ? RunOutcome::kStarted : RunOutcome::kExited;
}

NetItemMessage Request(const char* code, int32_t sub, const char* value = "") {
  NetItemMessage m = MakeNetItemMessage(code, "srva", PAVYR_SNMP_REQUEST_ACTION, sub);
  memcpy(m.value, value, strnlen(value, sizeof m.value));
  return m;
}

TEST(EditionsThreads, ReceiverMaintenanceAndSlotsBesideTheStatusWriter) {
  TempRoot root;
  root.Write("data/yr_e_net.ini", "[\\\\network\\G\\h1]\nSubNetMask[0]=255.255.255.0\n");
  StartCommonShareMem();
  memset(&netItem, 0, sizeof netItem);
  memset(&netItem_a, 0, sizeof netItem_a);
  pavyr->service = kServiceSubordinate;
  pavyr->everythingCon = kLinkageVmMaintenance;
  NetItemServer& me = netItem.ServerList[0];
  snprintf(me.name, sizeof me.name, "%s", "srva");
  snprintf(me.IpAddress, sizeof me.IpAddress, "%s", "10.0.0.10");
  snprintf(me.Code, sizeof me.Code, "%s", kSubordinateDefaultCode);
  me.type = kServerTypeControl;
  NetItemServer& host = netItem.ServerList[1];
  snprintf(host.name, sizeof host.name, "%s", "h1");
  snprintf(host.IpAddress, sizeof host.IpAddress, "%s", "10.0.0.11");
  snprintf(host.path, sizeof host.path, "%s", "\\\\network\\G\\h1");
  netItem.ServerCount = 2;
  netItem.myIndex = 0;
  netItem.MasterIndex = kNoItem;

  LinkedSeams seams = DefaultLinkedSeams();
  seams.syslog_line = NoSyslog;
  seams.run_command = FakeRun;
  SetLinkedSeams(&seams);
  SubordinateOps ops{CountStatus, Grant, NoCluster, NoRack};
  SetSubordinateOps(&ops);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) netItem_to_file();
  });
  std::thread receiver([&] {
    NetItemMessage m = Request("GRP", PAVYR_M_CODE_SET_REQUEST, "10.0.0.9");
    YRoptionPKGRCV(&m, "10.0.0.5");
    for (int i = 0; i < 200; ++i) {
      m = Request("GRP", i % 2 ? PAVYR_M_CODE_SET_REQUEST : PAVYR_M_POWER_OFF, "10.0.0.9");
      YRoptionPKGRCV(&m, i % 3 ? "10.0.0.5" : "10.0.0.6");
    }
  });
  std::thread maintenance([&] {
    for (int i = 0; i < 100; ++i) GexCommand(1, i % 2 ? "OFF" : "ON");
  });
  std::thread slots([&] {
    for (int i = 0; i < 100; ++i) MakeWOLfromINI("\\\\network\\G\\h1", 1);
  });
  receiver.join();
  maintenance.join();
  slots.join();
  stop = true;
  writer.join();
  SetSubordinateOps(nullptr);
  SetLinkedSeams(nullptr);

  EXPECT_STREQ(netItem.ServerList[0].Code, "GRP");
  EXPECT_GT(g_statuses.load(), 0);
  EXPECT_STREQ(netItem.ServerList[1].GexMainteMode, "OFF");
  EXPECT_STREQ(netItem_a.Ipmi[1].WOLIP[0], "10.0.0.255");
  memset(&netItem, 0, sizeof netItem);
  memset(&netItem_a, 0, sizeof netItem_a);
}

std::mutex g_to_mu;
std::set<std::string> g_to;
int RecordDestination(int, const char* ip, int, const void*, int) {
  std::lock_guard<std::mutex> lock(g_to_mu);
  g_to.insert(ip);
  return 1;
}

// The subordinate receiver's send-address tracking switches SendIp back and
// forth while the OS shutdown announces this server's status (which reads
// SendIp without mymutex): the address has one lock, so every report goes
// to a whole address and ThreadSanitizer sees no unordered access.
TEST(EditionsThreads, SendAddressSwitchBesideTheStatusAnnouncement) {
  TempRoot root;
  StartCommonShareMem();
  memset(&netItem, 0, sizeof netItem);
  pavyr->service = kServiceSubordinate;
  snprintf(pavyr->SendIp, sizeof pavyr->SendIp, "%s", "10.200.100.9");
  NetItemServer& me = netItem.ServerList[0];
  snprintf(me.name, sizeof me.name, "%s", "srva");
  snprintf(me.IpAddress, sizeof me.IpAddress, "%s", "10.0.0.10");
  snprintf(me.Code, sizeof me.Code, "%s", "GRP");
  me.type = kServerTypeLinked;
  me.RunFlag = kRunFlagNormal;
  netItem.ServerCount = 1;
  netItem.myIndex = 0;
  netItem.MasterIndex = kNoItem;
  g_to.clear();
  LinkedSeams seams = DefaultLinkedSeams();
  seams.send = RecordDestination;
  seams.syslog_line = NoSyslog;
  SetLinkedSeams(&seams);
  SubordinateOps ops{CountStatus, Grant, NoCluster, NoRack};
  SetSubordinateOps(&ops);

  std::atomic<bool> stop{false};
  std::thread announcer([&] {
    while (!stop.load()) daemon::ShutdownStepAnnounce(daemon::kStatePowerOff);
  });
  // Code-set requests from the tracked address, 40 s apart: every third
  // one switches SendIp to the tracked address or back to the saved one.
  const int64_t t0 = 1796000000;
  for (int i = 0; i < 300; ++i) {
    NetItemMessage m = Request("GRP", PAVYR_M_CODE_SET_REQUEST, "10.200.100.9");
    ReceiveSubordinate(netItem, *pavyr, m, "10.0.0.5", t0 + 40 * i,
                       DefaultSubordinateOps());
  }
  stop = true;
  announcer.join();
  SetSubordinateOps(nullptr);
  SetLinkedSeams(nullptr);

  for (const std::string& to : g_to) {
    EXPECT_TRUE(to == "10.0.0.5" || to == "10.200.100.9") << to;
  }
  memset(&netItem, 0, sizeof netItem);
}

}  // namespace
}  // namespace tarvex::test
