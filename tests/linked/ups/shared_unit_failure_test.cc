// A unit that fails while it shares its servers with other units: it is
// separated alone (partial failure) only when every server it feeds keeps
// enough healthy units; otherwise the servers it leaves without them are
// ordered down, and the unit is switched once none of those still runs. A
// server fed by the unit and by enough healthy units beside it (dual-fed
// for exactly this) is never ordered, waited for or marked off, the master
// included. Driven the worker's way: card readings through
// CheckNetItemSnmpStatus, then the action step, with the real request
// senders and the UPS library recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "linked_control.h"
#include "ups_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

constexpr int kU1 = 1;
constexpr int kU2 = 2;
constexpr int kSrvs = 1;
constexpr int kSrvr = 2;

// srva (0, master, this server) on u0 in a folder of its own; srvs (1) and
// srvr (2) on u1 and u2 of folder f1, as each case feeds them.
class SharedUnitFailure : public UpsTest {
 protected:
  SharedUnitFailure() {
    AddServer("srva", "10.0.0.1", kServerTypeControl, "f0");
    AddServer("srvs", "10.0.0.2");
    AddServer("srvr", "10.0.0.3");
    AddItem("u0", "10.0.1.1", kItemTypeUps, "f0");
    AddItem("u1", "10.0.1.2");
    AddItem("u2", "10.0.1.3");
    SetMe(0);
    SetMaster(0);
    S(0).RunFlag = PAVYR_M_MASTER;
    pavyr->SendPortNo = 6000;
    UseRealRequests();
  }
  NetItemServer& S(int i) { return netItem.ServerList[i]; }
  NetItemSnmp& U(int k) { return netItem.SnmpList[k]; }

  // Links in the table's order: servers of a unit in ServerList order,
  // units of a server in SnmpList order.
  void FeedAll(const std::vector<int>& srvs_units, const std::vector<int>& srvr_units) {
    Feed(0, 0);
    for (int k : {kU1, kU2}) {
      for (int s : {kSrvs, kSrvr}) {
        const std::vector<int>& units = s == kSrvs ? srvs_units : srvr_units;
        for (int fed : units) {
          if (fed == k) Feed(k, s);
        }
      }
    }
  }
  // One monitor pass over unit k with the card answering `r`.
  void Poll(int k, const CardReading& r) {
    World().readings[U(k).IpAddress] = {r};
    netItem.workerRound = k;
    CheckNetItemSnmpStatus();
  }
  static CardReading OnBattery(int seconds) {
    CardReading r;
    r.status = 3;
    r.battrun = seconds;
    r.involt = 0;
    return r;
  }
  // Unit `failing` on battery past its wait, the others on line.
  void MainsFailsOn(int failing) {
    for (int k : {0, kU1, kU2}) Poll(k, k == failing ? OnBattery(66) : CardReading{});
  }
  // The output commands sent since the last look (the reads left out).
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const std::string& c : TakeCalls()) {
      if (c.rfind("Set", 0) == 0) out.push_back(c);
    }
    return out;
  }
  // Names of the servers sent a power-fail order (type 90, 0x31 or 0x33)
  // since the last look.
  std::vector<std::string> Ordered() {
    std::vector<std::string> out;
    for (const std::string& f : TakeFrames()) {
      const std::string hex = f.substr(f.find(' ') + 1);
      const std::string type = hex.substr(64, 8);
      const std::string sub = hex.substr(72, 8);
      if (type != "5a000000" || (sub != "31000000" && sub != "33000000")) continue;
      std::string name;
      for (size_t i = 32; i < 64; i += 2) {
        const char c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        if (c == '\0') break;
        name += c;
      }
      out.push_back(name);
    }
    return out;
  }
};

struct FailureCase {
  const char* what;
  std::vector<int> srvs_units;
  std::vector<int> srvr_units;
  int32_t min_need;
  int32_t srvr_run_flag;
  int failing;
  bool partial;                      // separated alone, its servers left up
  std::vector<std::string> ordered;  // servers ordered down; the others run on
  // u1 in a folder of its own, as when srvr's group is nested under the
  // power-unit folder of srvs's group: srvs is fed by both all the same.
  bool u1_elsewhere = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.what; }

const FailureCase kCases[] = {
    {"srvs on u1+u2, srvr on u2 alone: u2 failing cuts srvr, srvs keeps u1", {kU1, kU2}, {kU2},
     1, kRunFlagNormal, kU2, false, {"srvr"}},
    {"srvs alone on u1+u2: u1 keeps it up", {kU1, kU2}, {}, 1, kRunFlagNormal, kU2,
     true, {}},
    {"srvr on u1 alone: u1 failing cuts srvr, srvs keeps u2", {kU1, kU2}, {kU1}, 1,
     kRunFlagNormal, kU1, false, {"srvr"}},
    {"srvr on u1 alone: u2 failing cuts nobody", {kU1, kU2}, {kU1}, 1, kRunFlagNormal, kU2,
     true, {}},
    {"the two-unit server listed second on u2", {kU2}, {kU1, kU2}, 1, kRunFlagNormal, kU2,
     false, {"srvs"}},
    {"MinNeed 2: srvs needs both units, so u2 cuts it as well as srvr", {kU1, kU2}, {kU2}, 2,
     kRunFlagNormal, kU2, false, {"srvs", "srvr"}},
    {"MinNeed 2, srvs alone", {kU1, kU2}, {}, 2, kRunFlagNormal, kU2, false, {"srvs"}},
    {"srvr already off: it needs no unit", {kU1, kU2}, {kU2}, 1, kRunFlagOffAfterPowerFail, kU2,
     true, {}},
    {"u1 in another folder: srvs keeps it", {kU1, kU2}, {kU2}, 1, kRunFlagNormal, kU2, false,
     {"srvr"}, true},
    {"u1 in another folder, srvs alone on u1+u2", {kU1, kU2}, {}, 1, kRunFlagNormal, kU2, true,
     {}, true},
};

class FailureCases : public SharedUnitFailure,
                     public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureCases, Row) {
  const FailureCase& c = GetParam();
  FeedAll(c.srvs_units, c.srvr_units);
  for (int k : {kU1, kU2}) U(k).MinNeed = c.min_need;
  if (c.u1_elsewhere) snprintf(U(kU1).path, sizeof U(kU1).path, "/grp/f9/ups/u1");
  S(kSrvr).RunFlag = c.srvr_run_flag;
  const std::string failing = U(c.failing).IpAddress;
  const int other = c.failing == kU1 ? kU2 : kU1;
  // Every server not ordered keeps its RunFlag to the end and is never
  // marked as waiting for power-on.
  auto expect_others_untouched = [&] {
    for (int s : {kSrvs, kSrvr}) {
      bool ordered = false;
      for (const std::string& name : c.ordered) ordered = ordered || name == S(s).name;
      if (ordered) continue;
      EXPECT_EQ(S(s).RunFlag, s == kSrvr ? c.srvr_run_flag : kRunFlagNormal) << S(s).name;
      EXPECT_NE(S(s).request_RunFlag, kRunFlagWaitPowerOn) << S(s).name;
    }
  };

  MainsFailsOn(c.failing);
  NetItemAction();
  EXPECT_EQ(U(other).action, kActionNormal) << "the unit on line is no part of the failure";
  EXPECT_EQ(Ordered(), c.ordered);
  if (c.partial) {
    EXPECT_EQ(U(c.failing).action, kActionPowerFailWatch);
    EXPECT_EQ(Commands(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(" + failing + ")"});
    expect_others_untouched();
    return;
  }
  EXPECT_EQ(U(c.failing).action, kActionPowerFail);
  EXPECT_EQ(Commands(), std::vector<std::string>{}) << "the unit went out under running servers";

  // The ordered servers follow one by one; the unit goes once the last has.
  for (size_t n = 0; n < c.ordered.size(); ++n) {
    S(c.ordered[n] == "srvs" ? kSrvs : kSrvr).RunFlag = PAVYR_M_POWER_FAIL_OFF;
    NetItemAction();
    const std::vector<std::string> want =
        n + 1 == c.ordered.size()
            ? std::vector<std::string>{"SetUpsPowerFailOffbySnmp(" + failing + ")"}
            : std::vector<std::string>{};
    EXPECT_EQ(Commands(), want) << "after " << c.ordered[n] << " followed";
  }
  EXPECT_EQ(U(c.failing).action, kActionPowerFailWatch);
  for (const std::string& name : c.ordered) {
    EXPECT_EQ(S(name == "srvs" ? kSrvs : kSrvr).RunFlag, kRunFlagOffAfterPowerFail) << name;
  }
  expect_others_untouched();
  for (const std::string& name : Ordered()) {
    EXPECT_NE(std::find(c.ordered.begin(), c.ordered.end(), name), c.ordered.end()) << name;
  }
  NetItemAction();
  EXPECT_EQ(Ordered(), std::vector<std::string>{}) << "a server was ordered after the switch-off";
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, FailureCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Row" + std::to_string(info.index); });

// u2 (MinNeed 0 in its own folder, say) is taken into u1's full failure:
// both run on battery, and srvs, on the two, has no unit left. A server
// with no healthy unit left loses its power whatever u2's MinNeed says:
// srvr, on u2 alone, is ordered down and u2 waits for it.
TEST_F(SharedUnitFailure, FailingMemberOrdersItsLoneServerDownWhateverItsMinNeed) {
  FeedAll({kU1, kU2}, {kU2});
  U(kU2).MinNeed = 0;
  Poll(0, CardReading{});
  for (int k : {kU1, kU2}) Poll(k, OnBattery(66));
  NetItemAction();
  ASSERT_EQ(U(kU1).action, kActionPowerFail);
  ASSERT_EQ(U(kU2).action, kActionPowerFail);
  // Each unit orders the servers it cuts (srvs by both).
  std::vector<std::string> ordered = Ordered();
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  EXPECT_EQ(ordered, (std::vector<std::string>{"srvr", "srvs"}));
  EXPECT_EQ(Commands(), std::vector<std::string>{}) << "a unit went out under running servers";
  S(kSrvs).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  NetItemAction();
  EXPECT_EQ(Commands(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.2)"})
      << "u1 goes once srvs followed, u2 waits for srvr";
  S(kSrvr).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  NetItemAction();
  EXPECT_EQ(Commands(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.3)"});
  EXPECT_EQ(S(kSrvr).RunFlag, kRunFlagOffAfterPowerFail);
}

// The master (srva) stands on u2 and on healthy units beside it, srvr on u2
// alone; u2 fails. Unless MinNeed asks for u2 too, the master keeps its
// power: it is not put into power failure (no PF, Ctrl or off order, no
// switch-off of its group), srvr alone is ordered down, and u2 alone is
// switched once srvr has followed. srvs on a unit of the master's that
// stays on mains is never told.
struct MasterCase {
  const char* what;
  bool with_u3;  // the master on u3 too, srvs on u3 alone
  int32_t min_need;
  bool cut;      // u2's failure leaves the master without power
  std::vector<std::string> switched;  // once srvr (and, when cut, the master) followed
};

void PrintTo(const MasterCase& c, std::ostream* os) { *os << c.what; }

const MasterCase kMasterCases[] = {
    {"master on u1+u2 keeps u1", false, 1, false, {"SetUpsPowerFailOffbySnmp(10.0.1.3)"}},
    {"master on u1+u2+u3 keeps u1 and u3", true, 1, false,
     {"SetUpsPowerFailOffbySnmp(10.0.1.3)"}},
    {"MinNeed 2: the master needs u2", false, 2, true,
     {"SetUpsPowerFailOffbySnmp(10.0.1.3)", "SetUpsPowerFailOffbySnmp(10.0.1.2)"}},
};

class MasterCases : public SharedUnitFailure, public ::testing::WithParamInterface<MasterCase> {};

TEST_P(MasterCases, Row) {
  const MasterCase& c = GetParam();
  Feed(kU1, 0);
  Feed(kU2, 0);
  Feed(kU2, kSrvr);
  int u3 = -1;
  if (c.with_u3) {
    u3 = AddItem("u3", "10.0.1.4");
    Feed(u3, 0);
    Feed(u3, kSrvs);
  }
  for (int k = 0; k < netItem.SnmpCount; ++k) U(k).MinNeed = c.min_need;
  MainsFailsOn(kU2);
  if (u3 >= 0) Poll(u3, CardReading{});
  NetItemAction();
  EXPECT_EQ(U(kU2).action, kActionPowerFail);
  EXPECT_EQ(Ordered(), std::vector<std::string>{"srvr"});
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  EXPECT_EQ(pavyr->PF.load(), c.cut ? 1 : 0);
  EXPECT_EQ(pavyr->Ctrl.load(), c.cut ? 1 : 0);
  EXPECT_EQ(pavyr->LinkStatus.load(), c.cut ? kLinkStatusOrdered : 0);

  S(kSrvr).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  NetItemAction();
  if (c.cut) {
    EXPECT_EQ(Commands(), std::vector<std::string>{}) << "switched before the master followed";
    S(0).RunFlag = PAVYR_M_POWER_FAIL_OFF;
    NetItemAction();
  }
  EXPECT_EQ(Commands(), c.switched);
  EXPECT_EQ(U(kU2).action, kActionPowerFailWatch);
  EXPECT_EQ(S(kSrvr).RunFlag, kRunFlagOffAfterPowerFail);
  if (!c.cut) {
    EXPECT_EQ(U(kU1).action, kActionNormal);
    EXPECT_EQ(S(0).RunFlag, PAVYR_M_MASTER);
    EXPECT_EQ(S(0).request_RunFlag, 0);
    EXPECT_EQ(pavyr->PF.load(), 0);
  }
  if (u3 >= 0) {
    EXPECT_EQ(U(u3).action, kActionNormal);
  }
  EXPECT_EQ(S(kSrvs).RunFlag, kRunFlagNormal);
  NetItemAction();
  EXPECT_EQ(Ordered(), std::vector<std::string>{});
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, MasterCases, ::testing::ValuesIn(kMasterCases),
                         [](const auto& info) { return "Row" + std::to_string(info.index); });

// Here srvs is the master and stands on u2 alone; srva, listed first on
// u2, has u3 beside it, and srvr stands on u3 alone. u2's failure cuts the
// master, whose switch-off takes u2, not u3, a unit of srva's that the
// master does not stand on: srvr, never ordered, keeps its power, and so
// does srva on u3, never ordered nor marked off either.
TEST_F(SharedUnitFailure, MastersSwitchOffLeavesUnitsItDoesNotStandOn) {
  const int u3 = AddItem("u3", "10.0.1.4");
  Feed(kU2, 0);
  Feed(kU2, kSrvs);
  Feed(u3, 0);
  Feed(u3, kSrvr);
  S(0).RunFlag = kRunFlagNormal;
  S(kSrvs).type = kServerTypeControl;
  S(kSrvs).RunFlag = PAVYR_M_MASTER;
  SetMe(kSrvs);
  SetMaster(kSrvs);
  MainsFailsOn(kU2);
  NetItemAction();
  EXPECT_EQ(U(kU2).action, kActionPowerFail);
  EXPECT_EQ(pavyr->PF.load(), 1);
  EXPECT_EQ(Ordered(), std::vector<std::string>{});
  S(kSrvs).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  NetItemAction();
  EXPECT_EQ(Commands(), std::vector<std::string>{"SetUpsPowerFailOffbySnmp(10.0.1.3)"});
  EXPECT_EQ(U(u3).action, kActionNormal);
  EXPECT_EQ(Ordered(), std::vector<std::string>{});
  EXPECT_EQ(S(0).RunFlag, kRunFlagNormal);
  EXPECT_EQ(S(0).request_RunFlag, 0);
}

// With SNMP-error shutdown, a unit lost on battery is a failure when a
// server it feeds has no unit left: srvr on u2 alone is ordered down, srvs,
// which still has u1, is not.
TEST_F(SharedUnitFailure, LostUnitOnBatteryOrdersItsLoneServerDown) {
  FeedAll({kU1, kU2}, {kU2});
  netItem.SnmpErrorShutdown = 1;
  MainsFailsOn(-1);
  U(kU2).action = kActionLinkError;
  U(kU2).actionSaved = kActionNormal;
  U(kU2).Battrun = 30;
  {
    MyMutexLock lock(mutex_site::kActionStep);
    EXPECT_EQ(ScanActionNetItemSnmp(), kU2);
  }
  NetItemAction();
  EXPECT_EQ(Ordered(), std::vector<std::string>{"srvr"});
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  S(kSrvr).RunFlag = PAVYR_M_POWER_FAIL_OFF;
  NetItemAction();
  EXPECT_EQ(U(kU2).action, kActionNotMonitored);
  EXPECT_EQ(S(kSrvr).RunFlag, kRunFlagOffAfterPowerFail);
  EXPECT_EQ(S(kSrvs).RunFlag, kRunFlagNormal);
  EXPECT_EQ(S(kSrvs).request_RunFlag, 0);
}

}  // namespace
}  // namespace tarvex::test
