// Network tree conversion and linked-set setup: golden runtime files from the
// fixture trees, the lasting UPS index, gaps, fallbacks, subordinate mode,
// hostile trees and the table invariants every user of netItem relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "linked_setup.h"
#include "linked_test_support.h"
#include "tree_builder.h"
#include "tree_conversion.h"
#include "net_item_message.h"
#include "tree_names.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Returns the folder name unchanged. Every path built from a folder constant goes through it.
std::string Euc(const char* folder) { return folder; }

class TreeSetupTest : public LinkedTest {
 protected:
  // The order matters: conversion writes the item list yr_e_net.vsk from the tree, and setup
  // builds the table from that list. Tests that call setup alone write yr_e_net.vsk themselves.
  void Run(const std::string& tree) {
    WriteData("yr_e_net.ini", tree);
    ConvertNetworkTree(ctx);
    SetupLinkedSet(ctx, *table, *save);
  }
  // Checks that servers and items point at each other. Each item a server lists must list that
  // server back exactly once, and each server an item lists must list that item. Each used UPS
  // info slot n must name a valid item whose address maps to kUpsInfoBase + n in UPSinfo.ini: with
  // these fixtures slot 0 holds 1000 and slot 2 holds 1002.
  void CheckInvariants() {
    const NetItem& t = *table;
    for (int s = 0; s < kMaxServers; ++s) {
      const NetItemServer& srv = t.ServerList[s];
      // Records with an empty name are unused and have no links to check.
      if (srv.name[0] == '\0') continue;
      int used = 0;
      for (int i = 0; i < kMaxSnmp; ++i) {
        // All kMaxSnmp slots are scanned, not just the first snmpCount. A link left past the count
        // makes used differ from snmpCount and fails.
        if (srv.snmp[i] == kNoItem) continue;
        ++used;
        const NetItemSnmp& item = t.SnmpList[srv.snmp[i]];
        int back = 0;
        // Counting the matches, rather than stopping at the first, catches a server listed twice
        // as well as one missing.
        for (int k = 0; k < item.serverCount; ++k) back += item.server[k] == s;
        EXPECT_EQ(back, 1) << "server " << s << " item " << srv.snmp[i];
      }
      EXPECT_EQ(used, srv.snmpCount) << "server " << s;
    }
    for (int k = 0; k < kMaxSnmp; ++k) {
      const NetItemSnmp& item = t.SnmpList[k];
      EXPECT_LE(item.sameCount, kMaxSame);
      for (int i = 0; i < item.serverCount; ++i) {
        const NetItemServer& srv = t.ServerList[item.server[i]];
        bool listed = false;
        for (int j = 0; j < srv.snmpCount; ++j) listed = listed || srv.snmp[j] == k;
        EXPECT_TRUE(listed) << "item " << k;
      }
    }
    for (int n = 0; n < kUpsInfoSlots; ++n) {
      int32_t k = t.UPSinfoIndexToSnmpListIndex[n];
      // -1 marks a UPS info slot that no item in the table holds.
      if (k == -1) continue;
      ASSERT_TRUE(ValidIndex(k, kMaxSnmp));
      EXPECT_EQ(std::to_string(kUpsInfoBase + n),
                IniRead(kUpsInfoFile, "index", t.SnmpList[k].IpAddress));
    }
  }
  // Linear search by name; returns -1 when no record has that name.
  int ServerIndex(const char* name) {
    for (int s = 0; s < kMaxServers; ++s) {
      if (strcmp(table->ServerList[s].name, name) == 0) return s;
    }
    return -1;
  }
  // Same search over the SNMP records; names are compared as stored.
  int SnmpIndex(const char* name) {
    for (int k = 0; k < kMaxSnmp; ++k) {
      if (strcmp(table->SnmpList[k].name, name) == 0) return k;
    }
    return -1;
  }
};

// The checked-in tree files must equal what FixtureTree generates now. The failure message names
// the command that rewrites them.
TEST(FixtureTrees, CheckedInTreesMatchTheGenerator) {
  for (const std::string& name : FixtureNames()) {
    EXPECT_EQ(ReadFile(LinkedTestFile("trees/" + name + ".ini")), FixtureTree(name))
        << name << ": run linked_tree_gen tests/linked/set/trees";
  }
}

TEST_F(TreeSetupTest, TwoGroupTreeGivesTheGoldenRuntimeFiles) {
  // snmp.vsk is written before the start. The per-address section supplies
  // PowerFailOffDelayTime=20 for upsa1, and the UPS_IP7 key is already there; the golden files fix
  // what conversion leaves of both.
  WriteData("snmp.vsk", "[SNMP]\nUPS_IP7=10.0.0.7\n\n[192.168.10.101]\nPowerFailOffDelayTime=20\n");
  Run(ReadFile(LinkedTestFile("trees/two_groups.ini")));
  ExpectGolden("two_groups_yr_e_net.vsk", ReadData("yr_e_net.vsk"));
  ExpectGolden("two_groups_snmp.vsk", ReadData("snmp.vsk"));
  ExpectGolden("two_groups_UPSinfo.ini", ReadData("UPS/UPSinfo.ini"));

  const NetItem& t = *table;
  EXPECT_EQ(t.ServerCount, 2);  // srva, clia
  EXPECT_EQ(t.SnmpCount, 2);    // upsa1, upsa2
  EXPECT_EQ(t.myIndex, ServerIndex("srva"));
  EXPECT_TRUE(SelfInSet(t));
  EXPECT_EQ(t.MasterIndex, kNoItem);
  // These values come from the group's settings in the tree. A group without settings gives
  // SnmpErrorTime 60 and report_wait 60.
  EXPECT_EQ(t.SnmpErrorShutdown, 1);
  EXPECT_EQ(t.SnmpErrorTime, 90);
  EXPECT_EQ(t.report_wait, 120);
  // Other groups follow, typed +800, not counted.
  EXPECT_EQ(t.ServerList[ServerIndex("srvb")].type, 801);
  EXPECT_EQ(t.SnmpList[SnmpIndex("upsb1")].type, 800);
  EXPECT_EQ(t.SnmpList[SnmpIndex("devb1")].type, 803);
  EXPECT_STREQ(t.ServerList[ServerIndex("srvb")].Code, "betaCode");
  // Both servers of group A are fed by both UPS units, in link order.
  for (const char* name : {"srva", "clia"}) {
    const NetItemServer& srv = t.ServerList[ServerIndex(name)];
    ASSERT_EQ(srv.snmpCount, 2) << name;
    EXPECT_EQ(srv.snmp[0], SnmpIndex("upsa1"));
    EXPECT_EQ(srv.snmp[1], SnmpIndex("upsa2"));
    EXPECT_EQ(srv.snmp[2], kNoItem);
    EXPECT_STREQ(srv.Code, "alphaCode");
    // Setup leaves pfailLogged at 1 and disk_action at kNoItem for each server of the own group.
    EXPECT_EQ(srv.pfailLogged, 1);
    EXPECT_EQ(srv.disk_action, kNoItem);
  }
  EXPECT_EQ(t.ServerList[ServerIndex("clia")].Oldlinux, 1);
  const NetItemSnmp& ups = t.SnmpList[SnmpIndex("upsa1")];
  EXPECT_EQ(ups.MinNeed, 2);
  EXPECT_EQ(ups.HighTransferVolt, 110);
  EXPECT_EQ(ups.LowTemp, 0);
  EXPECT_EQ(ups.HighTemp, 65);
  EXPECT_EQ(ups.Power_fail_wait, 30);
  EXPECT_EQ(ups.PowerFailOffDelayTime, 20);
  // upsa1 ends setup with shareDiskStatus 99 from this tree.
  EXPECT_EQ(ups.shareDiskStatus, 99);
  EXPECT_STREQ(ups.Community, "pubA");
  // A record past the used ones ends the whole-table loops.
  EXPECT_EQ(t.ServerList[3].name[0], '\0');
  CheckInvariants();
}

// A full set (130 servers, 130 UPS units) through conversion and setup with
// trace mode on, against files the per-key reading of the tree produced; a
// second start leaves the item list, the UPS indexes and the status file as
// they were (the trace dump's keys hold blanks: they are replaced in place,
// not added again).
TEST_F(TreeSetupTest, FullSetGivesTheGoldenRuntimeFiles) {
  // With trace mode on, setup also writes the trace dump into the status file, which the fourth
  // golden file covers.
  ctx.CName = kFullSetSelf;
  ctx.TraceMode = 1;
  Run(FullSetTree());
  // Only the own group is counted: 10 servers and 10 UPS units out of the 130 of each in the tree.
  ASSERT_EQ(table->ServerCount, 10);
  ASSERT_EQ(table->SnmpCount, 10);
  const char* const files[][2] = {{"yr_e_net.vsk", "full_set_yr_e_net.vsk"},
                                  {"UPS/UPSinfo.ini", "full_set_UPSinfo.ini"},
                                  {"snmp.vsk", "full_set_snmp.vsk"},
                                  {"yr_e_net_d.vsk", "full_set_yr_e_net_d.vsk"}};
  for (const auto& f : files) ExpectGolden(f[1], ReadData(f[0]));
  CheckInvariants();

  // An hour later the same tree must leave the item list, UPSinfo.ini and the status file
  // byte-identical to the golden files. snmp.vsk is not compared after the second start.
  clock.Advance(3600 * 1000);
  Run(FullSetTree());
  for (const auto& f : {files[0], files[1], files[3]}) {
    EXPECT_EQ(ReadData(f[0]), ReadFile(LinkedTestFile(std::string("golden/") + f[1]))) << f[0];
  }
}

TEST_F(TreeSetupTest, SecondStartKeepsTheUpsIndexAndNewUnitsGetTheNext) {
  Run(FixtureTree("two_groups"));
  // Both indexes and the DATE of a1's section are saved to compare after a second start.
  const std::string a1 = IniRead(kUpsInfoFile, "index", "192.168.10.101");
  const std::string a2 = IniRead(kUpsInfoFile, "index", "192.168.10.102");
  const std::string date = IniRead(kUpsInfoFile, a1, "DATE");
  ASSERT_EQ(a1, "1000");

  TreeBuilder tree;
  TreeGroup& g = tree.AddGroup("GroupA");
  // upsa2 leaves the tree, and upsnew comes in ahead of upsa1 in the listing.
  g.leaves = {{"srva", "192.168.10.1", 1, 0, {}},
              {"upsnew", "192.168.10.150", 0, 0, {}},
              {"upsa1", "192.168.10.101", 0, 0, {}}};
  // The hour's advance means a DATE rewritten on this start would differ from the saved one.
  clock.Advance(3600 * 1000);
  Run(tree.Ini());
  EXPECT_EQ(IniRead(kUpsInfoFile, "index", "192.168.10.101"), a1);
  EXPECT_EQ(IniRead(kUpsInfoFile, "index", "192.168.10.102"), a2);  // left the tree, kept
  EXPECT_EQ(IniRead(kUpsInfoFile, a1, "DATE"), date);  // section untouched
  // The new unit gets 1002, not a reused number. 1000 stays with upsa1 and a2 keeps its entry
  // although its unit is gone.
  EXPECT_EQ(IniRead(kUpsInfoFile, "index", "192.168.10.150"), "1002");
  EXPECT_EQ(IniRead(kUpsInfoFile, "1002", "path"), "UPS01");
  EXPECT_EQ(IniRead(kUpsInfoFile, "1002", "OLD_DATE"), kIniMissing);
  // A slot is an index minus the base: 1002 is slot 2 and 1000 is slot 0. Slot 1, the departed
  // upsa2, maps to -1 because no item holds that unit.
  EXPECT_EQ(table->UPSinfoIndexToSnmpListIndex[2], SnmpIndex("upsnew"));
  EXPECT_EQ(table->UPSinfoIndexToSnmpListIndex[1], -1);
  EXPECT_EQ(table->UPSinfoIndexToSnmpListIndex[0], SnmpIndex("upsa1"));
  CheckInvariants();
}

// A UPS address holding a blank became a key of UPS/UPSinfo.ini and of
// [UPSTRAP] that no read ever found again: every start gave it a new index
// and the files grew. Such an address now gets no index, and repeated starts
// leave the files as they were.
TEST_F(TreeSetupTest, UpsAddressWithABlankGetsNoIndexAndTheFilesStopGrowing) {
  TreeBuilder tree;
  TreeGroup& g = tree.AddGroup("GroupA");
  g.leaves = {{"srva", "192.168.10.1", 1, 0, {}},
              {"upsbad", "192.168.10.101 b", 0, 0, {}},
              {"upsgood", "192.168.10.102", 0, 0, {}}};
  TreeGroup& other = tree.AddGroup("GroupB");
  // A host name also gets no index: the UPS of group B is left out of the index and of [UPSTRAP]
  // too.
  other.leaves = {{"srvb", "192.168.20.1", 1, 0, {}}, {"upsb", "ups-b.example", 0, 0, {}}};
  Run(tree.Ini());
  const std::string info = ReadData("UPS/UPSinfo.ini");
  const std::string items = ReadData("yr_e_net.vsk");
  // Starts 2 and 3 each come an hour later. Both files must match the first start byte for byte.
  for (int start = 2; start <= 3; ++start) {
    clock.Advance(3600 * 1000);
    Run(tree.Ini());
    EXPECT_EQ(ReadData("UPS/UPSinfo.ini"), info) << "start " << start;
    EXPECT_EQ(ReadData("yr_e_net.vsk"), items) << "start " << start;
  }
  // upsgood gets 1000. The index key of the [index] section reads 1001, one past the only index
  // handed out.
  EXPECT_EQ(IniRead(kUpsInfoFile, "index", "192.168.10.102"), "1000");
  EXPECT_EQ(IniRead(kUpsInfoFile, "index", "index"), "1001");
  EXPECT_EQ(info.find("192.168.10.101"), std::string::npos);
  EXPECT_EQ(items.find("192.168.10.101 b="), std::string::npos);  // no trap index
  EXPECT_EQ(items.find("ups-b.example="), std::string::npos);
  EXPECT_EQ(Item("UPSTRAP", "192.168.10.102"), "1000");
  EXPECT_EQ(Item("UPS01", "IpAddress"), "192.168.10.101 b");  // a value: kept as it is

  // The bad unit still has a record with its address as written. Slot 0 of the UPS info map goes
  // to upsgood.
  const int bad = SnmpIndex("upsbad");
  ASSERT_GE(bad, 0);
  EXPECT_STREQ(table->SnmpList[bad].IpAddress, "192.168.10.101 b");
  EXPECT_EQ(table->UPSinfoIndexToSnmpListIndex[0], SnmpIndex("upsgood"));
  CheckInvariants();
  const std::string log = Log();
  EXPECT_NE(log.find("UPS address [192.168.10.101 b] is no IPv4 address: no index"),
            std::string::npos);
  EXPECT_NE(log.find("SNMP(0)[upsbad] address [192.168.10.101 b] is no IPv4 address"),
            std::string::npos);
  // No write was refused, so the bad address never reached the writer as a key or section name.
  EXPECT_EQ(log.find("refused"), std::string::npos);  // nothing reached the writer
}

// Accepted text is four decimal fields of one to three digits, each at most 255; leading zeros are
// allowed within three digits. Blanks, signs, a trailing newline, a missing or extra field, an
// empty field and letters all fail.
TEST(TreeAddresses, OnlyDottedIpv4TextIsAKeyOrSection) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.10.101", true}, {"0.0.0.0", true},          {"255.255.255.255", true},
      {"010.001.1.1", true},    {"192.168.10.101 b", false}, {" 192.168.10.1", false},
      {"192.168.10.1 ", false}, {"192.168.10.256", false},   {"192.168.10", false},
      {"1.2.3.4.5", false},     {"1..3.4", false},           {"1.2.3.", false},
      {"0001.2.3.4", false},    {"a.b.c.d", false},          {"host.example", false},
      {"", false},              {"<default>", false},        {"---------", false},
      {"1.2.3.4\n", false},     {"-1.2.3.4", false},         {"+1.2.3.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDottedIpv4(c.text), c.ok) << "[" << c.text << "]";
}

// A group with nothing but a server gets the defaults. They are written under two names, SendIp,
// Port and Security in the item list, and SEND_IP, PORT and NAME in snmp.vsk.
TEST_F(TreeSetupTest, GroupWithoutSettingsTakesTheDefaults) {
  TreeBuilder tree;
  TreeGroup& g = tree.AddGroup("GroupA");
  g.leaves = {{"srva", "192.168.10.1", 1, 0, {}}};
  Run(tree.Ini());
  EXPECT_EQ(Item("SNMP", "SendIp"), "255.255.255.255");
  EXPECT_EQ(Item("SNMP", "Port"), "6000");
  EXPECT_EQ(Item("SNMP", "Security"), "KWELDmox");
  EXPECT_EQ(Item("SNMP", kCommunityKey), "quendy");
  EXPECT_EQ(Item("SNMP", "report_wait"), "1");
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "SEND_IP"), "255.255.255.255");
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "PORT"), "6000");
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "NAME"), "KWELDmox");
  EXPECT_EQ(table->SnmpErrorTime, 60);
  // The default report_wait of 1 in the item list becomes 60 in the table.
  EXPECT_EQ(table->report_wait, 60);
}

// Conversion stops at the first missing child number. The search for this server's node still
// looks past the gap, so MyPath finds srva.
TEST_F(TreeSetupTest, GapInTheChildrenEndsTheConversionButNotTheSearch) {
  TreeBuilder tree;
  TreeGroup& g = tree.AddGroup("GroupA");
  g.leaves = {{"upsa1", "192.168.10.101", 0, 0, {}},
              {"srvx", "192.168.10.9", 1, 0, {}},
              {"srva", "192.168.10.1", 1, 0, {}}};
  // The control folder lists Item00 and Item02 without Item01.
  std::string ini = tree.Ini();
  // srva is the second child of the control folder.
  const std::string listing = "Item01=" + TreeBuilder::LeafPath("GroupA", g.leaves[2]) + "\n";
  ASSERT_NE(ini.find(listing), std::string::npos);
  // Only the first six characters, "Item01", are replaced. srva is then listed as Item02 and
  // Item01 is missing.
  ini.replace(ini.find(listing), 6, "Item02");
  WriteData("yr_e_net.ini", ini);
  ASSERT_TRUE(ConvertNetworkTree(ctx));
  EXPECT_EQ(Item("SNMP", "MyPath"), TreeBuilder::LeafPath("GroupA", g.leaves[2]));
  // upsa1 and srvx come before the gap and are converted. srva, behind it, is not.
  EXPECT_EQ(Item("Item", "Item00"), "UPS00");
  EXPECT_EQ(Item("Item", "Item01"), "Server01");
  EXPECT_EQ(Item("Item", "Item02"), kIniMissing);
  SetupLinkedSet(ctx, *table, *save);
  // Setup sees only srvx, so this server has no record.
  EXPECT_EQ(table->ServerCount, 1);
  EXPECT_EQ(table->myIndex, kNoItem);  // its own node sat behind the gap
  EXPECT_FALSE(SelfInSet(*table));
}

TEST_F(TreeSetupTest, ItemListGapStopsTheSetup) {
  // The list jumps from Item01 to Item03. Setup reads up to the first missing number, so UPS03
  // never enters the table.
  WriteData("yr_e_net.vsk",
            "[SNMP]\nMyName=srva\n\n[Item]\nItem00=Server00\nItem01=UPS01\nItem03=UPS03\n\n"
            "[Server00]\nname=srva\ntype=1\nIpAddress=10.0.0.1\n\n"
            "[UPS01]\nname=u1\ntype=0\nIpAddress=10.0.0.101\n\n"
            "[UPS03]\nname=u3\ntype=0\nIpAddress=10.0.0.103\n");
  SetupLinkedSet(ctx, *table, *save);
  EXPECT_EQ(table->ServerCount, 1);
  EXPECT_EQ(table->SnmpCount, 1);
  EXPECT_STREQ(table->SnmpList[0].name, "u1");
  // The second SNMP record stays empty: UPS03 was never read.
  EXPECT_EQ(table->SnmpList[1].IpAddress[0], '\0');  // empty address: no UPS index either
}

// Neither server has a UPS, so this server's power items fall back to the group's devices, in
// listing order. The device addresses also fill the UPS_IP keys of snmp.vsk.
TEST_F(TreeSetupTest, ServerWithoutPowerUnitsFallsBackToTheLinkedDevices) {
  TreeBuilder tree;
  TreeGroup& g = tree.AddGroup("GroupA");
  g.leaves = {{"srva", "192.168.10.1", 1, 0, {}},
              {"clia", "192.168.10.2", 2, 0, {}},
              {"dev1", "192.168.10.201", 3, 0, {}},
              {"dev2", "192.168.10.202", 3, 0, {}}};
  Run(tree.Ini());
  const NetItemServer& me = table->ServerList[table->myIndex];
  ASSERT_EQ(me.snmpCount, 2);
  EXPECT_EQ(me.snmp[0], SnmpIndex("dev1"));
  EXPECT_EQ(me.snmp[1], SnmpIndex("dev2"));
  // Users: both servers of the group; peers: the other device of the folder.
  const NetItemSnmp& dev = table->SnmpList[SnmpIndex("dev1")];
  // dev1's users are the two servers of the group. dev2 is its only peer, since both sit in the
  // same device folder.
  EXPECT_EQ(dev.userCount, 2);
  ASSERT_EQ(dev.sameCount, 1);
  EXPECT_EQ(dev.same[0], SnmpIndex("dev2"));
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_IP"), "192.168.10.201");
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_IP1"), "192.168.10.202");
  CheckInvariants();
}

// Five units share three addresses. All five feed the server, but snmp.vsk gets one UPS_IP key per
// distinct address.
TEST_F(TreeSetupTest, RepeatedUpsAddressesGiveOneLibraryKeyEach) {
  TreeBuilder tree;
  TreeGroup& g = tree.AddGroup("GroupA");
  g.leaves = {{"srva", "192.168.10.1", 1, 0, {}},
              {"u1", "192.168.10.101", 0, 0, {}},
              {"u1again", "192.168.10.101", 0, 0, {}},
              {"u2", "192.168.10.102", 0, 0, {}},
              {"u2again", "192.168.10.102", 0, 0, {}},
              {"u3", "192.168.10.103", 0, 0, {}}};
  // UPS_IP4 and UPS_IP129 are already in the file. They must be gone after the start, since only
  // UPS_IP to UPS_IP2 are in use.
  WriteData("snmp.vsk", "[SNMP]\nUPS_IP4=10.9.9.9\nUPS_IP129=10.9.9.8\n");
  Run(tree.Ini());
  EXPECT_EQ(table->ServerList[table->myIndex].snmpCount, 5);
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_IP"), "192.168.10.101");
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_IP1"), "192.168.10.102");
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_IP2"), "192.168.10.103");
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_IP3"), kIniMissing);
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_IP4"), kIniMissing);    // stale keys cleared
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_IP129"), kIniMissing);
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "upsAdvConfigAlarm"), kIniMissing);  // not in tree
  // upsAdvConfigAlarm is absent from the tree, so it does not appear in snmp.vsk; UPS_Off is
  // written as S.
  EXPECT_EQ(IniRead(kSnmpFile, "SNMP", "UPS_Off"), "S");
}

TEST_F(TreeSetupTest, SubordinateModeCompletesTheDefaultGroup) {
  ctx.service = 1;
  ctx.CName = "subhost";
  Run(ReadFile(LinkedTestFile("trees/subordinate.ini")));
  // The node path ends in a backslash after the linked folder.
  const std::string node =
      std::string(kOptionGroupSection) + "\\" + Euc(kFolderLinked) + "\\";
  EXPECT_EQ(Item("SNMP", "MyPath"), node);
  EXPECT_EQ(Item("SNMP", "rootPath"), kOptionGroupSection);
  EXPECT_EQ(Item("SNMP", "Security"), kSubordinateDefaultCode);
  EXPECT_EQ(IniRead(kTreeFile, node, "name"), "subhost");
  EXPECT_EQ(IniRead(kTreeFile, node, "IpAddress"), "0.0.0.0");
  EXPECT_EQ(table->ServerCount, 1);
  EXPECT_EQ(table->myIndex, 0);
  EXPECT_TRUE(SelfInSet(*table));
  EXPECT_STREQ(table->ServerList[0].Code, kSubordinateDefaultCode);
  EXPECT_STREQ(table->ServerList[0].GroupPath, kOptionGroupSection);
  // A second start finds the completed group and keeps it.
  Run(ReadData("yr_e_net.ini"));
  EXPECT_EQ(table->myIndex, 0);
}

// A tree with no node named like this host leaves MyName and SendIp empty, and setup builds a set
// without this server.
TEST_F(TreeSetupTest, HostMissingFromTheTreeLeavesAnEmptySet) {
  ctx.CName = "nobody";
  Run(FixtureTree("one_group"));
  EXPECT_EQ(Item("SNMP", "MyName"), "");
  EXPECT_EQ(Item("SNMP", "SendIp"), "");
  EXPECT_EQ(table->myIndex, kNoItem);  // empty MyName is not a missing one
  EXPECT_EQ(table->ServerCount, 0);
  EXPECT_FALSE(SelfInSet(*table));
}

// Without an item list setup leaves the indexes at 0, the links at kNoItem or -1, and save filled
// with 0xFF. The next status write therefore treats every record as changed.
TEST_F(TreeSetupTest, NoItemListLeavesTheTableZero) {
  SetupLinkedSet(ctx, *table, *save);
  const NetItem& t = *table;
  EXPECT_EQ(t.myIndex, 0);
  EXPECT_EQ(t.MasterIndex, 0);
  EXPECT_EQ(t.ServerCount, 0);
  EXPECT_FALSE(SelfInSet(t));  // record 0 is empty, not this server
  for (const NetItemServer& s : t.ServerList) {
    ASSERT_EQ(s.disk_action, kNoItem);
    ASSERT_EQ(s.snmpCount, 0);
  }
  for (int32_t v : t.UPSinfoIndexToSnmpListIndex) ASSERT_EQ(v, -1);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(save.get());
  // Every 997th byte is sampled, so a long stretch of save is checked at little cost.
  for (size_t i = 0; i < sizeof(NetItem); i += 997) ASSERT_EQ(bytes[i], 0xFF);
}

// Each node is named after this server but can't be its node. Conversion must fail before writing
// rootPath and log why.
TEST_F(TreeSetupTest, NodesThatCannotBeThisServerEndTheConversion) {
  struct Case {
    const char* what;
    std::string node;  // section name of the node named like this server
    const char* type;  // nullptr: no type key
    const char* log_text;
  };
  const Case cases[] = {
      {"no type: not this server's node", "\\\\network\\G\\x\\srva", nullptr,
       "not found data : my name"},
      {"two-character type", "\\\\network\\G\\x\\srva", "99", "not found data : my name"},
      {"path shorter than its kind folder", "\\\\s", "1", "rootpath make error"},
  };
  for (const Case& c : cases) {
    // The tree is a root listing a single node, which holds the name, the address and, when given,
    // the type.
    std::string ini = "[\\]\nItem00=" + c.node + "\n\n[" + c.node + "]\nname=srva\n"
                      "IpAddress=10.0.0.1\n" + (c.type ? std::string("type=") + c.type + "\n" : "");
    WriteData("yr_e_net.ini", ini);
    EXPECT_FALSE(ConvertNetworkTree(ctx)) << c.what;
    EXPECT_EQ(Item("SNMP", "rootPath"), kIniMissing) << c.what;
    EXPECT_NE(Log().find(c.log_text), std::string::npos) << c.what;
  }
}

// One walk follows a cycle (a to b and back to a) plus a link back up to the network section. The
// values and the group's Security are 400 characters long.
TEST_F(TreeSetupTest, CyclicAndOversizedTreesStayBounded) {
  const std::string a = std::string(kNetworkSection) + "\\loop";
  const std::string b = a + "\\inner";
  const std::string longtext(400, 'x');
  std::string ini = "[\\]\nItem00=" + std::string(kNetworkSection) + "\n\n[" +
                    std::string(kNetworkSection) + "]\nItem00=" + a + "\nItem01=\\\\network\n\n[" +
                    a + "]\nItem00=" + b + "\n\n[" + b + "]\nItem00=" + a + "\nItem01=" +
                    std::string(kNetworkSection) + "\\G\\" + Euc(kFolderControl) + "\\srva\n\n";
  // This server's node with over-long values everywhere.
  const std::string me = std::string(kNetworkSection) + "\\G\\" + Euc(kFolderControl) + "\\srva";
  ini += "[" + me + "]\nname=srva\ntype=1\nIpAddress=" + longtext + "\nmessage=" + longtext + "\n\n";
  ini += "[\\\\network\\G]\nGroupName=G\n\n[\\\\network\\G\\G]\nSecurity=" + longtext + "\n";
  WriteData("yr_e_net.ini", ini);
  ASSERT_TRUE(ConvertNetworkTree(ctx));
  // The control path is \\network\G: its walk converts srva; the other walk
  // goes round the loop once and stops.
  SetupLinkedSet(ctx, *table, *save);
  ASSERT_EQ(table->myIndex, 0);
  const NetItemServer& me_rec = table->ServerList[0];
  // The 400-character Security reaches the record as Code, cut to 15 characters.
  EXPECT_EQ(strlen(me_rec.Code), 15u);
  // The address is cut to fill its field, leaving room for the terminating null.
  EXPECT_EQ(strlen(me_rec.IpAddress), sizeof me_rec.IpAddress - 1);

  // A chain deeper than the walk's limit ends without exhausting the stack.
  std::string deep = "[\\]\nItem00=n0\n\n";
  // Nodes n0 to n100 form a single chain 101 deep, each node with one child.
  for (int i = 0; i < 100; ++i) {
    deep += "[n" + std::to_string(i) + "]\nItem00=n" + std::to_string(i + 1) + "\n\n";
  }
  WriteData("yr_e_net.ini", deep);
  EXPECT_FALSE(ConvertNetworkTree(ctx));
  EXPECT_NE(Log().find("tree too deep"), std::string::npos);
}

// Each row gives a config.vsk text and the storage block setup must build from it. StorageCount is
// capped at 10 and a negative count gives 0. With Storage on, the port defaults to 6001 and the
// wait to 1200; with Storage off, all are 0. The status file repeats the count.
TEST_F(TreeSetupTest, StorageAndSnmpSwitchesFromConfig) {
  struct Case {
    const char* config;
    int32_t storage, count, port, wait;
    const char* status_count;
  } cases[] = {
      {"[YrStorage]\nStorage=1\nStorageCount=12\nStorage00=10.0.5.1\nStorage09=10.0.5.10\n"
       "[YrSnmp]\nSnmpPowerFail=1\n",
       1, 10, 6001, 1200, "10"},  // at most ten controllers
      {"[YrStorage]\nStorage=1\nStorageCount=-3\nStoragePort=7000\n", 1, 0, 7000, 1200, "0"},
      {"[YrStorage]\nStorage=0\nStorageCount=2\n", 0, 0, 0, 0, "0"},
  };
  for (const Case& c : cases) {
    WriteData("config.vsk", c.config);
    WriteData("yr_e_net.vsk", "[SNMP]\nMyName=srva\n");
    SetupLinkedSet(ctx, *table, *save);
    const NetItemStorageBlock& b = table->StorageBlock;
    EXPECT_EQ(b.Storage, c.storage) << c.config;
    EXPECT_EQ(b.StorageCount, c.count) << c.config;
    EXPECT_EQ(b.StoragePort, c.port) << c.config;
    EXPECT_EQ(b.CacheFlashWait, c.wait) << c.config;
    EXPECT_EQ(IniRead(kStatusFile, "YrStorage", "StorageCount"), c.status_count) << c.config;
  }
  WriteData("config.vsk", cases[0].config);
  SetupLinkedSet(ctx, *table, *save);
  // Storage00 and Storage09 fill entries 0 and 9; entry 1, absent from the file, stays empty.
  EXPECT_STREQ(table->StorageBlock.entry[0].Address, "10.0.5.1");
  EXPECT_STREQ(table->StorageBlock.entry[1].Address, "");
  EXPECT_STREQ(table->StorageBlock.entry[9].Address, "10.0.5.10");
  EXPECT_EQ(table->SnmpPowerFail, 1);
  EXPECT_EQ(IniRead(kStatusFile, "YrStorage", "Storage09"), "10.0.5.10");
  EXPECT_EQ(IniRead(kStatusFile, "YrSnmp", "SnmpPowerFail"), "1");

  // The log line shows the two watch intervals in their read order (the
  // ring log keeps the first 80 characters).
  WriteData("config.vsk",
            "[YrStorage]\nStorage=1\nCacheFlashWatchInterval=7\nWatchInterval=61\n");
  // CacheFlashWatchInterval=7 shows as WatchInterval and WatchInterval=61 as Interval, in the
  // order they are read.
  SetupLinkedSet(ctx, *table, *save);
  EXPECT_NE(Log().find(" Storage:[Count=0][Port=6001][APowF=0][Wait=1200][WatchInterval=7]"
                       "[Interval=61]"),
            std::string::npos);
}

TEST_F(TreeSetupTest, UpsInfoIndexLineNeedsTraceModeAndDebugBits) {
  struct Case {
    int32_t trace_mode;
    const char* debug;  // snmp.vsk DEBUG, nullptr: missing
    bool logged;
  } cases[] = {{0, "1", false}, {1, nullptr, false}, {1, "1", true}};
  const std::string line = " ==== UPS(0)[u1][10.0.0.101] is UPSinfo(1004)";
  WriteData("UPS/UPSinfo.ini", "[index]\n10.0.0.101=1004\n");
  WriteData("yr_e_net.vsk",
            "[SNMP]\nMyName=srva\n\n[Item]\nItem00=UPS00\n\n"
            "[UPS00]\nname=u1\ntype=0\nIpAddress=10.0.0.101\n");
  for (const Case& c : cases) {
    ctx.TraceMode = c.trace_mode;
    WriteData("snmp.vsk",
              std::string("[SNMP]\n") + (c.debug ? std::string("DEBUG=") + c.debug + "\n" : ""));
    // The line is logged only when TraceMode is 1 and snmp.vsk has DEBUG=1. Either alone is not
    // enough.
    SetupLinkedSet(ctx, *table, *save);
    EXPECT_EQ(table->UPSinfoIndexToSnmpListIndex[4], 0);
    // Cases run in order, so only the last may have written the line.
    EXPECT_EQ(Log().find(line) != std::string::npos, c.logged)
        << c.trace_mode << " " << (c.debug ? c.debug : "-");
  }
}

// 17 EUC-JP characters (34 bytes): longer than the record's 32-byte name.
constexpr char kJapaneseName[] =
    "\xB6\xA6\xCD\xAD\xA5\xC7\xA5\xA3\xA5\xB9\xA5\xAF\xC1\xF5\xC3\xD6\xC2\xE8\xB0\xEC"
    "\xB9\xE6\xB5\xA1\xB5\xAD\xB2\xB1\xCE\xCE\xB0\xE8\xA3\xC1";
// sizeof counts the terminating null, so the name is 34 bytes, two more than the record's 32-byte
// name.
static_assert(sizeof(kJapaneseName) - 1 == 34);

// A device's users and peers come from its tree path; a name longer than the
// record keeps (the first 32 bytes) must not move the cut into the name.
TEST_F(TreeSetupTest, DevicesWithNamesLongerThanTheRecordGetTheirUsersAndPeers) {
  // 40 bytes: the record keeps the first 32, but the tree path holds the whole name.
  const std::string forty = "storage-array-with-a-forty-byte-name-xyz";
  ASSERT_EQ(forty.size(), 40u);
  TreeBuilder tree;
  TreeGroup& g = tree.AddGroup("GroupA");
  g.leaves = {{"srva", "192.168.10.1", 1, 0, {}},
              {"clia", "192.168.10.2", 2, 0, {}},
              {"upsa", "192.168.10.101", 0, 0, {}},
              {forty, "192.168.10.201", 3, 0, {}},
              {kJapaneseName, "192.168.10.202", 3, 0, {}},
              {"dev3", "192.168.10.203", 3, 0, {}}};
  Run(tree.Ini());
  // Four items: the UPS and three devices, kept in listing order. The devices are records 1 to 3.
  ASSERT_EQ(table->SnmpCount, 4);
  const int srva = ServerIndex("srva");
  const int clia = ServerIndex("clia");
  ASSERT_GE(srva, 0);
  ASSERT_GE(clia, 0);
  struct Case {
    const char* name;
    const char* ip;
  };
  const Case cases[] = {{"40 characters", "192.168.10.201"},
                        {"17 Japanese characters", "192.168.10.202"},
                        {"short name", "192.168.10.203"}};
  std::set<int> devices;
  for (int k = 1; k < 4; ++k) devices.insert(k);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int m = -1;
    // The devices are found by address, since a stored name may be cut.
    for (int k = 0; k < table->SnmpCount; ++k) {
      if (strcmp(table->SnmpList[k].IpAddress, c.ip) == 0) m = k;
    }
    ASSERT_GE(m, 0);
    const NetItemSnmp& dev = table->SnmpList[m];
    EXPECT_LE(strlen(dev.name), 32u);
    // Users: the control terminal and the linked terminal of the group.
    EXPECT_EQ(dev.userCount, 2);
    // std::clamp bounds the count so the set is built inside the array, even if the count were out
    // of range.
    EXPECT_EQ(std::set<int>(dev.user, dev.user + std::clamp(dev.userCount, 0, kMaxServers)),
              (std::set<int>{srva, clia}));
    // Peers: the other devices of the folder, not the UPS.
    std::set<int> peers = devices;
    peers.erase(m);
    EXPECT_EQ(dev.sameCount, 2);
    // The expected peers are the other two devices; the UPS is not in the same folder.
    EXPECT_EQ(std::set<int>(dev.same, dev.same + std::clamp(dev.sameCount, 0, kMaxSame)), peers);
  }
  CheckInvariants();
}

// GroupPathOf drops the last two components, and a trailing backslash counts as an empty last
// component. A path with fewer components gives an empty string. DevicePatternsOf cuts the name
// and its separator off the path to get the peer pattern, with any digits after the device folder
// dropped, and the group path becomes the user pattern.
TEST(TreePathArithmetic, GroupPathAndDevicePatterns) {
  const std::string dev = kFolderDevices;
  struct GroupCase {
    std::string path, group;
  } group_cases[] = {
      {"\\\\network\\G\\" + std::string(kFolderControl) + "\\srv", "\\\\network\\G"},
      {"\\\\network\\G\\" + std::string(kFolderLinked) + "\\", "\\\\network\\G"},
      {"srv", ""},
      {"\\srv", ""},
  };
  for (const GroupCase& c : group_cases) EXPECT_EQ(GroupPathOf(c.path), c.group) << c.path;

  struct DeviceCase {
    std::string path, name, user, peer;
  } device_cases[] = {
      {"\\\\network\\G\\" + dev + "\\d1", "d1", "\\\\network\\G", "\\\\network\\G\\" + dev},
      {"\\\\network\\G\\" + dev + "7\\d1", "d1", "\\\\network\\G", "\\\\network\\G\\" + dev},
      {"\\\\network\\G\\" + dev + "12\\d1", "d1", "\\\\network\\G", "\\\\network\\G\\" + dev},
      {"\\\\network\\G\\" + dev + "\\x\\y", "", "\\\\network\\G", "\\\\network\\G\\" + dev},
      {"\\\\network\\G\\other\\y", "", "", ""},       // no device folder: no match
      // A cut too short to make is not made: the pattern is the whole path.
      {"d1", "a-much-longer-name", "d1", "d1"},
      {"\\x\\d1", "d1", "\\x\\d1", "\\x"},
      {"", "d1", "", ""},  // an empty path matches nothing
      // The record holds the first 32 bytes of a longer name; the path has it whole.
      {"\\\\network\\G\\" + dev + "\\" + std::string(40, 'n'), std::string(32, 'n'),
       "\\\\network\\G", "\\\\network\\G\\" + dev},
      {"\\\\network\\G\\" + dev + "7\\" + kJapaneseName, std::string(kJapaneseName, 32),
       "\\\\network\\G", "\\\\network\\G\\" + dev},
      // A name of 32 bytes or more that does not begin the path's last
      // component keeps its own length.
      {"\\\\network\\G\\" + dev + "\\" + std::string(36, 'n'), std::string(32, 'm'),
       "\\\\network\\G\\" + dev.substr(0, 3), "\\\\network\\G\\" + dev + "\\nnn"},
  };
  for (const DeviceCase& c : device_cases) {
    // The device folder's digits are dropped: dev7 and dev12 both give the peer pattern ending in
    // the plain device folder. When the name is longer than the path, no cut is made and both
    // patterns are the whole path.
    DevicePatterns p = DevicePatternsOf(c.path, c.name);
    EXPECT_EQ(p.user, c.user) << c.path;
    EXPECT_EQ(p.peer, c.peer) << c.path;
  }
}

}  // namespace
}  // namespace tarvex::test
