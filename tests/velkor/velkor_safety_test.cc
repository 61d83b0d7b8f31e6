// The UPS library's code against what a card or a caller may hand it, and
// the descriptors it leaves for the daemon's child processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>
#include <string>

#include "card_value.h"
#include "fake_card.h"
#include "snmp_session_cache.h"
#include "ups_info.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::cardsim::FakeCard;
using tarvex::cardsim::UpsOid;
using test::VelkorEnv;

bool CloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// A card session stays open for the life of the process; the commands the
// daemon starts (jobs, the shutdown command) must not inherit its socket.
TEST(SessionDescriptors, CachedCardSessionsAreCloseOnExec) {
  VelkorEnv env;
  FakeCard card;
  SessionLease lease = AcquireSession(card.address().c_str());
  ASSERT_TRUE(lease);
  const netsnmp_transport* t = snmp_sess_transport(lease.handle());
  ASSERT_NE(t, nullptr);
  ASSERT_GE(t->sock, 0);
  EXPECT_TRUE(CloseOnExec(t->sock));
}

// The controller handlers build their command from whatever data they are
// given: an empty or one-character request must be refused through the
// result (no hook set here), never by an exception through the C interface.
TEST(ControllerHandlers, ShortRequestDataIsRefusedNotThrown) {
  VelkorEnv env;
  struct Handler {
    const char* name;
    unsigned (*run)(char*, char*);
  };
  const Handler handlers[] = {
      {"WriteLanMan", WriteLanMan},         {"ReadLanMan", ReadLanMan},
      {"SetNetConf", SetNetConf},           {"WriteTcpPortNo", WriteTcpPortNo},
      {"ReadTcpPortNo", ReadTcpPortNo},     {"WriteMacAddress", WriteMacAddress},
      {"ReadMacAddress", ReadMacAddress},   {"WriteIpAddress", WriteIpAddress},
      {"ReadIpAddress", ReadIpAddress},     {"WriteSubNetAddress", WriteSubNetAddress},
      {"ReadSubNetAddress", ReadSubNetAddress}, {"WriteGWAddress", WriteGWAddress},
      {"ReadGWAddress", ReadGWAddress},     {"ReadClock", ReadClock},
      {"ReadReap", ReadReap},               {"ReadLog", ReadLog},
  };
  for (const char* data : {"", "1", "12"}) {
    for (const Handler& h : handlers) {
      SCOPED_TRACE(std::string(h.name) + " data \"" + data + "\"");
      char buf[64] = {};
      std::strcpy(buf, data);
      char len[8] = {};
      unsigned rc = 0;
      EXPECT_NO_THROW(rc = h.run(buf, len));
      // ReadLog answers an unreadable entry instead of failing.
      if (std::strcmp(h.name, "ReadLog") != 0) {
        EXPECT_EQ(rc, UPS_E_UNAVAILABLE);
      }
    }
  }
}

// The firmware version comes from the card's sysDescr: numbers too large for
// the result give 0 instead of an overflow.
TEST(CardText, OversizedVersionNumbersGiveZero) {
  struct Case {
    const char* descr;
    int revision;
  };
  const Case cases[] = {
      {"MB:v214748.36.47", 2147483647},
      {"MB:v214748.36.48", 0},
      {"MB:v999999.1.1", 0},
      {"MB:v1.99999999999.1", 0},
      {"MB:v1.2.99999999999", 0},
      {"MB:v1.-2.3", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CardMibRevision(c.descr), c.revision) << c.descr;
}

// A delay write that a card did not take must not come back as done: the
// result is that of the last card's SET, as for the power-on schedule.
TEST(ControllerDelayWrites, RefusedOrUnansweredSetsAreNotReportedDone) {
  FakeCard good;
  FakeCard bad;
  VelkorEnv env("UPS_IP=" + good.address() + "\nUPS_IP1=" + bad.address() +
                "\nSNMP_SET_RETRY=2\n");
  struct Case {
    const char* name;
    unsigned (*write)(char*, char*);
    const char* suffix;
  };
  const Case cases[] = {{"WriteDPTime", WriteDPTime, ".5.2.9.0"},
                        {"WriteOffWT", WriteOffWT, ".5.2.10.0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char data[64] = "0F";
    char len[8] = {};
    bad.SetSilent(false);
    EXPECT_EQ(c.write(data, len), 0u);
    EXPECT_STREQ(len, "000");

    bad.SetSilent(true);
    std::strcpy(data, "0F");
    EXPECT_EQ(c.write(data, len), UPS_E_NO_SERVER);
    bad.SetSilent(false);

    bad.FailSet(UpsOid(c.suffix), tarvex::cardsim::kBadValue);
    std::strcpy(data, "0F");
    EXPECT_EQ(c.write(data, len), UPS_E_INVALID_PARAM);
    bad.FailSet(UpsOid(c.suffix), 0);
  }
  // Through the dispatcher the refusal shows as an error status.
  bad.SetSilent(true);
  char frame[128] = {};
  std::memcpy(frame, "151 0020F", 9);
  EXPECT_EQ(KibVeskSend(9, 0, frame, 48), -1);
  EXPECT_EQ(frame[47], '7');
}

// An answer that carries another object than the one asked is no value of
// the asked one: the worker's status poll must not read a phase count of 3
// as "on battery".
TEST(CardAnswers, AnswerForAnotherObjectIsNotTheAskedValue) {
  VelkorEnv env;
  FakeCard card;
  card.Put(UpsOid(".4.1.1.0"), tarvex::cardsim::Value::Integer(2));  // onLine
  card.Put(UpsOid(".4.1.2.0"), tarvex::cardsim::Value::Integer(3));  // output phases
  std::string ip = card.address();
  int outsts = 0, involt = 0, charge = 0, battrun = 0, cause = 0;
  ASSERT_EQ(GetUpsDetailStatusFromSnmp(ip.data(), &outsts, &involt, &charge, &battrun, &cause), 1);
  EXPECT_EQ(outsts, 2);

  card.AnswerGetWith(UpsOid(".4.1.1.0"), UpsOid(".4.1.2.0"));
  EXPECT_EQ(GetUpsDetailStatusFromSnmp(ip.data(), &outsts, &involt, &charge, &battrun, &cause), 0);
  EXPECT_EQ(outsts, 99999);
  EXPECT_TRUE(env.Logged("GetUpsDetailStatusFromSnmp(outsts)[" + ip + "] error!"));
}

}  // namespace
}  // namespace velkor
