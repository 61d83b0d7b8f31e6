// The cluster server table: the summary the decision reads, the ageing of
// statuses pass by pass, the own countdown, the sender's choice of status
// by decision state, and the packet on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cluster_packets.h"
#include "cluster_table.h"
#include "cluster_test_support.h"
#include "pav_pc.h"
#include "temp_root.h"

namespace {

using cluster_test::Count;
using cluster_test::Entry;
using cluster_test::FreshRecord;
using cluster_test::MainLog;
using tarvex::daemon::ChooseSenderStatus;
using tarvex::daemon::SenderChoice;
using tarvex::daemon::SenderSnapshot;

class ClusterTable : public ::testing::Test {
 protected:
  tarvex::test::TempRoot root_;
};

constexpr const char* kSummaryLines[] = {"PAVHUX_POWER_FAIL(ALL) recived!!",
                                         "all PAVHUX_DOWN_REQUEST!!",
                                         "all PAVHUX_POWEROFF_REQUEST!!"};

TEST_F(ClusterTable, SummaryByStatuses) {
  struct Case {
    const char* name;
    int32_t me, b, c;  // statuses of the entries "me" (own), "b", "c"
    int expected;
    const char* log;  // nullptr: no summary line
  };
  const Case cases[] = {
      {"nobody heard", 0, 0, 0, 0, nullptr},
      {"all normal: 7 is not counted", 7, 7, 7, 0, nullptr},
      {"one running", 7, 2, 7, 2, nullptr},
      {"all power fail", 5, 5, 5, 5, "PAVHUX_POWER_FAIL(ALL) recived!!"},
      {"power fail beside power-off", 5, 4, 0, 5, "PAVHUX_POWER_FAIL(ALL) recived!!"},
      {"a running server holds power fail", 5, 2, 5, 2, nullptr},
      {"a down request holds power fail", 5, 3, 5, 0, nullptr},
      {"all down request, own first", 3, 3, 7, 3, "all PAVHUX_DOWN_REQUEST!!"},
      {"down request with power-off, own first", 3, 4, 0, 3, "all PAVHUX_DOWN_REQUEST!!"},
      {"down request, another server first", 4, 3, 3, 0, nullptr},
      {"down request beside a running server", 3, 2, 3, 2, nullptr},
      {"all power-off", 4, 4, 7, 4, "all PAVHUX_POWEROFF_REQUEST!!"},
      {"status 1 is counted first", 1, 2, 5, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRecord("me", {"me", "b", "c"});
    Entry("me").status = c.me;
    Entry("b").status = c.b;
    Entry("c").status = c.c;
    const std::string before = MainLog();
    EXPECT_EQ(CheckMultiServerStatus(), c.expected);
    const std::string after = MainLog();
    for (const char* line : kSummaryLines) {
      const bool expected_line = c.log != nullptr && std::strcmp(line, c.log) == 0;
      EXPECT_EQ(Count(after, line) - Count(before, line), expected_line ? 1 : 0) << line;
    }
  }
}

// Ageing runs when the own countdown runs out. A status heard from another
// server survives three ageing passes and is cleared at the fourth, unless
// it is 7 (normal) or 0; a fresh packet restarts its countdown.
TEST_F(ClusterTable, AgeingPassByPass) {
  FreshRecord("me", {"me", "b", "c", "d"});
  SetMultiServerStatus("b", 3, htonl(0x7F000002));
  SetMultiServerStatus("c", 7, htonl(0x7F000003));
  struct Pass {
    int pass;
    int own_countdown, b_countdown, b_status, c_countdown, c_status;
  };
  // Own status 7: the change sets 2, each pass takes 1, the ageing pass
  // restarts at 5 and ages the own entry too.
  const Pass expected[] = {
      {1, 1, 3, 3, 3, 7},  {2, 4, 2, 3, 2, 7},  {3, 3, 2, 3, 2, 7},  {5, 1, 2, 3, 2, 7},
      {6, 4, 1, 3, 1, 7},  {10, 4, 0, 3, 0, 7}, {13, 1, 0, 3, 0, 7}, {14, 4, 0, 0, 0, 7},
      {18, 4, 0, 0, 0, 7},
  };
  int pass = 0;
  for (const Pass& p : expected) {
    while (pass < p.pass) {
      SetMyServerStatus(7);
      ++pass;
    }
    SCOPED_TRACE("after pass " + std::to_string(pass));
    EXPECT_EQ(Entry("me").countdown, p.own_countdown);
    EXPECT_EQ(Entry("b").countdown, p.b_countdown);
    EXPECT_EQ(Entry("b").status, p.b_status);
    EXPECT_EQ(Entry("c").countdown, p.c_countdown);
    EXPECT_EQ(Entry("c").status, p.c_status);
    EXPECT_EQ(Entry("d").status, 0);
  }
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, "b [1] status change 3 -> 0\xA1\xA1(by status timer)"), 1);
  EXPECT_EQ(Count(log, "(by status timer)"), 1);  // 7 stays quietly, 0 too
  EXPECT_EQ(Count(log, "me [0] status change 0 -> 7 (MyStatus )"), 1);

  // A fresh packet restarts the count.
  SetMultiServerStatus("b", 3, htonl(0x7F000002));
  EXPECT_EQ(Entry("b").countdown, 3);
  EXPECT_EQ(Entry("b").status, 3);
}

// The daemon may hear its own broadcast before its sender reports: the own
// entry then has its status but a countdown of 0, which must count as run
// out rather than wrap to 255 (which would stop the ageing for 255 passes).
TEST_F(ClusterTable, OwnCountdownNeverWraps) {
  FreshRecord("me", {"me", "b"});
  SetMultiServerStatus("me", 7, htonl(0x7F000001));
  SetMultiServerStatus("b", 5, htonl(0x7F000002));
  EXPECT_EQ(Entry("me").countdown, 0);  // own packets set no countdown
  SetMyServerStatus(7);
  EXPECT_EQ(Entry("me").countdown, 4);  // aged now: restarted at 5, then taken 1
  EXPECT_EQ(Entry("b").countdown, 2);
}

TEST_F(ClusterTable, OwnStatusFromTheDecisionSetsCountdownOnly) {
  struct Case {
    int32_t status;
    uint8_t countdown;
  };
  for (const Case& c : {Case{5, 10}, Case{4, 40}, Case{3, 2}, Case{7, 2}}) {
    SCOPED_TRACE(c.status);
    FreshRecord("me", {"b", "me"});
    SetMultiServerStatus("b", 3, 0);
    SetMyServerStatus2(c.status);
    EXPECT_EQ(Entry("me").status, c.status);
    EXPECT_EQ(Entry("me").countdown, c.countdown);
    EXPECT_EQ(Entry("b").countdown, 3);  // no ageing from the decision
    // The same status again leaves the countdown alone.
    Entry("me").countdown = 1;
    SetMyServerStatus2(c.status);
    EXPECT_EQ(Entry("me").countdown, 1);
  }
  EXPECT_GE(Count(MainLog(), "me [1] status change 0 -> 5 (MyStatus2)"), 1);
}

TEST_F(ClusterTable, ReceivedStatusUpdatesOnlyListedServers) {
  FreshRecord("me", {"me", "b"});
  SetMultiServerStatus("stranger", 3, htonl(0x7F000009));
  for (const ClusterServerEntry& e : pavyr->ClusterServers) {
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.address, 0u);
  }
  SetMultiServerStatus("b", 2, htonl(0x7F000002));
  EXPECT_EQ(Entry("b").running, 1);
  EXPECT_EQ(Entry("b").address, htonl(0x7F000002));
  SetMultiServerStatus("b", 3, htonl(0x7F000002));
  EXPECT_EQ(Entry("b").running, 1);  // only 2 and 7 move the mark
  SetMultiServerStatus("b", 7, htonl(0x7F000002));
  EXPECT_EQ(Entry("b").running, 0);
  SetMultiServerStatus("", 7, 1);  // an empty name is nobody, not a free slot
  for (int i = 2; i < kClusterServerMax; ++i) EXPECT_EQ(pavyr->ClusterServers[i].status, 0);
  EXPECT_EQ(Count(MainLog(), "b [1] status change 0 -> 2"), 1);
}

TEST(ClusterSender, StatusAndIntervalByDecisionState) {
  struct Case {
    const char* name;
    int32_t state, pf, ej_state, pfail_cldown, previous;
    std::vector<std::pair<const char*, int32_t>> table;  // own name is "me"
    int32_t status, interval;
  };
  const std::vector<Case> cases = {
      {"power-off", 4, 0, 0, 0, 7, {}, 4, 0},
      {"reboot", 53, 0, 0, 0, 7, {}, 4, 0},
      {"cluster power-fail jobs", 70, 1, 0, 0, 5, {}, 4, 0},
      {"power-fail jobs, cluster power-fail shutdown", 49, 1, 0, 1, 7, {{"me", 4}}, 5, 1},
      {"power-fail jobs, own entry power-off", 49, 1, 0, 0, 7, {{"b", 2}, {"me", 4}}, 4, 1},
      {"power-fail wait, own entry other", 69, 1, 0, 0, 7, {{"me", 3}}, 5, 1},
      {"power-fail wait, own entry missing", 69, 1, 0, 0, 7, {{"b", 4}}, 5, 1},
      {"power-fail jobs, empty table keeps the status", 49, 1, 0, 0, 7, {}, 7, 1},
      {"cluster idle", 64, 0, 0, 0, 7, {}, 2, 5},
      {"cluster idle, power fail", 64, 1, 0, 0, 7, {}, 5, 1},
      {"cluster pending", 65, 0, 0, 0, 2, {}, 3, 0},
      {"cluster request", 66, 0, 0, 0, 2, {}, 3, 0},
      {"cluster jobs running", 67, 0, 1, 0, 3, {}, 3, 0},
      {"cluster jobs finished", 67, 0, 3, 0, 3, {}, 4, 0},
      {"idle", 2, 0, 0, 0, 0, {}, 7, 5},
      {"idle, power fail", 2, 1, 0, 0, 7, {}, 5, 1},
      {"normal jobs", 50, 0, 1, 0, 7, {}, 7, 5},
      {"pending", 3, 0, 0, 0, 7, {}, 7, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterServerEntry table[kClusterServerMax] = {};
    for (size_t i = 0; i < c.table.size(); ++i) {
      std::strcpy(table[i].name, c.table[i].first);
      table[i].status = c.table[i].second;
    }
    SenderSnapshot in;
    in.decision_state = c.state;
    in.pf = c.pf;
    in.ej_state = c.ej_state;
    in.pfail_cldown = c.pfail_cldown;
    in.previous_status = c.previous;
    in.table = table;
    in.own_name = "me";
    const SenderChoice out = ChooseSenderStatus(in);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.interval, c.interval);
  }
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

TEST(ClusterPacket, WireBytes) {
  uint8_t out[48];
  std::memset(out, 0xEE, sizeof out);
  tarvex::daemon::EncodeClusterPacket("CL1", "node-a", 5, out);
  EXPECT_EQ(Hex(out, 48),
            "434c3100000000000000000000000000"   // "CL1"
            "6e6f64652d6100000000000000000000"   // "node-a"
            "05000000" "000000000000000000000000");
  // Names are cut to 15 characters, so byte 15 and 31 stay NUL.
  tarvex::daemon::EncodeClusterPacket("cluster-name-too-long", "0123456789abcdefXYZ", 0x104, out);
  EXPECT_EQ(Hex(out, 48),
            "636c75737465722d6e616d652d746f00"
            "30313233343536373839616263646500"
            "04010000" "000000000000000000000000");
}

TEST(ClusterPacket, OnlyExactly48BytesDecode) {
  uint8_t raw[64];
  std::memset(raw, 'A', sizeof raw);  // no terminators anywhere
  raw[32] = 3;
  raw[33] = raw[34] = raw[35] = 0;
  tarvex::daemon::ClusterPacket p;
  EXPECT_FALSE(tarvex::daemon::DecodeClusterPacket(raw, 47, &p));
  EXPECT_FALSE(tarvex::daemon::DecodeClusterPacket(raw, 49, &p));
  ASSERT_TRUE(tarvex::daemon::DecodeClusterPacket(raw, 48, &p));
  EXPECT_EQ(std::string(p.cluster_name), std::string(15, 'A'));
  EXPECT_EQ(std::string(p.server_name), std::string(15, 'A'));
  EXPECT_EQ(p.status, 3);
}

TEST(ClusterPacket, SendAddressMustParse) {
  struct Case {
    const char* text;
    bool ok;
  };
  for (const Case& c : {Case{"127.0.0.1", true}, Case{"255.255.255.255", true},
                        Case{"", false}, Case{"300.1.2.3", false}, Case{"1.2.3", false},
                        Case{"cluster-peer", false}, Case{"127.0.0.1 ", false}}) {
    SCOPED_TRACE(c.text);
    sockaddr_in to;
    EXPECT_EQ(tarvex::daemon::ClusterSendTarget(c.text, 4000, &to), c.ok);
    if (c.ok) {
      EXPECT_EQ(to.sin_family, AF_INET);
      EXPECT_EQ(to.sin_port, htons(4000));
    }
  }
  sockaddr_in to;
  EXPECT_FALSE(tarvex::daemon::ClusterSendTarget(nullptr, 4000, &to));
}

}  // namespace
