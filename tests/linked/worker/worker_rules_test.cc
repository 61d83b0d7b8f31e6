// The worker's decisions: election step, own status, the lowest warm-up
// number of the group's linked devices, and the console times.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>

#include "net_item_message.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "worker_rules.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

TEST(WorkerRules, ElectionStep) {
  struct Case {
    const char* what;
    ElectionInput in;
    ElectionAction action;
    int32_t announce;
    int32_t old_master;
    bool lost;
  };
  // The arguments go in this order: own run flag, phase, master-capable, own index, master index,
  // master's run flag, ctrl, cluster accepted. For example, In(2, 2, true, 1, 3, 192, 0, false) is
  // a capable server at index 1, in phase 2, facing a master at index 3 that holds 192.
  auto In = [](int32_t own, int32_t phase, bool capable, int32_t me, int32_t master,
               int32_t master_flag, int32_t ctrl, bool accepted) {
    ElectionInput in;
    in.own_run_flag = own;
    in.pav_status = phase;
    in.master_capable = capable;
    in.my_index = me;
    in.master_index = master;
    in.master_run_flag = master_flag;
    in.ctrl = ctrl;
    in.cluster_accepted = accepted;
    return in;
  };
  // The table gives these rules. A capable server takes over when there is no master or the master
  // sits at a higher index. Phase 1 blocks this. Own flag 7 recovers, announcing 192 with no
  // master, 64 under an accepted cluster shutdown, or 2 beside a master. A master flag of 3 counts
  // as lost only for a capable server whose ctrl is 0.
  const Case cases[] = {
      {"no master: a control terminal takes over", In(2, 2, true, 1, kNoItem, 0, 0, false),
       ElectionAction::kTakeOver, 0, kNoItem, false},
      {"higher-index master: taken over, old master asked", In(2, 2, true, 1, 3, 192, 0, false),
       ElectionAction::kTakeOver, 0, 3, false},
      {"lower-index master stays", In(2, 2, true, 1, 0, 192, 0, false), ElectionAction::kNone, 0,
       kNoItem, false},
      {"linked terminal never takes over", In(2, 2, false, 1, kNoItem, 0, 0, false),
       ElectionAction::kNone, 0, kNoItem, false},
      {"not running yet", In(2, 1, true, 1, kNoItem, 0, 0, false), ElectionAction::kNone, 0,
       kNoItem, false},
      {"status 7 recovers as master", In(7, 2, true, 1, kNoItem, 0, 0, false),
       ElectionAction::kRecover, 192, kNoItem, false},
      {"status 7 recovers under an accepted cluster shutdown", In(7, 2, false, 1, kNoItem, 0, 0, true),
       ElectionAction::kRecover, 64, kNoItem, false},
      {"status 7 recovers as normal", In(7, 2, true, 1, 0, 192, 0, false),
       ElectionAction::kRecover, 2, kNoItem, false},
      {"lost master", In(2, 2, true, 1, 0, 3, 0, false), ElectionAction::kNone, 0, kNoItem, true},
      {"lost master, but ordered off", In(2, 2, true, 1, 0, 3, 1, false), ElectionAction::kNone, 0,
       kNoItem, false},
      {"lost master is a control terminal's call", In(2, 2, false, 1, 0, 193, 0, false),
       ElectionAction::kNone, 0, kNoItem, false},
      {"this server is the master", In(192, 2, true, 1, 1, 192, 0, false), ElectionAction::kNone, 0,
       kNoItem, false},
  };
  // announce is compared only for kRecover and old_master only for kTakeOver, so those fields stay
  // unchecked in the other cases. lost_master is compared in every case.
  for (const Case& c : cases) {
    const ElectionStep step = DecideElection(c.in);
    EXPECT_EQ(step.action, c.action) << c.what;
    if (c.action == ElectionAction::kRecover) {
      EXPECT_EQ(step.announce, c.announce) << c.what;
    }
    if (c.action == ElectionAction::kTakeOver) {
      EXPECT_EQ(step.old_master, c.old_master) << c.what;
    }
    EXPECT_EQ(step.lost_master, c.lost) << c.what;
  }
}

TEST(WorkerRules, OwnStatus) {
  StartCommonShareMem();  // CheckCondition reads TraceMode
  struct Case {
    const char* what;
    OwnStatusInput in;
    int32_t want;
  };
  // In sets only run_flag, and every other field keeps OwnStatusInput's default. With applies the
  // lambda to its by-value copy and returns it, so each case starts from In's base.
  auto In = [](int32_t r) {
    OwnStatusInput in;
    in.run_flag = r;
    return in;
  };
  auto With = [](OwnStatusInput in, auto set) {
    set(in);
    return in;
  };
  // Flags 192, 4 and 50 hold. A reached time or a console request turns 2 into 3, and a reboot on
  // top gives 53. The cluster states give 64, 65, 66 or 69, and a 3 with nothing pending returns
  // to 2.
  const Case cases[] = {
      {"normal", In(2), 2},
      {"master keeps 192", With(In(192), [](auto& i) { i.manual = 1; }), 192},
      {"powering off keeps 4", With(In(4), [](auto& i) { i.time = 1; }), 4},
      {"accepted cluster shutdown", With(In(2), [](auto& i) { i.cluster_accepted = true; }), 66},
      {"accepted after power failure",
       With(In(2), [](auto& i) {
         i.cluster_accepted = true;
         i.pf = 1;
       }),
       69},
      {"power-off ordered keeps its state", With(In(50), [](auto& i) { i.link_status = 50; }), 50},
      {"schedule time reached", With(In(2), [](auto& i) { i.time = 1; }), 3},
      {"console request", With(In(2), [](auto& i) { i.shutdown_request = 1; }), 3},
      {"manual request with reboot",
       With(In(2), [](auto& i) {
         i.manual = 1;
         i.mode = 2;
       }),
       53},
      {"scheduled reboot",
       With(In(2), [](auto& i) {
         i.time = 1;
         i.sched_reboot = 1;
       }),
       53},
      {"pending under a communicating cluster manager",
       With(In(2), [](auto& i) {
         i.time = 1;
         i.cluster_comm = true;
       }),
       65},
      {"normal under the cluster manager", With(In(3), [](auto& i) { i.cluster_comm = true; }), 64},
      {"pending cleared", In(3), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(DeriveOwnStatus(c.in), c.want) << c.what;
}

// Devices count when they sit in this server's group folder; the lowest
// number wins and is at least 1.
TEST(WorkerRules, LowestWarmUpNumber) {
  TempRoot root;
  auto t = std::make_unique<NetItem>();
  t->myIndex = 0;
  snprintf(t->ServerList[0].name, 33, "srv0");
  snprintf(t->ServerList[0].path, 256, "\\\\network\\GroupA\\CCCCCCCC\\srv0");
  // The helper fills slot k of SnmpList with a name, the IP 10.0.1.(k+1), a path, a type and a
  // warm-up number. snprintf with sizeof cuts a longer name to the field, so only dev8's path
  // keeps its full name.
  auto device = [&](int k, const char* name, const char* path, int32_t type, int32_t number) {
    NetItemSnmp& u = t->SnmpList[k];
    snprintf(u.name, sizeof u.name, "%s", name);
    snprintf(u.IpAddress, sizeof u.IpAddress, "10.0.1.%d", k + 1);
    snprintf(u.path, sizeof u.path, "%s", path);
    u.type = type;
    u.WarmUpNumber = number;
  };
  device(0, "ups0", "\\\\network\\GroupA\\UUUUUUUU\\ups0", 0, 1);
  device(1, "dev1", "\\\\network\\GroupA\\DDDDDDDD01\\dev1", 4, 5);
  device(2, "dev2", "\\\\network\\GroupA\\DDDDDDDD12\\dev2", 12, 3);
  device(3, "dev3", "\\\\network\\GroupB\\DDDDDDDD01\\dev3", 4, 2);
  device(4, "dev4", "\\\\network\\GroupA\\DDDDDDDD01\\dev4", 803, 2);
  device(5, "dev5", "\\\\network\\GroupA\\DDDDDDDD\\dev5", 3, 4);
  device(6, "x", "short", 3, 1);
  // The call yields 3, so ups0's 1, dev3's 2 (GroupB), dev4's 2 (type 803) and the "short" path
  // all leave it unlowered.
  EXPECT_EQ(LowestWarmUpNumber(*t, 0, true), 3);
  // A device named with more than its record's 32 bytes is still in the folder.
  const std::string long_name = "storage-array-with-a-forty-byte-name-xyz";
  device(8, long_name.c_str(),
         ("\\\\network\\GroupA\\DDDDDDDD01\\" + long_name).c_str(), 4, 2);
  EXPECT_EQ(LowestWarmUpNumber(*t, 0, false), 2);
  // dev7's -2 is below the floor, so the result is raised to 1 rather than going negative.
  device(7, "dev7", "\\\\network\\GroupA\\DDDDDDDD02\\dev7", 4, -2);
  EXPECT_EQ(LowestWarmUpNumber(*t, 0, false), 1);
  // With no own server (myIndex kNoItem), the second argument, here 7, is returned as it is.
  auto empty = std::make_unique<NetItem>();
  empty->myIndex = kNoItem;
  EXPECT_EQ(LowestWarmUpNumber(*empty, 7, false), 7);
}

// Each new time is written once; "--------" once while there is none; the
// same time written again after the dashes.
TEST(WorkerRules, ConsoleTimes) {
  // t1 goes through localtime_r and strftime to build the expected text, so the comparisons hold
  // in any local time zone.
  const int32_t t1 = 1796000000;
  const time_t at = t1;
  struct tm local {};
  localtime_r(&at, &local);
  char want[32];
  strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &local);
  ConsoleTimeState st;
  EXPECT_EQ(ConsoleTimeText(st, 0), "--------");
  EXPECT_EQ(ConsoleTimeText(st, 0), "");
  // The next t1 still yields its text, which shows the -5 left the remembered state as the dashes.
  EXPECT_EQ(ConsoleTimeText(st, -5), "") << "negative values change nothing";
  EXPECT_EQ(ConsoleTimeText(st, t1), want);
  EXPECT_EQ(ConsoleTimeText(st, t1), "");
  // The dashes reset the remembered time, so the same t1 produces text once more.
  EXPECT_EQ(ConsoleTimeText(st, 0), "--------");
  EXPECT_EQ(ConsoleTimeText(st, t1), want);
  // t1 + 60 differs from the remembered t1, so it is new and produces text.
  EXPECT_NE(ConsoleTimeText(st, t1 + 60), "");
}

}  // namespace
}  // namespace tarvex::test
