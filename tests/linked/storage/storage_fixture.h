// storage_fixture.h - set-up of the storage tests: a private install root,
// the virtual clock, the daemon record, a zeroed netItem built by small
// helpers, and a recording seam table (events, syslog lines, UDP frames,
// UPS commands, thread starts) whose UPS cards answer as a test scripts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "linked_context.h"
#include "linked_seams.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "storage_protocol.h"
#include "tcp_request.h"
#include "temp_root.h"
#include "ups_action.h"
#include "virtual_clock.h"
#include "zenthora_standin.h"

namespace tarvex::test {

// What the code under test did through its seams.
struct StorageRecorder {
  std::mutex mu;
  std::vector<std::pair<unsigned, std::string>> events;
  std::vector<std::string> syslog;
  std::vector<std::pair<std::string, NetItemMessage>> sends;  // address, frame
  std::vector<std::string> ups;                                // "off 10.0.1.1 3", ...
  std::set<std::string> failing_cards;                         // addresses that refuse commands
  int thread_starts = 0;
  int thread_result = 0;                                       // create_thread's answer
  std::function<void(void* (*)(void*))> run_thread;            // how a started body runs

  std::vector<unsigned> EventIds() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<unsigned> ids;
    for (const auto& e : events) ids.push_back(e.first);
    return ids;
  }
  std::vector<std::string> Ups() {
    std::lock_guard<std::mutex> lock(mu);
    return ups;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    events.clear();
    syslog.clear();
    sends.clear();
    ups.clear();
  }
};

inline StorageRecorder* g_recorder = nullptr;

inline int RecordUps(const std::string& line, const char* ip) {
  std::lock_guard<std::mutex> lock(g_recorder->mu);
  g_recorder->ups.push_back(line);
  return g_recorder->failing_cards.count(ip) ? 0 : 1;
}

inline const UpsEntryTable* FakeUps() {
  static const UpsEntryTable table = [] {
    UpsEntryTable t{};
    t.SetUpsOffbySnmp = [](char* ip, int mode) {
      return RecordUps("off " + std::string(ip) + " " + std::to_string(mode), ip);
    };
    t.SetUpsOnbySnmp = [](char* ip, int mode) {
      return RecordUps("on " + std::string(ip) + " " + std::to_string(mode), ip);
    };
    t.SetUpsSleepOffbySnmp = [](char* ip, int mode, time_t seconds) {
      return RecordUps("sleep " + std::string(ip) + " " + std::to_string(mode) + " " +
                           std::to_string(static_cast<long>(seconds)),
                       ip);
    };
    t.SetUpsPowerFailOffbySnmp = [](char* ip) { return RecordUps("pfoff " + std::string(ip), ip); };
    return t;
  }();
  return &table;
}

inline linked::LinkedSeams RecordingSeams() {
  linked::LinkedSeams s{};
  s.send = [](int, const char* ip, int, const void* data, int len) {
    NetItemMessage msg{};
    DecodeNetItemMessage(static_cast<const uint8_t*>(data), static_cast<size_t>(len), &msg);
    std::lock_guard<std::mutex> lock(g_recorder->mu);
    g_recorder->sends.emplace_back(ip, msg);
    return 1;
  };
  s.ups = [] { return FakeUps(); };
  s.ipmi = []() -> const IpmiEntryTable* { return nullptr; };
  s.create_thread = [](void* (*body)(void*), void*, pthread_t* tid) {
    std::function<void(void* (*)(void*))> run;
    int result;
    {
      std::lock_guard<std::mutex> lock(g_recorder->mu);
      ++g_recorder->thread_starts;
      result = g_recorder->thread_result;
      run = g_recorder->run_thread;
    }
    *tid = pthread_self();
    if (result == 0 && run) run(body);
    return result;
  };
  s.syslog_line = [](const char* line) {
    std::lock_guard<std::mutex> lock(g_recorder->mu);
    g_recorder->syslog.push_back(line);
  };
  s.event = [](unsigned id, const char* text) {
    std::lock_guard<std::mutex> lock(g_recorder->mu);
    g_recorder->events.emplace_back(id, text);
  };
  return s;
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommonShareMem();
    pavyr->PavPcStatus = kPhaseRunning;
    pavyr->SendPortNo = 6000;
    pavyr->SendSocket = -1;
    memset(&netItem, 0, sizeof netItem);
    netItem.myIndex = linked::kNoItem;
    netItem.MasterIndex = linked::kNoItem;
    Sleep_or_Off_actionTime = 360;
    g_recorder = &rec;
    seams = RecordingSeams();
    linked::SetLinkedSeams(&seams);
    daemon::TcpTimeouts t;
    t.send_ms = 1000;
    t.recv_ms = 300;
    t.connect_deadline_ms = 1000;
    daemon::SetTcpTimeouts(t);
  }
  void TearDown() override {
    linked::SetLinkedSeams(nullptr);
    daemon::SetTcpTimeouts(daemon::TcpTimeouts{});
    g_recorder = nullptr;
  }

  // ---- the table -------------------------------------------------------------------
  int AddServer(const char* name, const char* ip, int32_t run_flag) {
    const int s = servers_++;
    linked::NetItemServer& r = netItem.ServerList[s];
    snprintf(r.name, sizeof r.name, "%s", name);
    snprintf(r.IpAddress, sizeof r.IpAddress, "%s", ip);
    snprintf(r.Code, sizeof r.Code, "code-%s", name);
    r.type = linked::kServerTypeControl;
    r.RunFlag = run_flag;
    r.disk_action = linked::kNoItem;
    for (int32_t& k : r.snmp) k = linked::kNoItem;
    netItem.ServerCount = servers_;
    return s;
  }
  int AddItem(const char* name, const char* ip, int32_t type) {
    const int k = items_++;
    linked::NetItemSnmp& u = netItem.SnmpList[k];
    snprintf(u.name, sizeof u.name, "%s", name);
    snprintf(u.IpAddress, sizeof u.IpAddress, "%s", ip);
    u.type = type;
    u.status = linked::kUpsStatusOnLine;
    u.active = 1;
    u.LowTransferVolt = 85;
    u.involt = 100;
    u.inputOk = 1;
    for (int32_t& s : u.server) s = linked::kNoItem;
    for (int32_t& s : u.user) s = linked::kNoItem;
    for (int32_t& s : u.same) s = linked::kNoItem;
    netItem.SnmpCount = items_;
    return k;
  }
  // UPS `k` feeds server `s`.
  void Feed(int k, int s) {
    linked::NetItemServer& r = netItem.ServerList[s];
    r.snmp[r.snmpCount++] = k;
    linked::NetItemSnmp& u = netItem.SnmpList[k];
    u.server[u.serverCount++] = s;
  }
  // Server `s` uses device `k`.
  void Use(int k, int s) {
    linked::NetItemSnmp& u = netItem.SnmpList[k];
    u.user[u.userCount++] = s;
  }
  // Devices `a` and `b` are peers (each lists the other).
  void Peer(int a, int b) {
    linked::NetItemSnmp& ua = netItem.SnmpList[a];
    linked::NetItemSnmp& ub = netItem.SnmpList[b];
    ua.same[ua.sameCount++] = b;
    ub.same[ub.sameCount++] = a;
  }
  void SetSelf(int s) {
    netItem.myIndex = s;
    netItem.MasterIndex = s;
  }
  // The set of the power sequences: this server the master, another server
  // in `other_run_flag`, each fed by a UPS of its own, and a storage device
  // on two UPS units that are peers (dev and peer), used by both servers
  // and switched on again by themselves.
  void BuildSharedDeviceSet(int32_t other_run_flag) {
    master = AddServer("srva", "10.0.0.1", PAVYR_M_MASTER);
    other = AddServer("srvb", "10.0.0.2", other_run_flag);
    SetSelf(master);
    ups_m = AddItem("ups-a", "10.0.1.1", linked::kItemTypeUps);
    ups_o = AddItem("ups-b", "10.0.1.2", linked::kItemTypeUps);
    Feed(ups_m, master);
    Feed(ups_o, other);
    peer = AddItem("disk-ups-2", "10.0.2.2", 3);
    dev = AddItem("disk-ups-1", "10.0.2.1", 3);
    Peer(dev, peer);
    for (int k : {dev, peer}) {
      Use(k, master);
      Use(k, other);
      netItem.SnmpList[k].AutoReturn = 1;
    }
  }

  // Storage on, with these controllers at entries 0.. on their common port.
  void UseControllers(const std::vector<std::unique_ptr<ZenthoraStandin>>& controllers) {
    linked::NetItemStorageBlock& b = netItem.StorageBlock;
    b.Storage = 1;
    b.StorageCount = static_cast<int32_t>(controllers.size());
    b.StoragePort = controllers.empty() ? 6001 : controllers.front()->port();
    b.CacheFlashWait = 1200;
    b.CacheFlashWatchInterval = 5;
    b.WatchInterval = 60;
    b.ErrWaitTime = 70;
    for (size_t i = 0; i < controllers.size(); ++i) {
      snprintf(b.entry[i].Address, sizeof b.entry[i].Address, "%s",
               controllers[i]->address().c_str());
    }
  }

  std::string Log() { return root.Read("tarvexd.log"); }

  TempRoot root;
  VirtualClock clock;
  StorageRecorder rec;
  linked::LinkedSeams seams{};
  int servers_ = 0;
  int items_ = 0;
  // Indexes of BuildSharedDeviceSet.
  int master = 0, other = 0, ups_m = 0, ups_o = 0, peer = 0, dev = 0;
};

// The codes of the commands each controller received, as text ("f0 80 90").
inline std::string CodesText(const ZenthoraStandin& c) {
  std::string text;
  for (uint8_t code : c.Codes()) {
    char b[4];
    snprintf(b, sizeof b, "%02x", code);
    if (!text.empty()) text += ' ';
    text += b;
  }
  return text;
}

}  // namespace tarvex::test
