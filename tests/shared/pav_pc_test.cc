/*
 * Exercises the single static PavPc record that StartCommonShareMem zeroes and publishes through
 * pavyr, its entry tables filled by slot index, and the guard area check. GuardAreaBroken judges
 * the area from its bytes and gives a size for the report; CheckGuardArea logs that report to
 * tarvexd.log with the caller's tag and fills the area with 'Z' again. Logging tests run under a
 * TempRoot.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pav_pc.h"
#include "temp_root.h"

namespace {

TEST(PavPcRecord, StartZeroesAndPublishes) {
  StartCommonShareMem();
  ASSERT_NE(pavyr, nullptr);
  PavPc* first = pavyr;
  pavyr->PF = 1;
  pavyr->CName[0] = 'x';
  pavyr->GuardArea[10] = 'Z';
  // A second start returns 1, keeps the same address and wipes every value set above, the guard
  // byte included.
  EXPECT_EQ(StartCommonShareMem(), 1);
  EXPECT_EQ(pavyr, first);  // the one static record
  EXPECT_EQ(pavyr->PF, 0);
  EXPECT_EQ(pavyr->CName[0], '\0');
  EXPECT_EQ(pavyr->GuardArea[10], '\0');
}

int FakeKibVeskStop() { return 7; }
int FakeWaitTrelStartUp(time_t seconds) { return static_cast<int>(seconds); }

TEST(PavPcRecord, EntrySlotsFollowTheNameTables) {
  StartCommonShareMem();
  // Slot i is the member named kUpsEntryNames[i]: a binder fills by index.
  EXPECT_STREQ(kUpsEntryNames[1], "KibVeskStop");
  EXPECT_STREQ(kUpsEntryNames[15], "WaitTrelStartUp");
  // Slots follow kUpsEntryNames order, so index 1 must land in KibVeskStop and 15 in
  // WaitTrelStartUp; slots left unfilled stay null after the zeroing start.
  ASSERT_TRUE(SetEntrySlot(&pavyr->UpsEntry, kUpsEntryCount, 1,
                           reinterpret_cast<void*>(&FakeKibVeskStop)));
  ASSERT_TRUE(SetEntrySlot(&pavyr->UpsEntry, kUpsEntryCount, 15,
                           reinterpret_cast<void*>(&FakeWaitTrelStartUp)));
  ASSERT_NE(pavyr->UpsEntry.KibVeskStop, nullptr);
  EXPECT_EQ(pavyr->UpsEntry.KibVeskStop(), 7);
  EXPECT_EQ(pavyr->UpsEntry.WaitTrelStartUp(300), 300);
  EXPECT_EQ(pavyr->UpsEntry.KibVeskGet, nullptr);
  EXPECT_EQ(pavyr->UpsEntry.SetUpsSyncActivebySnmp, nullptr);

  EXPECT_STREQ(kHuxApiNames[7], "HuxServerShutdown");
  EXPECT_STREQ(kIpmiEntryNames[5], "YR_ChassisControl");
  EXPECT_FALSE(SetEntrySlot(&pavyr->HuxApi, kHuxApiCount, kHuxApiCount, nullptr));
  EXPECT_FALSE(SetEntrySlot(&pavyr->IpmiEntry, kIpmiEntryCount, -1, nullptr));
}

TEST(GuardArea, BreakSizeRule) {
  struct Case {
    const char* name;
    int first_z;       // position of the first 'Z' (-1: none), area else '\0'
    bool first_is_z;
    bool last_is_z;
    bool broken;
    int size;
  };
  // Intact means both end bytes are 'Z'; otherwise size is the index of the first 'Z': 0 when byte
  // 0 is one, 7 in the third case, 4095 when only the last byte is, and 4096 when there is none.
  const Case cases[] = {
      {"intact ends", -1, true, true, false, 0},
      {"first Z, last not", -1, true, false, true, 0},
      {"first not, Z at 7", 7, false, false, true, 7},
      {"no Z at all", -1, false, false, true, 4096},
      {"first not, only the last is Z", -1, false, true, true, 4095},
  };
  for (const Case& c : cases) {
    char area[kGuardAreaSize];
    std::memset(area, 0, sizeof area);
    if (c.first_z >= 0) area[c.first_z] = 'Z';
    if (c.first_is_z) area[0] = 'Z';
    if (c.last_is_z) area[kGuardAreaSize - 1] = 'Z';
    int size = -1;
    EXPECT_EQ(GuardAreaBroken(area, &size), c.broken) << c.name;
    if (c.broken) {
      EXPECT_EQ(size, c.size) << c.name;
    }
  }
}

TEST(GuardArea, CheckLogsWithItsTagAndRepairs) {
  tarvex::test::TempRoot root;
  StartCommonShareMem();
  FillGuardArea(pavyr);
  CheckGuardArea("m1");  // intact: nothing logged
  EXPECT_EQ(root.Read("tarvexd.log").find("Wall"), std::string::npos);

  // Twelve 'a' bytes put the first 'Z' of the filled area at index 12, so size is 12, [0] and
  // [end] show the 'a' and 'q' written here, and [size] shows that 'Z'.
  std::memset(pavyr->GuardArea, 'a', 12);  // an overrun from the field before
  pavyr->GuardArea[kGuardAreaSize - 1] = 'q';
  CheckGuardArea("r2");
  const std::string log = root.Read("tarvexd.log");
  EXPECT_NE(log.find("r2***!! Wall !!**** size:12 [0]=[0x61] [size]=[0x5a] [end]=[0x71]"),
            std::string::npos)
      << log;
  for (size_t i = 0; i < kGuardAreaSize; ++i) {
    ASSERT_EQ(pavyr->GuardArea[i], 'Z') << i;
  }

  std::memset(pavyr->GuardArea, 0, kGuardAreaSize);  // no 'Z' left: size 4096
  // The tag is written directly before "***!! Wall", so " ****" yields " *******".
  CheckGuardArea(" ****");
  EXPECT_NE(root.Read("tarvexd.log")
                .find(" *******!! Wall !!**** size:4096 [0]=[0x00] [size]=[0x00] [end]=[0x00]"),
            std::string::npos);
  EXPECT_EQ(pavyr->GuardArea[0], 'Z');
}

TEST(GuardArea, CheckBeforeTheRecordExistsDoesNothing) {
  PavPc* saved = pavyr;
  // With pavyr null the check must return without touching memory; the saved pointer is restored
  // for later tests.
  pavyr = nullptr;
  CheckGuardArea("m1");
  pavyr = saved;
}

}  // namespace
