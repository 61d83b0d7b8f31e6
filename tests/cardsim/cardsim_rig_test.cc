// The card simulator rig itself: the codec, the fake card and snmpsim.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "fake_card.h"
#include "snmp_codec.h"
#include "snmpsim_card.h"
#include "udp_relay.h"

namespace tarvex::cardsim {
namespace {

// Builds a one-binding v1 request with the community FakeCard answers to by default and a fixed
// request id of 77, which Exchange uses to match the answer; the OID is normalised, so a leading
// dot is accepted.
Message Request(uint8_t type, const std::string& oid, Value v = Value::Null()) {
  Message m;
  m.community = "quendy";
  m.pdu_type = type;
  m.request_id = 77;
  m.binds.push_back({NormaliseOid(oid), std::move(v)});
  return m;
}

// 3153600000 and 0xFFFFFFFF have the top bit set, so UnsignedBody pads them to five bytes, the
// decoder's upper limit; the 1000-byte string needs a long-form length (0x82 0x03 0xE8); Null
// keeps only its tag.
TEST(CardCodec, RoundTripsEveryValueKind) {
  const Value values[] = {Value::Integer(-5),        Value::Integer(2147483647),
                          Value::Ticks(3153600000u), Value::Gauge(0xFFFFFFFFu),
                          Value::Text(std::string(1000, 'x')), Value::Null(),
                          Value::ObjectId({1, 3, 6, 1, 4, 1, 318})};
  for (const Value& v : values) {
    Message m = Request(kPduSet, "1.3.6.1.4.1.318.1.1.1.5.2.11.0", v);
    Message back;
    ASSERT_TRUE(DecodeMessage(EncodeMessage(m), &back)) << int(v.type);
    ASSERT_EQ(back.binds.size(), 1u);
    EXPECT_EQ(back.binds[0].oid, "1.3.6.1.4.1.318.1.1.1.5.2.11.0");
    EXPECT_EQ(back.binds[0].value, v) << int(v.type);
  }
}

// Every proper prefix of a valid message, from the empty string to one byte short, must be
// refused; the outer sequence's length then exceeds what is left, so Reader::Next fails.
TEST(CardCodec, RefusesTruncatedInput) {
  const std::string wire = EncodeMessage(Request(kPduGet, "1.3.6.1.2.1.1.1.0"));
  Message m;
  for (size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(DecodeMessage(wire.substr(0, n), &m)) << n;
  }
}

TEST(FakeCardRig, AnswersJournalsAndFails) {
  FakeCard card;
  ASSERT_FALSE(card.address().empty());
  Message a;
  // The standard table starts this object at 2, so the first GET reads 2.
  ASSERT_TRUE(Exchange(card.host(), card.port(), Request(kPduGet, UpsOid(".4.1.1.0")), &a, 1000));
  EXPECT_EQ(a.binds[0].value, Value::Integer(2));

  ASSERT_TRUE(Exchange(card.host(), card.port(),
                       Request(kPduSet, UpsOid(".4.1.1.0"), Value::Integer(3)), &a, 1000));
  EXPECT_EQ(a.error_status, 0);
  Value now;
  ASSERT_TRUE(card.Lookup(UpsOid(".4.1.1.0"), &now));
  EXPECT_EQ(now, Value::Integer(3));
  ASSERT_EQ(card.SetsOf(UpsOid(".4.1.1.0")).size(), 1u);

  // Read-only objects, configured failures and unknown objects.
  ASSERT_TRUE(Exchange(card.host(), card.port(),
                       Request(kPduSet, UpsOid(".4.1.2.0"), Value::Integer(2)), &a, 1000));
  // Object .4.1.2.0 is read-only in the standard table, so the card refuses the SET with readOnly
  // instead of storing it.
  EXPECT_EQ(a.error_status, kReadOnly);
  card.FailGet(UpsOid(".4.1.1.0"), kGenErr);
  ASSERT_TRUE(Exchange(card.host(), card.port(), Request(kPduGet, UpsOid(".4.1.1.0")), &a, 1000));
  EXPECT_EQ(a.error_status, kGenErr);
  ASSERT_TRUE(Exchange(card.host(), card.port(), Request(kPduGet, "1.3.6.1.9.9.0"), &a, 1000));
  EXPECT_EQ(a.error_status, kNoSuchName);

  card.SetSilent(true);
  // A silent card still receives and counts the request but sends nothing, so Exchange gives up
  // after its 200 ms wait.
  EXPECT_FALSE(Exchange(card.host(), card.port(), Request(kPduGet, UpsOid(".4.1.2.0")), &a, 200));
}

// The relay in front of a card holds each request on its own (requests
// that arrive together are answered together, not one hold after the
// other), holds the requests for chosen objects for their own time, and
// never forwards a request for a dropped object; the card behind it is
// untouched by what it dropped.
TEST(UdpRelayRig, HoldsEachRequestAndDropsChosenObjects) {
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
  };
  FakeCard card;
  UdpRelay relay(card.host(), 0, card.host(), card.port());
  ASSERT_TRUE(relay.Start());
  const std::string kName = "1.3.6.1.2.1.1.1.0";
  // A 400 ms hold for every request, 900 ms for .6.1.1.0 and dropping of kName; the checks below
  // test each of these.
  relay.SetFaults({.hold_ms = 400, .object_hold_ms = {{UpsOid(".6.1.1.0"), 900}}, .dropped = {kName}});

  std::vector<std::thread> askers;
  std::vector<int> answered(3, 0);
  const auto t0 = Clock::now();
  for (int i = 0; i < 3; ++i) {
    askers.emplace_back([&, i] {
      Message a;
      answered[i] = Exchange(card.host(), relay.front_port(), Request(kPduGet, UpsOid(".4.1.1.0")),
                             &a, 2000) &&
                    a.binds[0].value == Value::Integer(2);
    });
  }
  for (std::thread& t : askers) t.join();
  EXPECT_EQ(answered, std::vector<int>(3, 1));
  // Three held requests answered together take about 400 ms; held one after another they would
  // take 1200 ms, past the 800 ms bound.
  EXPECT_GE(ms_since(t0), 400);
  EXPECT_LT(ms_since(t0), 800) << "requests held one after the other";

  Message a;
  const auto t1 = Clock::now();
  ASSERT_TRUE(Exchange(card.host(), relay.front_port(),
                       Request(kPduSet, UpsOid(".6.1.1.0"), Value::Integer(2)), &a, 2000));
  EXPECT_GE(ms_since(t1), 900);
  // The longer hold for this object still lets the SET reach the card once, as both the card's and
  // the relay's records show.
  EXPECT_EQ(card.SetsOf(UpsOid(".6.1.1.0")).size(), 1u);
  EXPECT_EQ(relay.SetsOf(UpsOid(".6.1.1.0")), 1u);

  // A copy of a request still held (a manager's retransmission) is not
  // forwarded again; the one answer comes back.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay.front_port());
  inet_pton(AF_INET, card.host().c_str(), &to.sin_addr);
  const std::string wire = EncodeMessage(Request(kPduGet, UpsOid(".4.1.1.0")));
  uint64_t before = card.requests();
  // The three identical datagrams carry the same request id 77; only one may reach the card, so
  // its request count rises by one.
  for (int i = 0; i < 3; ++i) {
    sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  pollfd p{fd, POLLIN, 0};
  // The 2000 ms poll covers the 400 ms hold that still applies to these copies.
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  close(fd);
  EXPECT_EQ(card.requests(), before + 1);

  before = card.requests();
  EXPECT_FALSE(Exchange(card.host(), relay.front_port(), Request(kPduGet, kName), &a, 1000));
  // A dropped request never reaches the card, so its count is unchanged and Exchange times out.
  EXPECT_EQ(card.requests(), before);
  relay.SetFaults({});
  EXPECT_TRUE(Exchange(card.host(), relay.front_port(), Request(kPduGet, kName), &a, 1000));
  // Nine requests reached the relay: three concurrent GETs, one SET, three copies, the dropped GET
  // and the final GET.
  EXPECT_EQ(relay.Requests().size(), 9u);
}

TEST(SnmpSimRig, ServesAndCachesWrites) {
  SnmpSimCard sim;
  ASSERT_TRUE(sim.ok());
  const std::string& addr = sim.address();
  // sim.address() is host:port; the text after the colon is parsed as the port for Exchange.
  const std::string host = addr.substr(0, addr.find(':'));
  const auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.find(':') + 1)));
  Message a;
  ASSERT_TRUE(Exchange(host, port, Request(kPduGet, UpsOid(".4.1.1.0")), &a, 2000));
  EXPECT_EQ(a.binds[0].value, Value::Integer(2));
  ASSERT_TRUE(Exchange(host, port, Request(kPduSet, UpsOid(".4.1.1.0"), Value::Integer(3)), &a,
                       2000));
  // The GET after the SET reads 3 because writable records in the generated data use the
  // writecache variation.
  ASSERT_TRUE(Exchange(host, port, Request(kPduGet, UpsOid(".4.1.1.0")), &a, 2000));
  EXPECT_EQ(a.binds[0].value, Value::Integer(3));
}

}  // namespace
}  // namespace tarvex::cardsim
