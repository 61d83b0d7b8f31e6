// What the VM-maintenance checks write into the network tree: a learnt
// Wake-on-LAN address and mask, and the pool-server swap key by key with
// the copy to the received configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "editions_support.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "log_records.h"
#include "net_item.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "virtual_clock.h"
#include "vm_pool_servers.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Section names in the tree file for host A and pool server B; each host's path is set to one of
// them, and Tree looks keys up under them.
constexpr char kA[] = "\\\\network\\G\\A";
constexpr char kB[] = "\\\\network\\G\\B";

// Fixture that fills server records in the cleared tables and reads the tree file and daemon log
// back from the temporary root; the virtual clock makes retry waits countable instead of real.
class VmTreeTest : public ClearedTablesTest {
 protected:
  // The configured MAC goes to netItem_a.Ipmi[i].Mac, which is the value the pool check compares
  // each learnt MAC against.
  void Host(int i, const char* name, const char* ip, const char* path, const char* mac) {
    NetItemServer& s = netItem.ServerList[i];
    snprintf(s.name, sizeof s.name, "%s", name);
    snprintf(s.IpAddress, sizeof s.IpAddress, "%s", ip);
    snprintf(s.path, sizeof s.path, "%s", path);
    snprintf(netItem_a.Ipmi[i].Mac, sizeof netItem_a.Ipmi[i].Mac, "%s", mac);
  }
  // A key missing from the section comes back as kIniMissing, which IniPresent tells apart from a
  // present but empty value.
  std::string Tree(const char* section, const char* key) const {
    return IniRead(kTreeFile, section, key);
  }
  std::vector<std::string> Texts() const { return LogTexts(root.Read("tarvexd.log")); }

  TempRoot root;
  VirtualClock clock;
};

// ---- learnt Wake-on-LAN addresses ------------------------------------------------------

TEST(WakeOnLanInfoSlot, FirstMatchElseFirstFree) {
  // m marks a slot whose IP key is absent from the tree.
  const std::string m = kIniMissing;
  struct Case {
    std::array<std::string, 3> ip;
    int want;
  };
  // A slot already holding the address wins even when a free slot comes before it ({m, match, m}
  // gives 1). Otherwise the first missing or empty slot is chosen, and -1 means all three hold
  // other addresses.
  const Case cases[] = {
      {{"10.0.0.1", "10.1.0.5", m}, 1},      // holds it
      {{m, "10.1.0.5", m}, 1},               // a match before a free slot
      {{"10.0.0.1", m, "10.1.0.5"}, 2},
      {{"10.0.0.1", m, m}, 1},               // first missing
      {{"10.0.0.1", "", m}, 1},              // empty counts as free
      {{"10.0.0.1", "10.0.0.2", "10.0.0.3"}, -1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ChooseWakeOnLanInfoSlot(cases[i].ip, "10.1.0.5"), cases[i].want);
  }
}

TEST_F(VmTreeTest, LearntAddressAndMaskGoToTheirSlotAndTheDestinationsFollow) {
  root.Write("data/yr_e_net.ini", std::string("[") + kA + "]\nIP[0]=10.0.0.11\n"
                                  "SubNetMask[0]=255.255.255.0\nIP[1]=10.1.0.5\n"
                                  "SubNetMask[1]=255.0.0.0\n");
  Host(1, "hostA", "10.0.0.11", kA, "00-11-22-33-44-55");
  // The learnt address and mask buffers are 16 bytes, enough for a dotted quad and its terminator.
  snprintf(netItem_a.Ipmi[1].LearntIp, 16, "%s", "10.1.0.5");
  snprintf(netItem_a.Ipmi[1].LearntMask, 16, "%s", "255.255.0.0");
  WakeOnLanInfoCheck();
  EXPECT_EQ(Tree(kA, "IP[1]"), "10.1.0.5");
  EXPECT_EQ(Tree(kA, "SubNetMask[1]"), "255.255.0.0");
  EXPECT_EQ(Tree(kA, "SubNetMask[0]"), "255.255.255.0");
  EXPECT_STREQ(netItem_a.Ipmi[1].WOLIP[0], "10.0.0.255");
  EXPECT_STREQ(netItem_a.Ipmi[1].WOLIP[1], "10.1.255.255");
  EXPECT_STREQ(netItem_a.Ipmi[1].WOLIP[4], "10.0.0.11");
  EXPECT_GE(FindLine(Texts(), "Add WOL Info! [10.1.0.5][255.255.0.0]:[10.0.0.11]"), 0);

  // Again with the same values: nothing more is written or logged.
  const std::string tree = root.Read("data/yr_e_net.ini");
  // Slot 1 already matches the learnt address and mask, so the file stays byte for byte the same
  // and the log keeps its single line.
  WakeOnLanInfoCheck();
  EXPECT_EQ(root.Read("data/yr_e_net.ini"), tree);
  EXPECT_EQ(LogTexts(root.Read("tarvexd.log")).size(), 1u);
}

TEST_F(VmTreeTest, LearntAddressTakesTheFirstFreeSlotOrNone) {
  // B's three slots all hold other addresses, so no slot can be chosen for it.
  root.Write("data/yr_e_net.ini", std::string("[") + kA + "]\nIP[0]=10.0.0.11\n" + "[" + kB +
                                      "]\nIP[0]=1.1.1.1\nIP[1]=2.2.2.2\nIP[2]=3.3.3.3\n");
  Host(1, "hostA", "10.0.0.11", kA, "");
  Host(2, "hostB", "10.0.0.12", kB, "");
  // Host C's learnt text carries a newline and a second key; nothing at all is written for it, not
  // even IP[0].
  Host(3, "hostC", "10.0.0.13", "\\\\network\\G\\C", "");  // learnt text not an address
  for (int i : {1, 2}) {
    snprintf(netItem_a.Ipmi[i].LearntIp, 16, "%s", "172.16.0.9");
    snprintf(netItem_a.Ipmi[i].LearntMask, 16, "%s", "255.255.255.0");
  }
  snprintf(netItem_a.Ipmi[3].LearntIp, 16, "%s", "172.16.0.9\nX=1");
  snprintf(netItem_a.Ipmi[3].LearntMask, 16, "%s", "255.255.255.0");
  WakeOnLanInfoCheck();
  EXPECT_EQ(Tree(kA, "IP[1]"), "172.16.0.9");
  EXPECT_EQ(Tree(kA, "SubNetMask[1]"), "255.255.255.0");
  EXPECT_STREQ(netItem_a.Ipmi[1].WOLIP[1], "172.16.0.255");
  EXPECT_EQ(Tree(kB, "IP[1]"), "2.2.2.2");  // no slot: skipped
  EXPECT_FALSE(IniPresent(Tree(kB, "SubNetMask[1]")));
  EXPECT_FALSE(IniPresent(Tree("\\\\network\\G\\C", "IP[0]")));
}

// ---- pool servers ------------------------------------------------------------------------

// Host A's hardware was replaced by pool server B's: A reports B's MAC.
class PoolTest : public VmTreeTest {
 protected:
  // A's configured MAC is its own, but the learnt MAC is B's written in lower case, so the check
  // must match B's configured MAC ignoring letter case.
  PoolTest() {
    root.Write("data/yr_e_net.ini",
               std::string("[") + kA + "]\n"
               "name=hostA\nIpAddress=10.0.0.11\nmessage=msgA\ntype=2\nURLinfo=urlA\n"
               "Clinux=1\nOldlinux=1\nPowerOffTimer=30\nSNR=snrA\nOS=osA\n"
               "PP00=progA0\nPP05=progA5\nSNMP=snmpA\nICMBaddr=0001\nIP[0]=10.0.0.11\n"
               "SubNetMask[0]=255.255.255.0\nMac=00-11-22-33-44-55\nrack=1\n"
               "[" + kB + "]\n"
               "name=hostB\nIpAddress=10.0.0.12\nURLinfo=urlB\nEsxServer=1\nNAME_COV=n\n"
               "PP00=progB0\nPP63=progB63\nIP[2]=10.2.0.12\nSubNetMask[2]=255.255.0.0\n"
               "Mac=66-77-88-99-AA-BB\nrack=2\n");
    // Creates the RCVDATA directory so the copy of the tree can succeed; the failed-copy test
    // removes it.
    root.Write("data/RCVDATA/.keep", "");
    Host(1, "hostA", "10.0.0.11", kA, "00-11-22-33-44-55");
    Host(2, "hostB", "10.0.0.12", kB, "66-77-88-99-AA-BB");
    snprintf(netItem_a.Ipmi[1].LearntMac, 18, "%s", "66-77-88-99-aa-bb");
  }

  // Kept across CheckPoolServers calls so an unfound learnt MAC is searched and logged only once
  // until a different MAC is learnt.
  PoolCheckState state;
};

TEST_F(PoolTest, SwapKeyByKeyAndCopyToTheReceivedConfiguration) {
  PoolServerActionCheck();
  struct Key {
    const char* key;
    const char* a;  // nullptr: missing
    const char* b;
  };
  // After the swap each key holds the other host's value. A value missing on one side is written
  // as an empty string for text keys, as "0" for the numeric flags and the timer, and as "y" for
  // NAME_COV. Missing PP keys are deleted instead, while Mac and rack are left in place.
  const Key keys[] = {
      {"name", "hostB", "hostA"},
      {"IpAddress", "10.0.0.12", "10.0.0.11"},
      {"message", "", "msgA"},               // missing on B: written empty
      {"type", "2", "2"},                    // carried only from where it was present
      {"URLinfo", "urlB", "urlA"},
      {"Clinux", "0", "1"},                  // missing: "0"
      {"EsxServer", "1", "0"},
      {"Oldlinux", "0", "1"},
      {"NAME_COV", "n", "y"},                // missing: "y"
      {"PowerOffTimer", "0", "30"},
      {"SNR", "", "snrA"},
      {"OS", "", "osA"},
      {"PP00", "progB0", "progA0"},
      {"PP05", nullptr, "progA5"},           // missing: deleted on the other side
      {"PP63", "progB63", nullptr},
      {"PP01", nullptr, nullptr},
      {"SNMP", "", "snmpA"},
      {"ICMBaddr", "", "0001"},
      {"IP[0]", "", "10.0.0.11"},
      {"IP[1]", "", ""},
      {"IP[2]", "10.2.0.12", ""},
      {"SubNetMask[0]", "", "255.255.255.0"},
      {"SubNetMask[2]", "255.255.0.0", ""},
      {"Mac", "00-11-22-33-44-55", "66-77-88-99-AA-BB"},  // not a host key: stays
      {"rack", "1", "2"},
  };
  for (const Key& k : keys) {
    SCOPED_TRACE(k.key);
    const std::string a = Tree(kA, k.key);
    const std::string b = Tree(kB, k.key);
    EXPECT_EQ(IniPresent(a), k.a != nullptr);
    EXPECT_EQ(IniPresent(b), k.b != nullptr);
    EXPECT_EQ(a, k.a ? k.a : kIniMissing);
    EXPECT_EQ(b, k.b ? k.b : kIniMissing);
  }
  // In memory A's MAC becomes the learnt lower-case text and B keeps its configured one.
  EXPECT_STREQ(netItem_a.Ipmi[1].Mac, "66-77-88-99-aa-bb");
  EXPECT_STREQ(netItem_a.Ipmi[2].Mac, "66-77-88-99-AA-BB");
  // The received configuration must be an exact copy of the edited tree.
  EXPECT_EQ(root.Read("data/RCVDATA/yr_e_net.cfg"), root.Read("data/yr_e_net.ini"));
  const std::vector<std::string> texts = Texts();
  const std::vector<std::string> want = {
      "PoolServerActionCheck() IN!!",
      "Mac Unmach [hostA][10.0.0.11][1] C[00-11-22-33-44-55]G[66-77-88-99-aa-bb]",
      "Mac Search start",
      "Mac found [hostB][10.0.0.12][2] [66-77-88-99-AA-BB]",
      "PoolServer Change Action...",
  };
  EXPECT_EQ(texts, want);

  // The learnt MAC is the configured one now: the next check does nothing.
  const std::string tree = root.Read("data/yr_e_net.ini");
  // A's in-memory MAC now equals the learnt one, so no mismatch is found and the tree is not
  // rewritten.
  PoolServerActionCheck();
  EXPECT_EQ(root.Read("data/yr_e_net.ini"), tree);
}

TEST_F(PoolTest, NoServerWithTheLearntMacChangesNothingAndLogsOnce) {
  snprintf(netItem_a.Ipmi[1].LearntMac, 18, "%s", "de-ad-be-ef-00-01");
  const std::string tree = root.Read("data/yr_e_net.ini");
  // Two checks with the same unfound MAC: the state holds the search back on the second call.
  CheckPoolServers(netItem, netItem_a, state);
  CheckPoolServers(netItem, netItem_a, state);
  EXPECT_EQ(root.Read("data/yr_e_net.ini"), tree);
  EXPECT_FALSE(root.Exists("data/RCVDATA/yr_e_net.cfg"));
  EXPECT_STREQ(netItem_a.Ipmi[1].Mac, "00-11-22-33-44-55");
  std::vector<std::string> texts = Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Mac Search start"), 1);
  EXPECT_GE(FindLine(texts, "Mac not found [hostA][10.0.0.11][1] G[de-ad-be-ef-00-01]"), 0);
  // Another learnt MAC is reported again.
  snprintf(netItem_a.Ipmi[1].LearntMac, 18, "%s", "de-ad-be-ef-00-02");
  // A different learnt MAC clears the hold, so the search is logged a second time.
  CheckPoolServers(netItem, netItem_a, state);
  texts = Texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Mac Search start"), 2);
}

TEST_F(PoolTest, NothingForAMatchingOrMissingLearntMac) {
  snprintf(netItem_a.Ipmi[1].LearntMac, 18, "%s", "00-11-22-33-44-55");
  // B's learnt MAC differs from its configured one only in letter case and counts as a match.
  snprintf(netItem_a.Ipmi[2].LearntMac, 18, "%s", "66-77-88-99-aa-bb");  // case only
  const std::string tree = root.Read("data/yr_e_net.ini");
  // A result of 0 means no swap was made; the failed-copy test gets 1 once a swap has been made.
  EXPECT_EQ(CheckPoolServers(netItem, netItem_a, state), 0);
  netItem_a.Ipmi[1].LearntMac[0] = '\0';
  EXPECT_EQ(CheckPoolServers(netItem, netItem_a, state), 0);
  EXPECT_EQ(root.Read("data/yr_e_net.ini"), tree);
  // With no mismatch each call logs only its entry line.
  EXPECT_EQ(Texts(), (std::vector<std::string>{"PoolServerActionCheck() IN!!",
                                               "PoolServerActionCheck() IN!!"}));
}

TEST_F(PoolTest, FailedCopyIsRetriedThenLogged) {
  // Without the directory the copy fails with ENOENT.
  std::filesystem::remove_all(root.Path("data/RCVDATA"));
  EXPECT_EQ(CheckPoolServers(netItem, netItem_a, state), 1);
  EXPECT_EQ(Tree(kA, "name"), "hostB");  // the edited tree stays
  // The copy is tried again after four waits of 500 ms on the virtual clock before the error is
  // logged with errno as the record's value.
  EXPECT_EQ(clock.slept_ms(), 4 * 500);
  const std::vector<LogRecord> records = LogRecords(root.Read("tarvexd.log"));
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().text, "PoolServer Change Action file copy error");
  EXPECT_EQ(records.back().value, static_cast<uint32_t>(ENOENT));
}

}  // namespace
}  // namespace tarvex::test
