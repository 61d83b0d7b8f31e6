// ups_fixture.h - set-up of the UPS state machine and action step tests:
// the process-wide records cleared, a private install root for the logs, a
// virtual clock, a fake UPS library (every command recorded with function,
// address and arguments; scripted answers and readings), recording syslog
// and event seams, recording request and storage operations, and small
// topology builders.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "action_ops.h"
#include "linked_context.h"
#include "linked_seams.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "ups_action.h"
#include "ups_monitor.h"
#include "virtual_clock.h"

namespace tarvex::test {

// A frame as the recording send seam keeps it ("<ip>:<port> <56 bytes as
// hex>"), decoded back into its message.
inline NetItemMessage RecordedFrame(const std::string& f) {
  const std::string hex = f.substr(f.find(' ') + 1);
  EXPECT_EQ(hex.size(), 2 * sizeof(NetItemMessage)) << f;
  NetItemMessage m{};
  uint8_t bytes[sizeof(NetItemMessage)] = {};
  for (size_t i = 0; i < sizeof bytes && 2 * i + 1 < hex.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
  memcpy(&m, bytes, sizeof m);
  return m;
}

// One scripted answer of a status reader.
struct CardReading {
  int result = 1;
  int status = 2;
  int involt = 100;
  int charge = 100;
  int battrun = 0;
  int temp = 25;
  int needs = 1;
  int cause = 0;
};

// The fake UPS library and the recording seams. One per test.
struct FakeWorld {
  std::vector<std::string> calls;     // "SetUpsOffbySnmp(10.0.1.1,3)" ...
  std::map<std::string, std::deque<int>> answers;  // per function; default 1
  std::map<std::string, std::deque<CardReading>> readings;  // per address; default on line
  std::vector<std::string> syslog;
  std::vector<std::string> events;    // "1435: Server(...)..."
  std::vector<std::string> frames;    // "<ip>:<port> <56 bytes as hex>"
  // "YrserverRequest(2,0x33)", "YrserverRequestServers([1 2],0x33)" ...
  std::vector<std::string> ops;
  std::map<std::string, int> op_answers;  // per operation name; default as the stub answers
  // Sync-group read: what the card answers (when set), else the presets stay.
  bool scg_answers = false;
  int scg[5] = {0, 0, 0, 0, 0};
  std::string sync_sts;

  int Answer(const std::string& fn) {
    auto it = answers.find(fn);
    if (it == answers.end() || it->second.empty()) return 1;
    const int a = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return a;
  }
  int OpAnswer(const std::string& op, int fallback) {
    auto it = op_answers.find(op);
    return it == op_answers.end() ? fallback : it->second;
  }
  CardReading Next(const std::string& ip) {
    auto it = readings.find(ip);
    if (it == readings.end() || it->second.empty()) return CardReading{};
    CardReading r = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return r;
  }
};

FakeWorld& World();

// Entry points: each table has every UPS entry bound to the fakes; tests
// clear the ones they want missing.
UpsEntryTable FakeUpsTable();

class UpsTest : public ::testing::Test {
 public:
  // A card reading that answered (charge 100, no cause), and one that did not.
  static linked::UpsReading Reading(int status, int battrun = 0, int involt = 100,
                                    int temp = 25);
  static linked::UpsReading NoAnswer();

 protected:
  UpsTest();
  ~UpsTest() override;

  // Topology. Paths: servers "/grp/<folder>/srv/<name>", items
  // "/grp/<folder>/ups/<name>", so each folder is one tree folder.
  int AddServer(const char* name, const char* ip, int type = linked::kServerTypeLinked,
                const char* folder = "f1");
  int AddItem(const char* name, const char* ip, int type = linked::kItemTypeUps,
              const char* folder = "f1");
  void Feed(int item, int server);       // item feeds server
  void AddUser(int device, int server);  // server uses the linked device
  void AddPeer(int device, int other);   // same-folder peer of a device
  void SetMe(int server) { netItem.myIndex = server; }
  void SetMaster(int server) { netItem.MasterIndex = server; }

  int64_t Now() const { return clock_.now_ms() / 1000 + kStartWall; }
  void Advance(int64_t seconds) { clock_.Advance(seconds * 1000); }
  linked::MonitorSettings Settings() const;

  // One reading of item k through the decision.
  linked::UpsEffects Read(int k, const linked::UpsReading& r);

  // The real request senders in place of the recording operations.
  void UseRealRequests();
  std::vector<std::string> TakeCalls();
  std::vector<std::string> TakeFrames();
  std::vector<std::string> TakeOps();
  std::vector<std::string> TakeSyslog();

  static constexpr int64_t kStartWall = 1796000000;
  TempRoot root_;
  VirtualClock clock_{kStartWall};
  UpsEntryTable ups_table_;
  linked::LinkedSeams seams_{};
  linked::ActionOps ops_{};
};

}  // namespace tarvex::test
