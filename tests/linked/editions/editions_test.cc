// Installed editions: the three layouts of an install root with their
// start-up lines and the service mode the daemon takes from them (through
// the linked set's start-up entry, so the mode can only come from
// Check_yr_option_reg), and message 240 with its requester rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "editions.h"
#include "log_records.h"
#include "linked_control.h"
#include "net_item.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "tree_conversion.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class EditionsTest : public ::testing::Test {
 protected:
  EditionsTest() {
    StartCommonShareMem();
    memset(&netItem, 0, sizeof netItem);
    snprintf(pavyr->CName, sizeof pavyr->CName, "%s", "srva");
  }
  ~EditionsTest() override { memset(&netItem, 0, sizeof netItem); }
  std::string Log() const { return root.Read("tarvexd.log"); }

  TempRoot root;
};

// The start-up's two steps: editions first, then the early tree set-up that
// sets the service mode.
int32_t StartUpServiceMode() {
  GetInstallOwn();
  pavyr->service = -1;
  yre_snmp_init();
  return pavyr->service;
}

// One install root per layout (a root of its own, never one nested in
// another: the install root goes back to the default when a root is gone).
TEST(Editions, LayoutsGiveTheirEditionsStartUpLinesAndServiceMode) {
  struct Case {
    const char* what;
    std::vector<const char*> files;
    std::vector<int> installed;
    int32_t service;
  };
  const Case cases[] = {
      {"build and YRL marker", {"libvelkor.so", "data/.Ordemix.vsk"},
       {kEditionYR, kEditionYR_E, kEditionYRL}, kServiceFull},
      {"a named build alone", {"libvelkorEL6.so"}, {kEditionYR, kEditionYR_E}, kServiceFull},
      {"IPMI library and YRL_M marker", {"libyripmi.so", "data/.OrdemixM.vsk"}, {kEditionYRL_M},
       kServiceSubordinate},
      {"nothing", {}, {kEditionYR_M}, kServiceSubordinate},
      // Not builds: another prefix, another suffix, a build in data/.
      {"look-alikes", {"xlibvelkor.so", "libvelkor.so.1", "data/libvelkor.so", "data/.Ordemix.vsk"},
       {kEditionYR_M}, kServiceSubordinate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot layout;
    StartCommonShareMem();
    memset(&netItem, 0, sizeof netItem);
    for (const char* f : c.files) layout.Write(f, "");
    EXPECT_EQ(StartUpServiceMode(), c.service);
    int want[kEditionCount] = {};
    for (int k : c.installed) want[k] = 1;
    for (int k = 0; k < kEditionCount; ++k) {
      EXPECT_EQ(pavyr->InstalledEditions[k].installed, want[k]) << kEditionLabels[k];
      EXPECT_STREQ(pavyr->InstalledEditions[k].origin1, "Linux");
      EXPECT_STREQ(pavyr->InstalledEditions[k].origin2, "CD-ROM");
    }
    // Entries 5 and 6 first, then all seven in table order.
    const std::vector<std::string> texts = LogTexts(layout.Read("tarvexd.log"));
    auto line = [&](const char* label, int k) {
      return std::string(label) + " [" + std::to_string(want[k]) + "][Linux][CD-ROM]";
    };
    int at = FindLine(texts, line("   YRL  ", kEditionYRL));
    EXPECT_GE(at, 0);
    EXPECT_EQ(FindLine(texts, line("   YRL_M", kEditionYRL_M)), at + 1);
    const char* labels[kEditionCount] = {"YR   ", "YR_E ", "YR_M ", "YRB_E", "YRB_M", "YRL  ",
                                         "YRL_M"};
    for (int k = 0; k < kEditionCount; ++k) {
      EXPECT_EQ(FindLine(texts, line(labels[k], k)), at + 2 + k) << labels[k];
    }
    const std::vector<LogRecord> records = LogRecords(layout.Read("tarvexd.log"));
    bool mode_line = false;
    for (const LogRecord& r : records) {
      mode_line = mode_line || (r.text == "YR option version..." &&
                                r.value == static_cast<uint32_t>(c.service));
    }
    EXPECT_TRUE(mode_line);
  }
}

TEST_F(EditionsTest, ServiceModeTable) {
  struct Case {
    std::vector<int> installed;
    int32_t service;
  };
  const Case cases[] = {
      {{kEditionYR}, kServiceFull},
      {{kEditionYR_E}, kServiceFull},
      {{kEditionYR, kEditionYR_M}, kServiceFull},  // a full edition wins
      {{kEditionYR_M}, kServiceSubordinate},
      {{kEditionYRL_M}, kServiceSubordinate},
      {{kEditionYR_M, kEditionYRL_M}, kServiceSubordinate},
      {{kEditionYRB_E}, kServiceNone},
      {{kEditionYRL}, kServiceNone},
      {{}, kServiceNone},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    int32_t installed[kEditionCount] = {};
    for (int k : cases[i].installed) installed[k] = 1;
    EXPECT_EQ(DecideServiceMode(installed), cases[i].service);
    for (int k = 0; k < kEditionCount; ++k) pavyr->InstalledEditions[k].installed = installed[k];
    EXPECT_EQ(Check_yr_option_reg(), cases[i].service);
    // The daemon's mode is whatever the routine answers, 0 included.
    pavyr->service = -1;
    yre_snmp_init();
    EXPECT_EQ(pavyr->service, cases[i].service);
  }
}

// ---- message 240 ------------------------------------------------------------------

class OwnByWexTest : public EditionsTest {
 protected:
  OwnByWexTest() { GetInstallOwn(); }
  // This server in the set as record 3 with code "GRP".
  void JoinSet() {
    netItem.myIndex = 3;
    snprintf(netItem.ServerList[3].name, sizeof netItem.ServerList[3].name, "%s", "srva");
    snprintf(netItem.ServerList[3].Code, sizeof netItem.ServerList[3].Code, "%s", "GRP");
  }
  static NetItemMessage Message(const char* code, const char* name, int32_t param,
                                const char* text) {
    NetItemMessage m = MakeNetItemMessage(code, name, PAVYR_REQUEST_KEYFDDATA, param);
    memcpy(m.value, text, strnlen(text, sizeof m.value));
    return m;
  }
};

TEST_F(OwnByWexTest, EntryIndexAndWhichText) {
  struct Case {
    int32_t param;
    int result;
    int entry;        // -1: nothing changes
    bool second;
  };
  const Case cases[] = {
      {18, 1, kEditionYR_M, true},   // above 15: the second text of entry param AND 15
      {2, 1, kEditionYR_M, false},
      {22, 1, kEditionYRL_M, true},
      {0, 1, kEditionYR, false},
      {16, 1, kEditionYR, true},
      {9, 1, -1, false},             // no entry 9 (and 25 AND 15 is 9)
      {25, 1, -1, false},
      {7, 1, -1, false},
      {-1, 0, -1, false},            // never indexes outside the table
      {-2147483647 - 1, 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    GetInstallOwn();
    NetItemMessage m = Message(kConsoleIdentityCode, "srva", c.param, "Keyfd-Media");
    EXPECT_EQ(SetOwnByWEX(&m, "10.0.0.9", 6000), c.result);
    for (int k = 0; k < kEditionCount; ++k) {
      const InstalledEdition& e = pavyr->InstalledEditions[k];
      const bool first_set = k == c.entry && !c.second;
      const bool second_set = k == c.entry && c.second;
      EXPECT_STREQ(e.origin1, first_set ? "Keyfd-Media" : "Linux") << k;
      EXPECT_STREQ(e.origin2, second_set ? "Keyfd-Media" : "CD-ROM") << k;
    }
  }
}

TEST_F(OwnByWexTest, TheTextIsBytes40To55Whole) {
  NetItemMessage m = Message(kConsoleIdentityCode, "srva", 3, "0123456789abcdefXYZ");
  EXPECT_EQ(SetOwnByWEX(&m, "10.0.0.9", 6000), 1);
  EXPECT_STREQ(pavyr->InstalledEditions[3].origin1, "0123456789abcdef");
}

TEST_F(OwnByWexTest, RequesterRule) {
  struct Case {
    const char* what;
    bool in_set;
    const char* code;
    const char* name;
    int result;
  };
  const Case cases[] = {
      {"console identity", false, kConsoleIdentityCode, "srva", 1},
      {"console identity, in the set", true, kConsoleIdentityCode, "srva", 1},
      {"console identity naming another computer", false, kConsoleIdentityCode, "srvb", 0},
      {"own name and own code", true, "GRP", "srva", 1},
      {"own name, another code", true, "OTHER", "srva", 0},
      {"own name, the subordinate default code", true, kSubordinateDefaultCode, "srva", 0},
      {"own code, another name", true, "GRP", "srvb", 0},
      {"own name and code, not in the set", false, "GRP", "srva", 0},
      {"console code with different case", false, "kestavin", "srva", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(&netItem, 0, sizeof netItem);
    netItem.myIndex = kNoItem;
    if (c.in_set) JoinSet();
    GetInstallOwn();
    NetItemMessage m = Message(c.code, c.name, 2, "Set");
    EXPECT_EQ(SetOwnByWEX(&m, "10.0.0.9", 6000), c.result);
    EXPECT_STREQ(pavyr->InstalledEditions[2].origin1, c.result == 1 ? "Set" : "Linux");
  }
}

}  // namespace
}  // namespace tarvex::test
