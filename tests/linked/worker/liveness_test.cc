// The worker's liveness pass: silence limits by role, the reboot
// tolerance, the states that never time out, the "I can't hear" report,
// and silence measured on the monotonic clock.
#include <gtest/gtest.h>

#include <memory>

#include "exchange_fixture.h"
#include "liveness.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class LivenessTest : public ExchangeTest {
 protected:
  // srv0 is this server; srv1 the record under test.
  void Role(bool master_capable) {
    Servers({master_capable ? 1 : 2, 1, 1}, 0);
    netItem.CheckCounter = 20;
    clock.Advance(10'000'000);  // the monotonic clock well past its start
  }
  // Record i heard `ago` seconds before the monotonic now (-1: never).
  void Heard(int i, int32_t ago) {
    netItem.ServerList[i].lastHeardMono = ago < 0 ? 0 : MonoStamp() - ago;
  }
};

TEST_F(LivenessTest, SilenceLimitsByRoleAndState) {
  struct Case {
    const char* what;
    bool capable;
    int32_t run_flag;
    int32_t checker;  // before the pass
    int32_t ago;      // seconds since last heard (-1 never)
    int32_t want_flag;
    int32_t want_checker;
  };
  const Case cases[] = {
      {"control terminal: 60 cycles", true, 2, 59, 10, 2, 60},
      {"control terminal: 61 cycles", true, 2, 60, 10, 0, 61},
      {"control terminal: 50 s", true, 2, 5, 50, 2, 6},
      {"control terminal: 51 s", true, 2, 5, 51, 0, 6},
      {"linked terminal: 120 cycles", false, 2, 119, 179, 2, 120},
      {"linked terminal: 121 cycles", false, 2, 120, 10, 0, 121},
      {"linked terminal: 181 s", false, 64, 5, 181, 0, 6},
      {"never heard", true, 3, 5, -1, 0, 6},
      {"first cycles are never judged", true, 2, 1, 9999, 2, 2},
      {"reboot tolerated: 93 cycles, 2400 s", true, 53, 92, 2400, 53, 93},
      {"reboot beyond 93 cycles", true, 53, 93, 10, 0, 94},
      {"reboot beyond 2400 s", false, 224, 5, 2401, 0, 6},
      {"ordered off never times out", true, 4, 500, 9999, 4, 500},
      {"off after power failure", true, 14, 500, 9999, 14, 501},
      {"waiting for power-on", true, 15, 500, 9999, 15, 501},
      {"power-fail shutdown", false, 49, 500, 9999, 49, 501},
      {"unfixed counts", true, 0, 9998, 10, 0, 9999},
      {"unfixed stops at 10000", true, 0, 10000, 10, 0, 10000},
      {"master stopped is left alone", true, 193, 7, 9999, 193, 7},
  };
  for (const Case& c : cases) {
    Role(c.capable);
    auto& s = netItem.ServerList[1];
    s.RunFlag = c.run_flag;
    s.RunFlag_checker = c.checker;
    Heard(1, c.ago);
    CheckNetItemServerStatus();
    EXPECT_EQ(s.RunFlag, c.want_flag) << c.what;
    EXPECT_EQ(s.RunFlag_checker, c.want_checker) << c.what;
  }
}

TEST_F(LivenessTest, EarlyCyclesMarkNothingUnfixed) {
  Role(true);
  netItem.CheckCounter = 15;
  netItem.ServerList[1].RunFlag = kRunFlagNormal;
  netItem.ServerList[1].RunFlag_checker = 100;
  CheckNetItemServerStatus();
  EXPECT_EQ(netItem.ServerList[1].RunFlag, kRunFlagNormal);
  EXPECT_EQ(netItem.changeCounter, 1);
  netItem.CheckCounter = 16;
  CheckNetItemServerStatus();
  EXPECT_EQ(netItem.ServerList[1].RunFlag, PAVYR_UNFIXED);
}

// A silent master becomes 193 and the master is lost; a silent record that
// still says 192 but is not the master must not unseat the real one.
TEST_F(LivenessTest, SilentMasterAndStaleMasterRecord) {
  Role(true);
  netItem.ServerList[1].RunFlag = PAVYR_M_MASTER;
  netItem.ServerList[1].RunFlag_checker = 80;
  netItem.ServerList[2].RunFlag = PAVYR_M_MASTER;
  netItem.ServerList[2].RunFlag_checker = 5;
  Heard(2, 1);
  netItem.MasterIndex = 2;
  CheckNetItemServerStatus();
  EXPECT_EQ(netItem.ServerList[1].RunFlag, PAVYR_M_MASTER_STOPED);
  EXPECT_EQ(netItem.MasterIndex, 2);
  netItem.ServerList[2].RunFlag_checker = 80;
  CheckNetItemServerStatus();
  EXPECT_EQ(netItem.ServerList[2].RunFlag, PAVYR_M_MASTER_STOPED);
  EXPECT_EQ(netItem.MasterIndex, kNoItem);
  EXPECT_NE(Log().find("YRserver check: [srv2] status:0xc0 -> PAVYR_M_MASTER_STOPED (81)"),
            std::string::npos);
}

// This server does not hear its own reports: reported every 512th cycle.
TEST_F(LivenessTest, ICantHearEvery512thCycle) {
  Role(true);
  auto& me = netItem.ServerList[0];
  me.RunFlag = kRunFlagNormal;
  me.RunFlag_checker = 100;
  for (int i = 0; i < 1100; ++i) CheckNetItemServerStatus();
  // 512 and 1024: the line, and a control terminal marks itself unfixed.
  EXPECT_EQ(CountOf(Log(), "YRserver check: [srv0] is me. I can't hear!? [last:0]"), 1);
  EXPECT_EQ(me.RunFlag, PAVYR_UNFIXED);

  Role(false);
  me.RunFlag = kRunFlagNormal;
  me.RunFlag_checker = 511;
  CheckNetItemServerStatus();
  EXPECT_EQ(me.RunFlag_checker, 0) << "a linked terminal starts counting again";
  EXPECT_EQ(me.RunFlag, kRunFlagNormal);

  me.RunFlag_checker = 511;
  netItem.SendIP.Changed = 1;
  const int32_t before = netItem.changeCounter;
  CheckNetItemServerStatus();
  EXPECT_EQ(me.RunFlag_checker, 512) << "not judged while the send address is switched";
  EXPECT_EQ(netItem.changeCounter, before);
}

TEST_F(LivenessTest, UnsetAddressOnAControlTerminalIsUnfixed) {
  Role(true);
  snprintf(netItem.ServerList[1].IpAddress, 35, "%s", "0.0.0.0");
  netItem.ServerList[1].RunFlag = kRunFlagNormal;
  Heard(1, 1);
  CheckNetItemServerStatus();
  EXPECT_EQ(netItem.ServerList[1].RunFlag, PAVYR_UNFIXED);
  Role(false);
  snprintf(netItem.ServerList[1].IpAddress, 35, "%s", "0.0.0.0");
  netItem.ServerList[1].RunFlag = kRunFlagNormal;
  Heard(1, 1);
  CheckNetItemServerStatus();
  EXPECT_EQ(netItem.ServerList[1].RunFlag, kRunFlagNormal);
}

// A wall-clock step (NTP, the console setting the time) does not make a
// peer heard a second ago look silent.
TEST_F(LivenessTest, WallClockStepIsNotSilence) {
  Role(true);
  auto& s = netItem.ServerList[1];
  s.RunFlag = kRunFlagNormal;
  MarkHeard(s, static_cast<int32_t>(WallSeconds()), MonoStamp());
  s.RunFlag_checker = 10;
  clock.SetWall(kWall + 3600);
  clock.Advance(1000);
  CheckNetItemServerStatus();
  EXPECT_EQ(s.RunFlag, kRunFlagNormal);
  clock.SetWall(kWall - 3600);
  CheckNetItemServerStatus();
  EXPECT_EQ(s.RunFlag, kRunFlagNormal);
  clock.Advance(51000);
  CheckNetItemServerStatus();
  EXPECT_EQ(s.RunFlag, PAVYR_UNFIXED);
}

}  // namespace
}  // namespace tarvex::test
