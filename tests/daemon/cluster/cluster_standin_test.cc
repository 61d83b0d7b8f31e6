// The cluster manager's library as the daemon binds and calls it, end to end
// through the stand-in library: a missing library or entry point, the
// start-up wait, connection failures, termination retries, the enumeration
// bound of 16 servers, the cluster name and status questions and the
// shutdown request.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cluster_link.h"
#include "cluster_test_support.h"
#include "hux_api.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace {

using cluster_test::Count;
using cluster_test::MainLog;

// Each test starts from a fresh shared record with own name srv01 and cldown_timeout 2, and with
// huxapi_link at 0. The library path variable points at the built library, and a test may repoint
// it before its first bind.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(tarvex::daemon::kClusterLibraryEnv, HUX_STANDIN_PATH, 1);
    StartCommonShareMem();
    std::snprintf(pavyr->CName, sizeof pavyr->CName, "srv01");
    pavyr->cldown_timeout = 2;
    huxapi_link = 0;
  }
  // Unloading here means the next test's first bind loads the library again, so its static call
  // counters for init, terminate and both shutdowns start from zero.
  void TearDown() override {
    UnlinkHuxLib();
    unsetenv(tarvex::daemon::kClusterLibraryEnv);
  }
  // The library rereads this control file at every call, so a new text takes effect on the next
  // call without rebinding. Journal returns one line per library call made since the journal file
  // was last removed.
  void Control(const std::string& text) { root_.Write("hux_standin.ini", text); }
  std::string Journal() const { return root_.Read("hux_standin.journal"); }
  // If the ASSERT fails, it returns only from this helper, leaving huxapi_link unset, and the
  // calling test goes on.
  void Bind() {
    ASSERT_EQ(LinkHuxLib(&pavyr->HuxApi), 1);
    huxapi_link = 1;
  }

  // clock_ adds up the milliseconds slept, and the tests compare that total with the expected
  // retry waits.
  tarvex::test::TempRoot root_;
  tarvex::test::VirtualClock clock_;
};

// Each case writes or removes data/timelag.hux, binds, checks the wait and the filled entries,
// then unbinds and checks that everything was reset.
TEST_F(StandIn, BindsEveryEntryAndReadsTheStartingWait) {
  struct Case {
    const char* name;
    const char* timelag;  // nullptr: no file
    int32_t minutes;
    int64_t slept_ms;  // the file is tried 5 times, 1 s apart
  };
  // The expected minutes are the value read plus one, kept within 6..100. So 10 gives 11, 3 gives
  // 4 raised to 6, and 200 gives 100. "0000000042" is cut to its first nine characters, 000000004,
  // which is 4 and also ends at 6.
  const Case cases[] = {
      {"missing file", nullptr, 6, 4000}, {"200 is cut to 100", "200\n", 100, 0},
      {"3 is raised to 6", "3\n", 6, 0},  {"10 waits 11", "10\n", 11, 0},
      {"99 waits 100", "99", 100, 0},     {"not a number", "soon\n", 6, 0},
      {"negative", "-40\n", 6, 0},        {"only 9 characters read", "0000000042\n", 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.timelag != nullptr) {
      root_.Write("data/timelag.hux", c.timelag);
    } else {
      // When the file is already absent the unlink fails and its result is ignored.
      unlink(root_.DataPath("timelag.hux").c_str());
    }
    // The clock keeps adding up across cases, so the wait of this bind is taken as a difference.
    const int64_t before = clock_.slept_ms();
    ASSERT_EQ(LinkHuxLib(&pavyr->HuxApi), 1);
    EXPECT_EQ(clock_.slept_ms() - before, c.slept_ms);
    EXPECT_EQ(pavyr->ClusterWaitMin.load(), c.minutes);
    // This is GE rather than EQ because the main log keeps the lines of earlier cases, and several
    // cases end with timelag=6.
    EXPECT_GE(Count(MainLog(), "LinkHuxLib end : timelag=" + std::to_string(c.minutes)), 1);
    EXPECT_NE(pavyr->ClusterLibHandle.load(), nullptr);
    // HuxApi is read as kHuxApiCount pointers in declaration order, so each entry is checked by
    // index and a failure is reported under its name from kHuxApiNames.
    const void* const* slots = reinterpret_cast<const void* const*>(&pavyr->HuxApi);
    for (int i = 0; i < kHuxApiCount; ++i) EXPECT_NE(slots[i], nullptr) << kHuxApiNames[i];
    EXPECT_EQ(pavyr->ClusterSendInterval.load(), 5);
    EXPECT_EQ(pavyr->ClusterPowerFailWait.load(), 2);

    // These flags are raised by hand, and huxapi_link is set to 2, so that UnlinkHuxLib's reset of
    // all of them to 0 can be seen.
    pavyr->ClusterLibLinked = 1;
    pavyr->ClusterLink = 1;
    huxapi_link = 2;
    UnlinkHuxLib();
    EXPECT_EQ(huxapi_link.load(), 0);
    EXPECT_EQ(pavyr->ClusterLibLinked.load(), 0);
    EXPECT_EQ(pavyr->ClusterLink.load(), 0);
    EXPECT_EQ(pavyr->ClusterLibHandle.load(), nullptr);
    for (int i = 0; i < kHuxApiCount; ++i) EXPECT_EQ(slots[i], nullptr) << kHuxApiNames[i];
  }
  // The library is really gone: a later bind starts from fresh counts.
  EXPECT_EQ(dlopen(HUX_STANDIN_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

// Twelve failed opens with the 5 s wait between them give 11 waits, 55000 ms in all. Only one
// start line and one error line are expected for all twelve attempts.
TEST_F(StandIn, MissingLibraryLeavesTheLinkageOff) {
  setenv(tarvex::daemon::kClusterLibraryEnv, root_.Path("no-such-lib.so").c_str(), 1);
  EXPECT_EQ(LinkHuxLib(&pavyr->HuxApi), 0);
  EXPECT_EQ(clock_.slept_ms(), 11 * 5000);  // 12 attempts, 5 s apart
  EXPECT_EQ(pavyr->ClusterLibHandle.load(), nullptr);
  EXPECT_EQ(pavyr->HuxApi.HuxInitializeApi, nullptr);
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, "LinkHuxLib start... "), 1);
  EXPECT_EQ(Count(log, "HUX-API link error["), 1);
  // No end line means LinkHuxLib returned before its success path.
  EXPECT_EQ(Count(log, "LinkHuxLib end"), 0);
}

// The library opens but a look-up fails, and the log names HuxGetClusterName. Every slot must be
// null afterwards, including those filled before the failing look-up.
TEST_F(StandIn, MissingEntryPointUnloadsTheLibrary) {
  setenv(tarvex::daemon::kClusterLibraryEnv, HUX_STANDIN_NOSYM_PATH, 1);
  EXPECT_EQ(LinkHuxLib(&pavyr->HuxApi), 0);
  EXPECT_EQ(clock_.slept_ms(), 11 * 1000);  // 12 look-ups, 1 s apart
  EXPECT_EQ(pavyr->ClusterLibHandle.load(), nullptr);
  const void* const* slots = reinterpret_cast<const void* const*>(&pavyr->HuxApi);
  for (int i = 0; i < kHuxApiCount; ++i) EXPECT_EQ(slots[i], nullptr) << kHuxApiNames[i];
  EXPECT_EQ(Count(MainLog(), "dlsym error:[HuxGetClusterName]"), 1);
  // With RTLD_NOLOAD, dlopen returns null unless the library is still loaded, so null shows the
  // handle was closed.
  EXPECT_EQ(dlopen(HUX_STANDIN_NOSYM_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
  // Nothing bound: every helper refuses instead of calling through NULL.
  int handle = 0;
  EXPECT_EQ(HuxApiInit(&pavyr->HuxApi, &handle, HUX_API_VERSION, HUX_API_TIMEOUT), 0);
  EXPECT_EQ(GetPavHuxInfo2(), 0);
  EXPECT_EQ(PavHuxShutDown(), 0);
}

// The first three initializations fail with 0x20000004 and the fourth succeeds with handle 0x4321.
// The error is logged once for the repeated code, while the journal records every call.
TEST_F(StandIn, ConnectionFailuresAreLoggedOncePerCode) {
  Control("init_fail=3\ninit_error=0x20000004\nhandle=0x4321\n");
  Bind();
  int handle = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(HuxApiInit(&pavyr->HuxApi, &handle, HUX_API_VERSION, HUX_API_TIMEOUT), 0);
  }
  // The out-parameter is written only on success, so it keeps 0 through the failures.
  EXPECT_EQ(handle, 0);
  // Call 4 is past init_fail=3, so this one succeeds.
  EXPECT_EQ(HuxApiInit(&pavyr->HuxApi, &handle, HUX_API_VERSION, HUX_API_TIMEOUT), 1);
  EXPECT_EQ(handle, 0x4321);
  std::string log = MainLog();
  EXPECT_EQ(Count(log, "HuxApiInit start...(Timeout:5) "), 1);
  EXPECT_EQ(Count(log, "HuxInitializeApi error![0x20000004] (ver=500)"), 1);
  // The end line belongs to a round whose start line was logged: a success
  // after logged failures ends quietly.
  EXPECT_EQ(Count(log, "HuxApiInit end... "), 0);
  const std::string journal = Journal();
  EXPECT_EQ(Count(journal, "HuxInitializeApi(0x500,5)"), 4);
  // Each failed call is followed by exactly one HuxGetLastError to fetch its code.
  EXPECT_EQ(Count(journal, "HuxGetLastError()"), 3);

  // After a success the next round starts with its start line again; a new
  // code is logged, a repeated one is not.
  Control("init_fail=-1\ninit_error=0x20000005\n");
  EXPECT_EQ(HuxApiInit(&pavyr->HuxApi, &handle, HUX_API_VERSION, HUX_API_TIMEOUT), 0);
  EXPECT_EQ(HuxApiInit(&pavyr->HuxApi, &handle, HUX_API_VERSION, HUX_API_TIMEOUT), 0);
  Control("init_fail=-1\ninit_error=0x20000021\n");
  EXPECT_EQ(HuxApiInit(&pavyr->HuxApi, &handle, HUX_API_VERSION, HUX_API_TIMEOUT), 0);
  log = MainLog();
  EXPECT_EQ(Count(log, "HuxApiInit start...(Timeout:5) "), 2);
  // With an empty control file no key is found, so calls succeed and the handle takes the library
  // default of 0x1234.
  Control("");
  EXPECT_EQ(HuxApiInit(&pavyr->HuxApi, &handle, HUX_API_VERSION, HUX_API_TIMEOUT), 1);
  EXPECT_EQ(HuxApiInit(&pavyr->HuxApi, &handle, HUX_API_VERSION, HUX_API_TIMEOUT), 1);
  log = MainLog();
  EXPECT_EQ(Count(log, "HuxApiInit start...(Timeout:5) "), 3);
  EXPECT_EQ(Count(log, "HuxApiInit end... "), 1);
  EXPECT_EQ(Count(log, "HuxInitializeApi error![0x20000005] (ver=500)"), 1);
  EXPECT_EQ(Count(log, "HuxInitializeApi error![0x20000021] (ver=500)"), 1);
}

// HuxTerminateApi is called up to 61 times, 1 s apart, so the wait is one second less per call
// than the call count. Across the refusals one error line is expected, and the end line appears
// only on success.
TEST_F(StandIn, TerminationIsRetriedUpTo61Calls) {
  struct Case {
    const char* name;
    const char* control;
    int result;
    int calls;
  };
  const Case cases[] = {
      {"closes at once", "", 1, 1},
      {"three refusals", "term_refuse=3\nterm_error=0x20000005\n", 1, 4},
      {"never closes", "term_refuse=-1\nterm_error=0x20000005\n", 0, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control(c.control);
    Bind();  // fresh library, fresh counts
    // Removing the journal limits the call count to this case. The main log is kept, so its lines
    // are counted as a difference from before.
    unlink(root_.Path("hux_standin.journal").c_str());
    const std::string before = MainLog();
    const int64_t slept = clock_.slept_ms();
    huxapi_link = 2;
    EXPECT_EQ(HuxApiTerm(&pavyr->HuxApi, 0x1234), c.result);
    EXPECT_EQ(Count(Journal(), "HuxTerminateApi(0x1234)"), c.calls);
    EXPECT_EQ(clock_.slept_ms() - slept, (c.calls - 1) * 1000);
    const std::string log = MainLog();
    const auto added = [&](const char* text) { return Count(log, text) - Count(before, text); };
    EXPECT_EQ(added("HuxApiTerm start... "), 1);
    EXPECT_EQ(added("HuxTerminateApi error[0x20000005]"), c.calls > 1 ? 1 : 0);
    EXPECT_EQ(added("HuxApiTerm end... "), c.result);
    UnlinkHuxLib();
  }
}

// Seventeen names are offered. The daemon's callback returns 0 on the 16th name, which it still
// stores, so a library that honours the stop offers 16. A library that ignores it also offers
// srv17, which is neither stored nor logged.
TEST_F(StandIn, EnumerationStopsAtSixteenServers) {
  struct Case {
    const char* name;
    const char* control;
    int offered;  // callback calls the library made
  };
  const Case cases[] = {
      {"library stops when told", "servers_count=17\n", 16},
      {"library keeps offering", "servers_count=17\nenum_ignore_stop=1\n", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control(c.control);
    Bind();
    unlink(root_.Path("hux_standin.journal").c_str());
    EXPECT_EQ(GetPavHuxInfo2(), 1);
    EXPECT_EQ(Count(Journal(), "  callback("), c.offered);
    EXPECT_EQ(pavyr->ClusterServerCount, 16);
    for (int i = 0; i < kClusterServerMax; ++i) {
      char expected[16];
      std::snprintf(expected, sizeof expected, "srv%02d", i + 1);
      EXPECT_STREQ(pavyr->ClusterServers[i].name, expected);
    }
    EXPECT_EQ(Count(MainLog(), "GetClusterServerName2 : [srv17]"), 0);
    UnlinkHuxLib();
  }
}

// A second enumeration rebuilds the table rather than merging it. Entry 2, which held "c" with
// status 3, is wiped, and names are cut to 15 characters, as in "an-over-long-se".
TEST_F(StandIn, EnumerationRefillsTheTableAndCutsNames) {
  Control("servers=a,b,c\n");
  Bind();
  ASSERT_EQ(GetPavHuxInfo2(), 1);
  EXPECT_EQ(pavyr->ClusterServerCount, 3);
  pavyr->ClusterServers[2].status = 3;
  Control("servers=an-over-long-server-name,b\n");
  ASSERT_EQ(GetPavHuxInfo2(), 1);
  EXPECT_EQ(pavyr->ClusterServerCount, 2);
  EXPECT_STREQ(pavyr->ClusterServers[0].name, "an-over-long-se");
  EXPECT_EQ(pavyr->ClusterServers[2].name[0], '\0');  // "c" is gone
  EXPECT_EQ(pavyr->ClusterServers[2].status, 0);

  // enum_fail makes the library fail before any callback. Two failing calls with the same code log
  // the error once.
  Control("enum_fail=1\nenum_error=0x20000005\n");
  EXPECT_EQ(GetPavHuxInfo2(), 0);
  EXPECT_EQ(GetPavHuxInfo2(), 0);
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, "PavHuxEnumServer2 errr(20000005)!!"), 1);
  EXPECT_EQ(Count(log, "HUX_SRV_ENUM_PROC !!"), 3);  // each call after a success or the first
}

// An empty cluster_name makes the name call fail with the given code. Each code has its own log
// text, and an unknown code is printed as hex. Both the status call and the name call log that
// text, which gives the expected 2 per case.
TEST_F(StandIn, ClusterNameErrorsByCode) {
  struct Case {
    const char* code;
    const char* text;
  };
  const Case cases[] = {
      {"0x20000004", "PavHuxGetClusterName2 :HUXERR_CANNOT_CONNECT!!"},
      {"0x20000005", "PavHuxGetClusterName2 :HUXERR_COMM_ERROR!!"},
      {"0x20000011", "PavHuxGetClusterName2 :HUXERR_BUFFER_TOO_SMALL!!"},
      {"0x20000021", "PavHuxGetClusterName2 :HUXERR_NOT_INITIALIZED!!"},
      {"0x20000050", "PavHuxGetClusterName2 :HUXERR_INVALID_PARAMETER!!"},
      {"0x20000060", "PavHuxGetClusterName2 :HUXERR_CLUSTER_MEMBER!!"},
      {"0x20000099", "PavHuxGetClusterName2 :error(0x20000099)!?"},
  };
  Bind();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Control(std::string("cluster_name=\ncluster_name_error=") + c.code + "\n");
    const int before = Count(MainLog(), c.text);
    unsigned status = 0;
    EXPECT_EQ(GetClusterStatus2(HUX_LOCAL_SERVER, &status), 0);
    // Without a cluster name the status call is not made, and the status is set to unknown.
    EXPECT_EQ(status, HUX_STATUS_UNKNOWN);
    char out[16] = "untouched";
    EXPECT_EQ(GetPavHuxSendServerName2(out), 0);
    EXPECT_EQ(Count(MainLog(), c.text) - before, 2);
  }
  EXPECT_EQ(Count(Journal(), "HuxGetServerStatus"), 0);  // never asked without a name
}

// The library fills all 16 bytes without a terminator, and the daemon keeps the first 15 plus a
// NUL. The journal shows the name asked for once across the three calls.
TEST_F(StandIn, ClusterNameIsAskedOnceAndTerminated) {
  Control("cluster_name=ABCDEFGHIJKLMNOPQRS\ncluster_name_fill=1\nstatus=0x02000001\n");
  Bind();
  unsigned status = 0;
  EXPECT_EQ(GetClusterStatus2(HUX_LOCAL_SERVER, &status), 1);
  EXPECT_EQ(status, 0x02000001u);
  char out[16];
  EXPECT_EQ(GetPavHuxSendServerName2(out), 1);
  EXPECT_STREQ(out, "ABCDEFGHIJKLMNO");
  EXPECT_STREQ(pavyr->ClusterName, "ABCDEFGHIJKLMNO");
  EXPECT_STREQ(pavyr->ClusterNameCopy, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(GetClusterStatus2("srv02", &status), 1);
  const std::string journal = Journal();
  EXPECT_EQ(Count(journal, "HuxGetClusterName(16)"), 1);
  EXPECT_EQ(Count(journal, "HuxGetServerStatus([ ])"), 1);
  EXPECT_EQ(Count(journal, "HuxGetServerStatus([srv02])"), 1);

  // status_fail makes the status call fail. The out-value falls back to unknown and the code is
  // logged.
  Control("cluster_name=X\nstatus_fail=1\nstatus_error=0x20000005\n");
  EXPECT_EQ(GetClusterStatus2(HUX_LOCAL_SERVER, &status), 0);
  EXPECT_EQ(status, HUX_STATUS_UNKNOWN);
  EXPECT_EQ(Count(MainLog(), "PavHuxGetServerStatus2 :  Error(20000005)!!"), 1);
}

// When ClusterAccepted is already 1, no library call is made and the result is 1. Otherwise the
// cluster call, or the server call when ClusterServerOnly is set, is tried up to 5 times. Each
// refusal is logged by code: 0x20000005 as CommError, the library default as CanNotShutDown, and
// anything else as Other.
TEST_F(StandIn, ShutdownRequest) {
  struct Case {
    const char* name;
    const char* control;
    int32_t accepted, server_only;
    int result;
    const char* call;  // the journal text of the library call
    int calls;
    const char* log;  // expected main-log line (count = `log_count`)
    int log_count;
    int32_t server_only_after;
  };
  const Case cases[] = {
      {"already accepted", "", 1, 0, 1, "Shutdown(", 0, "success", 0, 0},
      {"cluster at once", "", 0, 0, 1, "HuxClusterShutdown(5,3) -> 1", 1,
       "========HuxClusterShutdown success========", 1, 0},
      {"cluster after two refusals", "cluster_shutdown_fail=2\nshutdown_error=0x20000005\n", 0, 0,
       1, "HuxClusterShutdown(5,3)", 3, "HuxShutdownError(CommError)", 2, 0},
      {"cluster never", "cluster_shutdown_fail=-1\n", 0, 0, 0, "HuxClusterShutdown(5,3) -> 0", 5,
       "HuxShutdownError(CanNotShutDown)", 5, 0},
      {"server only", "", 0, 1, 1, "HuxServerShutdown(3) -> 1", 1,
       "========HuxServerShutdown success========", 1, 0},
      {"server only refused", "server_shutdown_fail=-1\nshutdown_error=0x20000099\n", 0, 1, 0,
       "HuxServerShutdown(3) -> 0", 5, "HuxShutdownError(Other)", 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Control(c.control);
    Bind();
    unlink(root_.Path("hux_standin.journal").c_str());
    // The main log is removed too, so each case's line count starts from zero.
    unlink(root_.Path("tarvexd.log").c_str());
    pavyr->ClusterAccepted = c.accepted;
    pavyr->ClusterServerOnly = c.server_only;
    EXPECT_EQ(PavHuxShutDown(), c.result);
    EXPECT_EQ(Count(Journal(), c.call), c.calls);
    EXPECT_EQ(Count(MainLog(), c.log), c.log_count);
    // A successful server-only shutdown clears bit 0 of ClusterServerOnly, while a refused one
    // leaves it set.
    EXPECT_EQ(pavyr->ClusterServerOnly.load() & 1, c.server_only_after);
    UnlinkHuxLib();
  }
}

}  // namespace
