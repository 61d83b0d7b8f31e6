// Start-up detection (WaitTrelStartUp), the card and UPS identity sweep
// with its configuration push (UPSCheckSnmpRequest) and the liveness probe
// (UPSCheckSnmpRequest2), against fake cards on a private install root.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "card_value.h"
#include "fake_card.h"
#include "inifile_io.h"
#include "ups_info.h"
#include "velkor.h"
#include "velkor_env.h"
#include "virtual_clock.h"

namespace velkor {
namespace {

using tarvex::cardsim::FakeCard;
using tarvex::cardsim::kAsnIpAddress;
using tarvex::cardsim::SetRecord;
using tarvex::cardsim::UpsOid;
using tarvex::cardsim::Value;
using test::VelkorEnv;

std::string Info(const char* key, const char* section = "1000") {
  // The tests expect INI_DEFAULT_MARKER for a key the sweep did not record.
  char value[INI_VALUE_SIZE + 6] = {};
  ReadConfigFileEx("UPS/UPSinfo.ini", section, key, value);
  return value;
}

// "oid=value" of each SET the card took, in order.
std::vector<std::string> TakenSets(const FakeCard& card) {
  std::vector<std::string> out;
  for (const SetRecord& r : card.Journal()) {
    // Refused SETs are skipped, so a journal entry counts only if the card took it.
    if (r.error_status != 0) continue;
    const std::string v = r.value.type == kAsnIpAddress
                              ? std::to_string(static_cast<unsigned char>(r.value.bytes[0])) + "." +
                                    std::to_string(static_cast<unsigned char>(r.value.bytes[3]))
                              : std::to_string(r.value.number);
    // The common UPS branch prefix is cut off, leaving the short OIDs used in the expectations.
    out.push_back(r.oid.substr(std::strlen(tarvex::cardsim::kUpsBranch)) + "=" + v);
  }
  return out;
}

// The push order for kFullItem, with its values traced. ShutoffDelay 90, ReturnDelay 60 and
// LowBatteryRunTime 120 are sent times 100 (9000, 6000, 12000). The other eight values are sent as
// they stand.
const std::vector<std::string> kElevenPushed = {
    ".5.2.10.0=9000", ".5.2.9.0=6000", ".5.2.2.0=253",   ".5.2.3.0=196", ".5.2.4.0=1", ".5.2.5.0=0",
    ".5.2.6.0=15",    ".5.2.7.0=2",    ".5.2.8.0=12000", ".5.2.14.0=0",  ".7.2.1.0=3"};

// The item named by path=UPS00 in UPSinfo.ini, holding all eleven settings that are pushed.
constexpr char kFullItem[] =
    "[UPS00]\nShutoffDelay=90\nReturnDelay=60\nHighTransferVolt=253\nLowTransferVolt=196\n"
    "ConfigAlarm=1\nConfigAlarmTimer=0\nMinReturnCapacity=15\nSensitivity=2\n"
    "LowBatteryRunTime=120\nBattExhaustThresh=0\nTestDiagnosticSchedule=3\n";

class CheckRequestTest : public ::testing::Test {
 protected:
  CheckRequestTest() {
    // The recorded type and serial match the fake card's UPS, so by default a sweep sees an
    // unchanged UPS.
    WriteInfo("UPS_type=Smart-UPS 1500]]\nUPS_Sno.=AS0123456789]]\nDATE=then\n");
    env_.root().Write("data/yr_e_net.vsk", kFullItem);
  }
  void WriteInfo(const std::string& keys) {
    env_.root().Write("data/UPS/UPSinfo.ini", "[index]\nMode=TOLVEX/YR\n" + card_.address() +
                                                  "=1000\n[1000]\nIP=" + card_.address() +
                                                  "\nname=ups\npath=UPS00\n" + keys);
  }
  // The per-UPS event log, which gets one report line per sweep that reaches the card.
  std::vector<std::string> Events() const { return env_.LogMessages("data/UPS/UPS1000.LOG"); }

  // Declared before env_ so it is constructed first; its address is already fixed when the
  // constructor writes the files.
  FakeCard card_;
  VelkorEnv env_;
};

TEST_F(CheckRequestTest, UnchangedUpsWritesOnlyTheStatusLine) {
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_TRUE(TakenSets(card_).empty());
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find(" 1 01 230"), 0u) << events[0];
  EXPECT_EQ(Info("DATE"), "then");
  // The card was new to the file: recorded once, with its firmware number.
  EXPECT_EQ(Info("CardInfo"), "Simulated UPS network card MB:v3.9.2 PF:v3.9.2]");
  // MB:v3.9.2 gives 3·10000 + 9·100 + 2 = 30902.
  EXPECT_EQ(Info("CardMIBrev"), "30902");
  EXPECT_TRUE(env_.Logged(" * New card ["));
}

TEST_F(CheckRequestTest, NewSerialPushesElevenSettingsInOrderAndRecordsTheUps) {
  WriteInfo("UPS_type=Smart-UPS 1500]]\nUPS_Sno.=OLD999]]\nDATE=then\n");
  // A fixed virtual time, so the new DATE is written from a known clock and differs from "then".
  tarvex::test::VirtualClock clock(1796000000);
  UPSCheckSnmpRequest(1000, 0);
  // Not a sync-group member: the card's membership is already off.
  EXPECT_EQ(TakenSets(card_), kElevenPushed);
  EXPECT_TRUE(env_.Logged(" [UPS1000:" + card_.address() + "] SCG not_act"));
  EXPECT_TRUE(env_.Logged("ConfigData Set:OK"));
  EXPECT_EQ(Info("UPS_Sno."), "AS0123456789]]");
  EXPECT_EQ(Info("OLD_UPS_Sno."), "OLD999]]");
  EXPECT_EQ(Info("UPS_type"), "Smart-UPS 1500]]");
  EXPECT_EQ(Info("OLD_DATE"), "then");
  EXPECT_NE(Info("DATE"), "then");
  EXPECT_EQ(Events().size(), 1u);

  // Now configured: the next sweep pushes nothing.
  card_.ClearJournal();
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_TRUE(TakenSets(card_).empty());
}

TEST_F(CheckRequestTest, SyncGroupMemberIsSetUpBeforeThePush) {
  // An empty keys part leaves type and serial unrecorded, so the sweep treats the UPS as new and
  // pushes.
  WriteInfo("");
  env_.root().Write(
      "data/yr_e_net.vsk",
      std::string(kFullItem) + "SCGonoff=1\nSCG_MGN=5\nSCG_PSD=150\nSCG_MIP=239.1.1.1\n");
  // The card's current multicast address differs from the one the item leads to, so the address is
  // among the SETs.
  card_.Put(UpsOid(".10.1.5.0"), Value{kAsnIpAddress, 0, std::string("\xe0\x00\x00\x07", 4), {}});
  UPSCheckSnmpRequest(1000, 0);
  std::vector<std::string> want = {".10.1.3.0=150", ".10.1.5.0=224.100", ".10.1.1.0=5",
                                   ".10.1.2.0=1"};  // RBCO already 10: not set
  want.insert(want.end(), kElevenPushed.begin(), kElevenPushed.end());
  EXPECT_EQ(TakenSets(card_), want);
  EXPECT_TRUE(env_.Logged("] SCG(5) act"));
}

TEST_F(CheckRequestTest, SyncOperationInProgressPostponesEverything) {
  WriteInfo("");
  std::string state(64, '0');
  state[31] = '1';
  // A state text with one flag character set stands for a sync operation running on the card.
  card_.Put(UpsOid(".11.1.1.0"), Value::Text(state), false);
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_TRUE(TakenSets(card_).empty());
  EXPECT_TRUE(env_.Logged("] now SyncProgress!"));  // the line is cut at 80 characters
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Info("UPS_type"), INI_DEFAULT_MARKER);
}

TEST_F(CheckRequestTest, IncompletePushIsRepeatedUntilItCompletes) {
  WriteInfo("");
  // First the item lacks ShutoffDelay: error 4, nothing pushed or recorded.
  std::string item = kFullItem;
  // 16 is the length of "ShutoffDelay=90\n" (12 + 1 + 2 + 1).
  item.erase(item.find("ShutoffDelay=90\n"), 16);
  env_.root().Write("data/yr_e_net.vsk", item);
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_TRUE(TakenSets(card_).empty());
  EXPECT_TRUE(env_.Logged("UPSCheckSnmpRequest error4:(1000)["));
  EXPECT_EQ(Info("UPS_type"), INI_DEFAULT_MARKER);

  // Then the card refuses the alarm setting: error 13 after five SETs.
  env_.root().Write("data/yr_e_net.vsk", kFullItem);
  card_.FailSet(UpsOid(".5.2.4.0"), tarvex::cardsim::kBadValue);
  UPSCheckSnmpRequest(1000, 0);
  // The refused SET is the fifth attempted. TakenSets drops it, leaving the four taken before it.
  EXPECT_EQ(TakenSets(card_),
            std::vector<std::string>(kElevenPushed.begin(), kElevenPushed.begin() + 4));
  EXPECT_TRUE(env_.Logged("UPSCheckSnmpRequest error13:(1000)["));
  EXPECT_EQ(Info("UPS_type"), INI_DEFAULT_MARKER);

  // A status of 0 lifts the refusal. Clearing the journal leaves only this sweep's SETs to
  // compare.
  card_.FailSet(UpsOid(".5.2.4.0"), 0);
  card_.ClearJournal();
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_EQ(TakenSets(card_), kElevenPushed);
  EXPECT_EQ(Info("UPS_type"), "Smart-UPS 1500]]");
  EXPECT_EQ(Events().size(), 3u);  // a status line after every sweep
}

TEST_F(CheckRequestTest, ControlCharactersAndLongTextsStayOnOneLineAndCompareStable) {
  // The description carries line breaks and a fake IP line and section header, to show that no
  // extra key or section reaches UPSinfo.ini.
  const std::string descr = "Card\nIP=10.9.9.9\r\n[1000]\tMB:v4.1.2 " + std::string(300, 'x');
  card_.Put("1.3.6.1.2.1.1.1.0", Value::Text(descr), false);
  const std::string model = "Model\n" + std::string(200, 'm');
  card_.Put(UpsOid(".1.1.1.0"), Value::Text(model), false);
  tarvex::test::VirtualClock clock(1796000000);
  UPSCheckSnmpRequest(1000, 0);

  // The file still holds one IP line; the texts lost their line breaks.
  EXPECT_EQ(Info("IP"), card_.address());
  EXPECT_EQ(Info("CardMIBrev"), "40102");
  const std::string card = Info("CardInfo");
  EXPECT_EQ(card.size(), 249u);
  EXPECT_EQ(card.find_first_of("\r\n"), std::string::npos);
  // "\r\n" became two spaces and the tab became one, so positions stay put.
  EXPECT_EQ(card.compare(0, 20, "Card IP=10.9.9.9  [1"), 0) << card;
  // 6 + 122 + 2 = 130 characters once the type text is cut and its "]]" appended.
  EXPECT_EQ(Info("UPS_type"), "Model " + std::string(122, 'm') + "]]");
  const std::string first_date = Info("DATE_card");

  // A second sweep sees the same card and UPS: no new-card record, no push.
  clock.Advance(3600 * 1000);
  card_.ClearJournal();
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_EQ(Info("DATE_card"), first_date);
  EXPECT_TRUE(TakenSets(card_).empty());
  int new_card_lines = 0;
  for (const std::string& m : env_.LogMessages()) new_card_lines += m.find(" * New card") == 0;
  EXPECT_EQ(new_card_lines, 1);
}

TEST_F(CheckRequestTest, FlagOneMissingPathAndSilentCard) {
  // Flag 1 writes a dashes line without asking the card anything.
  UPSCheckSnmpRequest(1000, 1);
  ASSERT_EQ(Events().size(), 1u);
  EXPECT_EQ(Events()[0], " - -- --- --- --- --  -- - --- -- ---- ---  --- --- ----  -");
  EXPECT_EQ(card_.requests(), 0u);

  // A new UPS without its item path: logged, no report line.
  env_.root().Write("data/UPS/UPSinfo.ini", "[1000]\nIP=" + card_.address() + "\n");
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_TRUE(env_.Logged("UPSCheckSnmpRequest error3:(1000)["));
  EXPECT_EQ(Events().size(), 1u);

  // A section without IP: nothing at all.
  const uint64_t asked = card_.requests();
  UPSCheckSnmpRequest(1001, 0);
  EXPECT_EQ(card_.requests(), asked);

  // A silent card: error 0 and 1, a dashes line, the file unchanged.
  card_.SetSilent(true);
  const std::string before = env_.root().Read("data/UPS/UPSinfo.ini");
  UPSCheckSnmpRequest(1000, 0);
  EXPECT_TRUE(env_.Logged("UPSCheckSnmpRequest error0:(1000)["));
  EXPECT_TRUE(env_.Logged("UPSCheckSnmpRequest error1:(1000)["));
  EXPECT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[1].find(" - -- ---"), 0u);
  EXPECT_EQ(env_.root().Read("data/UPS/UPSinfo.ini"), before);
}

TEST_F(CheckRequestTest, LivenessProbe) {
  // Both an answering card and flag 1 give 1. An unknown section gives 0 and a "not UPSinfo.ini"
  // log line.
  EXPECT_EQ(UPSCheckSnmpRequest2(1000, 0), 1);
  EXPECT_EQ(UPSCheckSnmpRequest2(1000, 1), 1);
  EXPECT_EQ(UPSCheckSnmpRequest2(1005, 0), 0);
  EXPECT_TRUE(env_.Logged("not UPSinfo.ini"));
  card_.SetSilent(true);
  EXPECT_EQ(UPSCheckSnmpRequest2(1000, 0), 0);
  EXPECT_TRUE(env_.Logged("upsAdvBatteryTemperature error!"));
  const auto events = Events();
  // The four probes leave two event lines: a status line and, for the silent card, a dashes line.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].find(" 1 01 230"), 0u);
  EXPECT_EQ(events[1].find(" - -- ---"), 0u);
}

TEST(CardText, Rules) {
  struct Case {
    const char* descr;
    int revision;
  };
  // A revision needs "MB:" followed by v or V and three numeric parts. 4.10.2 gives 4·10000 +
  // 10·100 + 2 = 41002. An invalid first match is skipped in favour of a later valid one.
  const Case cases[] = {
      {"APC Web/SNMP Management Card (MB:v3.6.1 PF:v3.5.5)", 30601},
      {"MB:V4.10.2", 41002},
      {"MB:v3.6", 0},
      {"MB:x3.6.1 MB:v1.2.3", 10203},
      {"no version", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CardMibRevision(c.descr), c.revision) << c.descr;

  // Tab and DEL become spaces, and the suffix is appended after the text.
  EXPECT_EQ(InfoText("a\tb\x7f", 10, "]"), "a b ]");
  // 300 characters are cut to the 254 allowed, and the one-character suffix makes 255.
  EXPECT_EQ(InfoText(std::string(300, 'z'), 254, "]").size(), 255u);
  // Leading blanks are stripped and trailing ones kept. The result is capped at 249 characters.
  EXPECT_EQ(AsReadBack("  \tvalue "), "value ");
  EXPECT_EQ(AsReadBack(std::string(300, 'q')).size(), 249u);

  // Only a well-formed 224 address is kept; anything else, or no value, gives 224.0.0.100.
  EXPECT_EQ(SyncGroupMulticast(std::string("224.1.2.3")), "224.1.2.3");
  EXPECT_EQ(SyncGroupMulticast(std::string("239.1.1.1")), "224.0.0.100");
  EXPECT_EQ(SyncGroupMulticast(std::string("224.x")), "224.0.0.100");
  EXPECT_EQ(SyncGroupMulticast(std::nullopt), "224.0.0.100");
}

// ---- WaitTrelStartUp ----------------------------------------------------------

TEST(WaitTrelStartUp, OneAnsweringAndOneSilentCard) {
  // Only the settings in snmp.vsk are pushed, nine of them. Unset ones keep their defaults: Low
  // 87, MinReturnCapacity 90 and LowBatteryRunTime 120, sent as 12000. AlarmTimer 30 is sent as
  // 3000, never as 3, high as 4 and weekly as 3.
  FakeCard answering;
  FakeCard silent;
  silent.SetSilent(true);
  VelkorEnv env("UPS_IP=" + answering.address() + "\nUPS_IP1=" + silent.address() +
                "\nupsAdvConfigHighTransferVolt=110\nupsAdvConfigAlarm=never\n"
                "upsAdvConfigAlarmTimer=30\nupsAdvConfigSensitivity=high\n"
                "upsAdvTestDiagnosticSchedule=weekly\n");
  tarvex::test::VirtualClock clock;
  // A nonzero start value, so the check below shows that the start-up resets it.
  ups_X1[0][0] = 0x18;
  EXPECT_EQ(WaitTrelStartUp(300), 1);
  const std::vector<std::string> want = {".5.2.2.0=110",   ".5.2.3.0=87", ".5.2.4.0=3",
                                         ".5.2.5.0=3000",  ".5.2.6.0=90", ".5.2.7.0=4",
                                         ".5.2.8.0=12000", ".5.2.14.0=0", ".7.2.1.0=3"};
  EXPECT_EQ(TakenSets(answering), want);
  // The silent card was asked once (no answer ends its tries) and pushed to.
  EXPECT_EQ(silent.requests(), 10u);
  EXPECT_TRUE(env.Logged(" **** UPS[0] SNMP is connection ****"));
  EXPECT_EQ(ups_X1[0][0], 0);
  EXPECT_EQ(ups_X1[1][1], 0);
  EXPECT_EQ(ups_X1[2][1], 0x80);  // no UPS in the slot
}

TEST(WaitTrelStartUp, NoCardAnswers) {
  FakeCard silent;
  silent.SetSilent(true);
  FakeCard no_ups;  // answers, but its UPS link is down
  // This value marks the UPS link as down, so the card answers but counts as not connected.
  no_ups.Put(UpsOid(".8.1.0"), Value::Integer(2), false);
  VelkorEnv env("UPS_IP=" + silent.address() + "\nUPS_IP1=" + no_ups.address() +
                "\nSNMP_GET_RETRY=3\n");
  tarvex::test::VirtualClock clock;
  EXPECT_EQ(WaitTrelStartUp(300), 0);
  EXPECT_EQ(silent.requests(), 1u);
  EXPECT_EQ(no_ups.requests(), 3u);
  // Three tries leave two gaps of 1000 ms each.
  EXPECT_EQ(clock.slept_ms(), 2000);  // between the three tries
  // Neither card passed the check, so nothing is pushed to this one.
  EXPECT_TRUE(no_ups.Journal().empty());
  EXPECT_TRUE(env.Logged(" xxxx UPS SNMP is not connection xxxx"));
}

TEST(WaitTrelStartUp, ZeroGetRetryAsksNoCardAndSaysSo) {
  FakeCard card;
  VelkorEnv env("UPS_IP=" + card.address() + "\nSNMP_GET_RETRY=0\n");
  // A second start-up shows that the warning for a zero retry count is logged only once.
  EXPECT_EQ(WaitTrelStartUp(300), 0);
  EXPECT_EQ(WaitTrelStartUp(300), 0);
  EXPECT_EQ(card.requests(), 0u);
  int loud = 0;
  for (const std::string& m : env.LogMessages())
    loud += m.find("SNMP_GET_RETRY=0") != std::string::npos;
  EXPECT_EQ(loud, 1);
}

}  // namespace
}  // namespace velkor
