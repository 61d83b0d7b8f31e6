// In-process tests of the command library that need no agent: the argument
// vector checks (run under AddressSanitizer with vectors allocated to their
// exact length, so a read past cmd_argc is caught), the fallback OID parser,
// the log writers and the command table.
//
// This process never initialises net-snmp, and net-snmp's own parser refuses
// every text until it is initialised, so xp_snmp_parse_oid here exercises
// the fallback parser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "command_table.h"
#include "morvat.h"
#include "ring_records.h"
#include "temp_root.h"

extern "C" {
// Declared with C linkage so these calls bind to the wrappers compiled as C in morvat_c_header.c;
// they let the tests reach the parser and the trace writer through the public header as a C
// program sees it.
int MorvatCParsesOid(const char* text, oid* out, size_t capacity);
int MorvatCLogs(const char* msg, unsigned long value);
}

namespace {

using tarvex::test::ReadRingRecords;
using tarvex::test::RingHasMessage;
using tarvex::test::TempRoot;

// The two refusal texts YrSnmpCmd prints on standard error, compared byte for byte with their
// newline: the first for an unknown verb or a verb that does not fit the command, the second for a
// bad count, a null vector or a null entry.
constexpr char kInvalidCommand[] = "不正な命令が渡されました\n";
constexpr char kInvalidArgument[] = "不正な引数が渡されました\n";

// An argument vector of exactly argc entries (no terminating null), so
// AddressSanitizer reports any read of argv[argc].
class ExactArgv {
 public:
  // Slots hold pointers into texts_, and an empty entry (std::nullopt) becomes a null pointer. An
  // empty list still gets one unset slot because of the size check. No slot follows the last
  // entry, so any read at index argc runs off the allocation.
  explicit ExactArgv(const std::vector<std::optional<std::string>>& entries)
      : texts_(entries), argv_(new char*[entries.size() > 0 ? entries.size() : 1]) {
    for (size_t i = 0; i < texts_.size(); ++i) {
      argv_[i] = texts_[i] ? texts_[i]->data() : nullptr;
    }
  }
  char** get() { return argv_.get(); }
  int size() const { return static_cast<int>(texts_.size()); }

 private:
  // Owns the strings argv_ points into, so it must live as long as the argument vector is in use.
  std::vector<std::optional<std::string>> texts_;
  std::unique_ptr<char*[]> argv_;
};

// Five fixed entries plus `values` numbered values, so argc is 5 + values: 10 values give 15 and
// 11 give 16, both short of the 17 the -UPS_DATA row needs.
std::vector<std::optional<std::string>> SetUpsData(int values) {
  std::vector<std::optional<std::string>> v = {"morvat", "-SET", "-UPS_DATA", "127.0.0.1",
                                               "public"};
  for (int i = 0; i < values; ++i) v.push_back(std::to_string(i));
  return v;
}

// Every case must return 1, print one refusal text and log both the start line and a reason line
// naming the count or the offending entries.
TEST(MorvatArguments, RefusedBeforeAnyEntryIsUsed) {
  struct Case {
    const char* label;
    std::vector<std::optional<std::string>> entries;
    // Lets the count lie about the vector: "count hides the community" passes 4 with five entries,
    // so the library must judge by the count alone.
    std::optional<int> argc;  // when it differs from the vector's size
    bool null_vector;
    const char* stderr_text;
    std::string log_line;
  };
  // A 1000-byte verb must still appear whole in the logged reason.
  const std::string long_verb(1000, 'V');
  const Case cases[] = {
      {"null vector", {}, 5, true, kInvalidArgument, "invalid argument : cmd_argc=5 "},
      {"program name only", {"morvat"}, {}, false, kInvalidArgument,
       "invalid argument : cmd_argc=1 "},
      {"negative count", {"morvat", "-GET", "-UPS_STATUS", "h", "c"}, -1, false,
       kInvalidArgument, "invalid argument : cmd_argc=-1 "},
      {"verb only", {"morvat", "-GET"}, {}, false, kInvalidArgument,
       "invalid argument : cmd_argc=2 "},
      {"unknown verb alone", {"morvat", "-PUT"}, {}, false, kInvalidCommand,
       "invalid command : cmd_argv(1)=-PUT "},
      {"unknown verb", {"morvat", "-PUT", "-UPS_OFF", "h", "c"}, {}, false, kInvalidCommand,
       "invalid command : cmd_argv(1)=-PUT "},
      {"very long verb", {"morvat", long_verb, "-UPS_OFF", "h", "c"}, {}, false,
       kInvalidCommand, "invalid command : cmd_argv(1)=" + long_verb},
      {"GET of a SET command", {"morvat", "-GET", "-UPS_OFF", "h", "c"}, {}, false,
       kInvalidCommand, "invalid command : cmd_argv(1)=-GET "},
      {"SET of a GET command", {"morvat", "-SET", "-UPS_POW_STATUS", "h", "c"}, {}, false,
       kInvalidCommand, "invalid command : cmd_argv(1)=-SET cmd_argv(2)=-UPS_POW_STATUS "},
      {"no community", {"morvat", "-GET", "-UPS_STATUS", "h"}, {}, false, kInvalidArgument,
       "invalid argument : cmd_argc=4 "},
      {"count hides the community", {"morvat", "-SET", "-UPS_OFF", "h", "c"}, 4, false,
       kInvalidArgument, "invalid argument : cmd_argc=4 "},
      {"null address", {"morvat", "-GET", "-UPS_STATUS", std::nullopt, "c"}, {}, false,
       kInvalidArgument, "invalid argument : cmd_argc=5 "},
      {"UPS_DATA with 10 values", SetUpsData(10), {}, false, kInvalidArgument,
       "invalid argument : cmd_argc=15 "},
      {"UPS_DATA with 11 values", SetUpsData(11), {}, false, kInvalidArgument,
       "invalid argument : cmd_argc=16 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh root per case, so log lines written by an earlier case cannot satisfy this case's
    // checks.
    TempRoot root;
    ExactArgv argv(c.entries);
    testing::internal::CaptureStderr();
    // The override count, when given, is what the library sees. For "null vector" that is 5 with
    // no array behind it.
    const int result =
        YrSnmpCmd(c.argc.value_or(argv.size()), c.null_vector ? nullptr : argv.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 1);
    EXPECT_EQ(err, c.stderr_text);
    const std::string log = root.DataPath("velkor.log");
    EXPECT_TRUE(RingHasMessage(log, "morvat start!"));
    EXPECT_TRUE(RingHasMessage(log, c.log_line)) << c.log_line;
  }
}

// Only two entries exist, yet the start record still lists positions 2 to 4. They must come out as
// "(null)" without being read, or AddressSanitizer would flag the array.
TEST(MorvatArguments, MissingEntriesAreLoggedAsNull) {
  TempRoot root;
  ExactArgv argv({"morvat", "-GET"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(YrSnmpCmd(argv.size(), argv.get()), 1);
  // The refusal text is covered above; it is captured only to keep it off the test output.
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(RingHasMessage(root.DataPath("velkor.log"),
                             "argv(1)=-GET argv(2)=(null) argv(3)=(null) argv(4)=(null) "));
}

// The fallback parser accepts only a leading dot, all-digit components, each at most 2^32-1, a
// final component of 0, and no more identifiers than the stated capacity.
TEST(MorvatOidParser, FallbackTable) {
  struct Case {
    const char* label;
    const char* text;
    size_t capacity;
    std::vector<oid> expected;  // empty: refused
  };
  // Builds ".1.2...63.0": 63 components plus the instance, 64 identifiers, the longest accepted.
  std::string longest = "";
  std::vector<oid> longest_ids;
  for (int i = 1; i <= 63; ++i) {
    longest += "." + std::to_string(i);
    longest_ids.push_back(static_cast<oid>(i));
  }
  longest += ".0";
  longest_ids.push_back(0);
  // Prepending ".1" makes 64 components before the instance, one too many, even though the
  // capacity of 128 would hold them.
  const std::string too_long = ".1" + longest;

  const Case cases[] = {
      {"UPS object", ".1.3.6.1.4.1.318.1.1.1.4.1.1.0", 128,
       {1, 3, 6, 1, 4, 1, 318, 1, 1, 1, 4, 1, 1, 0}},
      {"largest sub-identifier", ".4294967295.0", 128, {4294967295u, 0}},
      {"instance only", ".0", 128, {0}},
      {"exactly the capacity", ".1.3.0", 3, {1, 3, 0}},
      {"63 components and the instance", longest.c_str(), 128, longest_ids},
      {"no leading dot", "1.3.6.1.0", 128, {}},
      {"dot then no digit", ".x.0", 128, {}},
      {"final component not 0", ".1.3.6.1.4.1.318.1.1.1.4.1.1.5", 128, {}},
      {"letter inside", ".1.3.6a.1.0", 128, {}},
      {"above 2^32-1", ".1.4294967296.0", 128, {}},
      {"far above 2^32-1", ".1.99999999999999999999999.0", 128, {}},
      {"empty component", ".1..3.0", 128, {}},
      {"trailing dot", ".1.3.0.", 128, {}},
      {"over capacity", ".1.3.0", 2, {}},
      {"64 components before the instance", too_long.c_str(), 128, {}},
      {"empty text", "", 128, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A guard sub-identifier after the capacity shows any write past it.
    std::vector<oid> out(c.capacity + 1, 777);
    // In and out: the capacity going in, the number of identifiers written on success.
    size_t length = c.capacity;
    oid* result = xp_snmp_parse_oid(c.text, out.data(), &length);
    if (c.expected.empty()) {
      EXPECT_EQ(result, nullptr);
    } else {
      // On success the parser hands back the caller's own buffer.
      ASSERT_EQ(result, out.data());
      ASSERT_EQ(length, c.expected.size());
      EXPECT_EQ(std::vector<oid>(out.begin(), out.begin() + length), c.expected);
    }
    // Checked for refused texts too, so a parse that fails part way must not have written past the
    // capacity.
    EXPECT_EQ(out[c.capacity], 777u);
  }
}

// A null text, buffer or length pointer is refused outright.
TEST(MorvatOidParser, NullArgumentsAndCaller) {
  oid out[8];
  size_t length = 8;
  EXPECT_EQ(xp_snmp_parse_oid(nullptr, out, &length), nullptr);
  EXPECT_EQ(xp_snmp_parse_oid(".1.0", nullptr, &length), nullptr);
  EXPECT_EQ(xp_snmp_parse_oid(".1.0", out, nullptr), nullptr);
  // The same entry point seen from a C program.
  EXPECT_EQ(MorvatCParsesOid(".1.3.6.1.0", out, 8), 5);
  // The fourth identifier of ".1.3.6.1.0" is 1; the C wrapper returns the count 5, or -1 on
  // refusal.
  EXPECT_EQ(out[3], 1u);
  EXPECT_EQ(MorvatCParsesOid("1.3.6.1.0", out, 8), -1);
}

// 13 identifiers: 1,3,6,1,4,1,318,1,1,1,8,1,0.
TEST(MorvatOidParser, WatchedObjectFailureIsLogged) {
  TempRoot root;
  oid out[128];
  size_t length = 128;
  // Parsed by the fallback, but net-snmp's refusal of this object is noted.
  ASSERT_NE(xp_snmp_parse_oid(".1.3.6.1.4.1.318.1.1.1.8.1.0", out, &length), nullptr);
  EXPECT_EQ(length, 13u);
  EXPECT_TRUE(RingHasMessage(root.DataPath("velkor.log"),
                             "!!!!!! **** SnmpMgrStrToOid error!! 64bit!? **** !!!!!!"));
}

// Each writer appends one 112-byte record after a 9-byte header giving that size. 112 is 19 for
// the date and time, a space, 10 for the bracketed value, a space, an 80-byte message and a
// newline.
TEST(MorvatLogWriters, RecordsLandInTheUpsLibraryLogs) {
  struct Case {
    const char* label;
    int trap_index;  // -1: trace log
    const char* msg;
    unsigned long value;
    const char* file;
    const char* hex;
    std::string message;
  };
  const std::string hundred(100, 'h');
  // The value keeps its low 32 bits, so 0x100000001 prints as 00000001. A trap index is padded to
  // at least three digits, so 7 becomes snmp007.log while 1234 stays as it is.
  const Case cases[] = {
      {"trace log", -1, "abc", 0x1234, "velkor.log", "00001234", "abc"},
      {"value cut to 32 bits", -1, "wide", 0x100000001ul, "velkor.log", "00000001", "wide"},
      {"message cut to 80", -1, hundred.c_str(), 0, "velkor.log", "00000000",
       std::string(80, 'h')},
      {"null message", -1, nullptr, 7, "velkor.log", "00000007", ""},
      {"trap log, three digits", 7, "trap", 5, "snmptrap/snmp007.log", "00000005", "trap"},
      {"trap log, four digits", 1234, "trap", 6, "snmptrap/snmp1234.log", "00000006", "trap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempRoot root;
    // The trap writer does not create its directory, as the next test shows, so it is made
    // beforehand.
    ASSERT_EQ(mkdir(root.DataPath("snmptrap").c_str(), 0755), 0);
    const int written = c.trap_index < 0 ? VeskLocalLog(c.msg, c.value)
                                         : VeskLocalLogM(c.trap_index, c.msg, c.value);
    EXPECT_EQ(written, 1);
    const std::string path = root.DataPath(c.file);
    const std::string content = tarvex::test::ReadFile(path);
    ASSERT_EQ(content.size(), 9u + 112u);
    EXPECT_EQ(content.substr(0, 9), "00000112\n");
    const auto records = ReadRingRecords(path);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value, c.hex);
    EXPECT_EQ(records[0].message, c.message);
    EXPECT_TRUE(std::regex_match(records[0].raw,
                                 std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[[0-9a-f]{8}\] .{80}\n)")));
  }
}

TEST(MorvatLogWriters, MissingTrapDirectoryLosesTheRecord) {
  TempRoot root;
  // With no directory the record is lost, the writer returns 0, and the directory is still not
  // created.
  EXPECT_EQ(VeskLocalLogM(3, "lost", 1), 0);
  EXPECT_FALSE(root.Exists("data/snmptrap"));
  // And the C view of the trace writer.
  EXPECT_EQ(MorvatCLogs("from C", 2), 1);
  EXPECT_TRUE(RingHasMessage(root.DataPath("velkor.log"), "from C"));
}

// The printing step finds a returned variable's object by OID, so no
// command may name one object twice; every object is a scalar instance of
// the UPS card MIB that the fallback parser can read.
TEST(MorvatCommandTable, EveryRowIsUsable) {
  using tarvex::morvat::AllCommands;
  const std::string prefix = ".1.3.6.1.4.1.318.1.1.1.";
  // fixed_value null marks a SET whose values come from the command line. A SET with a fixed value
  // prints under the command's own name, as "-UPS_OFF = 2"; every other row prints "OID2ups..."
  // names.
  for (const auto& command : AllCommands()) {
    SCOPED_TRACE(std::string(command.verb) + " " + command.name);
    const bool is_set = std::string(command.verb) == "-SET";
    const bool per_value = command.fixed_value == nullptr;
    std::set<std::string> seen;
    ASSERT_FALSE(command.objects.empty());
    for (const auto& object : command.objects) {
      const std::string text = object.oid;
      EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
      EXPECT_TRUE(seen.insert(text).second) << "twice: " << text;
      oid out[128];
      size_t length = 128;
      EXPECT_NE(xp_snmp_parse_oid(object.oid, out, &length), nullptr) << text;
      EXPECT_NE(strchr("itusn", object.type), nullptr);
      if (!is_set || per_value) {
        EXPECT_EQ(std::string(object.print_name).rfind("OID2ups", 0), 0u);
      } else {
        EXPECT_STREQ(object.print_name, command.name);
      }
    }
    // The per-value SET needs the five fixed entries plus its 12 values, so 5 + 12 = 17. Every
    // other row needs exactly 5.
    if (is_set && per_value) {
      EXPECT_EQ(command.objects.size(), 12u);
      EXPECT_EQ(command.min_argc, 17);
    } else {
      EXPECT_EQ(command.min_argc, 5);
    }
  }
}

}  // namespace
