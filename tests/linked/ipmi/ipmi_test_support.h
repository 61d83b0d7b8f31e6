// ipmi_test_support.h - the IPMI monitor and the IPMI messages against a
// fake library: a table of chassis the test edits, every library call,
// Wake-on-LAN send, UDP send and syslog line recorded with the virtual time
// it happened at.
#pragma once

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "ipmi_api.h"
#include "ipmi_link.h"
#include "ipmi_monitor.h"
#include "linked_seams.h"
#include "liveness.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex::test {

// One chassis as the fake library reports it; Fill packs it into a YrIpmiInfo, with icmb split
// high byte first (0x0102 gives bytes 0x01, 0x02) and power becoming the first chassis status byte
// (1 or 0).
struct FakeChassis {
  uint16_t icmb = 0;
  uint8_t unit = 0;  // the library's unit (from 0)
  uint8_t slot = 0;
  std::string mac;
  bool power = false;
  uint8_t acpi = 0;
};

// One UDP send captured by the send seam, with its 56-byte frame decoded into msg so tests can
// check fields instead of raw bytes.
struct Sent {
  std::string addr;
  int port = 0;
  NetItemMessage msg{};
};

// All the state shared by the fake entry table and the recording seams. A test edits it between
// calls and reads the records afterwards. With has_local false, CheckIPMI_SA and a read_status
// with remote 0 both return -1.
struct IpmiWorld {
  std::vector<FakeChassis> chassis;
  bool has_local = true;
  FakeChassis local;
  bool loadable = true;
  int link_calls = 0;
  int unlink_calls = 0;
  // The quiet argument of each link_ipmi call, in call order.
  std::vector<int> link_quiet;
  // Each entry makes every call of that function return the mapped value. A mapped 0 is not
  // treated as a failure, so the call goes on normally, but *status is still set to 0x55.
  std::map<std::string, int> fail;  // function name -> result
  std::vector<std::string> calls;   // "name args @second"
  std::vector<std::string> wakes;   // "mac dest @second"
  int wake_result = 0;
  std::vector<std::string> syslog;
  std::vector<Sent> sent;
  // Returned by every send, whatever the frame.
  int send_result = 1;
  std::string interface_list;
  int interface_result = 1;
  int interface_calls = 0;
  // Built by FakeTable in SetUp and handed to the code under test through the ipmi seam.
  IpmiEntryTable table{};
};
// The lambdas in FakeTable and RecordingSeams capture nothing and reach state only through this
// pointer. It is set in SetUp and cleared in TearDown, so calling them outside a test dereferences
// null.
inline IpmiWorld* g_ipmi = nullptr;

inline int64_t Second() { return WallSeconds(); }
// The stamp comes from WallSeconds at the moment of the call, so the order and spacing of calls
// can be checked against the clock.
inline void Call(const std::string& what) {
  g_ipmi->calls.push_back(what + " @" + std::to_string(Second()));
}
// Returns 0 when no failure is injected for name. Otherwise it writes 0x55 to *status (when a
// pointer is given) and returns the injected result.
inline int Failing(const char* name, unsigned* status) {
  auto it = g_ipmi->fail.find(name);
  if (it == g_ipmi->fail.end()) return 0;
  if (status != nullptr) *status = 0x55;
  return it->second;
}
// Starts from a zeroed YrIpmiInfo and copies the whole struct over out, so out must hold at least
// sizeof(YrIpmiInfo) bytes. The mac text is cut at the field size and gets no terminator when it
// fills the field.
inline void Fill(const FakeChassis& c, void* out) {
  YrIpmiInfo info{};
  info.icmb[0] = static_cast<uint8_t>(c.icmb >> 8);
  info.icmb[1] = static_cast<uint8_t>(c.icmb);
  info.unit = c.unit;
  info.slot = c.slot;
  info.chassis_status[0] = c.power ? 1 : 0;
  info.acpi_status[0] = c.acpi;
  memcpy(info.mac, c.mac.data(), std::min(c.mac.size(), sizeof info.mac));
  memcpy(out, &info, sizeof info);
}
// The local chassis is checked first, so a listed chassis with the same icmb as local is never
// found. The pointer points into world state and becomes invalid when chassis grows.
inline FakeChassis* ByIcmb(int icmb) {
  if (g_ipmi->has_local && g_ipmi->local.icmb == icmb) return &g_ipmi->local;
  for (FakeChassis& c : g_ipmi->chassis) {
    if (c.icmb == icmb) return &c;
  }
  return nullptr;
}

// Each entry records its call before checking the fail map, so injected failures still appear in
// calls.
inline IpmiEntryTable FakeTable() {
  IpmiEntryTable t{};
  t.YR_CheckIPMI_SA = [](unsigned* status) {
    Call("CheckIPMI_SA");
    if (int rc = Failing("YR_CheckIPMI_SA", status)) return rc;
    return g_ipmi->has_local ? 0 : -1;
  };
  // With remote 0 the local controller answers and icmb is ignored. Otherwise the lookup goes by
  // icmb, and the local chassis can match too.
  t.YR_read_status = [](void* info, int what, int remote, int icmb, unsigned* status) {
    Call("read_status " + std::to_string(what) + " " + std::to_string(remote) + " " +
         std::to_string(icmb));
    if (int rc = Failing("YR_read_status", status)) return rc;
    const FakeChassis* c = remote == 0 ? (g_ipmi->has_local ? &g_ipmi->local : nullptr)
                                       : ByIcmb(icmb);
    if (c == nullptr) return -1;
    Fill(*c, info);
    return 0;
  };
  // The key is read from the same buffer the answer is written to. Only world.chassis is searched,
  // never local. MACs compare case-insensitively; otherwise unit and slot must both match. No
  // match returns -2.
  t.YR_FindConfig2 = [](void* info, int by, int mode, unsigned* status) {
    YrIpmiInfo key;
    memcpy(&key, info, sizeof key);
    const std::string mac = linked::IpmiText(key.mac);
    Call("FindConfig2 " + std::to_string(by) + " " + std::to_string(mode) + " " +
         std::to_string(key.unit) + "." + std::to_string(key.slot) + " " + mac);
    if (int rc = Failing("YR_FindConfig2", status)) return rc;
    for (const FakeChassis& c : g_ipmi->chassis) {
      const bool hit = by == YR_FIND_BY_MAC ? strcasecmp(c.mac.c_str(), mac.c_str()) == 0
                                            : c.unit == key.unit && c.slot == key.slot;
      if (!hit) continue;
      Fill(c, info);
      return 0;
    }
    return -2;
  };
  t.YR_GetChassisStatus = [](void* out, int what, int icmb, unsigned* status) {
    Call("GetChassisStatus " + std::to_string(what) + " " + std::to_string(icmb));
    if (int rc = Failing("YR_GetChassisStatus", status)) return rc;
    const FakeChassis* c = ByIcmb(icmb);
    if (c == nullptr) return -1;
    Fill(*c, out);
    return 0;
  };
  // Only records the call: no fail check, nothing written, always 0.
  t.YR_GetSystemRestartCause = [](void*, int, int, unsigned*) {
    Call("GetSystemRestartCause");
    return 0;
  };
  // The change lands on the world's chassis, so later status reads see it. Power-on also clears
  // acpi; power-off leaves acpi as it was.
  t.YR_ChassisControl = [](int on, int what, int icmb, unsigned* status) {
    Call("ChassisControl " + std::to_string(on) + " " + std::to_string(what) + " " +
         std::to_string(icmb));
    if (int rc = Failing("YR_ChassisControl", status)) return rc;
    FakeChassis* c = ByIcmb(icmb);
    if (c == nullptr) return -1;
    c->power = on != 0;
    if (on != 0) c->acpi = 0;
    return 0;
  };
  return t;
}

inline linked::LinkedSeams RecordingSeams() {
  linked::LinkedSeams s{};
  s.send = [](int, const char* ip, int port, const void* data, int len) {
    Sent sent;
    sent.addr = ip;
    sent.port = port;
    // Checked without aborting, so a wrong-sized frame is still decoded and recorded.
    EXPECT_EQ(len, 56);
    DecodeNetItemMessage(static_cast<const uint8_t*>(data), static_cast<size_t>(len), &sent.msg);
    g_ipmi->sent.push_back(sent);
    return g_ipmi->send_result;
  };
  s.ups = []() -> const UpsEntryTable* { return nullptr; };
  s.ipmi = []() -> const IpmiEntryTable* { return &g_ipmi->table; };
  // Always fails. Code that starts a thread through this seam sees an error, and the thread test
  // runs the monitor on its own std::thread instead.
  s.create_thread = [](void* (*)(void*), void*, pthread_t*) { return -1; };
  s.syslog_line = [](const char* line) { g_ipmi->syslog.push_back(line); };
  s.event = [](unsigned, const char*) {};
  // Counts every load attempt; returns 1 when loadable, else 0.
  s.link_ipmi = [](int quiet) {
    ++g_ipmi->link_calls;
    g_ipmi->link_quiet.push_back(quiet);
    return g_ipmi->loadable ? 1 : 0;
  };
  s.unlink_ipmi = [] { ++g_ipmi->unlink_calls; };
  s.wake_on_lan = [](const char* mac, const char* dest, int) {
    g_ipmi->wakes.push_back(std::string(mac) + " " + dest + " @" + std::to_string(Second()));
    return g_ipmi->wake_result;
  };
  // snprintf cuts the configured text to size, including the terminator.
  s.interface_list = [](const char*, char* out, int size) {
    ++g_ipmi->interface_calls;
    snprintf(out, static_cast<size_t>(size), "%s", g_ipmi->interface_list.c_str());
    return g_ipmi->interface_result;
  };
  return s;
}

// A linked set in one rack: this server (index 0, master) with its own
// controller, and servers 1.. in slots of unit 1.
class IpmiTest : public ::testing::Test {
 protected:
  // g_ipmi is set first because the seams read it. Every Ipmi position starts at 0xFF (no
  // position) and every wake entry at WakeOnWait 3 before AddServer places server 0.
  void SetUp() override {
    g_ipmi = &world_;
    StartCommonShareMem();
    memset(&netItem, 0, sizeof netItem);
    memset(&netItem_a, 0, sizeof netItem_a);
    for (auto& a : netItem_a.Ipmi) {
      a.BoxID = 0xFF;
      a.SlotID = 0xFF;
      a.rack = 0xFF;
    }
    for (auto& row : netItem_a.WakeTable) {
      for (auto& unit : row) unit.WakeOnWait = 3;
    }
    netItem.myIndex = 0;
    netItem.MasterIndex = 0;
    pavyr->everythingCon = 1;
    pavyr->PavPcStatus = 2;
    pavyr->SendPortNo = 6000;
    snprintf(pavyr->VersionText, sizeof pavyr->VersionText, "03.434");
    snprintf(pavyr->CName, sizeof pavyr->CName, "srv0");
    AddServer(0, "srv0", "10.0.0.10", 1);
    // Slot 1 matches srv0's slot 1 added just above.
    world_.local = FakeChassis{0x0101, 0, 1, "00-11-22-33-44-00", true, 0};
    world_.table = FakeTable();
    // SetLinkedSeams keeps a pointer, so the seams live in the fixture until TearDown clears them.
    seams_ = RecordingSeams();
    linked::SetLinkedSeams(&seams_);
  }
  // The seams are cleared before g_ipmi, so no seam call can see a null world while the seams are
  // still installed.
  void TearDown() override {
    linked::SetLinkedSeams(nullptr);
    g_ipmi = nullptr;
  }

  // Server i named `name` at `ip`, in rack 1, unit 1, slot `slot`
  // (0xFF: no position).
  void AddServer(int i, const char* name, const char* ip, int slot, const char* mac = "") {
    linked::NetItemServer& s = netItem.ServerList[i];
    snprintf(s.name, sizeof s.name, "%s", name);
    snprintf(s.IpAddress, sizeof s.IpAddress, "%s", ip);
    snprintf(s.Code, sizeof s.Code, "KWELDmox");
    s.type = 1;
    s.RunFlag = 2;
    linked::MarkHeard(s, static_cast<int32_t>(WallSeconds()), linked::MonoStamp());
    for (int32_t& k : s.snmp) k = linked::kNoItem;
    linked::NetItemIpmi& a = netItem_a.Ipmi[i];
    a.rack = 1;
    a.BoxID = slot == 0xFF ? 0xFF : 1;
    a.SlotID = static_cast<uint8_t>(slot);
    snprintf(a.Mac, sizeof a.Mac, "%s", mac);
    // ServerCount only grows, so adding servers out of order keeps the highest index + 1.
    if (i >= netItem.ServerCount) netItem.ServerCount = i + 1;
  }
  // A chassis the fake library knows, for server slot `slot` of unit 1.
  FakeChassis& AddChassis(uint16_t icmb, int slot, const std::string& mac, bool power) {
    // Unit is 0 because FakeChassis counts units from 0, while AddServer puts servers in BoxID 1.
    // The returned reference becomes invalid on the next AddChassis.
    world_.chassis.push_back(FakeChassis{icmb, 0, static_cast<uint8_t>(slot), mac, power, 0});
    return world_.chassis.back();
  }
  std::string Log() const { return root_.Read("tarvexd.log"); }
  // Rereads the whole log file on each call.
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  int CountCalls(const std::string& prefix) const {
    int n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test, so "GetChassisStatus" counts entries like
    // "GetChassisStatus 0 258 @...".
    for (const auto& c : world_.calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

  TempRoot root_;
  VirtualClock clock_;
  IpmiWorld world_;
  linked::LinkedSeams seams_{};
};

}  // namespace tarvex::test
