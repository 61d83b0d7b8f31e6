// Devices that stop answering in the middle of a mains-failure road.
//
// A card that falls silent once the master has ordered the fed servers
// down: the servers still go down once each, and when the card answers
// again the master still sends it the power-fail off it owes.
//
// A storage controller that hangs (SIGSTOP: its port still takes
// connections, nothing answers) once it has been told to flush: the master
// waits for it no longer than its flush wait (CacheFlashWait 20 s) and then
// switches the array's UPS off; both servers go down once each.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "faults_fixture.h"

namespace tarvex::rig::faults {
namespace {

FramePredicate PowerFailOrder(const std::string& from) {
  return [from](const Frame& f) {
    return f.is_message && f.src == from && f.msg.type == PAVYR_SNMP_REQUEST_ACTION &&
           (f.msg.param == 0x31 || f.msg.param == 0x33);
  };
}

TEST(FaultsDevices, CardSilentDuringTheRoadGetsItsPowerFailOffOnceItAnswersAgain) {
  Rig rig(FaultOptions({.servers = {{"srva", kControl}, {"srvb", kLinked}, {"srvc", kLinked}},
                        .unfed = {"srva"},
                        .fed = {{"FedA", 0, {"srvb", "srvc"}}}}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  ASSERT_TRUE(a.WaitForLog(kMasterReady, 30000)) << Explain(rig);
  Stopwatch t;
  const size_t mark = rig.observer().Mark();
  ASSERT_TRUE(MainsFails(rig, 0));
  ASSERT_TRUE(rig.observer().WaitFor(PowerFailOrder(a.address()), std::chrono::seconds(60), mark))
      << Explain(rig);
  rig.card(0).Stop();
  t.Lap("card silent");
  // The orders are out: the fed servers go down without the card.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        return !rig.server("srvb").ShutdownCommands().empty() &&
               !rig.server("srvc").ShutdownCommands().empty();
      },
      90000, 200))
      << Explain(rig, {"srva", "srvb"});
  t.Lap("fed servers down");
  // A few action steps against the silent card.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_FALSE(a.DaemonPids().empty()) << Explain(rig);
  // The card answers again (still on battery: its status is in its data
  // file; the control objects are idle again).
  ASSERT_TRUE(rig.card(0).Start());
  ASSERT_TRUE(rig.card(0).WaitReady());
  t.Lap("card back");
  EXPECT_TRUE(test::WaitFor([&] { return CardSwitchedOff(rig, 0); }, 90000, 200))
      << Explain(rig);
  t.Lap("card off");
  EXPECT_EQ(rig.server("srvb").ShutdownCommands().size(), 1u);
  EXPECT_EQ(rig.server("srvc").ShutdownCommands().size(), 1u);
  EXPECT_TRUE(a.ShutdownCommands().empty());
  t.Print("silent card");
}

// ---- a storage controller that hangs -------------------------------------------

constexpr int kStoragePort = 6001;
constexpr int kFlushWait = 20;
const std::string kUpsOff = cardsim::UpsOid(".6.2.1.0");

RigOptions StorageSet() {
  const std::string config =
      "[Vesk]\nSendPort=6000\nTraceMode=ON\nSleepTime=1\nDownJobTm=1\nDownJobTm2=1\n"
      "[YrStorage]\nStorage=1\nStorageCount=1\nStorage00=" + DeviceAddress(0) +
      "\nStoragePort=" + std::to_string(kStoragePort) + "\nCacheFlashWait=" +
      std::to_string(kFlushWait) + "\nCacheFlashWatchInterval=1\nWatchInterval=2\ndebugmode=6\n";
  const test::Keys files = {{"data/config.vsk", config}};
  const test::Keys snmp = {{"Sleep_or_Off_actionTime", "20"}};
  RigOptions o;
  o.servers = {{"srva", kControl, {}, snmp, files}, {"srvb", kLinked, {}, snmp, files}};
  o.cards = 1;
  o.tree = DefaultTree(o, {StorageLeaf("stor1", 0, 1)}).Ini();
  return o;
}

std::vector<int> Codes(const std::string& journal) {
  std::vector<int> codes;
  std::istringstream in(test::ReadFile(journal));
  for (std::string line; std::getline(in, line);) {
    unsigned a = 0, b = 0;
    if (sscanf(line.c_str(), "%x %x", &a, &b) == 2) codes.push_back(static_cast<int>(b));
  }
  return codes;
}

TEST(FaultsDevices, HungStorageControllerHoldsTheSwitchOffNoLongerThanTheFlushWait) {
  Rig rig(StorageSet());
  ASSERT_TRUE(rig.ok()) << rig.error();
  const std::string journal = rig.dir() + "/controller.journal";
  const std::string output = rig.dir() + "/controller.out";
  BackgroundProcess controller = rig.SpawnInBridge(
      DeviceAddress(0),
      {ZENTHORA_STANDIN_PATH, "--address", DeviceAddress(0), "--port",
       std::to_string(kStoragePort), "--journal", journal, "--flush-polls", "100"},
      output);
  ASSERT_TRUE(controller.ok());
  ASSERT_TRUE(test::WaitFor([&] { return test::ReadFile(output).find("ready ") != std::string::npos; },
                            5000));
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  ASSERT_TRUE(a.WaitForLog("Zenthora first connect OK", 60000)) << LogTail(a);
  ASSERT_TRUE(a.WaitForLog(kMasterReady, 30000)) << LogTail(a);

  Stopwatch t;
  ASSERT_TRUE(MainsFails(rig, 0));
  // Hung as soon as it was told to flush (it would take 100 polls).
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::vector<int> c = Codes(journal);
        return std::find(c.begin(), c.end(), 0x80) != c.end();
      },
      90000, 100))
      << LogTail(a);
  ASSERT_EQ(kill(controller.pid(), SIGSTOP), 0);
  const double hung = t.Now();
  double off = -1;
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const std::optional<cardsim::Value> v = rig.card(0).Get(kUpsOff);
        if (off < 0 && v.has_value() && v->number != 1) off = t.Now();
        return off >= 0 && a.ShutdownCommands().size() == 1 &&
               rig.server("srvb").ShutdownCommands().size() == 1;
      },
      150000, 200))
      << Explain(rig, {"srva"});
  kill(controller.pid(), SIGCONT);
  // The switch-off waited for the flush, and for no longer than its wait
  // (plus the exchanges' own time-outs and a few action steps).
  EXPECT_GE(off - hung, kFlushWait - 3) << LogTail(a);
  EXPECT_LE(off - hung, kFlushWait + 45) << LogTail(a);
  EXPECT_NE(a.Log().find("Zenthora timeout"), std::string::npos) << LogTail(a);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_EQ(a.ShutdownCommands().size(), 1u);
  EXPECT_EQ(rig.server("srvb").ShutdownCommands().size(), 1u);
  std::printf("hung controller: flush start and hang %.1f s, UPS off %.1f s after the failure\n",
              hung, off);
}

}  // namespace
}  // namespace tarvex::rig::faults
