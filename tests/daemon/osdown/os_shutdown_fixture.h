// os_shutdown_fixture.h - the OS shutdown sequence with every outside call
// recorded: linked-set control, cluster API, console frames, the command
// runner (never a real command) and the UPS library's stop entry.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "net_item.h"
#include "os_shutdown.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex::test {

// Shared state behind every recorded outside call. The fixture owns one per test, so each test
// starts with an empty trace, no executables and exit status 0 for every command.
struct ShutdownWorld {
  std::vector<std::string> trace;
  std::set<std::string> executable;
  int run_status = 0;
  std::map<std::string, int> run_status_of;  // per command text, else run_status
  int link_state = 0;
  int control_busy = 0;  // passes CheckMyControlPowerOff still answers 1
  int32_t time_change_result = 0;
  std::string time_change_text;
};
// Set in SetUp and cleared in TearDown. The capture-less lambdas of RecordingOps reach the world
// only through it, so they may only run while a fixture is set up.
inline ShutdownWorld* g_world = nullptr;

inline void Trace(const std::string& s) { g_world->trace.push_back(s); }

inline daemon::OsShutdownOps RecordingOps() {
  daemon::OsShutdownOps ops{};
  ops.net_item_action = [] { Trace("action"); };
  // Records the index together with the request_RunFlag the sequence wrote before the call. For
  // example, "server_action:0:4" is the power-off request sent to server 0.
  ops.action_net_item_server = [](int i) {
    Trace("server_action:" + std::to_string(i) + ":" +
          std::to_string(netItem.ServerList[i].request_RunFlag));
  };
  ops.set_my_status = [](int s) { Trace("status:" + std::to_string(s)); };
  ops.report_status = [] { Trace("report"); };
  // Counts control_busy down. With 3 it answers 1 three times and then 0, which ends a caller that
  // polls until 0.
  ops.check_my_control_power_off = [] {
    if (g_world->control_busy > 0) {
      --g_world->control_busy;
      return 1;
    }
    return 0;
  };
  ops.time_change = [](const char* text) -> time_t {
    g_world->time_change_text = text;
    return g_world->time_change_result;
  };
  ops.cluster_link_state = [] { return g_world->link_state; };
  ops.set_cluster_link_state = [](int s) {
    g_world->link_state = s;
    Trace("link:" + std::to_string(s));
  };
  ops.cluster_api_term = [](int h) {
    Trace("term:" + std::to_string(h));
    return 1;
  };
  ops.cluster_unload = [] { Trace("unload"); };
  // Logs the frame's type and its on-time, e.g. "frame:4:1800000000", so a test can compare both
  // against the StatusFrame it expects.
  ops.send_command_frame = [] {
    Trace("frame:" + std::to_string(pavyr->CommandFrame.type) + ":" +
          std::to_string(GetOnTime(pavyr->CommandFrame)));
  };
  ops.is_executable = [](const char* p) { return g_world->executable.count(p) > 0; };
  // A per-command status wins over run_status. Any command not listed gets run_status, which is 0
  // unless the test sets it.
  ops.run_command = [](const char* text) {
    Trace(std::string("run:") + text);
    auto it = g_world->run_status_of.find(text);
    return it != g_world->run_status_of.end() ? it->second : g_world->run_status;
  };
  ops.sync_disks = [] {};
  return ops;
}

inline int FakeKibVeskStop() {
  // Records EndFlag as the stop entry sees it, so a trace entry "stop:EndFlag=1" shows the flag
  // was raised before this call.
  Trace("stop:EndFlag=" + std::to_string(pavyr->EndFlag.load()));
  return 0;
}

class OsShutdownFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    g_world = &world_;
    StartCommonShareMem();
    FillGuardArea(pavyr);
    memset(&netItem, 0, sizeof netItem);
    // Three servers named srv0 to srv2, each with RunFlag 2 and no storage item. This server is
    // index 1 and the master is 0, so by default it takes the non-master road.
    netItem.ServerCount = 3;
    for (int i = 0; i < 3; ++i) {
      snprintf(netItem.ServerList[i].name, sizeof netItem.ServerList[i].name, "srv%d", i);
      netItem.ServerList[i].RunFlag = 2;
      netItem.ServerList[i].disk_action = linked::kNoItem;
    }
    netItem.myIndex = 1;
    netItem.MasterIndex = 0;
    pavyr->service = kServiceFull;
    pavyr->UpsEntry.KibVeskStop = FakeKibVeskStop;
    ops_ = RecordingOps();
    // The ops are installed before BeginShutdownSequence. The request file is written afterwards
    // so that tests can check the sequence removes it.
    daemon::SetOsShutdownOps(&ops_);
    daemon::BeginShutdownSequence();
    root_.Write(daemon_request_file_, "From-Plud To-YR : ShutdownRequest\n");
  }
  void TearDown() override {
    // Detaches ops_ before the fixture, and the ops_ member it points at, is destroyed.
    daemon::SetOsShutdownOps(nullptr);
    g_world = nullptr;
  }

  // The master of a linked set with UPS commands (CPort 9).
  void MakeMaster() {
    netItem.myIndex = 0;
    netItem.MasterIndex = 0;
    pavyr->CPort = 9;
  }
  // Runs the whole sequence for `state` and returns the trace.
  const std::vector<std::string>& Run(int32_t state) {
    pavyr->DecisionState = state;
    OsShutdownCall();
    return world_.trace;
  }
  int Count(const std::string& what) const {
    int n = 0;
    // Counts exact matches only; adding the bool adds 1 per equal entry.
    for (const auto& t : world_.trace) n += t == what;
    return n;
  }
  int CountPrefix(const std::string& what) const {
    int n = 0;
    // rfind(what, 0) only matches at position 0, so this counts entries that start with `what`.
    for (const auto& t : world_.trace) n += t.rfind(what, 0) == 0;
    return n;
  }
  size_t IndexOf(const std::string& what) const {
    for (size_t i = 0; i < world_.trace.size(); ++i) {
      if (world_.trace[i] == what) return i;
    }
    // An absent entry gives trace.size(), which sorts after every present index when orders are
    // compared.
    return world_.trace.size();
  }
  std::string MainLog() const { return root_.Read("tarvexd.log"); }
  bool Logged(const std::string& text) const { return MainLog().find(text) != std::string::npos; }

  const std::string daemon_request_file_ = "PludShutdownRequest";
  TempRoot root_;
  VirtualClock clock_;
  ShutdownWorld world_;
  daemon::OsShutdownOps ops_{};
};

}  // namespace tarvex::test
