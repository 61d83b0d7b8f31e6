// exchange_fixture.h - the linked set's status exchange with every outside
// effect recorded: a private install root, the virtual clock, the daemon
// state record and the process-wide netItem filled by hand, and a seam
// table that records each 56-byte frame (as hex), each syslog line and
// event, each thread start and each cluster shutdown call.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "bounded_text.h"
#include "clock.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex::test {

struct SentFrame {
  std::string ip;
  int port = 0;
  std::string hex;  // the 56 bytes
  NetItemMessage msg{};
  int64_t at_ms = 0;  // monotonic (virtual) time of the send
};

// What left the linked set through the seams.
struct ExchangeRecord {
  std::mutex mu;
  std::vector<SentFrame> frames;
  std::vector<std::string> syslog;
  std::vector<std::pair<unsigned, std::string>> events;
  int threads_started = 0;
  int thread_failures = 0;  // the next this many starts fail
  int cluster_shutdowns = 0;
  bool send_fails = false;
  int sends_under_lock = 0;  // sends made while mymutex was held
  UpsEntryTable ups{};
  bool ups_bound = true;

  std::vector<SentFrame> Frames() {
    std::lock_guard<std::mutex> lock(mu);
    return frames;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu);
    frames.clear();
    syslog.clear();
    events.clear();
  }
};
inline ExchangeRecord* g_record = nullptr;

inline std::string Hex(const uint8_t* b, size_t n) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", b[i]);
    out += two;
  }
  return out;
}

inline std::string HexOf(const NetItemMessage& msg) {
  uint8_t wire[kNetItemMessageSize];
  EncodeNetItemMessage(msg, wire);
  return Hex(wire, sizeof wire);
}

// Hex text with blanks allowed, as the golden frames are written.
inline std::string Golden(const std::string& spaced) {
  std::string out;
  for (char c : spaced) {
    if (c != ' ') out += c;
  }
  return out;
}

inline linked::LinkedSeams RecordingSeams() {
  linked::LinkedSeams s{};
  s.send = [](int, const char* ip, int port, const void* data, int len) {
    std::lock_guard<std::mutex> lock(g_record->mu);
    SentFrame f;
    f.ip = ip != nullptr ? ip : "";
    f.port = port;
    f.at_ms = MonotonicMs();
    f.hex = Hex(static_cast<const uint8_t*>(data), static_cast<size_t>(len));
    if (len == static_cast<int>(kNetItemMessageSize)) {
      DecodeNetItemMessage(static_cast<const uint8_t*>(data), kNetItemMessageSize, &f.msg);
    }
    g_record->frames.push_back(f);
    if (pthread_mutex_trylock(&mymutex) == 0) {
      pthread_mutex_unlock(&mymutex);
    } else {
      ++g_record->sends_under_lock;
    }
    return g_record->send_fails ? 0 : 1;
  };
  s.ups = []() -> const UpsEntryTable* { return g_record->ups_bound ? &g_record->ups : nullptr; };
  s.ipmi = []() -> const IpmiEntryTable* { return nullptr; };
  s.create_thread = [](void* (*)(void*), void*, pthread_t*) {
    std::lock_guard<std::mutex> lock(g_record->mu);
    if (g_record->thread_failures > 0) {
      --g_record->thread_failures;
      return 11;
    }
    ++g_record->threads_started;
    return 0;
  };
  s.syslog_line = [](const char* line) {
    std::lock_guard<std::mutex> lock(g_record->mu);
    g_record->syslog.emplace_back(line);
  };
  s.event = [](unsigned id, const char* text) {
    std::lock_guard<std::mutex> lock(g_record->mu);
    g_record->events.emplace_back(id, text);
  };
  s.cluster_shutdown = [] {
    std::lock_guard<std::mutex> lock(g_record->mu);
    ++g_record->cluster_shutdowns;
    return 1;
  };
  return s;
}

// A set of servers and UPS units in the process-wide table. Server i is
// "srv<i>" at 10.0.0.<i+1> with code "grp"; UPS k is "ups<k>" at
// 10.0.1.<k+1>.
class ExchangeTest : public ::testing::Test {
 protected:
  static constexpr int32_t kWall = 1796000000;

  ExchangeTest() : clock(kWall) {
    g_record = &record;
    StartCommonShareMem();
    FillGuardArea(pavyr);
    pavyr->PavPcStatus = kPhaseRunning;
    pavyr->service = 900;
    pavyr->SendPortNo = 6000;
    pavyr->SendSocket = 7;
    snprintf(pavyr->SendIp, sizeof pavyr->SendIp, "%s", "10.0.0.255");
    memset(&netItem, 0, sizeof netItem);
    memset(&netItem_save, 0xFF, sizeof netItem_save);
    memset(&netItem_a, 0, sizeof netItem_a);
    memset(netItem.UPSinfoIndexToSnmpListIndex, 0xFF, sizeof netItem.UPSinfoIndexToSnmpListIndex);
    for (auto& s : netItem.ServerList) s.disk_action = linked::kNoItem;
    netItem.myIndex = linked::kNoItem;
    netItem.MasterIndex = linked::kNoItem;
    netItem.report_wait = 60;
    seams = RecordingSeams();
    linked::SetLinkedSeams(&seams);
    g_dwSleepTime = 0;
  }
  ~ExchangeTest() override {
    linked::SetLinkedSeams(nullptr);
    g_record = nullptr;
  }

  // Servers 0..n-1 of this group; `me` is this server; `types` gives the
  // node type per server (1 control terminal, 2 linked terminal).
  void Servers(const std::vector<int>& types, int me) {
    netItem.ServerCount = static_cast<int32_t>(types.size());
    for (size_t i = 0; i < types.size(); ++i) {
      auto& s = netItem.ServerList[i];
      snprintf(s.name, sizeof s.name, "srv%zu", i);
      snprintf(s.IpAddress, sizeof s.IpAddress, "10.0.0.%zu", i + 1);
      snprintf(s.Code, sizeof s.Code, "%s", "grp");
      s.type = types[i];
      s.snmpCount = 0;
      for (auto& k : s.snmp) k = linked::kNoItem;
    }
    netItem.myIndex = me;
  }

  // UPS k feeding the listed servers (in order).
  void Ups(int k, const std::vector<int>& fed, int32_t type = 0) {
    if (netItem.SnmpCount <= k) netItem.SnmpCount = k + 1;
    auto& u = netItem.SnmpList[k];
    snprintf(u.name, sizeof u.name, "ups%d", k);
    snprintf(u.IpAddress, sizeof u.IpAddress, "10.0.1.%d", k + 1);
    u.type = type;
    for (auto& s : u.server) s = linked::kNoItem;
    u.serverCount = 0;
    for (int s : fed) {
      u.server[u.serverCount++] = s;
      auto& srv = netItem.ServerList[s];
      srv.snmp[srv.snmpCount++] = k;
    }
  }

  // A message from server `from` (its name and code) of `type`.
  static NetItemMessage From(int from, int32_t type, int32_t param = 0) {
    const auto& s = netItem.ServerList[from];
    return MakeNetItemMessage(s.Code, linked::FieldText(s.name).c_str(), type, param);
  }

  int Dispatch(NetItemMessage msg, const char* from_ip = nullptr, int port = 6000) {
    char ip[40];
    snprintf(ip, sizeof ip, "%s", from_ip != nullptr ? from_ip : "10.0.0.200");
    return YRserverRCVControl(&msg, ip, port);
  }

  std::string Log() { return root.Read("tarvexd.log"); }

  TempRoot root;
  VirtualClock clock;
  ExchangeRecord record;
  linked::LinkedSeams seams{};
};

}  // namespace tarvex::test
