// The pure decisions of the command line, the start-up sequence and the
// stop handler: argument forms, pidof output, computer name, editions.
#include <signal.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"
#include "net_item.h"
#include "pav_pc.h"
#include "startup.h"
#include "stop_handler.h"

namespace tarvex::daemon {
namespace {

// A lone option word must match whole and in case; -downrequest needs mode, address, server and at
// least one code word, and it joins the first three code words with single blanks.
TEST(CommandLine, FormsTable) {
  struct Case {
    std::vector<const char*> argv;
    CommandKind kind;
    std::string code;  // -downrequest only
  };
  const Case cases[] = {
      {{"tarvexd"}, CommandKind::kUsage, ""},
      {{"tarvexd", "-start"}, CommandKind::kStart, ""},
      {{"/usr/local/KELVAN/tarvexd", "-stop"}, CommandKind::kStop, ""},
      {{"tarvexd", "-status"}, CommandKind::kStatus, ""},
      {{"tarvexd", "-version"}, CommandKind::kVersion, ""},
      {{"tarvexd", "-fconv1"}, CommandKind::kFconv1, ""},
      {{"tarvexd", "-fconv2"}, CommandKind::kFconv2, ""},
      {{"tarvexd", "-START"}, CommandKind::kUsage, ""},  // compared case-sensitively
      {{"tarvexd", "-star"}, CommandKind::kUsage, ""},   // compared whole
      {{"tarvexd", "start"}, CommandKind::kUsage, ""},
      // Two to four words after the name always give the usage text.
      {{"tarvexd", "-start", "x"}, CommandKind::kUsage, ""},
      {{"tarvexd", "-status", "x", "y", "z"}, CommandKind::kUsage, ""},
      {{"tarvexd", "-downrequest", "ShutdownOff", "10.0.0.1", "srv"}, CommandKind::kUsage, ""},
      {{"tarvexd", "-downrequest"}, CommandKind::kUsage, ""},
      {{"tarvexd", "-downrequest", "ShutdownOff", "10.0.0.1", "srv", "one"},
       CommandKind::kDownRequest, "one"},
      {{"tarvexd", "-downrequest", "ShutdownOff", "10.0.0.1", "srv", "a", "b", "c"},
       CommandKind::kDownRequest, "a b c"},
      {{"tarvexd", "-downrequest", "ShutdownOff", "10.0.0.1", "srv", "a", "b", "c", "d"},
       CommandKind::kDownRequest, "a b c"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const char* a : c.argv) joined += std::string(a) + " ";
    SCOPED_TRACE(joined);
    CommandLine cl = ParseCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    EXPECT_EQ(cl.kind, c.kind);
    if (c.kind == CommandKind::kDownRequest) {
      EXPECT_EQ(cl.mode, "ShutdownOff");
      EXPECT_EQ(cl.address, "10.0.0.1");
      EXPECT_EQ(cl.server, "srv");
      EXPECT_EQ(cl.code, c.code);
    }
  }
}

TEST(CommandLine, DaemonNameIsTheTextAfterTheLastSlash) {
  EXPECT_EQ(DaemonName("/usr/local/KELVAN/tarvexd"), "tarvexd");
  EXPECT_EQ(DaemonName("tarvexd"), "tarvexd");
  // A trailing slash leaves nothing after it, so the name is empty.
  EXPECT_EQ(DaemonName("./bin/"), "");
}

// Only the first two numbers count: with fewer than two the answer is -1, otherwise it is the
// first of the two that is not self, e.g. 300 for 300 200 100.
TEST(Pidof, OtherProcessOfTheFirstTwo) {
  struct Case {
    const char* output;
    int self;
    int want;
  };
  const Case cases[] = {
      {"", 100, -1},
      {"100\n", 100, -1},        // only the caller: nothing else runs
      {"200\n", 100, -1},        // fewer than two numbers
      {"200 100\n", 100, 200},
      {"100 200\n", 100, 200},
      {"300 200 100\n", 100, 300},
      {"100 200 300\n", 100, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(PickOtherPid(ParsePidList(c.output), c.self), c.want);
  }
}

// The node name is cut at its first dot and used if that fits in 15 characters, the cases where
// the lookup is passed as null. Otherwise the first alias of at most 15 characters wins. With
// none, the node name is cut to 15 and source says why: no aliases, a failed lookup, or every
// alias too long, as with the 16-character alias.
TEST(ComputerName, FromNodeNameAndAliases) {
  using Source = ComputerNameResult::Source;
  // Builds a lookup that fills the alias list and reports ok as its success.
  auto aliases = [](std::vector<std::string> list, bool ok) {
    return [list, ok](std::vector<std::string>* out) {
      *out = list;
      return ok;
    };
  };
  struct Case {
    const char* node;
    AliasLookup lookup;
    const char* want;
    Source source;
  };
  const Case cases[] = {
      {"node-a", nullptr, "node-a", Source::kNodeName},
      {"node-a.example.com", nullptr, "node-a", Source::kNodeName},
      {".hidden", nullptr, "", Source::kNodeName},
      {"exactly15chars0.lan", nullptr, "exactly15chars0", Source::kNodeName},
      {"twenty-char-nodename", aliases({}, true), "twenty-char-nod", Source::kNoAlias},
      {"twenty-char-nodename", aliases({}, false), "twenty-char-nod", Source::kLookupFailed},
      {"twenty-char-nodename", aliases({"a-very-long-alias-name", "short1", "short2"}, true),
       "short1", Source::kAlias},
      {"twenty-char-nodename", aliases({"sixteen-chars-16"}, true), "twenty-char-nod",
       Source::kAliasesTooLong},
      {"twenty-char-nodename", aliases({"fifteen-chars15"}, true), "fifteen-chars15",
       Source::kAlias},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    ComputerNameResult r = ChooseComputerName(c.node, c.lookup);
    EXPECT_EQ(r.name, c.want);
    EXPECT_EQ(r.source, c.source);
  }
}

// The detection itself is tested with the edition module
// (tests/linked/editions); here the linkage mode it feeds.
TEST(Editions, LinkageModeFromEditionsAndTheIpmiLibrary) {
  struct Case {
    std::vector<int> installed;  // indexes set
    bool ipmi;
    int32_t everything_con;
  };
  // everything_con is 1 only in rows with YRL or YRL_M installed and the IPMI library present;
  // without the library it is 0 even with YRL.
  const Case cases[] = {
      {{kEditionYR, kEditionYR_E}, true, 0},
      {{kEditionYR, kEditionYR_E, kEditionYRL}, true, 1},
      {{kEditionYR, kEditionYR_E, kEditionYRL}, false, 0},
      {{kEditionYRL_M}, true, 1},
      {{kEditionYR_M}, true, 0},
      {{kEditionYR_M}, false, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Seven slots indexed by the edition constants, in the form DecideEverythingCon reads.
    int32_t installed[7] = {};
    for (int k : cases[i].installed) installed[k] = 1;
    EXPECT_EQ(DecideEverythingCon(installed, cases[i].ipmi), cases[i].everything_con);
  }
}

// Starting from 9, DecideCPort gives 0 for the _M editions, and for YRB_E gives 0 with no SNMP
// devices but keeps 9 with three. In these rows OwnNameMissing is true only where cport is
// nonzero, myIndex is kNoItem, and either YRL is absent or a tree is given.
TEST(Editions, CPortAndMissingOwnName) {
  using linked::kNoItem;
  auto with = [](std::vector<int> set) {
    std::vector<int32_t> v(7, 0);
    for (int k : set) v[k] = 1;
    return v;
  };
  struct Case {
    std::vector<int32_t> installed;
    int32_t snmp_count;
    int32_t cport;  // expected after the fix-up (from 9)
    int32_t my_index;
    bool tree;
    bool missing;
  };
  const Case cases[] = {
      {with({kEditionYR, kEditionYR_E}), 0, 9, kNoItem, false, true},
      {with({kEditionYR, kEditionYR_E}), 0, 9, 0, false, false},
      {with({kEditionYR, kEditionYR_E, kEditionYRL}), 0, 9, kNoItem, false, false},
      {with({kEditionYR, kEditionYR_E, kEditionYRL}), 0, 9, kNoItem, true, true},
      {with({kEditionYRB_E}), 0, 0, kNoItem, false, false},
      {with({kEditionYRB_E}), 3, 9, kNoItem, true, true},
      {with({kEditionYR_M}), 3, 0, kNoItem, true, false},
      {with({kEditionYRL_M}), 3, 0, kNoItem, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    const int32_t cport = DecideCPort(c.installed.data(), 9, c.snmp_count);
    EXPECT_EQ(cport, c.cport);
    EXPECT_EQ(OwnNameMissing(c.installed.data(), cport, c.my_index, c.tree), c.missing);
  }
}

// Here only the call (0, 1, 2) is true; changing the second argument to 2, the count to 0, or the
// first argument to kNoItem or -1 each gives false.
TEST(Editions, UpsLibraryOnlyForAMasterCapableServerWithSnmpDevices) {
  EXPECT_TRUE(WantsUpsLibrary(0, 1, 2));
  EXPECT_FALSE(WantsUpsLibrary(0, 2, 2));
  EXPECT_FALSE(WantsUpsLibrary(0, 1, 0));
  EXPECT_FALSE(WantsUpsLibrary(linked::kNoItem, 1, 2));
  EXPECT_FALSE(WantsUpsLibrary(-1, 1, 2));
}

// Before the handler is installed the default action stands; after that, only a term_main equal to
// the process's own pid stops, and any other value, 0 included, just logs. SignalEndFormat names
// SIGTERM, SIGINT and SIGQUIT and shows ? for others such as SIGHUP.
TEST(StopHandler, SignalActionTable) {
  struct Case {
    bool installed;
    int32_t term_main;
    int32_t pid;
    SignalAction want;
  };
  const Case cases[] = {
      {false, 0, 50, SignalAction::kDefault},   // start-up not done: default action
      {false, 50, 50, SignalAction::kDefault},
      {true, 50, 50, SignalAction::kStop},
      {true, 0, 50, SignalAction::kLogOnly},    // a shutdown has begun
      {true, 60, 50, SignalAction::kLogOnly},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideSignalAction(c.installed, c.term_main, c.pid), c.want);
  }
  EXPECT_STREQ(SignalEndFormat(SIGTERM), "end...:signal SIGTERM(%d)");
  EXPECT_STREQ(SignalEndFormat(SIGINT), "end...:signal SIGINT(%d)");
  EXPECT_STREQ(SignalEndFormat(SIGQUIT), "end...:signal SIGQUIT(%d)");
  EXPECT_STREQ(SignalEndFormat(SIGHUP), "end...:signal ?(%d)");
}

}  // namespace
}  // namespace tarvex::daemon
