// event_log.cc - the message catalogue and the syslog event writer.
#include "event_log.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "inifile_io.h"
#include "daemon_log.h"
#include "install_root.h"
#include "vesk_log.h"

// The catalogue keys in table order; each key is also the name of its buffer.
#define TARVEX_SLOG_KEYS(X)                                                                      \
  X(YR_SLOG_PLUD_SHUTDOWN) X(YR_SLOG_SCHED_SHUTDOWN) X(YR_SLOG_WEX_CONNECT)                      \
  X(YR_SLOG_START_SERVICE) X(YR_SLOG_SRV_SHUTDOWN) X(YR_SLOG_TO_FAIL) X(YR_SLOG_TO_NORMAL)       \
  X(YR_SLOG_USR_RESTART) X(YR_SLOG_USR_STOP) X(YR_SLOG_OTHER_SHUTDOWNE) X(YR_SLOG_SERVICE_STOP)  \
  X(YR_SLOG_UPS_CHANGE_ERR) X(YR_SLOG_START_INFO_ERR) X(YR_SLOG_UPS_CONNECT_ERR)                 \
  X(YR_SLOG_SERVICE_FATAL_ERR) X(YR_SLOG_SCHEDULE_INFO_ERR) X(YR_SLOG_GET_UPS_ERR)               \
  X(YR_SLOG_SERVICE_INTERNAL_ERR) X(YR_SLOG_CL_CONNECT_ERR) X(YR_SLOG_CL_COMMUNICATE_ERR)        \
  X(YR_SLOG_CL_CONNECT_RESTART) X(YR_SLOG_CL_PF_TIMEOUT) X(YR_SLOG_CL_CONNECT)                   \
  X(YR_SLOG_CL_SHUTDOWN_START) X(YR_SLOG_CL_SHUTDOWN_C_END) X(YR_SLOG_CL_SHUTDOWN_S_END)         \
  X(YR_SLOG_CL_SHUTDOWN_REBOOT) X(YR_SLOG_CL_SHUTDOWN_C_REQ) X(YR_SLOG_CL_SHUTDOWN_S_REQ)        \
  X(YR_SLOG_PFAIL) X(YR_SLOG_PFAIL_RESTORE) X(YR_SLOG_PFAIL_SHUTDOWN) X(YR_SLOG_SNMP_ERROR)      \
  X(YR_SLOG_SNMP_PFAIL) X(YR_SLOG_SNMP_PFAIL_U) X(YR_SLOG_SNMP_PFAIL_L) X(YR_SLOG_SNMP_TEMP)     \
  X(YR_SLOG_SNMP_PFAIL_M) X(YR_SLOG_PFAIL_PARTING) X(YR_SLOG_SNMP_PFAIL_SHUTDOWN)                \
  X(YR_SLOG_SNMP_SHUTDOWN) X(YR_SLOG_POWER_OFF) X(YR_SLOG_POWER_ON)                              \
  X(YR_SLOG_SNMP_PFAIL_RESTORE) X(YR_SLOG_PARTING_RESTORE) X(YR_SLOG_SNMP_PFAIL_DOWN)            \
  X(YR_SLOG_SNMP_DOWN) X(YR_SLOG_1434) X(YR_SLOG_1435) X(YR_SLOG_1436)                           \
  X(YR_SLOG_SNMP_SHUTDOWN_R) X(YR_SLOG_FILE_RENEWAL_ERR) X(YR_SLOG_NEXT_SCHEDULE_ERR)            \
  X(YR_SLOG_ENDJOB_START_ERR) X(YR_SLOG_ENDJOB_START_TIMEOUT) X(YR_SLOG_ENDJOB_NO_ENTRY)         \
  X(YR_SLOG_ENDJOB_PATH_ERR) X(YR_SLOG_ENDJOB_END) X(YR_SLOG_STARTJOB_GET_ERR)                   \
  X(YR_SLOG_STARTJOB_NO_ENTRY) X(YR_SLOG_STARTJOB_PATH_ERR)

// Each catalogue key becomes a zero-initialised buffer of kSlogTextSize bytes, so it reads as an
// empty text until ReadEventMessages fills it. MessageTable points at these same buffers under the
// key's name.
#define TARVEX_SLOG_DEFINE(name) char name[kSlogTextSize];
TARVEX_SLOG_KEYS(TARVEX_SLOG_DEFINE)
#undef TARVEX_SLOG_DEFINE

#define TARVEX_SLOG_ENTRY(name) {0, #name, name},
MessageTableEntry MessageTable[kMessageTableCount + 1] = {
    TARVEX_SLOG_KEYS(TARVEX_SLOG_ENTRY){-1, nullptr, nullptr}};
#undef TARVEX_SLOG_ENTRY

// These selection settings are filled by ReadEventMessages from result.vsk and then read by
// ChooseCatalogue.
int g_SA_Support = 0;
char g_LANG_Code[256];
int g_LANG_LangFlag = 0;
char g_LANG_LangFile[256];

namespace tarvex {
namespace {

constexpr const char kMissing[] = "<default>";
constexpr size_t kEventMessageMax = 1023;  // characters, NUL not counted
constexpr int kEventMaxTexts = 10;
constexpr size_t kEventTextMax = 255;
constexpr unsigned kEventMaxDataBytes = 64;
constexpr size_t kIniValueSize = 256;  // the INI read needs at least 250

bool IsMissing(const char* value) { return strcmp(value, kMissing) == 0; }

// Decimal value as the catalogue settings are written; out-of-range text is
// clamped rather than left to atoi's undefined overflow.
int Decimal(const char* value) {
  // Text that cannot be read gives 0. A value outside the int32 range is clamped: "3000000000"
  // becomes INT32_MAX.
  long v = strtol(value, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int>(v);
}

template <size_t N>
void CopyText(char (&out)[N], const char* text) {
  // snprintf cuts the text to N - 1 characters and always ends it with a NUL, so a 300-character
  // value in a 256-byte buffer keeps 255.
  snprintf(out, N, "%s", text);
}

// Only these four event ids open with a catalogue text. Every other id opens with a single space.
const char* EventLead(unsigned event_id) {
  switch (event_id) {
    case 1102: return YR_SLOG_UPS_CONNECT_ERR;
    case 1434: return YR_SLOG_1434;
    case 1435: return YR_SLOG_1435;
    case 1436: return YR_SLOG_1436;
    default: return " ";
  }
}

// Appends when the whole piece fits; the message never passes 1023 chars.
bool AppendIfFits(std::string& message, const std::string& piece, size_t reserve = 0) {
  // The piece goes in whole or not at all. With a 1000-character message, a 30-character piece
  // makes 1030, which is over 1023, so nothing is added.
  if (message.size() + piece.size() + reserve > kEventMessageMax) return false;
  message += piece;
  return true;
}

// Reads one value of result.vsk; "<default>" when missing.
void ReadResult(const char* section, const char* key, char (&value)[kIniValueSize]) {
  // The value is preset to the marker, so a read that writes nothing leaves "<default>" for
  // IsMissing to find.
  CopyText(value, kMissing);
  ReadConfigFileEx3("result.vsk", section, key, value);
}

bool DataFileExists(const char* name) {
  struct stat st;
  return stat(DataPath(name).c_str(), &st) == 0;
}

using daemon::Logf;

}  // namespace

// The event text of VeskEventLog, apart from the syslog call.
std::string BuildEventMessage(unsigned event_id, const char* data, unsigned data_len,
                              const char* const* texts, int text_count) {
  // The lead can be a catalogue text as long as kSlogTextSize, so it is cut to the 1023-character
  // limit first.
  std::string message = EventLead(event_id);
  if (message.size() > kEventMessageMax) message.resize(kEventMessageMax);
  for (int i = 0; i < text_count; ++i) {
    // strnlen stops after 255 characters, so a longer or unterminated text is read only that far.
    std::string text(texts[i], strnlen(texts[i], kEventTextMax));
    if (event_id == 1102) {
      // Room for " [data%d:" and "]" is reserved as the fixed 12.
      if (message.size() + text.size() + 12 > kEventMessageMax) break;
      message += " [data" + std::to_string(i) + ":" + text + "]";
    } else if (!AppendIfFits(message, text)) {
      break;
    }
  }
  if (data_len != 0 && data != nullptr) {
    std::string dump = " DATA = ";
    // At most 64 bytes are dumped. Each byte is printed in lowercase hex without padding and
    // followed by a space, so 0x0A becomes "a ". If the whole dump does not fit, it is left out
    // entirely.
    const unsigned count = data_len < kEventMaxDataBytes ? data_len : kEventMaxDataBytes;
    char hex[8];
    for (unsigned i = 0; i < count; ++i) {
      snprintf(hex, sizeof hex, "%x ", static_cast<unsigned char>(data[i]));
      dump += hex;
    }
    AppendIfFits(message, dump);
  }
  return message;
}

// The catalogue file name (relative to the data directory) for the
// selection globals.
std::string ChooseCatalogue() {
  // A language file is chosen only when the flag is set, the name is not empty and the file exists
  // in the data directory. Otherwise the EUC catalogue is used when SA support is on or the code
  // lacks "ja_JP.UTF-8". Only if neither holds is the UTF-8 catalogue used.
  if (g_LANG_LangFlag != 0 && g_LANG_LangFile[0] != '\0' && DataFileExists(g_LANG_LangFile)) {
    return g_LANG_LangFile;
  }
  if (g_SA_Support != 0 || strstr(g_LANG_Code, "ja_JP.UTF-8") == nullptr) return "yr_euc.msg";
  return "yr_utf8.msg";
}

}  // namespace tarvex

// kind is not used. The texts are read until a nullptr or the tenth text, so a caller with fewer
// than ten must end the list with nullptr, and texts past ten are ignored.
extern "C" void VeskEventLog(unsigned event_id, int kind, const char* data, unsigned data_len,
                             ...) {
  (void)kind;
  const char* texts[tarvex::kEventMaxTexts];
  int count = 0;
  va_list args;
  va_start(args, data_len);
  while (count < tarvex::kEventMaxTexts) {
    const char* text = va_arg(args, const char*);
    if (text == nullptr) break;
    texts[count++] = text;
  }
  va_end(args);
  std::string message = tarvex::BuildEventMessage(event_id, data, data_len, texts, count);
  // The message is passed as a "%s" argument, so a '%' inside a text or catalogue entry is printed
  // as it is.
  syslog(LOG_DAEMON | LOG_WARNING, "%s\n", message.c_str());
}

// This should run before VeskEventLog, which otherwise opens event 1102 and 1434 to 1436 with
// empty catalogue texts.
extern "C" void ReadEventMessages() {
  using namespace tarvex;
  VeskLocalLog("ReadEventMessages start", 0);

  char value[kIniValueSize];
  ReadResult("Sa", "Support", value);
  if (IsMissing(value)) {
    VeskLocalLog(" 11", 0);
    g_SA_Support = 0;
  } else {
    g_SA_Support = Decimal(value);
  }
  ReadResult("LANG", "Code", value);
  // When Code is missing, "ja_JP.eucJP" is used, which lacks "ja_JP.UTF-8", so the EUC catalogue
  // is chosen unless a language file applies.
  CopyText(g_LANG_Code, IsMissing(value) ? "ja_JP.eucJP" : value);
  ReadResult("LANG", "LangFlag", value);
  g_LANG_LangFlag = IsMissing(value) ? 0 : Decimal(value);
  ReadResult("LANG", "LangFile", value);
  CopyText(g_LANG_LangFile, IsMissing(value) ? "" : value);

  Logf(0, "[SA]Support=%d [LANG]Code=%s", g_SA_Support, g_LANG_Code);
  Logf(0, "[LANG]LangFlag=%d [LANG]LangFile=%s", g_LANG_LangFlag, g_LANG_LangFile);

  const std::string catalogue = ChooseCatalogue();
  Logf(0, "TargetFile=%s", catalogue.c_str());

  // The walk stops at the end marker appended after the last key.
  for (MessageTableEntry* entry = MessageTable; !MessageTableIsEnd(*entry); ++entry) {
    CopyText(value, kMissing);
    ReadConfigFileEx3(catalogue.c_str(), "EventMsg", entry->key, value);
    // If the key is missing from the catalogue, the entry keeps its earlier text rather than being
    // cleared.
    if (!IsMissing(value)) snprintf(entry->text, kSlogTextSize, "%s", value);
    // Every key is written to message.txt, both loaded and kept texts, so that file records the
    // texts currently in effect.
    WriteConfigFileEx3("message.txt", "OutEventMsg", entry->key, entry->text);
  }
  VeskLocalLog("ReadEventMessages end", 0);
}
