// array_power_fail_fixture.h - a storage array's power failure driven
// through the master's real action step and UPS monitor: a master and one
// other server, the array on two units behind one stand-in controller, the
// UPS commands recorded by the fake library entry points, and the status
// reads of the cards answered per address as a test scripts them.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "linked_control.h"
#include "os_shutdown.h"
#include "storage_fixture.h"
#include "storage_sequences.h"
#include "storage_zenthora.h"

namespace tarvex::test {

using namespace tarvex::linked;

// What the status reads of the UPS cards answer: one reading per address.
struct CardReading {
  int status;
  int involt;
  int battrun = 0;
};
inline std::mutex g_readings_mu;
inline std::map<std::string, CardReading> g_readings;

inline int ReadCard(char* ip, int* status, int* involt, int* charge, int* battrun, int* cause) {
  std::lock_guard<std::mutex> lock(g_readings_mu);
  const auto it = g_readings.find(ip);
  *charge = 100;
  *battrun = 0;
  *cause = 0;
  if (it == g_readings.end()) {
    *status = *involt = kNoItem;
    return 0;
  }
  *status = it->second.status;
  *involt = it->second.involt;
  *battrun = it->second.battrun;
  return 1;
}

// How the array and its servers hang together in one case.
struct Shape {
  bool master_uses_array = true;  // the master is one of the array's servers
  bool master_has_ups = true;     // ... with a UPS of its own (type 0)
  bool master_on_array = false;   // ... fed by the array's units, as on the rig
  int32_t auto_return = 1;
  int32_t auto_return_sw = 1;
  bool storage = true;            // the array has a storage controller
};

class ArrayPowerFailTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    table_ = *FakeUps();
    table_.GetUpsDetailStatusFromSnmp = ReadCard;
    seams.ups = [] { return &Table(); };
    linked::SetLinkedSeams(&seams);
    g_table = &table_;
    pavyr->CPort = kCPortSnmp;  // every card is read, the master's own too
  }
  void TearDown() override {
    g_table = nullptr;
    std::lock_guard<std::mutex> lock(g_readings_mu);
    g_readings.clear();
    StorageTest::TearDown();
  }
  static const UpsEntryTable& Table() { return *g_table; }

  // The master and one other server; the array on two units (dev, warm-up
  // number 1; peer, 2) in its power failure, on battery like every unit,
  // behind one controller; the servers already down and their units off,
  // so that the next action steps flush the array and switch it.
  void Build(const Shape& shape) {
    master = AddServer("srva", "10.0.0.1", PAVYR_M_MASTER);
    other = AddServer("srvb", "10.0.0.2", kRunFlagNormal);
    SetSelf(master);
    if (shape.master_has_ups) {
      ups_m = AddItem("ups-a", "10.0.1.1", kItemTypeUps);
      Feed(ups_m, master);
    }
    ups_o = AddItem("ups-b", "10.0.1.2", kItemTypeUps);
    Feed(ups_o, other);
    peer = AddItem("disk-ups-2", "10.0.2.2", 3);
    dev = AddItem("disk-ups-1", "10.0.2.1", 3);
    Peer(dev, peer);
    for (int k : {dev, peer}) {
      NetItemSnmp& u = netItem.SnmpList[k];
      if (shape.master_uses_array) Use(k, master);
      Use(k, other);
      if (shape.master_on_array) Feed(k, master);
      u.AutoReturn = shape.auto_return;
      u.AutoReturnSw = shape.auto_return_sw;
    }
    netItem.SnmpList[dev].WarmUpNumber = 1;
    netItem.SnmpList[peer].WarmUpNumber = 2;
    for (int k = 0; k < netItem.SnmpCount; ++k) {
      NetItemSnmp& u = netItem.SnmpList[k];
      u.onlineSeen = 2;
      u.status = u.type == kItemTypeUps ? kUpsStatusOff : kUpsStatusOnBattery;
    }
    netItem.SnmpList[dev].action = kActionPowerFail;
    netItem.ServerList[other].RunFlag = PAVYR_M_POWER_FAIL_OFF;
    pavyr->LinkStatus = PAVYR_POWEROFF_REQUEST;
    if (!shape.storage) return;
    controllers = StartControllers(1);
    ASSERT_EQ(controllers.size(), 1u);
    UseControllers(controllers);
    StartZenthoraMonitor(st);
  }

  // Action steps with the monitor polling between them until both units of
  // the array have been commanded (or 60 steps ran); then the array's
  // power failure should be over.
  void RunTheSequence() {
    for (int pass = 0; pass < 60 && !(StorageOffsTo(dev) > 0 && StorageOffsTo(peer) > 0); ++pass) {
      NetItemAction();
      ZenthoraMonitorCycle(st);
    }
    ASSERT_GT(StorageOffsTo(dev), 0);
    ASSERT_GT(StorageOffsTo(peer), 0);
    EXPECT_NE(netItem.SnmpList[dev].action, kActionPowerFail) << "the power failure is over";
  }
  // n action steps, `seconds` of virtual time apart.
  void Steps(int n, int64_t seconds = 0) {
    for (int pass = 0; pass < n; ++pass) {
      NetItemAction();
      ZenthoraMonitorCycle(st);
      clock.Advance(seconds * 1000);
    }
  }

  // An empty table and daemon record for the next case of a table.
  void Fresh() {
    memset(&netItem, 0, sizeof netItem);
    servers_ = items_ = 0;
    rec.Clear();
    rec.failing_cards.clear();
    pavyr->PF = 0;
    pavyr->StorageWord = 0;
    controllers.clear();
  }

  // Switch-off commands (any mode) to unit k.
  long StorageOffsTo(int k) {
    const auto ups = rec.Ups();
    const std::string ip = netItem.SnmpList[k].IpAddress;
    return std::count_if(ups.begin(), ups.end(), [&](const std::string& l) {
      return l.rfind("off " + ip + " ", 0) == 0 || l == "pfoff " + ip;
    });
  }
  long CommandsTo(const std::string& what, int k) {
    const auto ups = rec.Ups();
    return std::count(ups.begin(), ups.end(), what + " " + netItem.SnmpList[k].IpAddress + " 2");
  }
  long Codes(uint8_t code) {
    if (controllers.empty()) return 0;
    const std::vector<uint8_t> codes = controllers[0]->Codes();
    return std::count(codes.begin(), codes.end(), code);
  }
  // Power-fail orders sent to server s.
  int OrdersTo(int s) {
    std::lock_guard<std::mutex> lock(rec.mu);
    int n = 0;
    for (const auto& [ip, msg] : rec.sends) {
      n += ip == netItem.ServerList[s].IpAddress && msg.type == PAVYR_SNMP_REQUEST_ACTION &&
           (msg.param == PAVYR_M_POWER_FAIL_OFF || msg.param == PAVYR_M_CLUSTER_SHUTDOWN);
    }
    return n;
  }
  void Reads(int k, int status, int battrun = 0) {
    std::lock_guard<std::mutex> lock(g_readings_mu);
    g_readings[netItem.SnmpList[k].IpAddress] = {status, 230, battrun};
  }
  // Monitor passes and action steps, `seconds` of virtual time apart,
  // until `done` holds or `n` passes ran; whether it held.
  template <class Done>
  bool RunUntil(int n, int64_t seconds, const Done& done) {
    for (int pass = 0; pass < n; ++pass) {
      if (done()) return true;
      MonitorPass();
      NetItemAction();
      ZenthoraMonitorCycle(st);
      clock.Advance(seconds * 1000);
    }
    return done();
  }
  // One status read of every card (the monitor's four quarters).
  void MonitorPass() {
    for (int q = 0; q < 4; ++q) {
      netItem.workerRound = q;
      CheckNetItemSnmpStatus();
    }
  }

  static inline const UpsEntryTable* g_table = nullptr;
  UpsEntryTable table_{};
  std::vector<std::unique_ptr<ZenthoraStandin>> controllers;
  MonitorState st;
};

}  // namespace tarvex::test
