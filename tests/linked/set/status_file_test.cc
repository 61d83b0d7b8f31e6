// Status file of the linked set: what each write puts into yr_e_net_d.vsk,
// the IPMI keys, the restore rules, and that a failed write is not
// forgotten.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "linked_test_support.h"
#include "status_file.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Reads one key of the status file. A key that is absent compares equal to kIniMissing.
std::string Status(const std::string& section, const char* key) {
  return IniRead(kStatusFile, section, key);
}

// Two servers and two SNMP items, one of them a UPS (type 0) and one a device (type 3). Filling
// save with 0xFF makes the first write treat every record as changed.
class StatusFileTest : public LinkedTest {
 protected:
  StatusFileTest() {
    memset(save.get(), 0xFF, sizeof(NetItem));
    NetItem& t = *table;
    Server(0, "srva", "10.0.0.1", 1);
    Server(1, "clia", "10.0.0.2", 2);
    // The first write prints this ON time as 49, and a restore reads 49 back as
    // kOntimeMainsReturn.
    t.ServerList[1].Ontime = kOntimeMainsReturn;
    // 3000000000 is above the int32_t maximum, so the stored field is negative; the expected text
    // 3000000000 shows that the writer prints the bits as unsigned.
    t.ServerList[1].Offtime = static_cast<int32_t>(3000000000u);  // printed unsigned
    t.ServerList[0].snmpCount = 1;
    Snmp(0, "ups1", "10.0.0.101", 0);
    Snmp(1, "dev1", "10.0.0.201", 3);
    t.SnmpList[0].status = 2;
    t.SnmpList[0].Battrun = 1200;
    t.myIndex = 0;
    t.ServerCount = 2;
    t.SnmpCount = 2;
    // The IPMI entries start with box and slot 255. A server whose box is never set shows
    // BoxID=255 in IPMI mode.
    for (NetItemIpmi& a : side->Ipmi) a.BoxID = a.SlotID = 255;
  }
  void Server(int i, const char* name, const char* ip, int type) {
    NetItemServer& r = table->ServerList[i];
    strcpy(r.name, name);
    strcpy(r.IpAddress, ip);
    snprintf(r.path, sizeof r.path, "\\\\network\\G\\x\\%s", name);
    r.type = type;
    r.RunFlag = 1;
  }
  void Snmp(int k, const char* name, const char* ip, int type) {
    NetItemSnmp& r = table->SnmpList[k];
    strcpy(r.name, name);
    strcpy(r.IpAddress, ip);
    snprintf(r.path, sizeof r.path, "\\\\network\\G\\y\\%s", name);
    r.type = type;
  }
  // The time passed to the writer is the virtual clock in seconds plus 1796000000. At start this
  // gives a check of 1796000000, and after Advance(5000) it gives 1796000005.
  bool Write() { return WriteStatusFile(ctx, *table, *side, *save, clock.now_ms() / 1000 + 1796000000); }
};

TEST_F(StatusFileTest, FirstWriteHoldsEveryKeyAndAnUnchangedWriteOnlyTheCheck) {
  ASSERT_TRUE(Write());
  const std::string check = Status("data", "check");
  EXPECT_EQ(check, "Linux time(1796000000)");
  struct Expect {
    const char* section;
    const char* key;
    const char* value;
  } first[] = {
      {"10.0.0.1", "check", "Linux time(1796000000)"},
      {"10.0.0.1", "name", "srva"},
      {"10.0.0.1", "type", "1"},
      {"10.0.0.1", "RunFlag", "1"},
      {"10.0.0.1", "RunFlag_checker", "0"},
      {"10.0.0.1", "request_RunFlag", "0"},
      {"10.0.0.1", "Ontime", "0"},
      {"10.0.0.2", "Ontime", "49"},
      {"10.0.0.2", "Offtime", "3000000000"},
      {"10.0.0.101", "name", "ups1"},
      {"10.0.0.101", "path", "\\\\network\\G\\y\\ups1"},
      {"10.0.0.101", "Power_fail_wait", "0"},
      {"10.0.0.101", "status", "2"},
      {"10.0.0.101", "Battrun", "1200"},
      {"10.0.0.101", "action", "0"},
      {"10.0.0.101", "upsOfftime", "0"},
      {"10.0.0.201", "type", "3"},
  };
  for (const Expect& e : first) EXPECT_EQ(Status(e.section, e.key), e.value) << e.section << " " << e.key;
  // ctx.everythingCon is still 0 here, so no IPMI key such as rack is written.
  EXPECT_EQ(Status("10.0.0.1", "rack"), kIniMissing);  // no IPMI linkage mode

  // Values edited by hand stay: an unchanged table rewrites only the checks.
  std::string text = ReadData(kStatusFile);
  // This overwrites the 12 characters of "Battrun=1200" in the file and not in the table. Since
  // the table still equals save for that record, the next write must leave the edited value alone.
  text.replace(text.find("Battrun=1200"), 12, "Battrun=7777");
  WriteData(kStatusFile, text);
  clock.Advance(5000);
  // Only server 1's RunFlag changes, so its section gets the new value. The hand-edited Battrun in
  // the untouched UPS section survives.
  table->ServerList[1].RunFlag = 4;
  ASSERT_TRUE(Write());
  EXPECT_EQ(Status("data", "check"), "Linux time(1796000005)");
  EXPECT_EQ(Status("10.0.0.201", "check"), "Linux time(1796000005)");
  EXPECT_EQ(Status("10.0.0.101", "Battrun"), "7777");
  EXPECT_EQ(Status("10.0.0.2", "RunFlag"), "4");
  // After a successful write, save holds a byte-for-byte copy of the table. The next call compares
  // against this copy.
  EXPECT_EQ(memcmp(save.get(), table.get(), sizeof(NetItem)), 0);
}

// The keys are checked after a second, unchanged write. In IPMI mode they must be present even
// when save already matches the table.
TEST_F(StatusFileTest, IpmiModeWritesTheIpmiKeysOnEveryCall) {
  ctx.everythingCon = 1;
  NetItemIpmi& a = side->Ipmi[0];
  a.BoxID = 3;
  a.SlotID = 4;
  a.rack = 2;
  // ICMB is printed in lowercase hex without a prefix, so 0x1a2b becomes "1a2b".
  a.ICMB = 0x1a2b;
  a.IcmbBox = 3;
  a.IcmbSlot = 4;
  a.IcmbRack = 2;
  a.PowerStatus[0] = 1;
  // Each status byte is printed as two hex digits joined by dashes: PowerStatus {1,0,0} gives
  // "01-00-00" and ACPIStatus {0,0xff} gives "00-ff".
  a.ACPIStatus[1] = 0xff;
  a.MachineType = 0x12;
  // Action 5, state 15, counter 7 and time 99 together give the single key "c:(5)a:(15-7-99)".
  a.IpmiAction = 5;
  a.IpmiState = 15;
  a.IpmiCounter = 7;
  a.IpmiTime = 99;
  strcpy(a.Mac, "00-11-22-33-44-55");
  strcpy(a.WOLIP[0], "10.0.0.255");
  // Slots 0 and 3 are set. The other slots print as empty brackets, so the key shows five
  // bracketed slots.
  strcpy(a.WOLIP[3], "255.255.255.255");
  strcpy(side->Ipmi[1].Mac, "66-77-88-99-aa-bb");  // no box: fed by nothing -> Mac, WOLIP
  ASSERT_TRUE(Write());
  ASSERT_TRUE(Write());
  struct Expect {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"10.0.0.1", "rack", "2"},
      {"10.0.0.1", "BoxID", "3"},
      {"10.0.0.1", "SlotID", "4"},
      {"10.0.0.1", "ICMB", "1a2b"},
      {"10.0.0.1", "BoxSlot", "3-4(2)"},
      {"10.0.0.1", "IPMISts", "Pow(01-00-00)ACPI(00-ff)Restart(00-00)"},
      {"10.0.0.1", "DCLinkMachineType", "00-12"},
      {"10.0.0.1", "IPMIaction", "c:(5)a:(15-7-99)"},
      {"10.0.0.1", "WOLIP", "(10.0.0.255)()()(255.255.255.255)()"},
      {"10.0.0.1", "Mac", "00-11-22-33-44-55"},
      {"10.0.0.2", "BoxID", "255"},
      {"10.0.0.2", "Mac", "66-77-88-99-aa-bb"},
      {"10.0.0.2", "ICMB", kIniMissing},
  };
  for (const auto& e : cases) EXPECT_EQ(Status(e.section, e.key), e.value) << e.section << " " << e.key;
}

TEST_F(StatusFileTest, FailedWriteKeepsTheChangesForTheNextCall) {
  // A directory in the file's place: the rewrite cannot replace it.
  mkdir(root.DataPath(kStatusFile).c_str(), 0755);
  // A directory in the file's place makes the write fail. The writer must report false rather than
  // pretend it succeeded.
  EXPECT_FALSE(Write());
  // save keeps its 0xFF fill after the failure, so the changes still count as unwritten on the
  // next call.
  EXPECT_EQ(reinterpret_cast<unsigned char*>(save.get())[0], 0xFF);
  rmdir(root.DataPath(kStatusFile).c_str());
  // The table did not change between the two calls, yet this write still puts the UPS status into
  // the file, because save was never updated.
  ASSERT_TRUE(Write());
  EXPECT_EQ(Status("10.0.0.101", "status"), "2");
}

// The restore reads the status file back into the table. Each record is found by its address
// section.
TEST_F(StatusFileTest, RestoreRules) {
  ctx.everythingCon = 1;
  Snmp(2, "ups3", "10.0.0.103", 0);
  Snmp(3, "dev4", "10.0.0.204", 4);
  Snmp(4, "ups5", "10.0.0.105", 0);
  Snmp(5, "ups6", "10.0.0.106", 0);
  // Server 1's keys, including the unsigned Offtime and GexMainteMode, come back because
  // ctx.everythingCon is 1 here.
  WriteData(kStatusFile,
            "[10.0.0.1]\nRunFlag=9\n\n"                     // own record: never restored
            "[10.0.0.2]\nRunFlag=50\nrequest_RunFlag=15\nOntime=49\nOfftime=4000000000\n"
            "GexMainteMode=ON\n\n"
            "[10.0.0.101]\nstatus=3\naction=16\nOntime=1796000100\n\n"
            "[10.0.0.201]\nstatus=7\naction=19\n\n"
            "[10.0.0.103]\nstatus=2\naction=19\n\n"
            "[10.0.0.204]\naction=99\nupsOfftime=123\n\n"
            "[10.0.0.105]\naction=3\n\n"
            "[10.0.0.106]\naction=1\n");
  table->SnmpList[3].status = 5;  // as setup left it: kept when the file has none
  // Only records whose address section exists in the file take values from it. Keys missing from a
  // section leave the table field as setup left it.
  RestoreStatus(ctx, *table, *side);
  const NetItem& t = *table;
  EXPECT_EQ(t.ServerList[0].RunFlag, 1);
  EXPECT_EQ(t.ServerList[1].RunFlag, 50);
  EXPECT_EQ(t.ServerList[1].request_RunFlag, 15);
  // The 49 in the file comes back as the kOntimeMainsReturn marker.
  EXPECT_EQ(t.ServerList[1].Ontime, kOntimeMainsReturn);
  // 4000000000 does not fit int32_t; the cast back to uint32_t shows the bits survived the read.
  EXPECT_EQ(static_cast<uint32_t>(t.ServerList[1].Offtime), 4000000000u);
  EXPECT_STREQ(t.ServerList[1].GexMainteMode, "ON");
  // Each row lists the action and status after the restore, the values kept as action_before and
  // status_before, and the text the restore writes back into the file for them. A status that the
  // file lacks reads back as "<default>".
  struct Case {
    int k;
    int32_t action, action_before, status, status_before;
    const char* file_action_before;
    const char* file_status_before;
  } cases[] = {
      {0, 0, 16, 3, 3, "16", "3"},     // device power-off pending: not carried over
      {1, 19, 19, 7, 7, "19", "7"},    // a device keeps its disk watch
      {2, 0, 19, 2, 2, "19", "2"},     // a UPS does not
      {3, 0, 99, 5, 0, "99", "<default>"},
      {4, 3, 3, 0, 0, "3", "<default>"},
      {5, 0, 1, 0, 0, "1", "<default>"},
  };
  for (const Case& c : cases) {
    const NetItemSnmp& r = t.SnmpList[c.k];
    EXPECT_EQ(r.action, c.action) << r.name;
    EXPECT_EQ(r.action_before, c.action_before) << r.name;
    EXPECT_EQ(r.status, c.status) << r.name;
    EXPECT_EQ(r.status_before, c.status_before) << r.name;
    EXPECT_EQ(Status(r.IpAddress, "action_before"), c.file_action_before) << r.name;
    EXPECT_EQ(Status(r.IpAddress, "status_before"), c.file_status_before) << r.name;
  }
  // The UPS keeps the ON time from its section, even though its action is set back to 0.
  EXPECT_EQ(t.SnmpList[0].Ontime, 1796000100);
  EXPECT_EQ(t.SnmpList[3].upsOfftime, 123);
  const std::string log = Log();
  EXPECT_NE(log.find("Ontime is (PAVYR_M_POWER_FAIL_OFF)"), std::string::npos);
  // The log names the UPS whose action the restore set to 0.
  EXPECT_NE(log.find("UPS(0)[10.0.0.101] action is 0!"), std::string::npos);
}

// Addresses name the sections: one that is no dotted IPv4 text (a blank, a
// host name) gets no section, in the writes and in the restore, and the
// records after it are handled as before.
TEST_F(StatusFileTest, ItemsWithoutAnIpv4AddressHaveNoSection) {
  // IPMI mode is on so that server records are also restored. This makes the bad server record
  // pass through the restore as well.
  ctx.everythingCon = 1;
  Server(2, "srvbad", "host name", 2);
  // The trailing " b" means this text is not dotted IPv4. It sits between two good UPS records, so
  // the record after it shows that handling carries on.
  Snmp(2, "upsbad", "192.168.10.101 b", 0);
  Snmp(3, "ups4", "10.0.0.104", 0);
  // The counts include the bad records, so the writer and the restore have to step over them.
  table->ServerCount = 3;
  table->SnmpCount = 4;
  ASSERT_TRUE(Write());
  const std::string first = ReadData(kStatusFile);
  clock.Advance(5000);
  ASSERT_TRUE(Write());
  const std::string second = ReadData(kStatusFile);
  // The second write is just as long as the first, so the unchanged-table path adds no section for
  // the bad records either.
  EXPECT_EQ(second.size(), first.size());
  for (const std::string& text : {first, second}) {
    EXPECT_EQ(text.find("srvbad"), std::string::npos);
    EXPECT_EQ(text.find("upsbad"), std::string::npos);
    EXPECT_EQ(text.find("[192.168.10.101"), std::string::npos);
    EXPECT_NE(text.find("[10.0.0.104]"), std::string::npos);
  }
  WriteData(kStatusFile, "[10.0.0.104]\nstatus=3\naction=2\n");
  // Only the good unit has a section, and the restore still finds it at index 3, past the bad
  // record at index 2.
  RestoreStatus(ctx, *table, *side);
  EXPECT_EQ(table->SnmpList[3].status, 3);
  EXPECT_EQ(table->SnmpList[3].action, 2);
  EXPECT_EQ(Status("10.0.0.104", "action_before"), "2");
  // The restore writes action_before for the good unit only. No section named after the bad
  // address appears.
  EXPECT_EQ(ReadData(kStatusFile).find("101 b"), std::string::npos);
  EXPECT_EQ(Log().find("refused"), std::string::npos);
}

// ctx.everythingCon is 0 here, so the restore takes no server values from the file.
TEST_F(StatusFileTest, WithoutIpmiModeServersAreNotRestored) {
  WriteData(kStatusFile, "[10.0.0.2]\nRunFlag=50\nOntime=1796000100\n");
  RestoreStatus(ctx, *table, *side);
  EXPECT_EQ(table->ServerList[1].RunFlag, 1);
  // Ontime keeps the value set in the fixture, not 1796000100 from the file.
  EXPECT_EQ(table->ServerList[1].Ontime, kOntimeMainsReturn);
}

}  // namespace
}  // namespace tarvex::test
