// One GET or SET per call against the fake card: results, bounds, types.
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <string>

#include "card_value.h"
#include "fake_card.h"
#include "oid_parser.h"
#include "snmp_session_cache.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::cardsim::FakeCard;
using tarvex::cardsim::UpsOid;
using tarvex::cardsim::Value;
namespace sim = tarvex::cardsim;
using test::VelkorEnv;

// UpsOid yields the OID without a leading dot. The library expects it dotted, as the logged
// names=[. ...] shows.
std::string Dotted(const std::string& oid) { return "." + oid; }

// Members are built in declaration order: ip_ reads card_.address(), so card_ must stay declared
// before ip_.
class TransportTest : public ::testing::Test {
 protected:
  VelkorEnv env_;
  FakeCard card_;
  std::string ip_ = card_.address();

  DWORD Get(const std::string& oid, char type, void* out, int logflag = 0) {
    std::string o = Dotted(oid);
    return SnmpGetR(ip_.data(), o.data(), type, static_cast<char*>(out), logflag);
  }
  DWORD Set(const std::string& oid, char type, void* value) {
    std::string o = Dotted(oid);
    return SnmpSetR(ip_.data(), o.data(), type, static_cast<char*>(value));
  }
};

// For each case the card serves a value and an error status; Get must map each one to the expected
// result.
TEST_F(TransportTest, GetResultTable) {
  const std::string status = UpsOid(".4.1.1.0");
  struct Case {
    const char* name;
    // 0 makes the card answer normally.
    int get_error;  // error status the card answers with
    Value value;
    char letter;
    DWORD want;
  };
  const Case cases[] = {
      {"integer", 0, Value::Integer(3), 'i', 0},
      {"gauge as u", 0, Value::Gauge(230), 'u', 0},
      {"ticks as t", 0, Value::Ticks(3153600000u), 't', 0},
      {"tooBig", sim::kTooBig, Value::Integer(2), 'i', UPS_E_CANT_ACCESS},
      {"noSuchName", sim::kNoSuchName, Value::Integer(2), 'i', UPS_E_CANT_ACCESS},
      {"badValue", sim::kBadValue, Value::Integer(2), 'i', UPS_E_CANT_ACCESS},
      {"readOnly", sim::kReadOnly, Value::Integer(2), 'i', UPS_E_CANT_ACCESS},
      {"genErr", sim::kGenErr, Value::Integer(2), 'i', UPS_E_CANT_ACCESS},
      {"string for i", 0, Value::Text("2"), 'i', UPS_E_CANT_ACCESS},
      {"integer for s", 0, Value::Integer(2), 's', UPS_E_CANT_ACCESS},
      {"NULL value", 0, Value::Null(), 'i', UPS_E_CANT_ACCESS},
      {"NULL for s", 0, Value::Null(), 's', UPS_E_CANT_ACCESS},
      {"oid for t", 0, Value::ObjectId({1, 3, 6}), 't', UPS_E_CANT_ACCESS},
      {"unknown letter", 0, Value::Integer(2), 'q', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    card_.Put(status, c.value);
    // This is set on every pass, so an error from one case never carries into the next.
    card_.FailGet(status, c.get_error);
    char out[VELKOR_VALUE_CAPACITY] = {};
    EXPECT_EQ(Get(status, c.letter, out), c.want);
  }
  card_.FailGet(status, 0);
  EXPECT_TRUE(env_.Logged(" get = \?\?(type=\?:[q])"));
}

TEST_F(TransportTest, StoresValuesByLetter) {
  int32_t n = 0;
  // The card serves 2 here and "Smart-UPS 1500" as identification unless the test replaces them.
  ASSERT_EQ(Get(UpsOid(".4.1.1.0"), 'i', &n), 0u);
  EXPECT_EQ(n, 2);
  card_.Put(UpsOid(".5.2.11.0"), Value::Ticks(3153600000u));
  uint32_t ticks = 0;
  ASSERT_EQ(Get(UpsOid(".5.2.11.0"), 't', &ticks), 0u);
  EXPECT_EQ(ticks, 3153600000u);
  char text[VELKOR_VALUE_CAPACITY];
  // Filling the buffer with 'Z' first makes STREQ prove that the terminator was written.
  std::memset(text, 'Z', sizeof text);
  ASSERT_EQ(Get(UpsOid(".1.1.1.0"), 's', text), 0u);
  EXPECT_STREQ(text, "Smart-UPS 1500");
}

TEST_F(TransportTest, OversizedStringIsCutAndTerminated) {
  card_.Put(UpsOid(".1.1.1.0"), Value::Text(std::string(1000, 'A')));
  struct Guarded {
    char value[VELKOR_VALUE_CAPACITY];
    char guard[64];
  } buf;
  std::memset(&buf, 'Z', sizeof buf);
  // 1000 characters are cut to capacity - 1 and terminated, and the guard bytes after the buffer
  // stay 'Z'.
  ASSERT_EQ(Get(UpsOid(".1.1.1.0"), 's', buf.value, 1), 0u);
  EXPECT_EQ(std::strlen(buf.value), VELKOR_VALUE_CAPACITY - 1u);
  EXPECT_EQ(std::string(buf.guard, sizeof buf.guard), std::string(64, 'Z'));
}

TEST_F(TransportTest, SetSendsWhatTheCallerGave) {
  int32_t off = 3;
  ASSERT_EQ(Set(UpsOid(".6.2.1.0"), 'i', &off), 0u);
  uint32_t ticks = 3153600000u;  // one year of sleep, above 2^31
  ASSERT_EQ(Set(UpsOid(".5.2.11.0"), 't', &ticks), 0u);
  char name[] = "Rack 7 UPS";
  ASSERT_EQ(Set(UpsOid(".1.1.2.0"), 's', name), 0u);
  int32_t negative = -1;
  ASSERT_EQ(Set(UpsOid(".10.1.1.0"), 'i', &negative), 0u);

  // The card's journal keeps each SET in arrival order, with the value type as received.
  const auto journal = card_.Journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].value, Value::Integer(3));
  EXPECT_EQ(journal[1].value, Value::Ticks(3153600000u));
  EXPECT_EQ(journal[2].value, Value::Text("Rack 7 UPS"));
  EXPECT_EQ(journal[3].value, Value::Integer(-1));
  // Every SET but the identification-name write test is logged.
  EXPECT_TRUE(env_.Logged(" Set[0] names=[." + UpsOid(".6.2.1.0") + "] types=[i] val=[3]"));
  // The name SET succeeded (journal[2]) but left no value in the log.
  EXPECT_FALSE(env_.Logged("val=[Rack 7 UPS]"));
}

// Each SET error status maps to a return code. Only badValue gives UPS_E_INVALID_PARAM; the rest
// give UPS_E_CANT_ACCESS. Each is logged by name, and status 17, which has no name, is logged as
// "other".
TEST_F(TransportTest, SetErrorStatusTable) {
  const std::string off = UpsOid(".6.2.1.0");
  const struct {
    int status;
    DWORD want;
    const char* line;
  } cases[] = {
      {sim::kTooBig, UPS_E_CANT_ACCESS, "[s]SNMP Error: SNMP_ERR_TOOBIG, errorIndex=1"},
      {sim::kNoSuchName, UPS_E_CANT_ACCESS, "[s]SNMP Error: SNMP_ERR_NOSUCHNAME, errorIndex=2"},
      {sim::kBadValue, UPS_E_INVALID_PARAM, "[s]SNMP Error: SNMP_ERR_BADVALUE, errorIndex=3"},
      {sim::kReadOnly, UPS_E_CANT_ACCESS, "[s]SNMP Error: SNMP_ERR_READONLY, errorIndex=4"},
      {sim::kGenErr, UPS_E_CANT_ACCESS, "[s]SNMP Error: SNMP_ERR_GENERR, errorIndex=5"},
      {17, UPS_E_CANT_ACCESS, "[s]SNMP Error: other, errorIndex=17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    card_.FailSet(off, c.status);
    int32_t v = 2;
    EXPECT_EQ(Set(off, 'i', &v), c.want);
    EXPECT_TRUE(env_.Logged(c.line));
  }
}

// A silent card makes both GET and SET time out as UPS_E_NO_SERVER. The test environment's short
// time-out keeps both together under 3 s.
TEST_F(TransportTest, SilentCardAndUnusableRequests) {
  card_.SetSilent(true);
  int32_t n = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get(UpsOid(".4.1.1.0"), 'i', &n, 1), UPS_E_NO_SERVER);
  EXPECT_EQ(Set(UpsOid(".6.2.1.0"), 'i', &n), UPS_E_NO_SERVER);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(env_.Logged(" Get Timeout: No Response from " + ip_));
  EXPECT_TRUE(env_.Logged("  Timeout: No Response from " + ip_));
  card_.SetSilent(false);

  char empty[] = "";
  char oid[] = ".1.3.6.1.4.1.318.1.1.1.4.1.1.0";
  // An empty address, a 64-character address and a non-numeric OID are all refused with
  // UPS_E_NO_SERVER. So are SnmpGet indexes 130 and -1.
  EXPECT_EQ(SnmpGetR(empty, oid, 'i', reinterpret_cast<char*>(&n), 0), UPS_E_NO_SERVER);
  std::string too_long(64, '1');
  EXPECT_EQ(SnmpGetR(too_long.data(), oid, 'i', reinterpret_cast<char*>(&n), 0), UPS_E_NO_SERVER);
  char bad_oid[] = "not an oid";
  EXPECT_EQ(SnmpGetR(ip_.data(), bad_oid, 'i', reinterpret_cast<char*>(&n), 1), UPS_E_NO_SERVER);
  EXPECT_EQ(SnmpGet(oid, 'i', reinterpret_cast<char*>(&n), 0, 130), UPS_E_NO_SERVER);
  EXPECT_EQ(SnmpGet(oid, 'i', reinterpret_cast<char*>(&n), 0, -1), UPS_E_NO_SERVER);
}

// Five GETs to one address add one cached session. YR_SnmpMgrOpen on that address reuses it, and
// SnmpEnd empties the whole cache, after which the next GET opens a new one.
TEST_F(TransportTest, SessionsAreCachedPerAddress) {
  int32_t n = 0;
  const int before = CachedSessionCount();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Get(UpsOid(".4.1.1.0"), 'i', &n), 0u);
  EXPECT_EQ(CachedSessionCount(), before + 1);
  EXPECT_NE(YR_SnmpMgrOpen(ip_.data()), nullptr);
  EXPECT_EQ(CachedSessionCount(), before + 1);
  SnmpEnd();
  EXPECT_EQ(CachedSessionCount(), 0);
  ASSERT_EQ(Get(UpsOid(".4.1.1.0"), 'i', &n), 0u);  // opened again
}

TEST(SessionTable, FullTableRefusesNewCardsButServesKnownOnes) {
  // 999 sessions need as many sockets.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // The hard limit must allow about 1200 descriptors. The soft limit is raised to the hard limit,
  // capped at 4096, and restored afterwards.
  if (lim.rlim_max < 1200) GTEST_SKIP() << "descriptor limit too low";
  const rlimit saved = lim;
  lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
  setrlimit(RLIMIT_NOFILE, &lim);
  {
    VelkorEnv env;
    // Opening a session sends nothing: these addresses need no card.
    auto addr = [](int i) {
      return "127.201." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
    };
    for (int i = 0; i < kSessionTableUsable; ++i) {
      std::string ip = addr(i);
      ASSERT_NE(YR_SnmpMgrOpen(ip.data()), nullptr) << i;
    }
    EXPECT_EQ(CachedSessionCount(), kSessionTableUsable);
    std::string fresh = addr(kSessionTableUsable);
    // Once the table is full, a new address is refused but a cached one is still returned. A GET
    // to the refused address fails, and after SnmpEnd the same address opens.
    EXPECT_EQ(YR_SnmpMgrOpen(fresh.data()), nullptr);
    std::string known = addr(5);
    EXPECT_NE(YR_SnmpMgrOpen(known.data()), nullptr);
    int32_t n = 0;
    char oid[] = ".1.3.6.1.4.1.318.1.1.1.4.1.1.0";
    EXPECT_EQ(SnmpGetR(fresh.data(), oid, 'i', reinterpret_cast<char*>(&n), 0), UPS_E_NO_SERVER);
    SnmpEnd();
    EXPECT_NE(YR_SnmpMgrOpen(fresh.data()), nullptr);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

// A site's snmp.conf ("timeout 30", "retries 9" set these two library
// defaults) must not stretch one request: the daemon's liveness bound for
// its worker counts every exchange at a 1 s time-out and 5 retries, and a
// master that merely waits longer on a card would lose its office while
// still commanding the card.
TEST(SessionTable, SiteSnmpConfDoesNotChangeTimeOutOrRetries) {
  VelkorEnv env;
  const long test_timeout = g_snmp_timeout_us;
  const int test_retries = g_snmp_retries;
  // -1 drops the test shortening. Both values are restored before the ASSERT below, so a failure
  // cannot leave them changed for later tests.
  g_snmp_timeout_us = -1;  // as in the daemon: no test shortening
  g_snmp_retries = -1;
  const int site_timeout = netsnmp_ds_get_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT);
  const int site_retries = netsnmp_ds_get_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT, 30);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES, 9);
  std::string ip = "127.202.0.1";  // opening sends nothing
  const snmp_session* s = YR_SnmpMgrOpen(ip.data());
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT, site_timeout);
  netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES, site_retries);
  g_snmp_timeout_us = test_timeout;
  g_snmp_retries = test_retries;
  ASSERT_NE(s, nullptr);
  // 1000000 µs is the 1 s time-out. Together with 5 retries, this holds despite the site values 30
  // and 9.
  EXPECT_EQ(s->timeout, 1000000);
  EXPECT_EQ(s->retries, 5);
  SnmpEnd();
}

// Capacity and results count sub-identifiers. ".1.3.6.1.2.1.1.1.0" has nine, so it fits in 9 and
// is refused at 8. A refusal returns null and leaves length unchanged. 4294967295 (2^32 - 1) is
// accepted and 2^32 is refused.
TEST(OwnOidParser, ScalarOidsOnlyAndWithinCapacity) {
  const struct {
    const char* text;
    size_t capacity;
    size_t want;  // 0: refused
  } cases[] = {
      {".1.3.6.1.4.1.318.1.1.1.4.1.1.0", 128, 14},
      {".1.3.6.1.4.1.318.1.1.1.4.1.1", 128, 0},  // last sub-identifier not 0
      {"1.3.6.1.2.1.1.1.0", 128, 0},             // no leading dot
      {".x.3", 128, 0},
      {".1.3.6.1.2.1.1.1.0", 9, 9},
      {".1.3.6.1.2.1.1.1.0", 8, 0},              // does not fit: refused, not cut
      {".1.4294967295.0", 128, 3},
      {".1.4294967296.0", 128, 0},               // above 32 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    oid name[MAX_OID_LEN] = {};
    size_t length = c.capacity;
    oid* r = ParseNumericOid(c.text, name, &length);
    if (c.want == 0) {
      EXPECT_EQ(r, nullptr);
      EXPECT_EQ(length, c.capacity);
    } else {
      ASSERT_EQ(r, name);
      EXPECT_EQ(length, c.want);
      // Only scalar OIDs are accepted, so the last sub-identifier is always 0.
      EXPECT_EQ(name[length - 1], 0u);
    }
  }
  oid name[MAX_OID_LEN];
  size_t length = MAX_OID_LEN;
  ASSERT_NE(ParseNumericOid(".1.3.6.1.4.1.318.1.1.1.4.1.1.0", name, &length), nullptr);
  const oid want[] = {1, 3, 6, 1, 4, 1, 318, 1, 1, 1, 4, 1, 1, 0};
  EXPECT_EQ(0, std::memcmp(name, want, sizeof want));
}

TEST(OwnOidParser, UsedWhenNetSnmpParserIsSwitchedOff) {
  // YR_MIB_Conv=Y selects the library's own parser. The column OID, which lacks the trailing .0,
  // is then refused before any request, giving UPS_E_NO_SERVER.
  VelkorEnv env("YR_MIB_Conv=Y\n");
  FakeCard card;
  std::string ip = card.address();
  int32_t n = 0;
  char scalar[] = ".1.3.6.1.4.1.318.1.1.1.4.1.1.0";
  char column[] = ".1.3.6.1.4.1.318.1.1.1.4.1.1";
  EXPECT_EQ(SnmpGetR(ip.data(), scalar, 'i', reinterpret_cast<char*>(&n), 0), 0u);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(SnmpGetR(ip.data(), column, 'i', reinterpret_cast<char*>(&n), 0), UPS_E_NO_SERVER);
}

TEST(StatusReport, LineOfAConfiguredUpsAndDashesOtherwise) {
  FakeCard card;
  VelkorEnv env("UPS_IP=" + card.address() + "\nUPS_IP_O2=" + card.address() + "\n");
  char msg[160];
  // Index 9000 reports the UPS_IP card. When the GET for .2.2.3.0 fails, its field shows "----" in
  // place of 3600.
  ASSERT_EQ(SnmpGetReport(9000, msg), 1u);
  EXPECT_STREQ(msg, " 1 01 230 232 228 50  02 1 230 50 0035 003  100 025 3600  1 ");
  card.FailGet(UpsOid(".2.2.3.0"), sim::kGenErr);
  ASSERT_EQ(SnmpGetReport(102, msg), 1u);
  EXPECT_STREQ(msg, " 1 01 230 232 228 50  02 1 230 50 0035 003  100 025 ----  1 ");
  // Each of these indexes returns 0 and fills the line with 52 dashes.
  for (int index : {16, 99, 116, 999, 9001, 9005, 5}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(SnmpGetReport(index, msg), 0u);
    EXPECT_EQ(std::string(msg), std::string(52, '-'));
  }
  // UPS information file: a Symmetra gets the two battery-pack fields.
  env.root().Write("data/UPS/UPSinfo.ini",
                   "[1001]\nIP=" + card.address() + "\nUPS_type=Symmetra LX]]\n[1002]\nIP=0.0.0.0\n");
  ASSERT_EQ(SnmpGetReport(1001, msg), 1u);
  EXPECT_STREQ(msg, " 1 01 230 232 228 50  02 1 230 50 0035 003  100 025 ----  1 [1 0] ");
  EXPECT_EQ(SnmpGetReport(1002, msg), 0u);
}

TEST(StatusReport, TrapReportLines) {
  FakeCard card;
  VelkorEnv env("UPS_IP_S1=" + card.address() + "\n");
  // The failing .3.2.1.0 read shows as "---" for InputLineVoltage in the first trap line.
  card.FailGet(UpsOid(".3.2.1.0"), sim::kGenErr);
  EXPECT_EQ(GetTrapReport(1), 1u);
  const auto lines = env.LogMessages("data/snmptrap/snmp001.log");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], " InputPhase:1  InputLineFailCause:01 InputLineVoltage=---");
  EXPECT_EQ(lines[3], " OutputStatus:02 OutputPhase:1");
  EXPECT_EQ(lines[7], "BatteryRunTimeRemaining=3600  BatteryReplaceIndicator=1");
  EXPECT_TRUE(env.Logged("  GetTrapReport ip=" + card.address()));
  // Only UPS_IP_S1 is configured, so trap report 2 returns 0.
  EXPECT_EQ(GetTrapReport(2), 0u);
}

}  // namespace
}  // namespace velkor
