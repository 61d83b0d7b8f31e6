// The console UDP link inside one process: datagram acceptance, the common
// sender's refusals and its broken-socket recovery, the command sender, and
// the client thread re-publishing the shared socket.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net_item_message.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "udp_link.h"
#include "virtual_clock.h"

namespace {

using tarvex::test::TempRoot;

// A UDP socket on 127.0.0.1 with a kernel-chosen port.
struct Receiver {
  int fd = -1;
  int port = 0;
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address was value-initialised, so sin_port is zero and bind asks the kernel for any free
    // port. getsockname then reads the chosen port back, and ntohs turns it into host order.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Receiver() { close(fd); }
  // One datagram within the time-out; -1 when none came.
  ssize_t Receive(uint8_t* buf, size_t size, int timeout_ms = 500) {
    // poll returns 1 only when this one descriptor is readable. A time-out (0) and an error (-1)
    // both give -1 here, so recv is reached only with a datagram waiting.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return recv(fd, buf, size, 0);
  }
};

// Each byte becomes two lowercase hex digits, so a 56-byte frame compares as a 112-character
// string.
std::string Hex(const uint8_t* b, size_t n) {
  std::string s;
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(two, sizeof two, "%02x", b[i]);
    s += two;
  }
  return s;
}

TEST(UdpLink, ShortDatagramIsNeverAMessage) {
  uint8_t full[56];
  // The letters cycle 'A'..'Z' and restart at index 26, so the first 15 bytes read
  // ABCDEFGHIJKLMNO.
  for (int i = 0; i < 56; ++i) full[i] = static_cast<uint8_t>('A' + i % 26);
  NetItemMessage m;
  EXPECT_TRUE(tarvex::daemon::AcceptDatagram(full, 56, &m));
  EXPECT_EQ(std::string(m.code), std::string("ABCDEFGHIJKLMNO"));  // byte 15 forced to NUL
  // Every length short of the 56-byte frame must be refused, negative and zero included. Each
  // refusal must also clear m to type 0 and an empty code, even though m still held the message
  // accepted above.
  for (long len : {-1L, 0L, 10L, 55L}) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(tarvex::daemon::AcceptDatagram(full, len, &m));
    EXPECT_EQ(m.type, 0);
    EXPECT_EQ(m.code[0], '\0');
  }
}

TEST(UdpLink, DownRequestMessageBytes) {
  NetItemMessage m;
  ASSERT_TRUE(tarvex::daemon::BuildDownRequest("ShutdownOff", "srv1", "ab cd ef", &m));
  uint8_t wire[56];
  EncodeNetItemMessage(m, wire);
  // The frame splits as 16 bytes of code, 16 of server name, a four-byte little-endian type and
  // sub-code, and 16 zero bytes: 16+16+4+4+16 = 56.
  EXPECT_EQ(Hex(wire, 56),
            "61622063642065660000000000000000"  // code
            "73727631000000000000000000000000"  // server name
            "5a000000"                          // type 90
            "e1000000"                          // sub-code 225
            "00000000000000000000000000000000");
  ASSERT_TRUE(tarvex::daemon::BuildDownRequest("ShutdownReboot", "a-very-long-server", "k", &m));
  EXPECT_EQ(m.param, 224);
  EXPECT_STREQ(m.name, "a-very-long-ser");  // cut to 15 characters
  // The kind text must match exactly: a change of case or one trailing blank is refused.
  EXPECT_FALSE(tarvex::daemon::BuildDownRequest("shutdownoff", "s", "k", &m));
  EXPECT_FALSE(tarvex::daemon::BuildDownRequest("ShutdownOff ", "s", "k", &m));
}

TEST(UdpLink, AddressTextIsParsedOrRefused) {
  in_addr a{};
  EXPECT_TRUE(tarvex::daemon::ParseIpv4("192.168.1.20", &a));
  // In host order 0xC0A80114 reads as C0=192, A8=168, 01=1, 14=20.
  EXPECT_EQ(ntohl(a.s_addr), 0xC0A80114u);
  EXPECT_TRUE(tarvex::daemon::ParseIpv4("255.255.255.255", &a));
  for (const char* bad : {"", "999.1.1.1", "host.example", "1.2.3.4x", "-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tarvex::daemon::ParseIpv4(bad, &a));
  }
}

TEST(UdpLink, CommonSenderRefusesEmptyZeroAndInvalidAddresses) {
  TempRoot root;
  StartCommonShareMem();
  Receiver rx;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint8_t msg[56] = {1, 2, 3};
  // For each of these addresses the sender returns 0 without sending. The 100 ms receive after the
  // loop confirms that nothing arrived.
  for (const char* bad : {"", "1", "0.0.0.0", "not-an-address", "300.1.1.1"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(SendPavPcUdpData(s, bad, rx.port, msg, 56), 0);
  }
  uint8_t buf[64];
  EXPECT_EQ(rx.Receive(buf, sizeof buf, 100), -1);
  // The 300-byte send is refused with 0. The 56-byte send returns 1, and its third byte arrives as
  // sent.
  EXPECT_EQ(SendPavPcUdpData(s, "127.0.0.1", rx.port, msg, 300), 0);  // longer than 256
  EXPECT_EQ(SendPavPcUdpData(s, "127.0.0.1", rx.port, msg, 56), 1);
  ASSERT_EQ(rx.Receive(buf, sizeof buf), 56);
  EXPECT_EQ(buf[2], 3);
  close(s);
}

TEST(UdpLink, BrokenSharedSocketIsDroppedOnceAndLogged) {
  TempRoot root;
  StartCommonShareMem();
  Receiver rx;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Both shared slots hold the descriptor before it is closed. The failing send therefore sees
  // that the broken socket is the published one, sets both slots to -1 and logs the close.
  pavyr->ClientFD = s;
  pavyr->SendSocket = s;
  close(s);  // closed under the sender
  uint8_t msg[56] = {};
  EXPECT_EQ(SendPavPcUdpData(s, "127.0.0.1", rx.port, msg, 56), 0);
  EXPECT_EQ(pavyr->ClientFD.load(), -1);
  EXPECT_EQ(pavyr->SendSocket.load(), -1);
  const std::string log = root.Read("orvudp.log");
  EXPECT_NE(log.find(" socket close!(" + std::to_string(s) + ")"), std::string::npos);
  // A socket other than the shared one is only reported.
  pavyr->ClientFD = 12345;
  // ClientFD now differs from the broken descriptor, so the send still returns 0 but leaves
  // ClientFD untouched.
  EXPECT_EQ(SendPavPcUdpData(s, "127.0.0.1", rx.port, msg, 56), 0);
  EXPECT_EQ(pavyr->ClientFD.load(), 12345);
  // Puts -1 back so the made-up number is not left in shared memory.
  pavyr->ClientFD = -1;
}

TEST(UdpLink, CommandFrameGoesToTheConsoleWithoutOnTimeAfterPowerFail) {
  TempRoot root;
  struct Case {
    int32_t pf;
    int32_t want_on_time;
  };
  // With power-fail 0, the ON time 12345 stays in both the sent command frame and the stored
  // status frame. With power-fail 1, both carry 0.
  for (const Case& c : {Case{0, 12345}, Case{1, 0}}) {
    SCOPED_TRACE(c.pf);
    StartCommonShareMem();
    Receiver rx;
    pavyr->ConsoleAddr.sin_family = AF_INET;
    pavyr->ConsoleAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The console address points at the receiver, so the command sender's datagram can be caught
    // there.
    pavyr->ConsoleAddr.sin_port = htons(static_cast<uint16_t>(rx.port));
    pavyr->CommandFrame = MakeNetItemMessage("grp", "node-a", 0x32, 0);
    SetOnTime(&pavyr->CommandFrame, 12345);
    SetOnTime(&pavyr->StatusFrame, 12345);
    pavyr->PF = c.pf;
    UDP_SendCommandData();
    uint8_t buf[64];
    ASSERT_EQ(rx.Receive(buf, sizeof buf), 56);
    NetItemMessage got;
    ASSERT_TRUE(DecodeNetItemMessage(buf, 56, &got));
    EXPECT_EQ(got.type, 0x32);
    EXPECT_STREQ(got.name, "node-a");
    EXPECT_EQ(GetOnTime(got), c.want_on_time);
    EXPECT_EQ(GetOnTime(pavyr->StatusFrame), c.want_on_time);
    EXPECT_EQ(pavyr->CommandSocket.load(), -1);  // the socket lives for one call
  }
  EXPECT_NE(root.Read("orvudp.log").find("sendto(100007f:"), std::string::npos);
}

// Waits in real time (bounded) until the predicate holds.
template <typename F>
bool WaitFor(F f, int ms = 5000) {
  // Checks every 5 ms, so the default 5000 ms gives 1000 checks. One more check after the loop
  // still counts a predicate that became true during the last sleep.
  for (int i = 0; i < ms / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

TEST(UdpLink, ClientThreadRepublishesASocketTheSenderDropped) {
  TempRoot root;
  StartCommonShareMem();
  tarvex::test::VirtualClock clock;
  // Keeps the thread's virtual rounds from spinning a core.
  clock.OnSleep([](uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  pavyr->SendPort = 6000;
  pavyr->EndFlag = 0;
  pavyr->ClientFD = -1;
  pavyr->SendSocket = -1;
  // Counts the client thread's socket creations by counting log lines. Each search restarts one
  // character past the previous hit, so each line is counted once.
  auto sockets_made = [&root] {
    const std::string log = root.Read("orvudp.log");
    int n = 0;
    for (size_t at = log.find("socket(client) socket("); at != std::string::npos;
         at = log.find("socket(client) socket(", at + 1)) {
      ++n;
    }
    return n;
  };
  // Published means the send slot holds a valid descriptor equal to ClientFD, which is the state
  // the client thread leaves after making a socket.
  auto published = [] {
    const int s = pavyr->SendSocket.load();
    return s >= 0 && s == pavyr->ClientFD.load();
  };
  pthread_t tid;
  ASSERT_EQ(pthread_create(&tid, nullptr, UDP_Client, nullptr), 0);
  // Exactly one creation must be logged by the time the first socket is published.
  ASSERT_TRUE(WaitFor([&] { return sockets_made() == 1 && published(); }));
  const int first = pavyr->SendSocket.load();
  EXPECT_EQ(pavyr->ClientFD.load(), first);

  // The sender finds the socket broken (as if closed under it) and drops
  // it; the thread's next round makes and publishes a new one.
  close(first);
  uint8_t msg[56] = {};
  // The send fails on the closed descriptor, which matches the published one, so both slots drop
  // to -1. The thread's next round must then log a second creation and publish again.
  EXPECT_EQ(SendPavPcUdpData(first, "127.0.0.1", 9, msg, 56), 0);
  ASSERT_TRUE(WaitFor([&] { return sockets_made() == 2 && published(); }))
      << root.Read("orvudp.log");

  // EndFlag ends the thread's loop. After the join, its socket must be closed and both slots
  // cleared.
  pavyr->EndFlag = 1;
  pthread_join(tid, nullptr);
  EXPECT_EQ(pavyr->ClientFD.load(), -1);
  EXPECT_EQ(pavyr->SendSocket.load(), -1);  // the closed number is not left for senders
  EXPECT_NE(root.Read("orvudp.log").find("close(pavyr->ClientFD) at UDP_Client()"),
            std::string::npos);
}

}  // namespace
