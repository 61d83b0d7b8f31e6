// Syslog events, the message catalogue and its selection by result.vsk.
#include "event_log.h"

#include <gtest/gtest.h>
#include <syslog.h>

#include <cstring>
#include <set>
#include <string>

#include "daemon_log.h"
#include "syslog_capture.h"
#include "temp_root.h"

namespace {

using tarvex::test::ReadFile;
using tarvex::test::SyslogCapture;
using tarvex::test::TempRoot;

// The catalogue buffers are globals shared by every test, so each one is emptied by writing a
// terminator into its first byte, walking up to the end marker.
void ClearCatalogue() {
  for (MessageTableEntry* e = MessageTable; !MessageTableIsEnd(*e); ++e) e->text[0] = '\0';
}

// Wraps BuildEventMessage so a case can pass its texts as a brace list; by default no data bytes
// are added.
std::string Build(unsigned id, std::initializer_list<const char*> texts, const char* data = nullptr,
                  unsigned data_len = 0) {
  std::vector<const char*> v(texts);
  return tarvex::BuildEventMessage(id, data, data_len, v.data(), static_cast<int>(v.size()));
}

TEST(MessageTable, SixtyOneEntriesNamedAfterTheirBuffersThenTheEndMarker) {
  std::set<std::string> keys;
  int count = 0;
  for (const MessageTableEntry* e = MessageTable; !MessageTableIsEnd(*e); ++e, ++count) {
    // Stops the walk if the end marker is missing, instead of running past the table.
    ASSERT_LT(count, kMessageTableCount);
    EXPECT_EQ(e->reserved, 0);
    EXPECT_EQ(std::string(e->key).rfind("YR_SLOG_", 0), 0u) << e->key;
    keys.insert(e->key);
  }
  EXPECT_EQ(count, 61);
  EXPECT_EQ(keys.size(), 61u);
  // The entry after the last one is the end marker, recognised by its first byte being 0xFF.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&MessageTable[61])[0], 0xFF);
  struct Case {
    int index;
    const char* key;
    char* buffer;
  } cases[] = {{0, "YR_SLOG_PLUD_SHUTDOWN", YR_SLOG_PLUD_SHUTDOWN},
               {13, "YR_SLOG_UPS_CONNECT_ERR", YR_SLOG_UPS_CONNECT_ERR},
               {14, "YR_SLOG_SERVICE_FATAL_ERR", YR_SLOG_SERVICE_FATAL_ERR},
               {47, "YR_SLOG_1434", YR_SLOG_1434},
               {60, "YR_SLOG_STARTJOB_PATH_ERR", YR_SLOG_STARTJOB_PATH_ERR}};
  for (const Case& c : cases) {
    EXPECT_STREQ(MessageTable[c.index].key, c.key);
    // This compares pointers: each entry's text is the named global buffer itself, so filling the
    // buffer fills the table.
    EXPECT_EQ(MessageTable[c.index].text, c.buffer);
  }
}

// Id 1102 takes the UPS_CONNECT_ERR text and numbers each text as " [dataN:...]". Id 1434 starts
// with its own catalogue text and appends the texts directly. Other ids start with a single blank.
TEST(EventMessage, LeadTextsSeparatorsAndLimits) {
  ClearCatalogue();
  snprintf(YR_SLOG_UPS_CONNECT_ERR, kSlogTextSize, "Cannot reach.");
  snprintf(YR_SLOG_1434, kSlogTextSize, "Battery.");
  snprintf(YR_SLOG_1436, kSlogTextSize, "%%s%%n");  // a text is never a format
  // 300 characters, so the 255-character cut for each text shows.
  const std::string t300(300, 't');
  const std::string t255(255, 't');
  
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"1102 numbers its data items", Build(1102, {"Not Found ComputerName", "Fail"}),
       "Cannot reach. [data0:Not Found ComputerName] [data1:Fail]"},
      {"1434 leads with its own text", Build(1434, {" UPS(a):[IP=1.2.3.4] "}),
       "Battery. UPS(a):[IP=1.2.3.4] "},
      {"catalogue text with format characters", Build(1436, {"x"}), "%s%nx"},
      {"other ids start with a blank", Build(1501, {"10.0.0.9"}), " 10.0.0.9"},
      {"texts joined without separator", Build(1437, {"a", "b"}), " ab"},
      {"no texts", Build(1501, {}), " "},
      {"a text is cut to 255", Build(1501, {t300.c_str()}), " " + t255},
      {"data bytes in hexadecimal", Build(1501, {"x"}, "\x01\xff\x10", 3), " x DATA = 1 ff 10 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }

  // The 1023-character bound, for both ways of appending.
  std::vector<const char*> many(10, t300.c_str());
  std::string other = tarvex::BuildEventMessage(1501, nullptr, 0, many.data(), 10);
  EXPECT_EQ(other, " " + t255 + t255 + t255 + t255);  // a fifth would pass 1023
  // The data part " DATA = 1 " is 10 characters, and 1021 + 10 = 1031 passes 1023, so it is
  // dropped and the result matches the one without data.
  std::string with_data = tarvex::BuildEventMessage(1501, "\x01", 1, many.data(), 10);
  EXPECT_EQ(with_data, other);  // " DATA = 1 " no longer fits
  // Each numbered item is " [dataN:" (8) + 255 + "]" = 264 characters with an empty lead text, so
  // three fit in 792 and a fourth would reach 1056.
  std::string numbered = tarvex::BuildEventMessage(1102, nullptr, 0, many.data(), 10);
  EXPECT_LE(numbered.size(), 1023u);
  EXPECT_EQ(numbered.find(" [data3:"), std::string::npos);
  EXPECT_NE(numbered.find(" [data2:"), std::string::npos);

  std::string data(100, '\x0a');
  std::string dump = tarvex::BuildEventMessage(1501, data.data(), 100, nullptr, 0);
  // One blank, " DATA = " (8 characters) and two characters per byte ("a ") for 64 of the 100
  // bytes: 1 + 8 + 128 = 137.
  EXPECT_EQ(dump.size(), 1u + 8 + 64 * 2);  // 64 bytes at most
  ClearCatalogue();
}

TEST(EventLogSyslog, Event1102GoesToTheDaemonFacilityAtWarning) {
  ClearCatalogue();
  snprintf(YR_SLOG_UPS_CONNECT_ERR, kSlogTextSize, "Unreachable %%s");
  SyslogCapture capture;
  // The events are sent to syslog from the capture's child, and the parent then collects the lines
  // that arrive.
  int rc = capture.RunInChild([] {
    // The texts are variadic and a nullptr ends the list.
    VeskEventLog(1102, 0, nullptr, 0, "SNMP ConnectionStatus", "Fail", nullptr);
    VeskEventLog(1501, 7, nullptr, 0, "192.0.2.5", nullptr);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  auto lines = capture.Lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].priority, LOG_DAEMON | LOG_WARNING);
  // The catalogue's "%s" reaches syslog unexpanded, and each message ends with a newline.
  EXPECT_EQ(lines[0].message, "Unreachable %s [data0:SNMP ConnectionStatus] [data1:Fail]\n");
  EXPECT_EQ(lines[1].priority, LOG_DAEMON | LOG_WARNING);
  EXPECT_EQ(lines[1].message, " 192.0.2.5\n");
  ClearCatalogue();
}

class CatalogueTest : public ::testing::Test {
 protected:
  // Three catalogues that differ in their PFAIL text, so the loaded text shows which file was
  // chosen; only the UTF-8 one has a 1434 entry.
  void SetUp() override {
    ClearCatalogue();
    root_.Write("data/yr_euc.msg", "[EventMsg]\nYR_SLOG_PFAIL=euc power failure\n");
    root_.Write("data/yr_utf8.msg",
                "[EventMsg]\nYR_SLOG_PFAIL=utf8 power failure\nYR_SLOG_1434=utf8 battery\n");
    root_.Write("data/own.msg", "[EventMsg]\nYR_SLOG_PFAIL=own power failure\n");
  }
  void TearDown() override { ClearCatalogue(); }
  TempRoot root_;
};

// A ja_JP.UTF-8 code picks the UTF-8 catalogue unless Support=1. Any other case falls back to
// yr_euc.msg. LangFile is used only when LangFlag=1 and the file exists.
TEST_F(CatalogueTest, ResultFileChoosesTheCatalogue) {
  struct Case {
    const char* name;
    const char* result;  // nullptr: no result.vsk
    const char* target;
    const char* pfail;
  } cases[] = {
      {"no result.vsk", nullptr, "yr_euc.msg", "euc power failure"},
      {"UTF-8 code without Support", "[LANG]\nCode=ja_JP.UTF-8\n", "yr_utf8.msg",
       "utf8 power failure"},
      {"Support 1 wins over the code", "[Sa]\nSupport=1\n[LANG]\nCode=ja_JP.UTF-8\n", "yr_euc.msg",
       "euc power failure"},
      {"other UTF-8 locale", "[LANG]\nCode=en_US.UTF-8\n", "yr_euc.msg", "euc power failure"},
      {"own file with its flag", "[LANG]\nCode=ja_JP.UTF-8\nLangFlag=1\nLangFile=own.msg\n",
       "own.msg", "own power failure"},
      {"own file without its flag", "[LANG]\nCode=ja_JP.UTF-8\nLangFlag=0\nLangFile=own.msg\n",
       "yr_utf8.msg", "utf8 power failure"},
      {"own file missing", "[LANG]\nLangFlag=1\nLangFile=gone.msg\n", "yr_euc.msg",
       "euc power failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearCatalogue();
    // Both files are removed for each case, so the TargetFile check sees only the lines written by
    // this load.
    std::remove(root_.DataPath("result.vsk").c_str());
    std::remove(root_.Path("tarvexd.log").c_str());
    if (c.result != nullptr) root_.Write("data/result.vsk", c.result);
    ReadEventMessages();
    EXPECT_EQ(tarvex::ChooseCatalogue(), c.target);
    EXPECT_STREQ(YR_SLOG_PFAIL, c.pfail);
    // A key the chosen file lacks keeps its emptied buffer.
    EXPECT_STREQ(YR_SLOG_POWER_ON, "");  // missing key stays empty
    std::string log = root_.Read("tarvexd.log");
    EXPECT_NE(log.find(std::string("TargetFile=") + c.target), std::string::npos);
  }
}

TEST_F(CatalogueTest, SettingsAreLoggedAndTextsEchoedIntoMessageTxt) {
  root_.Write("data/result.vsk", "[LANG]\nCode=ja_JP.UTF-8\n");
  ReadEventMessages();
  EXPECT_EQ(g_SA_Support, 0);
  EXPECT_STREQ(g_LANG_Code, "ja_JP.UTF-8");
  EXPECT_EQ(g_LANG_LangFlag, 0);
  EXPECT_STREQ(g_LANG_LangFile, "");
  const std::string log = root_.Read("tarvexd.log");
  // The settings read from result.vsk are written to the main log between start and end lines.
  for (const char* line : {"ReadEventMessages start", "]  11 ", "[SA]Support=0 [LANG]Code=ja_JP.UTF-8",
                           "[LANG]LangFlag=0 [LANG]LangFile=", "ReadEventMessages end"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  const std::string echo = root_.Read("data/message.txt");
  // message.txt starts with an [OutEventMsg] section and lists every key with its loaded text,
  // including keys that stay empty.
  EXPECT_EQ(echo.rfind("\n[OutEventMsg]\n", 0), 0u) << echo.substr(0, 40);
  EXPECT_NE(echo.find("\nYR_SLOG_PFAIL=utf8 power failure\n"), std::string::npos);
  EXPECT_NE(echo.find("\nYR_SLOG_1434=utf8 battery\n"), std::string::npos);
  EXPECT_NE(echo.find("\nYR_SLOG_STARTJOB_PATH_ERR=\n"), std::string::npos);

  // Defaults when the result file says nothing.
  std::remove(root_.DataPath("result.vsk").c_str());
  ReadEventMessages();
  // Without result.vsk the locale code falls back to ja_JP.eucJP.
  EXPECT_STREQ(g_LANG_Code, "ja_JP.eucJP");
}

TEST(InstalledCatalogues, EveryKeyHasAShortText) {
  for (const char* file : {"yr_euc.msg", "yr_utf8.msg"}) {
    SCOPED_TRACE(file);
    TempRoot root;
    // Loads each catalogue installed with the build through the same selection path, with a result
    // file whose code leads to that catalogue.
    root.Write(std::string("data/") + file,
               ReadFile(std::string(TARVEX_DATA_SOURCE_DIR) + "/" + file));
    root.Write("data/result.vsk", std::strcmp(file, "yr_utf8.msg") == 0
                                      ? "[LANG]\nCode=ja_JP.UTF-8\n"
                                      : "[LANG]\nCode=ja_JP.eucJP\n");
    ClearCatalogue();
    ReadEventMessages();
    for (const MessageTableEntry* e = MessageTable; !MessageTableIsEnd(*e); ++e) {
      EXPECT_GT(std::strlen(e->text), 0u) << e->key;
      EXPECT_LT(std::strlen(e->text), 250u) << e->key;  // what one INI read returns whole
    }
  }
  ClearCatalogue();
}

}  // namespace
