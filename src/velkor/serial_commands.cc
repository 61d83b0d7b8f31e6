// serial_commands.cc - the emulated controller's fixed answers, the
// commands passed to a serial controller through the hooks, the controller
// link (SendTrelCommand & co) and the command dispatcher KibVeskSend.
#include "serial_commands.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

extern "C" {
// Each hook stays null until the controller side assigns it; with a null hook RunCommand makes no
// call and returns UPS_E_UNAVAILABLE with an empty answer, and GetTrelInterrupt returns
// UPS_E_UNAVAILABLE at once.
__attribute__((visibility("default"))) TrelUpsCommandHook TrelIssueUpsCommand = nullptr;
__attribute__((visibility("default"))) TrelUpsCommandHook TrelIssueUpsCommandAV = nullptr;
__attribute__((visibility("default"))) TrelUpsSignalsHook TrelGetUpsSignals = nullptr;
}

namespace velkor {
namespace {

// Size of RunCommand's answer buffer and of Format's output, so a hook answer or a built command
// is cut at 255 characters.
constexpr size_t kControllerBuffer = 256;
constexpr int kCommandCalls = 3;
constexpr int kSignalCalls = 5;
// What a controller answer may fill of a handler's data.
constexpr int kControllerAnswerMax = static_cast<int>(kTrelDataCapacity) - 1;

// One call chain of a controller hook with its retry rule and log texts.
struct CommandLink {
  TrelUpsCommandHook hook;
  // Whether UPS_E_BAD_PROTCOL is retried at once, without a sleep, within the same call count.
  bool retry_bad_protocol;
  const char* error_line;
  const char* ok_line;
};

// Calls the hook up to three times: after UPS_E_NO_SERVER it sleeps one second before the next
// call, after UPS_E_BAD_PROTCOL it retries at once if the link allows, and any other result ends
// the loop; the last result is returned and logged with the command and answer.
unsigned RunCommand(const CommandLink& link, char* Cmd, int ResponseLen, char* Response) {
  const char* cmd = Cmd != nullptr ? Cmd : "";
  char buffer[kControllerBuffer] = {};
  // The hook is told no more than the buffer holds, its NUL kept.
  const int asked = std::clamp(ResponseLen, 0, static_cast<int>(kControllerBuffer) - 1);
  unsigned rc = UPS_E_UNAVAILABLE;
  for (int call = 0; call < kCommandCalls && link.hook != nullptr; ++call) {
    rc = link.hook(const_cast<char*>(cmd), asked, buffer);
    // Keeps the buffer terminated even when the hook fills all 256 bytes, so strlen and the log
    // line stay inside it.
    buffer[kControllerBuffer - 1] = '\0';
    if (rc == UPS_E_NO_SERVER) {
      if (call + 1 < kCommandCalls) tarvex::SleepSeconds(1);
      continue;
    }
    if (rc == UPS_E_BAD_PROTCOL && link.retry_bad_protocol) continue;
    break;
  }
  if (Response != nullptr && ResponseLen > 0) {
    // A full-length answer gets no NUL here: ResponseLen 14 and a 20-character answer copy 14
    // bytes only; Controller clears the byte after them beforehand.
    const size_t n = std::min(std::strlen(buffer), static_cast<size_t>(ResponseLen));
    std::memcpy(Response, buffer, n);
    if (n < static_cast<size_t>(ResponseLen)) Response[n] = '\0';
  }
  LogF(static_cast<int>(rc), rc != 0 ? link.error_line : link.ok_line, cmd, buffer);
  return rc;
}

// Runs a controller command whose answer fills `answer` (answer_len chars
// and a NUL: the buffer holds answer_len + 1 bytes).
unsigned Controller(const std::string& command, char* answer, int answer_len) {
  // Clearing answer_len + 1 bytes terminates an answer copied at full length and leaves an empty
  // text after a failed command.
  std::memset(answer, 0, static_cast<size_t>(answer_len) + 1);
  return SendTrelCommand(const_cast<char*>(command.c_str()), answer_len, answer);
}

// Commands whose answer is the controller's: the answer text as the data.
unsigned PassThrough(const std::string& command, char* Data, char* DataLen) {
  char answer[kTrelDataCapacity] = {};
  // Asking for capacity minus one characters keeps Controller's clearing of answer_len + 1 bytes
  // inside this array.
  const unsigned rc = Controller(command, answer, kControllerAnswerMax);
  if (rc != 0) {
    // On failure the data area keeps the request text and only the length becomes "000".
    SetLength(DataLen, 0);
    return rc;
  }
  SetAnswer(Data, DataLen, answer);
  return 0;
}

// The request data of a handler as a bounded string.
std::string DataText(const char* Data) {
  if (Data == nullptr) return "";
  // Bounded by capacity minus one, so a request area without a NUL is never read past.
  return std::string(Data, strnlen(Data, kTrelDataCapacity - 1));
}

// Past the end of the data a character reads as '0', so a short request builds a command with zero
// fields instead of failing.
char DataChar(const std::string& data, size_t at) { return at < data.size() ? data[at] : '0'; }
int DataDigit(const std::string& data, size_t at) {
  const char c = DataChar(data, at);
  return c >= '0' && c <= '9' ? c - '0' : 0;
}
// Each non-digit or missing digit counts as 0; data "3x7" at 0 with width 2 gives 30.
int DataNumber(const std::string& data, size_t at, size_t width) {
  int n = 0;
  for (size_t i = 0; i < width; ++i) n = n * 10 + DataDigit(data, at + i);
  return n;
}
// Up to `count` characters from `at`; "" past the end (never throws).
std::string DataFrom(const std::string& data, size_t at, size_t count = std::string::npos) {
  return at < data.size() ? data.substr(at, count) : "";
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[kControllerBuffer];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return text;
}

// Two decimal digits of a controller answer; 0 when they are not digits.
int AnswerNumber(const char* answer, size_t at) {
  // Reads at and at + 1 with no length check; callers make sure the answer is long enough. "59"
  // gives 59.
  const char a = answer[at], b = answer[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return 0;
  return (a - '0') * 10 + (b - '0');
}

}  // namespace

// Three lowercase hex digits of the low 12 bits only: 16 gives "010", 0x1234 gives "234".
void SetLength(char* DataLen, size_t length) {
  if (DataLen != nullptr)
    std::snprintf(DataLen, kTrelLengthCapacity, "%03x", static_cast<unsigned>(length & 0xfff));
}

void SetLengthText(char* DataLen, const char* text) {
  if (DataLen != nullptr) std::snprintf(DataLen, kTrelLengthCapacity, "%s", text);
}

// Copies at most capacity minus one characters and a NUL, and writes that count as the length:
// "42" gives data "42" and length "002".
void SetAnswer(char* Data, char* DataLen, const char* text) {
  const size_t n = std::min(std::strlen(text), kTrelDataCapacity - 1);
  if (Data != nullptr) {
    std::memcpy(Data, text, n);
    Data[n] = '\0';
  }
  SetLength(DataLen, n);
}

}  // namespace velkor

using velkor::LogF;
using velkor::SetAnswer;
using velkor::SetLength;

// ---- Controller link --------------------------------------------------------

VELKOR_EXPORT unsigned SendTrelCommand(char* Cmd, int ResponseLen, char* Response) {
  // The plain link retries UPS_E_BAD_PROTCOL; the AV link below returns it after one call.
  return velkor::RunCommand({TrelIssueUpsCommand, true, "CMD Error:W:%s,R:%s", "CMD:W:%s,R:%s"},
                            Cmd, ResponseLen, Response);
}

VELKOR_EXPORT unsigned SendTrelCommandAV(char* Cmd, int ResponseLen, char* Response) {
  return velkor::RunCommand(
      {TrelIssueUpsCommandAV, false, "CMDAV Error:W:%s,R:%s", "CMDAV:W:%s,R:%s"}, Cmd, ResponseLen,
      Response);
}

VELKOR_EXPORT unsigned GetTrelInterrupt(DWORD* Signal1, DWORD* Signal2, DWORD Interval,
                                        DWORD Mode) {
  // Read once, so a hook changed during the retries is not picked up.
  const TrelUpsSignalsHook hook = TrelGetUpsSignals;
  if (hook == nullptr) return UPS_E_UNAVAILABLE;
  unsigned rc = UPS_E_NO_SERVER;
  for (int call = 0; call < velkor::kSignalCalls; ++call) {
    rc = hook(Signal1, Signal2, Interval, Mode);
    if (rc != UPS_E_NO_SERVER) break;
    if (call + 1 < velkor::kSignalCalls) tarvex::SleepSeconds(1);
  }
  return rc;
}

VELKOR_EXPORT int UpsDisableParameterSetting(int /*TimeOut*/) { return 0; }
VELKOR_EXPORT int DisableTrelUps(int /*TimeOut*/) { return 0; }
VELKOR_EXPORT int UpsEnableParameterSetting(void) { return 0; }
VELKOR_EXPORT int UpsSetUpsParameter(void) { return 0; }

// ---- Fixed answers ----------------------------------------------------------

VELKOR_EXPORT unsigned ReadPKG(char* Data, char* DataLen) {
  // Fixed answers report 0; SetAnswer derives the length, so these 16 zeros give "010".
  SetAnswer(Data, DataLen, "0000000000000000");
  return 0;
}
VELKOR_EXPORT unsigned ReadStatus(char* Data, char* DataLen) {
  SetAnswer(Data, DataLen, "42");
  return 0;
}
VELKOR_EXPORT unsigned WriteP0x(char*, char*) { return 0; }
VELKOR_EXPORT unsigned ReadP0x(char* Data, char* DataLen) {
  SetAnswer(Data, DataLen, "000000000000000000");
  return 0;
}
VELKOR_EXPORT unsigned WriteP1x(char*, char*) { return 0; }
VELKOR_EXPORT unsigned ReadP1x(char* Data, char* DataLen) {
  SetAnswer(Data, DataLen, "000000000000000000");
  return 0;
}
VELKOR_EXPORT unsigned WriteRS232CTime(char*, char* DataLen) {
  SetLength(DataLen, 0);
  return 0;
}
VELKOR_EXPORT unsigned ReadRS232CTime(char* Data, char* DataLen) {
  SetAnswer(Data, DataLen, "0101");
  return 0;
}
VELKOR_EXPORT unsigned StopPTL(char*, char* DataLen) {
  SetLength(DataLen, 0);
  return 0;
}
VELKOR_EXPORT unsigned RestartPTL(char*, char* DataLen) {
  SetLength(DataLen, 0);
  return 0;
}
VELKOR_EXPORT unsigned ClearVesk(char*, char*) { return 0; }
VELKOR_EXPORT unsigned ReadX0x(char* Data, char* DataLen) {
  SetAnswer(Data, DataLen, "000000000000000000");
  return 0;
}
VELKOR_EXPORT unsigned ReadOnTime(char* Data, char* DataLen) {
  SetAnswer(Data, DataLen, "00000000");
  SetLength(DataLen, 0);  // the answer's length is given as none
  return 0;
}
VELKOR_EXPORT unsigned WriteBootCheck(char*, char* DataLen) {
  SetLength(DataLen, 0);
  return 0;
}
VELKOR_EXPORT unsigned ReadBootCheck(char* Data, char* DataLen) {
  SetAnswer(Data, DataLen, "00");
  return 0;
}
VELKOR_EXPORT unsigned WriteRetryOn(char*, char* DataLen) {
  SetLength(DataLen, 0);
  return 0;
}
VELKOR_EXPORT unsigned ReadRetryOn(char* Data, char* DataLen) {
  SetAnswer(Data, DataLen, "00");
  return 0;
}
VELKOR_EXPORT unsigned WritePowerOffMode(char* Data, char* DataLen) {
  if (Data != nullptr) Data[0] = '\0';
  SetLength(DataLen, 0);
  return 0;
}

// ---- Commands carried out by the serial controller --------------------------

VELKOR_EXPORT unsigned ReadClock(char* Data, char* DataLen) {
  // Turns the six two-digit decimal fields at positions 2 to 12 into hex pairs, so "59" becomes
  // "3b"; a failed or short answer gives six "00" pairs. The text is always 12 characters with
  // length "00C", and the controller's result is returned even on failure.
  constexpr int kAnswer = 14;
  char answer[kAnswer + 1];
  const unsigned rc = velkor::Controller("CM", answer, kAnswer);
  std::string text;
  for (size_t at = 2; at < kAnswer; at += 2) {
    // The strlen check keeps AnswerNumber's reads, up to position 13, inside the answer.
    const int n = rc == 0 && std::strlen(answer) >= kAnswer ? velkor::AnswerNumber(answer, at) : 0;
    text += velkor::Format("%02x", static_cast<unsigned>(n));
  }
  SetAnswer(Data, DataLen, text.c_str());
  velkor::SetLengthText(DataLen, "00C");
  return rc;
}

VELKOR_EXPORT unsigned ReadReap(char* Data, char* DataLen) {
  constexpr int kAnswer = 3;
  char answer[kAnswer + 1];
  const unsigned rc = velkor::Controller("CU", answer, kAnswer);
  if (rc != 0) {
    SetLength(DataLen, 0);
    return rc;
  }
  // The third answer character as one digit: '7' gives "07"; a non-digit, or a short answer whose
  // third byte Controller cleared, gives "00".
  const char c = answer[2];
  const int digit = c >= '0' && c <= '9' ? c - '0' : 0;
  SetAnswer(Data, DataLen, velkor::Format("%02d", digit).c_str());
  return 0;
}

// The entry number comes from the first two data digits (data "05" asks "CG05"); the answer is the
// 15 characters after the reply's first two, or the Z-filled text when the read fails, with length
// always "00F".
VELKOR_EXPORT unsigned ReadLog(char* Data, char* DataLen) {
  constexpr int kAnswer = 17;
  const std::string data = velkor::DataText(Data);
  char answer[kAnswer + 1];
  const unsigned rc =
      velkor::Controller(velkor::Format("CG%02d", velkor::DataNumber(data, 0, 2)), answer, kAnswer);
  // An unreadable log entry is answered, not failed.
  const bool read = rc == 0 && std::strlen(answer) >= kAnswer;
  SetAnswer(Data, DataLen, read ? std::string(answer + 2, kAnswer - 2).c_str() : "ZZZZZZZZZZZZZZZ");
  velkor::SetLengthText(DataLen, "00F");
  return 0;
}

// A failed or short status answer returns 0 with Data and DataLen untouched.
VELKOR_EXPORT unsigned ReadX1x(char* Data, char* DataLen) {
  constexpr int kAnswer = 17;
  char answer[kAnswer + 1];
  if (velkor::Controller("Cp", answer, kAnswer) != 0 || std::strlen(answer) < kAnswer) return 0;
  struct FlagBit {
    int position;
    int byte;
    int bit;
  };
  // A row sets its bit when the answer character at its position is '1'; positions 4 and 7 set the
  // same bit of byte 1, and bytes 5 to 8 stay 0.
  constexpr FlagBit kBits[] = {{6, 0, 0x01},  {3, 1, 0x08},  {4, 1, 0x04},  {7, 1, 0x04},
                               {11, 2, 0x08}, {12, 2, 0x04}, {13, 3, 0x08}, {14, 3, 0x04},
                               {15, 4, 0x08}, {16, 4, 0x04}};
  unsigned bytes[9] = {};
  for (const FlagBit& f : kBits) {
    if (answer[f.position] == '1') bytes[f.byte] |= static_cast<unsigned>(f.bit);
  }
  std::string text;
  // Nine bytes as two hex digits each: answer[6] == '1' alone gives "01" and sixteen zeros.
  for (unsigned b : bytes) text += velkor::Format("%02x", b);
  SetAnswer(Data, DataLen, text.c_str());
  return 0;
}

// Request fields are a digit, a two-digit number, a digit and the rest: data "2053abc" gives
// "PACP21053abc".
VELKOR_EXPORT unsigned WriteLanMan(char* Data, char* DataLen) {
  const std::string d = velkor::DataText(Data);
  return velkor::PassThrough(
      velkor::Format("PACP%d1%02d%d%s", velkor::DataDigit(d, 0), velkor::DataNumber(d, 1, 2),
                     velkor::DataDigit(d, 3), velkor::DataFrom(d, 4).c_str()),
      Data, DataLen);
}
VELKOR_EXPORT unsigned ReadLanMan(char* Data, char* DataLen) {
  const std::string d = velkor::DataText(Data);
  return velkor::PassThrough(
      velkor::Format("CP%d1%02d", velkor::DataDigit(d, 0), velkor::DataNumber(d, 1, 2)), Data,
      DataLen);
}
VELKOR_EXPORT unsigned SetNetConf(char* Data, char* DataLen) {
  const std::string d = velkor::DataText(Data);
  return velkor::PassThrough(
      velkor::Format("PAGC%d%d", velkor::DataDigit(d, 0), velkor::DataDigit(d, 1)), Data, DataLen);
}
// Unlike WriteLanMan, the first character and the next two pass as they stand, not as digits.
VELKOR_EXPORT unsigned WriteTcpPortNo(char* Data, char* DataLen) {
  const std::string d = velkor::DataText(Data);
  return velkor::PassThrough(
      velkor::Format("PACP%c2%s%d%s", velkor::DataChar(d, 0), velkor::DataFrom(d, 1, 2).c_str(),
                     velkor::DataDigit(d, 3), velkor::DataFrom(d, 4).c_str()),
      Data, DataLen);
}
VELKOR_EXPORT unsigned ReadTcpPortNo(char* Data, char* DataLen) {
  const std::string d = velkor::DataText(Data);
  return velkor::PassThrough(
      velkor::Format("CP%c2%s", velkor::DataChar(d, 0), velkor::DataFrom(d, 1).c_str()), Data,
      DataLen);
}

namespace {
// The network settings: a set command with the data, a query with one character.
unsigned WriteNet(const char* prefix, char* Data, char* DataLen) {
  return velkor::PassThrough(prefix + velkor::DataText(Data), Data, DataLen);
}
unsigned ReadNet(const char* prefix, char* Data, char* DataLen) {
  // Only the first request character is sent: "GE" with empty data gives "GE0".
  return velkor::PassThrough(
      velkor::Format("%s%c", prefix, velkor::DataChar(velkor::DataText(Data), 0)), Data, DataLen);
}
}  // namespace

VELKOR_EXPORT unsigned WriteMacAddress(char* Data, char* DataLen) {
  return WriteNet("PAGE", Data, DataLen);
}
VELKOR_EXPORT unsigned ReadMacAddress(char* Data, char* DataLen) {
  return ReadNet("GE", Data, DataLen);
}
VELKOR_EXPORT unsigned WriteIpAddress(char* Data, char* DataLen) {
  return WriteNet("PAGP", Data, DataLen);
}
VELKOR_EXPORT unsigned ReadIpAddress(char* Data, char* DataLen) {
  return ReadNet("GP", Data, DataLen);
}
VELKOR_EXPORT unsigned WriteSubNetAddress(char* Data, char* DataLen) {
  return WriteNet("PAGM", Data, DataLen);
}
VELKOR_EXPORT unsigned ReadSubNetAddress(char* Data, char* DataLen) {
  return ReadNet("GM", Data, DataLen);
}
VELKOR_EXPORT unsigned WriteGWAddress(char* Data, char* DataLen) {
  return WriteNet("PAGG", Data, DataLen);
}
VELKOR_EXPORT unsigned ReadGWAddress(char* Data, char* DataLen) {
  return ReadNet("GG", Data, DataLen);
}

// ---- Dispatcher -------------------------------------------------------------

namespace velkor {

// Exact match on the three-character code, first row wins; unknown codes give nullptr, and rows
// with a null handler are known codes that KibVeskSend answers with result 0 and no work. The row
// returned lives in a static table.
const TrelDispatch* FindTrelCommand(const char* command) {
  static constexpr TrelDispatch kTable[] = {
      {"002", ReadPKG},         {"012", ReadStatus},        {"021", WriteP0x},
      {"022", ReadP0x},         {"031", WriteP1x},          {"032", ReadP1x},
      {"041", WriteRS232CTime}, {"042", ReadRS232CTime},    {"071", StopPTL},
      {"081", RestartPTL},      {"091", ClearVesk},         {"0D2", ReadX0x},
      {"0F2", ReadRomRev},      {"132", ReadClock},         {"H01", ReadSerialNumber},
      {"142", ReadReap},        {"151", WriteDPTime},       {"152", ReadDPTime},
      {"S30", ReadLog},         {"181", WriteOnTime},       {"182", ReadOnTime},
      {"1B1", WriteOffWT},      {"1B2", ReadOffWT},         {"V00", PavPcShutDown},
      {"BT0", WriteBootCheck},  {"BT1", ReadBootCheck},     {"BT2", WriteRetryOn},
      {"BT3", ReadRetryOn},     {"PCM", WritePowerOffMode}, {"0B1", nullptr},
      {"111", nullptr},         {"131", nullptr},           {"141", nullptr},
  };
  for (const TrelDispatch& row : kTable) {
    if (std::strcmp(row.command, command) == 0) return &row;
  }
  return nullptr;
}

}  // namespace velkor

// Frame as read and written here: command at bytes 0 to 2, a three-character length at 4 to 6,
// data from byte 7 and the status in the frame's last byte; the frame is rewritten in place with
// the handler's answer.
VELKOR_EXPORT int KibVeskSend(int /*iDummyVeskComPort*/, unsigned char /*cDummyVeskUa*/,
                              char* sInData, int /*iDummyDataLen*/) {
  using namespace velkor;
  if (sInData == nullptr) return -1;
  char command[4] = {};
  char length[kTrelLengthCapacity] = {};
  char data[kTrelDataCapacity + 1] = {};  // a full request area and a NUL
  // Copied without looking for a NUL, so the request must hold at least its first seven bytes.
  std::memcpy(command, sInData, 3);
  std::memcpy(length, sInData + 4, 3);
  std::memcpy(data, sInData + 7, strnlen(sInData + 7, kTrelDataCapacity));
  LogF(0, "KibVeskSend(Cmd:%s / Len:%s / Resp:%s)", command, length, data);

  const TrelDispatch* row = FindTrelCommand(command);
  uint32_t result = UPS_E_INVALID_PARAM;
  if (row != nullptr) result = row->handler != nullptr ? row->handler(data, length) : 0;
  data[kTrelDataCapacity] = '\0';  // a handler's answer stays inside the frame's data area

  // SetErs2Status turns the result into the status character; only '0' counts as success below.
  const char status = SetErs2Status(0, result);
  sInData[3] = '0';
  std::memcpy(sInData + 4, length, 3);
  // Clearing the whole data area first leaves no request bytes behind a shorter answer.
  std::memset(sInData + 7, 0, kTrelDataCapacity);
  std::memcpy(sInData + 7, data, strnlen(data, kTrelDataCapacity));
  sInData[kTrelFrameSize - 1] = status;
  if (status == '0') {
    LogF(0, "KibVeskSend(RespData:%s)", data);
    return 0;
  }
  LogF(0, "KibVeskSendError(CMD:%s / LEN:%s / DATA:%s)", command, length, data);
  // Any other status logs the command and answer and returns -1, with the frame already rewritten.
  return -1;
}
