// dispatcher_fuzz.cc - libFuzzer harness of the message dispatcher.
//
// Input: one selector byte, then up to eight 56-byte messages handed to
// YRserverRCVControl one after the other (as the UDP receiver would, from
// one of a few sender addresses). The selector picks one of four fixture
// tables (roles, master, IPMI, VM-maintenance and cluster linkage) and the
// trace switches. After every message the table must still be sound:
// MasterIndex a record of the table or 99999, the own index and the counts
// unchanged; every frame sent is 56 bytes to a terminated address text.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "command_runner.h"
#include "fuzz_support.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"

namespace {

using namespace tarvex::linked;

constexpr size_t kMaxMessages = 8;
constexpr const char* kSenders[] = {"10.0.0.1", "10.0.0.2", "10.0.0.200", "0.0.0.0"};

int Send(int, const char* ip, int, const void* data, int len) {
  if (ip == nullptr || strnlen(ip, 64) >= 64 || data == nullptr || len != 56) abort();
  return 1;
}
const UpsEntryTable* NoUps() { return nullptr; }
const IpmiEntryTable* NoIpmi() { return nullptr; }
int NoThread(void* (*)(void*), void*, pthread_t*) { return 11; }
void Quiet(const char*) {}
void QuietEvent(unsigned, const char*) {}
int NoCluster() { return 1; }
RunOutcome NoCommand(const char* const*, int, bool, int*) { return RunOutcome::kNotStarted; }
int NoIpmiLibrary(int) { return 0; }
void NoUnlink() {}
int NoWake(const char*, const char*, int) { return -6; }
int NoInterfaces(const char*, char* out, int size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  return 0;
}

// Every outside effect is a no-op. An entry added to the table later stays
// null here, so a harness never reaches the real system by accident: give it
// a no-op of its own when the fuzzer reaches it.
LinkedSeams QuietSeams() {
  LinkedSeams s{};
  s.send = Send;
  s.ups = NoUps;
  s.ipmi = NoIpmi;
  s.create_thread = NoThread;
  s.syslog_line = Quiet;
  s.event = QuietEvent;
  s.cluster_shutdown = NoCluster;
  s.run_command = NoCommand;
  s.link_ipmi = NoIpmiLibrary;
  s.unlink_ipmi = NoUnlink;
  s.wake_on_lan = NoWake;
  s.interface_list = NoInterfaces;
  return s;
}
const LinkedSeams kSeams = QuietSeams();

void Server(int i, const char* name, int32_t type, const char* code) {
  NetItemServer& s = netItem.ServerList[i];
  snprintf(s.name, sizeof s.name, "%s", name);
  snprintf(s.IpAddress, sizeof s.IpAddress, "10.0.0.%d", i + 1);
  snprintf(s.Code, sizeof s.Code, "%s", code);
  s.type = type;
  for (auto& k : s.snmp) k = kNoItem;
}

void Item(int k, const char* name, int32_t type, std::initializer_list<int> fed) {
  NetItemSnmp& u = netItem.SnmpList[k];
  snprintf(u.name, sizeof u.name, "%s", name);
  snprintf(u.IpAddress, sizeof u.IpAddress, "10.0.1.%d", k + 1);
  u.type = type;
  for (auto& s : u.server) s = kNoItem;
  for (int s : fed) {
    u.server[u.serverCount++] = s;
    NetItemServer& srv = netItem.ServerList[s];
    srv.snmp[srv.snmpCount++] = k;
  }
}

// Four fixture tables by the selector's low bits.
void Fixture(uint8_t selector) {
  StartCommonShareMem();
  FillGuardArea(pavyr);
  pavyr->PavPcStatus = kPhaseRunning;
  pavyr->service = 900;
  pavyr->SendPortNo = 6000;
  snprintf(pavyr->SendIp, sizeof pavyr->SendIp, "%s", "10.0.0.255");
  pavyr->DebugBits = (selector & 0x10) != 0 ? 7 : 0;
  memset(&netItem, 0, sizeof netItem);
  memset(&netItem_a, 0, sizeof netItem_a);
  memset(netItem.UPSinfoIndexToSnmpListIndex, 0xFF, sizeof netItem.UPSinfoIndexToSnmpListIndex);
  netItem.MasterIndex = kNoItem;
  Server(0, "srv0", 1, "grp");
  Server(1, "srv1", 2, "grp");
  Server(2, "srv2", 1, "grp");
  Server(3, "other", 801, "zzz");  // a record of another group
  netItem.ServerCount = 3;
  Item(0, "ups0", 0, {0, 1});
  Item(1, "ups1", 0, {1, 2});
  Item(2, "dev2", 5, {});
  netItem.SnmpCount = 3;
  switch (selector & 3) {
    case 0:  // a linked terminal, srv0 the master
      netItem.myIndex = 1;
      netItem.MasterIndex = 0;
      netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
      break;
    case 1:  // this server is the master
      netItem.myIndex = 0;
      netItem.MasterIndex = 0;
      netItem.ServerList[0].RunFlag = PAVYR_M_MASTER;
      break;
    case 2:  // no master yet, IPMI linkage, cluster manager linked
      netItem.myIndex = 2;
      pavyr->everythingCon = 1;
      pavyr->ClusterLibLinked = 1;
      pavyr->ClusterLink = 1;
      pavyr->ClusterCommOK = 1;
      netItem_a.Ipmi[1].IpmiState = 15;
      netItem_a.Ipmi[1].PowerOffTimer = 20;
      netItem_a.Ipmi[1].PowerControl = 1;
      snprintf(netItem.ServerList[1].IpAddress, 35, "%s", "0.0.0.0");
      break;
    default:  // VM-maintenance linkage, hand-over phase
      netItem.myIndex = 2;
      netItem.MasterIndex = 2;
      netItem.ServerList[2].RunFlag = PAVYR_M_MASTER;
      pavyr->everythingCon = 3;
      pavyr->VmMainteFeature = 1;
      pavyr->PavPcStatus = kPhaseHandOver;
      break;
  }
}

void Check(int32_t my_index) {
  const int32_t m = netItem.MasterIndex;
  if (m != kNoItem && !ValidIndex(m, kMaxServers)) abort();
  if (m != kNoItem && netItem.ServerList[m].name[0] == '\0') abort();
  if (netItem.myIndex != my_index || netItem.ServerCount != 3 || netItem.SnmpCount != 3) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  SetLinkedSeams(&kSeams);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kNetItemMessageSize) return 0;
  const uint8_t selector = data[0];
  Fixture(selector);
  const int32_t my_index = netItem.myIndex;
  size_t offset = 1;
  for (size_t n = 0; n < kMaxMessages && offset + kNetItemMessageSize <= size; ++n) {
    NetItemMessage msg;
    if (!DecodeNetItemMessage(data + offset, kNetItemMessageSize, &msg)) abort();
    const char* sender = kSenders[(selector >> 2 ^ n) & 3];
    YRserverRCVControl(&msg, sender, 6000);
    Check(my_index);
    offset += kNetItemMessageSize;
  }
  return 0;
}
