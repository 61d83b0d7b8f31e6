// The emulated serial-controller command set: the dispatcher's frame, the
// fixed answers, the controller commands through stand-in hooks, and the
// commands carried out over SNMP on fake cards.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "card_value.h"
#include "fake_card.h"
#include "velkor.h"
#include "velkor_env.h"
#include "virtual_clock.h"

namespace velkor {
namespace {

using tarvex::cardsim::FakeCard;
using tarvex::cardsim::SetRecord;
using tarvex::cardsim::UpsOid;
using tarvex::cardsim::Value;
using test::VelkorEnv;

// ---- stand-in serial controller ------------------------------------------------

struct Reply {
  unsigned rc;
  std::string answer;
};

struct StandIn {
  std::deque<Reply> replies;  // consumed per call; empty -> 0 and ""
  std::vector<std::string> commands;
  std::vector<int> asked_lengths;
};
StandIn* g_standin = nullptr;

unsigned StandInCommand(char* Cmd, int ResponseLen, char* Response) {
  StandIn& s = *g_standin;
  s.commands.push_back(Cmd);
  s.asked_lengths.push_back(ResponseLen);
  Reply r{0, ""};
  if (!s.replies.empty()) {
    r = s.replies.front();
    s.replies.pop_front();
  }
  // Answers as long as the reply, whatever was asked: the library bounds it.
  std::memcpy(Response, r.answer.c_str(), std::min<size_t>(r.answer.size() + 1, 256));
  Response[255] = '\0';
  return r.rc;
}

class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() {
    g_standin = &standin_;
    TrelIssueUpsCommand = StandInCommand;
    TrelIssueUpsCommandAV = StandInCommand;
  }
  ~ControllerTest() override {
    TrelIssueUpsCommand = nullptr;
    TrelIssueUpsCommandAV = nullptr;
    g_standin = nullptr;
  }
  void Reply(unsigned rc, std::string answer) {
    standin_.replies.push_back({rc, std::move(answer)});
  }

  // Runs a handler on a 64-byte buffer whose bytes 40.. must stay untouched.
  unsigned Run(unsigned (*handler)(char*, char*), const std::string& data, std::string* out,
               std::string* len) {
    char buf[64];
    std::memset(buf, '#', sizeof buf);
    std::memcpy(buf, data.c_str(), data.size() + 1);
    char length[8] = "xyz";
    const unsigned rc = handler(buf, length);
    EXPECT_EQ(std::string(buf + 40, 24), std::string(24, '#'))
        << "handler wrote past the data area";
    *out = std::string(buf, strnlen(buf, 40));
    *len = length;
    return rc;
  }

  StandIn standin_;
  VelkorEnv env_;
  tarvex::test::VirtualClock clock_;
};

// A 48-byte request frame (with guard bytes after it) through KibVeskSend.
struct Frame {
  char bytes[64];
  int rc;
  std::string command() const { return std::string(bytes, 3); }
  std::string length() const { return std::string(bytes + 4, 3); }
  std::string data() const { return std::string(bytes + 7, strnlen(bytes + 7, 40)); }
  char status() const { return bytes[47]; }
};

Frame Send(const std::string& command, const std::string& length, const std::string& data) {
  Frame f{};
  std::memset(f.bytes, '#', sizeof f.bytes);
  std::memset(f.bytes, 0, 48);
  std::memcpy(f.bytes, command.c_str(), std::min<size_t>(command.size(), 3));
  f.bytes[3] = '0';
  std::memcpy(f.bytes + 4, length.c_str(), 3);
  std::memcpy(f.bytes + 7, data.c_str(), std::min<size_t>(data.size(), 40));
  f.rc = KibVeskSend(9, 0, f.bytes, 48);
  for (int i = 48; i < 64; ++i) EXPECT_EQ(f.bytes[i], '#') << "KibVeskSend wrote past the frame";
  return f;
}

TEST_F(ControllerTest, DispatcherTableOfFixedAnswers) {
  struct Case {
    const char* command;
    const char* data;    // answer data
    const char* length;  // answer length
  };
  const std::string zeros18(18, '0');
  const Case cases[] = {
      {"002", "0000000000000000", "010"},
      {"012", "42", "002"},
      {"021", "abc", "003"},  // unchanged
      {"022", zeros18.c_str(), "012"},
      {"031", "abc", "003"},
      {"032", zeros18.c_str(), "012"},
      {"041", "abc", "000"},
      {"042", "0101", "004"},
      {"071", "abc", "000"},
      {"081", "abc", "000"},
      {"091", "abc", "003"},
      {"0D2", zeros18.c_str(), "012"},
      {"182", "00000000", "000"},
      {"BT0", "abc", "000"},
      {"BT1", "00", "002"},
      {"BT2", "abc", "000"},
      {"BT3", "00", "002"},
      {"PCM", "", "000"},
      {"0B1", "abc", "003"},
      {"111", "abc", "003"},
      {"131", "abc", "003"},
      {"141", "abc", "003"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const Frame f = Send(c.command, "003", "abc");
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.status(), '0');
    EXPECT_EQ(f.command(), c.command);
    EXPECT_EQ(f.bytes[3], '0');
    EXPECT_EQ(f.length(), c.length);
    EXPECT_EQ(f.data(), c.data);
  }
  const Frame bad = Send("XYZ", "000", "");
  EXPECT_EQ(bad.rc, -1);
  EXPECT_EQ(bad.status(), 'A');
  EXPECT_TRUE(env_.Logged("KibVeskSendError(CMD:XYZ / LEN:000 / DATA:)"));
}

TEST_F(ControllerTest, FrameBoundsHoldForFullRequestsAndLongAnswers) {
  // 40 data bytes with no terminator: echoed in bytes 7..46, status at 47.
  const std::string full(40, 'd');
  const Frame echo = Send("021", "028", full);
  EXPECT_EQ(echo.data(), full);
  EXPECT_EQ(echo.status(), '0');

  // A controller answering far more than asked: the handlers keep to 40 bytes.
  const std::string huge(250, 'h');
  std::string data, len;
  Reply(0, huge);
  EXPECT_EQ(Run(ReadMacAddress, "1", &data, &len), 0u);
  EXPECT_EQ(data, std::string(39, 'h'));
  EXPECT_EQ(len, "027");
  Reply(0, huge);
  EXPECT_EQ(Run(ReadLanMan, "205", &data, &len), 0u);
  EXPECT_EQ(data.size(), 39u);

  // SendTrelCommand copies at most ResponseLen bytes.
  char response[16];
  std::memset(response, '#', sizeof response);
  Reply(0, huge);
  EXPECT_EQ(SendTrelCommand(const_cast<char*>("GE1"), 8, response), 0u);
  EXPECT_EQ(std::string(response, 8), std::string(8, 'h'));
  EXPECT_EQ(response[8], '#');
}

TEST_F(ControllerTest, CommandTextsAndAnswersOfTheControllerHandlers) {
  struct Case {
    unsigned (*handler)(char*, char*);
    const char* data;
    const char* command;  // what the controller is sent
    const char* answer;   // what it answers
    const char* out;      // answer data
    const char* length;
  };
  const Case cases[] = {
      {ReadClock, "", "CM", "CM261212153045", "1a0c0c0f1e2d", "00C"},
      {ReadReap, "", "CU", "CU7", "07", "002"},
      {ReadLog, "05", "CG05", "CG123456789ABCDEF", "123456789ABCDEF", "00F"},
      {ReadX1x, "", "Cp", "Cp011011000111111", "010c0c0c0c00000000", "012"},
      {WriteLanMan, "1052abc", "PACP11052abc", "ok", "ok", "002"},
      {ReadLanMan, "105", "CP1105", "v", "v", "001"},
      {SetNetConf, "34", "PAGC34", "", "", "000"},
      {WriteTcpPortNo, "A0171",
       "PACPA2017"
       "1",
       "", "", "000"},
      {ReadTcpPortNo, "B01", "CPB201", "8080", "8080", "004"},
      {WriteMacAddress, "001122334455", "PAGE001122334455", "", "", "000"},
      {ReadIpAddress, "1", "GP1", "10.0.0.1", "10.0.0.1", "008"},
      {WriteSubNetAddress, "255.0.0.0", "PAGM255.0.0.0", "", "", "000"},
      {ReadGWAddress, "1", "GG1", "10.0.0.254", "10.0.0.254", "00a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    standin_.commands.clear();
    Reply(0, c.answer);
    std::string data, len;
    EXPECT_EQ(Run(c.handler, c.data, &data, &len), 0u);
    ASSERT_EQ(standin_.commands.size(), 1u);
    EXPECT_EQ(standin_.commands[0], c.command);
    EXPECT_EQ(data, c.out);
    EXPECT_EQ(len, c.length);
  }
}

TEST_F(ControllerTest, ControllerErrorsAndRetries) {
  std::string data, len;
  // A controller that keeps failing: three calls, a second between the
  // "no server" ones, and the handlers' error answers.
  Reply(UPS_E_NO_SERVER, "");
  Reply(UPS_E_NO_SERVER, "");
  Reply(UPS_E_NO_SERVER, "");
  EXPECT_EQ(Run(ReadClock, "", &data, &len), UPS_E_NO_SERVER);
  EXPECT_EQ(data, "000000000000");
  EXPECT_EQ(standin_.commands.size(), 3u);
  EXPECT_EQ(clock_.slept_ms(), 2000);
  EXPECT_TRUE(env_.Logged("CMD Error:W:CM,R:"));

  standin_.commands.clear();
  Reply(UPS_E_BAD_PROTCOL, "");
  Reply(UPS_E_BAD_PROTCOL, "");
  Reply(0, "CG0123456789ABCDE");
  EXPECT_EQ(Run(ReadLog, "01", &data, &len), 0u);
  EXPECT_EQ(standin_.commands.size(), 3u);
  EXPECT_EQ(data, "0123456789ABCDE");

  // The AV link retries only "no server".
  standin_.commands.clear();
  Reply(UPS_E_BAD_PROTCOL, "");
  char response[8] = {};
  EXPECT_EQ(SendTrelCommandAV(const_cast<char*>("X"), 4, response), UPS_E_BAD_PROTCOL);
  EXPECT_EQ(standin_.commands.size(), 1u);

  standin_.commands.clear();
  Reply(UPS_E_CANT_ACCESS, "");
  EXPECT_EQ(Run(ReadLog, "02", &data, &len), 0u);  // an unreadable entry is answered
  EXPECT_EQ(data, "ZZZZZZZZZZZZZZZ");
  EXPECT_EQ(len, "00F");
  EXPECT_EQ(standin_.commands.size(), 1u);

  // No hook set: nothing is called, the commands fail.
  TrelIssueUpsCommand = nullptr;
  standin_.commands.clear();
  EXPECT_EQ(Run(ReadReap, "", &data, &len), UPS_E_UNAVAILABLE);
  EXPECT_EQ(len, "000");
  EXPECT_EQ(Run(ReadLog, "03", &data, &len), 0u);
  EXPECT_EQ(data, "ZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Run(ReadX1x, "keep", &data, &len), 0u);
  EXPECT_EQ(data, "keep");
  EXPECT_TRUE(standin_.commands.empty());
  DWORD s1 = 0, s2 = 0;
  EXPECT_EQ(GetTrelInterrupt(&s1, &s2, 1, 0), UPS_E_UNAVAILABLE);
}

unsigned g_signal_calls = 0;
unsigned StandInSignals(DWORD* s1, DWORD* s2, DWORD, DWORD) {
  *s1 = 7;
  *s2 = 9;
  return ++g_signal_calls < 5 ? UPS_E_NO_SERVER : 0;
}

TEST_F(ControllerTest, InterruptSignalsRetriedFiveTimes) {
  TrelGetUpsSignals = StandInSignals;
  DWORD s1 = 0, s2 = 0;
  EXPECT_EQ(GetTrelInterrupt(&s1, &s2, 1, 0), 0u);
  EXPECT_EQ(g_signal_calls, 5u);
  EXPECT_EQ(s1, 7u);
  EXPECT_EQ(clock_.slept_ms(), 4000);
  TrelGetUpsSignals = nullptr;
  EXPECT_EQ(UpsDisableParameterSetting(1) + DisableTrelUps(1) + UpsEnableParameterSetting() +
                UpsSetUpsParameter(),
            0);
}

// ---- commands carried out over SNMP -------------------------------------------

std::vector<int64_t> SetsOf(const FakeCard& card, const char* suffix) {
  std::vector<int64_t> out;
  for (const SetRecord& r : card.SetsOf(UpsOid(suffix))) {
    if (r.error_status == 0) out.push_back(r.value.number);
  }
  return out;
}

class SnmpCommandsTest : public ::testing::Test {
 protected:
  explicit SnmpCommandsTest(const std::string& more = "")
      : env_("UPS_IP=" + a_.address() + "\nUPS_IP1=127.0.0.1\nUPS_IP2=" + b_.address() + "\n" +
             more) {}
  Frame SendData(const char* command, const std::string& data) {
    char len[4];
    std::snprintf(len, sizeof len, "%03zx", data.size());
    return Send(command, len, data);
  }
  FakeCard a_;
  FakeCard b_;
  VelkorEnv env_;
  tarvex::test::VirtualClock clock_{1796000000};
};

TEST_F(SnmpCommandsTest, DelaysWrittenToEveryUsedSlotAndReadFromTheFirst) {
  const Frame w = SendData("151", "0F");
  EXPECT_EQ(w.rc, 0);
  EXPECT_EQ(w.length(), "000");
  EXPECT_EQ(SetsOf(a_, ".5.2.9.0"), std::vector<int64_t>{90000});
  EXPECT_EQ(SetsOf(b_, ".5.2.9.0"), std::vector<int64_t>{90000});
  EXPECT_TRUE(env_.Logged(" return delay time is 900sec"));
  SendData("1B1", "02");
  EXPECT_EQ(SetsOf(b_, ".5.2.10.0"), std::vector<int64_t>{12000});

  struct Case {
    const char* command;
    const char* suffix;
    uint32_t ticks;
    const char* data;
  };
  const Case reads[] = {
      {"152", ".5.2.9.0", 5900, "00"},   {"152", ".5.2.9.0", 18000, "03"},
      {"1B2", ".5.2.10.0", 6000, "01"},  {"1B2", ".5.2.10.0", 0, "01"},
      {"1B2", ".5.2.10.0", 60000, "0a"},
  };
  for (const Case& c : reads) {
    SCOPED_TRACE(std::string(c.command) + " " + c.data);
    a_.Put(UpsOid(c.suffix), Value::Ticks(c.ticks));
    const Frame r = SendData(c.command, "");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.data(), c.data);
    EXPECT_EQ(r.length(), "002");
  }
  a_.SetSilent(true);  // the first used slot does not answer
  const Frame silent = SendData("152", "");
  EXPECT_EQ(silent.rc, 0);
  EXPECT_EQ(silent.data(), "");
  EXPECT_EQ(silent.length(), "000");
  EXPECT_TRUE(env_.Logged(" [ReadDPTime] SnmpGet err (0) counter=1"));
}

TEST_F(SnmpCommandsTest, IdentityReads) {
  a_.Put(UpsOid(".1.2.1.0"), Value::Text("UPS 09.3 / ID=18"), false);
  a_.Put(UpsOid(".1.2.3.0"), Value::Text("JS0123456789   "), false);
  Frame f = SendData("0F2", "");
  EXPECT_EQ(f.data(), "UPS 09.3 / ID=18");
  EXPECT_EQ(f.length(), "010");
  f = SendData("H01", "");
  EXPECT_EQ(f.data(), "JS0123456789");
  EXPECT_EQ(f.length(), "00c");
  a_.Remove(UpsOid(".1.2.1.0"));
  f = SendData("0F2", "");
  EXPECT_EQ(f.rc, -1);
  EXPECT_EQ(f.length(), "000");
}

// The data of WriteOnTime for a local time `t`.
std::string OnTimeData(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char text[16];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min);
  return text;
}

TEST_F(SnmpCommandsTest, PowerOnTimeGivesTheSleepTime) {
  // Card shut-off delay 90 s: OFF = now + 120 s.
  const int64_t now = 1796000000 - 1796000000 % 60;
  clock_.SetWall(now);
  struct Case {
    int64_t on_offset;
    const char* cut;
    int64_t ticks;
  };
  const Case cases[] = {
      {7320, "N", 720000},        // two hours after OFF
      {7320 + 420, "Y", 756000},  // 7,620 s cut down to whole tenths of an hour
      {60, "N", 60000},           // before OFF: 600 s
      {60, "Y", 36000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.on_offset);
    DilayTimeCut[0] = c.cut[0];
    a_.ClearJournal();
    b_.ClearJournal();
    const Frame f = SendData("181", OnTimeData(now + c.on_offset));
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(SetsOf(a_, ".5.2.11.0"), std::vector<int64_t>{c.ticks});
    EXPECT_EQ(SetsOf(b_, ".5.2.11.0"), std::vector<int64_t>{c.ticks});
  }
  EXPECT_TRUE(env_.Logged("  過去？"));
}

TEST_F(SnmpCommandsTest, ScheduledAndUnscheduledPowerOff) {
  Frame f = SendData("V00", "3");
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(SetsOf(a_, ".6.2.3.0"), std::vector<int64_t>{3});
  EXPECT_EQ(SetsOf(b_, ".6.2.3.0"), std::vector<int64_t>{3});
  f = SendData("V00", "4");
  EXPECT_EQ(SetsOf(a_, ".6.2.1.0"), std::vector<int64_t>{3});
  EXPECT_EQ(SetsOf(b_, ".6.2.1.0"), std::vector<int64_t>{3});
  // A card that does not answer: the next slot still gets its command and
  // the caller hears about the last one.
  a_.ClearJournal();
  b_.ClearJournal();
  b_.SetSilent(true);
  f = SendData("V00", "3");
  EXPECT_EQ(f.rc, -1);
  EXPECT_EQ(SetsOf(a_, ".6.2.3.0"), std::vector<int64_t>{3});
  EXPECT_TRUE(env_.Logged(" [PavPcShutDown] SnmpSet(OID2) err (2) counter=1"));
}

TEST_F(SnmpCommandsTest, PowerFailOffInSleepMode) {
  // Slot 0 has failed (on battery past its wait); slot 2 follows it.
  a_.Put(UpsOid(".2.1.2.0"), Value::Ticks(10000));
  ups_X1[0][0] = 0x18;
  const Frame f = SendData("V00", "0");
  EXPECT_EQ(f.rc, 0);
  EXPECT_TRUE(env_.Logged("PavYrSnmpCheck Start"));
  EXPECT_EQ(ups_X1[0][0], 0x18);  // the watch confirmed it
  EXPECT_EQ(SetsOf(a_, ".5.2.11.0"), std::vector<int64_t>{0});
  EXPECT_EQ(SetsOf(a_, ".6.1.1.0"), std::vector<int64_t>{2});
  EXPECT_TRUE(SetsOf(a_, ".6.2.3.0").empty());
  EXPECT_EQ(SetsOf(b_, ".5.2.11.0"), std::vector<int64_t>{0});
  EXPECT_EQ(SetsOf(b_, ".6.2.3.0"), std::vector<int64_t>{3});
  EXPECT_TRUE(SetsOf(b_, ".6.1.1.0").empty());

  // The card refuses to conserve battery: it is put to sleep instead.
  a_.ClearJournal();
  a_.FailSet(UpsOid(".6.1.1.0"), tarvex::cardsim::kGenErr);
  SendData("V00", "0");
  EXPECT_EQ(SetsOf(a_, ".6.2.3.0"), std::vector<int64_t>{3});
}

// A card whose sleep time cannot be written still gets switched off: the
// sleep-time SET's failure ends only its own tries.
TEST_F(SnmpCommandsTest, PowerFailOffGoesOnWhenTheSleepTimeIsNotWritable) {
  struct Case {
    const char* name;
    int refusal;  // how the cards refuse the sleep time
  };
  const Case cases[] = {{"read-only", 0}, {"no such object", tarvex::cardsim::kNoSuchName},
                        {"bad value", tarvex::cardsim::kBadValue}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (FakeCard* card : {&a_, &b_}) {
      card->ClearJournal();
      if (c.refusal == 0) {
        card->Put(UpsOid(".5.2.11.0"), Value::Ticks(0), false);
      } else {
        card->Put(UpsOid(".5.2.11.0"), Value::Ticks(0), true);
        card->FailSet(UpsOid(".5.2.11.0"), c.refusal);
      }
    }
    // Slot 0 has failed; slot 2 follows it.
    a_.Put(UpsOid(".2.1.2.0"), Value::Ticks(10000));
    ups_X1[0][0] = 0x18;
    ups_X1[2][0] = 0;
    const Frame f = SendData("V00", "0");
    EXPECT_EQ(f.rc, 0);
    EXPECT_FALSE(a_.SetsOf(UpsOid(".5.2.11.0")).empty());
    EXPECT_EQ(SetsOf(a_, ".6.1.1.0"), std::vector<int64_t>{2});
    EXPECT_EQ(SetsOf(b_, ".6.2.3.0"), std::vector<int64_t>{3});
    for (FakeCard* card : {&a_, &b_}) card->FailSet(UpsOid(".5.2.11.0"), 0);
  }
}

class PowerFailOffRetriesTest : public SnmpCommandsTest {
 protected:
  PowerFailOffRetriesTest() : SnmpCommandsTest("SNMP_SET_RETRY=3\nAUTO_REBOOT_ORG=y\n") {}
};

// A conserve try that goes unanswered is tried again, up to the SET retry
// count, with no graceful sleep in between (the card did not answer).
TEST_F(PowerFailOffRetriesTest, UnansweredConserveTriesGoOn) {
  ups_X1[0][0] = 0x18;
  a_.SetSilent(true);
  const Frame f = SendData("V00", "0");
  EXPECT_EQ(f.rc, 0);  // slot 2 followed and took its sleep command
  // One sleep-time SET (no answer ends its tries), then three conserve tries.
  EXPECT_EQ(a_.requests(), 4u);
  int conserve_lines = 0;
  for (const std::string& m : env_.LogMessages()) {
    conserve_lines += m == "====PowerOff:upsBasicControlConserveBattery====";
    EXPECT_EQ(m.find(" [PavPcShutDown] SnmpSet err (0)"), std::string::npos) << m;
    EXPECT_NE(m, "====PowerOff:putUpsToSleepGracefully====");
  }
  EXPECT_EQ(conserve_lines, 3);
  EXPECT_TRUE(env_.Logged(" [PavPcShutDown] SnmpSet(OIDS) err (0) counter=1"));
  EXPECT_EQ(SetsOf(b_, ".6.2.3.0"), std::vector<int64_t>{3});
}

// The delay and power-on writes are done only when every card in use took
// the value: a silent first card is not hidden by an answering last one,
// and with no card in use nothing is done.
TEST_F(SnmpCommandsTest, DelayAndPowerOnWritesFailWhenACardDidNotTakeThem) {
  struct Case {
    const char* command;
    const char* data;
    const char* suffix;
  };
  const Case cases[] = {{"151", "0F", ".5.2.9.0"},
                        {"1B1", "02", ".5.2.10.0"},
                        {"181", "01010000", ".5.2.11.0"}};
  a_.SetSilent(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    b_.ClearJournal();
    const Frame f = SendData(c.command, c.data);
    EXPECT_EQ(f.rc, -1);
    EXPECT_EQ(f.status(), '7');  // UPS_E_NO_SERVER
    EXPECT_EQ(SetsOf(b_, c.suffix).size(), 1u);  // the answering card still got it
  }
  a_.SetSilent(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " all answer");
    EXPECT_EQ(SendData(c.command, c.data).rc, 0);
  }
}

TEST(SnmpCommandsWithoutCards, DelayWritesWithNoCardInUseAreNotDone) {
  VelkorEnv env;  // every slot "127.0.0.1"
  tarvex::test::VirtualClock clock;
  char data[64] = "0F";
  char len[8] = {};
  EXPECT_NE(WriteDPTime(data, len), 0u);
  std::strcpy(data, "0F");
  EXPECT_NE(WriteOffWT(data, len), 0u);
  std::strcpy(data, "01010000");
  EXPECT_NE(WriteOnTime(data, len), 0u);
}

class SwitchOffModeTest : public SnmpCommandsTest {
 protected:
  SwitchOffModeTest() : SnmpCommandsTest("UPS_Off=T\n") {}
};

TEST_F(SwitchOffModeTest, PowerFailOffSwitchesEveryWatchedUpsOff) {
  ups_X1[2][1] = 0x80;  // excluded from the watch
  const Frame f = SendData("V00", "0");
  EXPECT_EQ(f.rc, 0);
  EXPECT_EQ(SetsOf(a_, ".6.2.1.0"), std::vector<int64_t>{3});
  EXPECT_TRUE(b_.Journal().empty());
  EXPECT_EQ(clock_.slept_ms(), 1000);  // the pause after a switch-off
}

class NoRetriesTest : public SnmpCommandsTest {
 protected:
  NoRetriesTest() : SnmpCommandsTest("SNMP_GET_RETRY=0\nSNMP_SET_RETRY=0\n") {}
};

TEST_F(NoRetriesTest, CommandsNotSentAreNotReportedDone) {
  // No tries allowed: nothing is sent, and nothing is reported as read or done.
  a_.Put(UpsOid(".5.2.9.0"), Value::Ticks(18000));
  const Frame read = SendData("152", "");
  EXPECT_EQ(read.data(), "");
  EXPECT_EQ(read.length(), "000");
  EXPECT_EQ(SendData("V00", "3").rc, -1);
  EXPECT_EQ(SendData("181", "01010000").rc, -1);
  EXPECT_EQ(a_.requests() + b_.requests(), 0u);
}

TEST(LegacyExports, SmallEntryPoints) {
  VelkorEnv env;
  struct Case {
    int trap;
    const char* name;
  };
  const Case names[] = {{0, "Cold Start"},
                        {4, "Authentication Failure"},
                        {6, "Enterprise Specific"},
                        {7, "Unknown Type"},
                        {-1, "Unknown Type"}};
  for (const Case& c : names) EXPECT_STREQ(trap_description(c.trap), c.name);
  char version[8] = {};
  EXPECT_EQ(GetTrelveskDllVersion(version), 1);
  EXPECT_STREQ(version, "3.009");
  EXPECT_EQ(GetUpscApiSupportLevel(), 9612);
  DWORD reserve = 77, mode = 5;
  EXPECT_EQ(GetOsShutdownReserveTime(&reserve), 1);
  EXPECT_EQ(reserve, 77u);
  EXPECT_EQ(YRUpsOsShutdownMode(1, &mode), 0u);
  EXPECT_EQ(mode, 5u);
  EXPECT_EQ(KibVeskSendOnly(0, 0, nullptr), 0);
  EXPECT_EQ(snmp_input(0, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(env.Logged(" xxxx GetUpscApiSupportLevel xxxx"));
}

}  // namespace
}  // namespace velkor
