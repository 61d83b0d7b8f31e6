// INI layer tests, built twice: once with the daemon rules and once with the
// library rules (TARVEX_INI_LIBRARY_RULES), against golden files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "inifile_io.h"
#include "install_root.h"
#include "ini_test_support.h"
#include "temp_root.h"

namespace tarvex {
namespace {

// The file is built twice, and kLib picks the expectations of the library rules or of the daemon
// rules.
constexpr bool kLib = TARVEX_INI_LIBRARY_RULES != 0;
const char* const kVariant = kLib ? "lib" : "daemon";

// GOLDEN_DIR comes from the build; each case's input and expected output live there.
std::string Golden(const std::string& name) { return std::string(GOLDEN_DIR) + "/" + name; }

bool GoldenExists(const std::string& name) { return std::filesystem::exists(Golden(name)); }

// Names of files left in a directory that look like our temporary files.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.rfind("_um", 0) == 0) found.push_back(n);
  }
  return found;
}

struct WriteCase {
  const char* name;  // golden/<name>.in (absent: no file), <name>[.<variant>].out
  const char* section;
  const char* key;
  const char* value;  // nullptr: delete
};

// 300 letters cycling a to z, longer than a value can be read back; the read table shows the cut
// at 249.
std::string LongValue() {
  std::string v;
  for (int i = 0; i < 300; ++i) v.push_back(static_cast<char>('a' + i % 26));
  return v;
}

TEST(IniWrite, GoldenTable) {
  const std::string long_value = LongValue();
  const WriteCase cases[] = {
      {"insert_before_next_header", "Vesk", "C", "3"},
      {"append_in_last_section", "Vesk", "C", "3"},
      {"new_file", "Vesk", "C", "3"},
      {"missing_section", "Vesk", "C", "3"},
      {"replace_duplicates", "Vesk", "A", "9"},
      {"null_value", "Vesk", "A", nullptr},
      {"null_value_missing_key", "Vesk", "A", nullptr},
      {"crlf_kept", "Vesk", "B", "5"},
      {"no_final_newline", "Vesk", "B", "2"},
      {"repeated_sections_replace", "Vesk", "A", "9"},
      {"repeated_sections_insert", "Vesk", "C", "3"},
      {"adjacent_repeated_header", "Vesk", "A", "9"},
      {"header_with_remark", "Vesk", "A", "2"},
      {"leading_blank_header", "Vesk", "A", "2"},
      {"key_rules", "Vesk", "A", "9"},
      {"long_value", "Vesk", "V", long_value.c_str()},
      {"value_line_break_cut", "Vesk", "A", "on\r\n[Evil]\nX=1"},
      {"long_line", "Vesk", "A", "2"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    const std::string in = std::string(c.name) + ".in";
    // With no .in golden file the case starts with no file at all, as "new_file" needs.
    if (GoldenExists(in)) root.Write("data/t.vsk", test::ReadFile(Golden(in)));
    // A variant's own .out is preferred, for cases where the daemon rules and the library rules
    // write different text; otherwise the shared .out is used.
    std::string out = std::string(c.name) + "." + kVariant + ".out";
    if (!GoldenExists(out)) out = std::string(c.name) + ".out";
    ASSERT_TRUE(GoldenExists(out));

    const int rc = WriteConfigFileEx2("t.vsk", c.section, c.key, c.value);
    // A delete with the library rules returns 0; every other write here returns 1.
    EXPECT_EQ(rc, (kLib && c.value == nullptr) ? 0 : 1);
    EXPECT_EQ(root.Read("data/t.vsk"), test::ReadFile(Golden(out)));
    EXPECT_TRUE(TempLeftovers(root.path()).empty());
  }
}

TEST(IniWrite, RefusesWhatWouldBreakTheFile) {
  test::TempRoot root;
  root.Write("data/t.vsk", "[Vesk]\nA=1\n");
  // A null section or key, a line break inside a section or key, and a null file name all return
  // 0, and the file stays byte for byte the same.
  EXPECT_EQ(WriteConfigFileEx2("t.vsk", nullptr, "A", "2"), 0);
  EXPECT_EQ(WriteConfigFileEx2("t.vsk", "Vesk", nullptr, "2"), 0);
  EXPECT_EQ(WriteConfigFileEx2("t.vsk", "Vesk\n[X", "A", "2"), 0);
  EXPECT_EQ(WriteConfigFileEx2("t.vsk", "Vesk", "A\nB", "2"), 0);
  EXPECT_EQ(WritePrivateProfileString("Vesk", "A", "2", nullptr), 0);
  EXPECT_EQ(root.Read("data/t.vsk"), "[Vesk]\nA=1\n");
}

// A name the reader can never match back made every write of it append
// another copy (a UPS address "192.168.10.101 b" as a key grew UPSinfo.ini at
// every start). Such names are refused with a log line; names that do read
// back, odd as they look, keep working and are written in place.
TEST(IniWrite, RefusesNamesTheReaderCanNeverMatch) {
  enum Rule { kBoth, kDaemonOnly, kNone };  // which rule sets refuse
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    Rule refused;
  };
  const Case cases[] = {
      {"address with a blank as key", "index", "192.168.10.101 b", kBoth},
      {"leading blank in key", "Vesk", " A", kBoth},
      {"trailing blank in key", "Vesk", "A ", kBoth},
      {"= in key", "Vesk", "A=B", kBoth},
      {"key starting with [", "Vesk", "[A", kBoth},
      {"empty key", "Vesk", "", kBoth},
      {"blank in section", "192.168.10.101 b", "status", kBoth},
      {"tab in section", "Vesk\tX", "A", kBoth},
      {"tab in key: part of the daemon's key text", "Vesk", "A\tB", kDaemonOnly},
      {"leading tab in key", "Vesk", "\tA", kDaemonOnly},
      {"dotted address as key", "index", "192.168.10.101", kNone},
      {"brackets inside a key", "Vesk", "IP[0]", kNone},
      {"section starting with [", "[Vesk", "A", kNone},
      {"section holding ]", "Ve]sk", "A", kNone},
      {"empty section", "", "A", kNone},
  };
  // The " B=1" line checks that a write keeps lines it does not own, even ones that can never be
  // read back as B.
  const std::string fixture = "[Vesk]\n B=1\nA=1\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // By this expression, kDaemonOnly cases are refused only when the library rules are built in;
    // the daemon build accepts them.
    const bool refused = c.refused == kBoth || (c.refused == kDaemonOnly && kLib);
    test::TempRoot root;
    root.Write("data/t.vsk", fixture);
    test::ClearLog();
    // Writing twice shows the second write replaces the first in place instead of adding another
    // line; the batch must give the same verdict.
    const int rc1 = WriteConfigFileEx2("t.vsk", c.section, c.key, "v1");
    const int rc2 = WriteConfigFileEx2("t.vsk", c.section, c.key, "v2");
    IniBatch batch;
    EXPECT_EQ(batch.Set(c.section, c.key, "v3"), !refused);
    if (refused) {
      EXPECT_EQ(rc1, 0);
      EXPECT_EQ(rc2, 0);
      EXPECT_EQ(root.Read("data/t.vsk"), fixture);
      EXPECT_TRUE(test::LogContains("[t.vsk] refused"));
      EXPECT_TRUE(test::LogContains("[batch] refused"));
      continue;
    }
    EXPECT_EQ(rc1, 1);
    EXPECT_EQ(rc2, 1);
    char value[INI_VALUE_SIZE];
    ReadConfigFileEx3("t.vsk", c.section, c.key, value);
    EXPECT_STREQ(value, "v2");
    // Written in place: one line for the key, and the other lines kept.
    const std::string text = root.Read("data/t.vsk");
    const std::string line = std::string(c.key) + "=v";
    // When the first and last places of "key=v" match, the file holds exactly one line for the
    // key.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_NE(text.find(" B=1\n"), std::string::npos);
    EXPECT_FALSE(test::LogContains("refused"));
  }
}

// SetDisplayKey takes keys with blanks and colons. The second round has to replace the first, and
// a new file starts with a blank line before its header.
TEST(IniBatchTest, DisplayKeysAreReplacedInPlace) {
  test::TempRoot root;
  const std::string path = root.DataPath("d.vsk");
  for (const char* v : {"first", "second"}) {
    IniBatch batch;
    EXPECT_TRUE(batch.SetDisplayKey("data", "Server(00) name     :", v));
    EXPECT_TRUE(batch.SetDisplayKey("data", "Server(00) Code :", "c"));
    EXPECT_TRUE(batch.Set("data", "check", v));
    EXPECT_TRUE(batch.Apply(path));
  }
  EXPECT_EQ(root.Read("data/d.vsk"),
            "\n[data]\nServer(00) name     :=second\nServer(00) Code :=c\ncheck=second\n");
  IniBatch refused;
  // It refuses a null value, a key starting with '[', a line break, and a blank in the section;
  // refused entries leave the batch empty.
  EXPECT_FALSE(refused.SetDisplayKey("data", "Server(00) name     :", nullptr));
  EXPECT_FALSE(refused.SetDisplayKey("data", "[x] :", "v"));
  EXPECT_FALSE(refused.SetDisplayKey("data", "a\nb", "v"));
  EXPECT_FALSE(refused.SetDisplayKey("da ta", "k :", "v"));
  EXPECT_TRUE(refused.empty());
}

// A missing subdirectory and a directory with the file's name both return 0 and create nothing.
TEST(IniWrite, FailsCleanlyWhenTheDirectoryIsUnusable) {
  test::TempRoot root;
  // Missing directory: no endless name search, nothing created.
  EXPECT_EQ(WriteConfigFileEx2("nodir/t.vsk", "Vesk", "A", "1"), 0);
  EXPECT_FALSE(root.Exists("data/nodir"));
  // A directory where the file should be: unreadable source, no write.
  std::filesystem::create_directories(root.DataPath("isdir"));
  EXPECT_EQ(WriteConfigFileEx2("isdir", "Vesk", "A", "1"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(root.DataPath("isdir")));
  EXPECT_TRUE(TempLeftovers(root.path()).empty());
}

// A file in a subdirectory of the data directory is rewritten there, with no temporary file left.
TEST(IniWrite, SubdirectoryFileIsReplacedInPlace) {
  test::TempRoot root;
  root.Write("data/UPS/UPSinfo.ini", "[index]\nN=1\n");
  EXPECT_EQ(WriteConfigFileEx2("UPS/UPSinfo.ini", "index", "N", "2"), 1);
  EXPECT_EQ(root.Read("data/UPS/UPSinfo.ini"), "[index]\nN=2\n");
  EXPECT_TRUE(TempLeftovers(root.path()).empty());
}

struct ReadCase {
  const char* name;
  const char* content;  // nullptr: no file
  const char* key;
  const char* daemon_value;
  const char* lib_value;
};

TEST(IniRead, Table) {
  const std::string long_line =
      "[Vesk]\nZ=" + std::string(509, 'x') + "A=evil\nA=good\n";
  const std::string long_value = "[Vesk]\nA=" + LongValue() + "\n";
  const char* d = INI_DEFAULT_MARKER;
  const ReadCase cases[] = {
      {"header case ignored", "[vesk]\nSendPort=1\n", "SendPort", "1", "1"},
      {"key case kept", "[Vesk]\nsendport=1\n", "SendPort", d, d},
      {"leading blanks skipped", "[Vesk]\nA=  6000\n", "A", "6000", "6000"},
      {"leading tab skipped", "[Vesk]\nA=\t6000\n", "A", "6000", "6000"},
      {"trailing blanks kept", "[Vesk]\nA=6000  \n", "A", "6000  ", "6000  "},
      {"crlf stripped", "[Vesk]\r\nA=6000\r\n", "A", "6000", "6000"},
      {"no final newline", "[Vesk]\nA=1", "A", "1", "1"},
      {"first duplicate wins", "[Vesk]\nA=1\nA=2\n", "A", "1", "1"},
      {"header with remark", "[Vesk] remark\nA=1\n", "A", "1", "1"},
      {"header with tab remark", "[Vesk]\tremark\nA=1\n", "A", "1", "1"},
      {"header after blank", " [Vesk]\nA=1\n", "A", d, d},
      {"header with suffix", "[Vesk]x\nA=1\n", "A", d, d},
      {"header with inner blanks", "[ Vesk ]\nA=1\n", "A", d, d},
      {"any bracket line ends section", "[Vesk]\n[broken\nA=1\n", "A", d, d},
      {"only first section searched", "[Vesk]\nB=1\n[X]\n[Vesk]\nA=1\n", "A", d, d},
      {"other section", "[X]\nA=1\n", "A", d, d},
      {"missing file", nullptr, "A", d, d},
      {"key with blank before", "[Vesk]\n A=1\n", "A", d, "1"},
      {"key with tab before equals", "[Vesk]\nA\t=1\n", "A", d, "1"},
      {"blank around equals", "[Vesk]\nA = 1\n", "A", "1", "1"},
      {"semicolon is no comment", "[Vesk]\n;A=1\n", ";A", "1", "1"},
      {"line without equals", "[Vesk]\nA\nA=2\n", "A", "2", "2"},
      {"empty value", "[Vesk]\nA=\n", "A", "", ""},
      {"long line read whole", long_line.c_str(), "A", "good", "good"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempRoot root;
    if (c.content != nullptr) root.Write("data/t.vsk", c.content);
    char value[INI_VALUE_SIZE];
    // Filling with 'Q' shows that the reader writes its terminator. With the default marker the
    // count is INI_VALUE_SIZE - 1; otherwise it is the value's length.
    memset(value, 'Q', sizeof value);
    const int n = ReadConfigFileEx3("t.vsk", "Vesk", c.key, value);
    const char* want = kLib ? c.lib_value : c.daemon_value;
    EXPECT_STREQ(value, want);
    EXPECT_EQ(n, strcmp(want, d) == 0 ? INI_VALUE_SIZE - 1 : static_cast<int>(strlen(want)));
    // The read-once view answers the same.
    IniView view;
    EXPECT_TRUE(view.LoadConfigFile("t.vsk"));
    memset(value, 'Q', sizeof value);
    EXPECT_EQ(view.ReadConfig("Vesk", c.key, value), n);
    EXPECT_STREQ(value, want);
  }
  {
    SCOPED_TRACE("300-character value is cut to 249");
    test::TempRoot root;
    root.Write("data/t.vsk", long_value);
    char value[INI_VALUE_SIZE];
    // ReadConfigFileEx returns 0 while Ex2 and the view return the length, 249, for the same cut
    // value.
    EXPECT_EQ(ReadConfigFileEx("t.vsk", "Vesk", "A", value), 0);
    EXPECT_EQ(std::string(value), LongValue().substr(0, 249));
    EXPECT_EQ(ReadConfigFileEx2("t.vsk", "Vesk", "A", value), 249);
    IniView view;
    view.LoadConfigFile("t.vsk");
    memset(value, 'Q', sizeof value);
    EXPECT_EQ(view.ReadConfig("Vesk", "A", value), 249);
    EXPECT_EQ(std::string(value), LongValue().substr(0, 249));
  }
}

// The view must answer every look-up exactly as the file reader does. Files
// are put together at random from lines that exercise each rule (header
// case and remarks, repeated and broken headers, blanks, tabs and '=' round
// keys, CR LF, long values, a missing last line end), and every section and
// key of a candidate list is asked of both, with several buffer sizes.
TEST(IniView, AnswersAsTheFileReaderDoes) {
  // A fixed seed makes each failure repeat. There are 300 rounds of 1 to 14 random lines, and
  // every section, key and buffer size is asked of both readers.
  const std::string long_value(300, 'v');
  const std::vector<std::string> pieces = {
      "[Vesk]\n", "[VESK]\n", "[vesk] remark\n", "[Vesk]\tx\n", " [Vesk]\n", "[Vesk]x\n",
      "[ Vesk ]\n", "[Other]\n", "[broken\n", "[]\n", "[a]b]\n", "[[x]\n", "[Vesk]\r\n",
      "A=1\n", "A=2\n", "A = 3\n", " A=4\n", "A\t=5\n", "\tA=6\n", "A=  7  \n",
      "B=\n", "B=x=y\n", "=8\n", " =9\n", ";A=10\n", "A\n", "\n", "A=11\r\n",
      "C=" + long_value + "\n", "a=12\n", "IP[0]=13\n", "k ey=14\n", "A=15",
  };
  const char* const sections[] = {"Vesk", "vesk", "Other", "", "a]b", "[x", "broken", "Vesk x",
                                  "None"};
  const char* const keys[] = {"A", "a", "B", "C", "", ";A", "IP[0]", "k", "k ey", "A\t",
                              "\tA", "None"};
  const int sizes[] = {250, 4, 1};
  test::TempRoot root;
  const std::string path = root.DataPath("v.vsk");
  uint32_t seed = 12345;
  auto next = [&seed] {
    // A linear congruential step that returns bits 16..30 of the seed, a value from 0 to 32767.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(next() % 14);
    for (int i = 0; i < lines; ++i) text += pieces[next() % pieces.size()];
    test::WriteFile(path, text);
    IniView view;
    ASSERT_TRUE(view.Load(path));
    for (const char* section : sections) {
      for (const char* key : keys) {
        for (int size : sizes) {
          char from_file[INI_VALUE_SIZE];
          char from_view[INI_VALUE_SIZE];
          // Both buffers start as all 'Q' and are compared whole, so any byte that differs past
          // the terminator fails too.
          memset(from_file, 'Q', sizeof from_file);
          memset(from_view, 'Q', sizeof from_view);
          const int n_file =
              GetPrivateProfileString(section, key, "<default>", from_file, size, path.c_str());
          const int n_view = view.GetString(section, key, "<default>", from_view, size);
          ASSERT_EQ(n_view, n_file) << "[" << section << "][" << key << "] in\n" << text;
          ASSERT_EQ(memcmp(from_view, from_file, sizeof from_file), 0)
              << "[" << section << "][" << key << "] in\n" << text;
        }
      }
    }
  }
  IniView missing;
  // A missing file loads as an empty view, while a directory makes Load return false; in both
  // cases nothing is found.
  EXPECT_TRUE(missing.Load(root.DataPath("none.vsk")));
  EXPECT_FALSE(missing.Find("Vesk", "A"));
  std::filesystem::create_directories(root.DataPath("dir.vsk"));
  EXPECT_FALSE(missing.Load(root.DataPath("dir.vsk")));  // unreadable: reads as missing
  EXPECT_FALSE(missing.Find("Vesk", "A"));
}

TEST(IniRead, ProfileStringBounds) {
  test::TempRoot root;
  root.Write("data/t.vsk", "[S]\nK=abcdef\n");
  const std::string path = root.DataPath("t.vsk");
  char out[8];
  memset(out, 'Q', sizeof out);
  // A size of 4 returns 3 characters and leaves out[4] as it was.
  EXPECT_EQ(GetPrivateProfileString("S", "K", "dflt", out, 4, path.c_str()), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(out[4], 'Q');  // nothing written past size
  // Default longer than the buffer: cut, and the result is size - 1.
  memset(out, 'Q', sizeof out);
  EXPECT_EQ(GetPrivateProfileString("S", "X", "defaultlong", out, 5, path.c_str()), 4);
  EXPECT_STREQ(out, "defa");
  EXPECT_EQ(out[5], 'Q');
  memset(out, 'Q', sizeof out);
  // For a missing key the count is size - 1 whatever the default's length: "d" in an 8-byte buffer
  // still returns 7.
  EXPECT_EQ(GetPrivateProfileString("S", "X", "d", out, 8, path.c_str()), 7);
  EXPECT_STREQ(out, "d");
}

TEST(IniRead, ProfileIntChecksTheNumber) {
  test::TempRoot root;
  root.Write("data/t.vsk",
             "[S]\nplain=42\nblanks=  7\nsuffix=12abc\nempty=\nword=abc\nneg=-5\n"
             "plus=+8\nhuge=99999999999\nmax=2147483647\n");
  const std::string path = root.DataPath("t.vsk");
  // Leading blanks are skipped and the leading digits of "12abc" are taken, as is "+8". Empty
  // text, a word, "-5" and an overflowing number all give 0, and only a missing key or file gives
  // the default.
  const struct {
    const char* key;
    int want;
  } cases[] = {{"plain", 42}, {"blanks", 7},  {"suffix", 12},    {"empty", 0},
               {"word", 0},   {"neg", 0},     {"plus", 8},       {"huge", 0},
               {"max", 2147483647}, {"missing", -3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetPrivateProfileInt("S", c.key, -3, path.c_str()), c.want);
  }
  EXPECT_EQ(GetPrivateProfileInt("S", "plain", 5, root.DataPath("none.vsk").c_str()), 5);
}

TEST(IniFileCheck, EmptyFileIsRemovedAndMadeAfresh) {
  test::TempRoot root;
  root.Write("data/e.vsk", "");
  test::ClearLog();
  char value[INI_VALUE_SIZE];
  // Reading an empty file deletes it, logs the delete and returns the default marker. A later
  // write to an empty file starts with a blank line before the header.
  ReadConfigFileEx("e.vsk", "Vesk", "A", value);
  EXPECT_STREQ(value, INI_DEFAULT_MARKER);
  EXPECT_FALSE(root.Exists("data/e.vsk"));
  EXPECT_TRUE(test::LogContains("[e.vsk]delete..."));

  root.Write("data/e.vsk", "");
  WriteConfigFileEx("e.vsk", "Vesk", "A", "1");
  EXPECT_EQ(root.Read("data/e.vsk"), "\n[Vesk]\nA=1\n");
}

TEST(IniWrite, LockedWriteThenRead) {
  test::TempRoot root;
  // WriteConfigFileEx returns 0 after a successful write, unlike the 1 from WriteConfigFileEx2. A
  // null value deletes the key only with the daemon rules.
  EXPECT_EQ(WriteConfigFileEx("config.vsk", "Vesk", "SendPort", "6000"), 0);
  char value[INI_VALUE_SIZE];
  ReadConfigFileEx("config.vsk", "Vesk", "SendPort", value);
  EXPECT_STREQ(value, "6000");
  EXPECT_EQ(WriteConfigFileEx("config.vsk", "Vesk", "SendPort", nullptr), 0);
  ReadConfigFileEx("config.vsk", "Vesk", "SendPort", value);
  EXPECT_STREQ(value, kLib ? "6000" : INI_DEFAULT_MARKER);
}

// Eight threads writing different keys of one file through the locked calls
// keep every key: no write may start from a file another write is replacing.
TEST(IniConcurrency, EightWritersKeepEveryKey) {
  test::TempRoot root;
  constexpr int kThreads = 8;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even and odd threads write different sections, and each write is followed by a read, so
    // reads and rewrites mix.
    threads.emplace_back([t] {
      char key[32];
      char val[32];
      char got[INI_VALUE_SIZE];
      for (int k = 0; k < kKeys; ++k) {
        snprintf(key, sizeof key, "T%dK%d", t, k);
        snprintf(val, sizeof val, "%d", t * 1000 + k);
        WriteConfigFileEx("stress.vsk", t % 2 == 0 ? "Even" : "Odd", key, val);
        ReadConfigFileEx("stress.vsk", "Even", "T0K0", got);
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string path = root.DataPath("stress.vsk");
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      char key[32];
      snprintf(key, sizeof key, "T%dK%d", t, k);
      // Every one of the 200 keys must read back with its own value after all threads have joined.
      EXPECT_EQ(GetPrivateProfileInt(t % 2 == 0 ? "Even" : "Odd", key, -1, path.c_str()),
                t * 1000 + k)
          << key;
    }
  }
  EXPECT_TRUE(TempLeftovers(root.path()).empty());
}

// Writers in other processes (client programs) and under the other INI
// mutex (the UPS library's) share no lock with a process's writes. A write
// that changes nothing leaves the file alone; rewriting it from a copy read
// before another writer's change would undo that change.
TEST(IniConcurrency, UnchangedWritesNeverUndoAnotherProcessesKeys) {
  test::TempRoot root;
  root.Write("data/shared.vsk", "[S]\nSame=1\n");
  constexpr int kKeys = 300;
  // The child writes 300 new keys. Meanwhile the parent keeps writing Same=1, a value already
  // there, until the child has exited.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char key[32];
    for (int k = 0; k < kKeys; ++k) {
      snprintf(key, sizeof key, "K%d", k);
      WriteConfigFileEx("shared.vsk", "S", key, "v");
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) WriteConfigFileEx("shared.vsk", "S", "Same", "1");
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string path = root.DataPath("shared.vsk");
  int lost = 0;
  for (int k = 0; k < kKeys; ++k) {
    char key[32];
    snprintf(key, sizeof key, "K%d", k);
    char got[INI_VALUE_SIZE];
    GetPrivateProfileString("S", key, "lost", got, sizeof got, path.c_str());
    // Any key that reads back as anything but "v" counts as lost.
    lost += strcmp(got, "v") != 0;
  }
  EXPECT_EQ(lost, 0);
  EXPECT_TRUE(TempLeftovers(root.path()).empty());
}

TEST(IniBatchTest, OneRewriteMatchesSingleWrites) {
  test::TempRoot root;
  const std::string fixture = "[Vesk]\r\nA=1\r\nB=2\r\n[X]\r\nZ=0\r\n";
  root.Write("data/one.vsk", fixture);
  root.Write("data/batch.vsk", fixture);
  struct {
    const char* section;
    const char* key;
    const char* value;
  } steps[] = {{"Vesk", "A", "10"}, {"New", "N", "1"}, {"Vesk", "C", "3"},
               {"Vesk", "B", nullptr}, {"New", "M", "2"}, {"X", "Z", "line\nbreak"}};
  IniBatch batch;
  EXPECT_TRUE(batch.empty());
  for (const auto& s : steps) {
    WriteConfigFileEx2("one.vsk", s.section, s.key, s.value);
    batch.Set(s.section, s.key, s.value);
  }
  struct stat before;
  ASSERT_EQ(stat(root.DataPath("batch.vsk").c_str(), &before), 0);
  EXPECT_TRUE(batch.Apply(root.DataPath("batch.vsk")));
  EXPECT_EQ(root.Read("data/batch.vsk"), root.Read("data/one.vsk"));
  EXPECT_NE(root.Read("data/batch.vsk"), fixture);
  // Applied by replacing the file, not by editing it.
  struct stat after;
  ASSERT_EQ(stat(root.DataPath("batch.vsk").c_str(), &after), 0);
  // A new inode shows the batch replaced the file instead of editing it.
  EXPECT_NE(before.st_ino, after.st_ino);

  root.Write("data/locked.vsk", "");  // empty: removed first, then made afresh
  EXPECT_TRUE(batch.ApplyConfigFile("locked.vsk"));
  // The empty file is removed first and then written afresh: a leading blank line, no CR LF, and
  // the deleted key B gone.
  EXPECT_EQ(root.Read("data/locked.vsk"), "\n[Vesk]\nA=10\n\nC=3\n[New]\nN=1\nM=2\n\n[X]\nZ=line\n");

  // Apply fails when the directory is missing. An empty batch returns true and creates no file.
  EXPECT_FALSE(batch.Apply(root.DataPath("nodir/batch.vsk")));
  EXPECT_TRUE(IniBatch().Apply(root.DataPath("untouched.vsk")));
  EXPECT_FALSE(root.Exists("data/untouched.vsk"));
  EXPECT_TRUE(TempLeftovers(root.path()).empty());
}

}  // namespace
}  // namespace tarvex
