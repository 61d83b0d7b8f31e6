// The cluster packet threads on loopback: the sender's packets reach the
// receiver, and only a whole 48-byte packet of our own cluster from a listed
// server changes the table; a socket taken away by the stop handler is made
// again without the thread closing someone else's descriptor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "cluster_packets.h"
#include "cluster_test_support.h"
#include "mutex_wrappers.h"
#include "pav_pc.h"
#include "temp_root.h"

namespace {

using cluster_test::Count;
using cluster_test::MainLog;
using cluster_test::UdpLog;

// A UDP port nobody on this machine uses right now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

ClusterServerEntry EntryCopy(int i) {
  const int rc = pavyr_pthread_mutex_lock(&mymutex, 0);
  ClusterServerEntry e = pavyr->ClusterServers[i];
  pavyr_pthread_mutex_unlock(&mymutex, rc, 0);
  return e;
}

bool WaitFor(const std::function<bool()>& done, int ms = 5000) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class PacketThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_test::FreshRecord("me", {"me", "peer"});
    std::strcpy(pavyr->ClusterName, "CL");
    std::strcpy(pavyr->ClusterSendAddr, "127.0.0.1");
    pavyr->port = FreePort();
    pavyr->DecisionState = 65;  // status 3 every second
    pavyr->ClusterSendSocket = -1;
    pavyr->ClusterRecvSocket = -1;
    // The receiver first, until it listens: the two threads share the UDP
    // log, which takes no lock, so their first lines must not collide.
    ASSERT_EQ(pthread_create(&receiver_, nullptr, ClusterServerPacketRecvProc, nullptr), 0);
    receiver_started_ = true;
    ASSERT_TRUE(WaitFor([] { return pavyr->ClusterRecvSocket.load() >= 0; }));
    ASSERT_EQ(pthread_create(&sender_, nullptr, ClusterServerPacketSendProc, nullptr), 0);
    sender_started_ = true;
    peer_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    to_.sin_family = AF_INET;
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to_.sin_port = htons(static_cast<uint16_t>(pavyr->port));
  }
  void TearDown() override {
    pavyr->EndFlag = 1;
    if (sender_started_) pthread_join(sender_, nullptr);
    if (receiver_started_) pthread_join(receiver_, nullptr);
    close(peer_);
    EXPECT_EQ(pavyr->ClusterSendSocket.load(), -1);
    EXPECT_EQ(pavyr->ClusterRecvSocket.load(), -1);
  }
  void Send(const uint8_t* data, size_t n) {
    ASSERT_EQ(sendto(peer_, data, n, 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_),
              static_cast<ssize_t>(n));
  }
  void SendPacket(const char* cluster, const char* server, int32_t status, size_t n = 48) {
    uint8_t buf[64] = {};
    tarvex::daemon::EncodeClusterPacket(cluster, server, status, buf);
    Send(buf, n);
  }

  tarvex::test::TempRoot root_;
  pthread_t sender_{}, receiver_{};
  bool sender_started_ = false, receiver_started_ = false;
  int peer_ = -1;
  sockaddr_in to_{};
};

TEST_F(PacketThreads, OnlyWholePacketsOfOurClusterFromListedServersCount) {
  // Our own packet comes back over loopback and records our address.
  ASSERT_TRUE(WaitFor([] { return EntryCopy(0).address == htonl(INADDR_LOOPBACK); }));
  EXPECT_EQ(EntryCopy(0).status, 3);

  SendPacket("CL", "peer", 5, 47);
  SendPacket("CL", "peer", 5, 49);
  SendPacket("OTHER", "peer", 5);
  SendPacket("CL", "ghost", 5);
  SendPacket("CL", "peer", 4);  // the only one that counts, and the last sent
  ASSERT_TRUE(WaitFor([] { return EntryCopy(1).status == 4; }));
  EXPECT_EQ(EntryCopy(1).address, htonl(INADDR_LOOPBACK));
  for (int i = 2; i < kClusterServerMax; ++i) EXPECT_EQ(EntryCopy(i).name[0], '\0');
  const std::string log = MainLog();
  EXPECT_EQ(Count(log, "peer [1] status change 0 -> 4"), 1);
  EXPECT_EQ(Count(log, "-> 5"), 0);

  // The sender logs its status change after the send: our packet may have
  // come back and been counted before that line is written.
  WaitFor([] { return Count(UdpLog(), "Hux RunFlag :(0x0)->(0x3)") > 0; });
  const std::string udp = UdpLog();
  EXPECT_EQ(Count(udp, "Hux.sendto(UDP_SEND) loop start..."), 1);
  EXPECT_EQ(Count(udp, "Hux.sndSock=["), 1);
  EXPECT_EQ(Count(udp, "Hux RunFlag :(0x0)->(0x3)"), 1);
  EXPECT_EQ(Count(udp, "Hux.recvfrom loop start..."), 1);
  EXPECT_EQ(Count(udp, "bind(" + std::to_string(pavyr->port) + ")"), 1);
}

TEST_F(PacketThreads, SocketTakenByTheStopHandlerIsMadeAgain) {
#if defined(__SANITIZE_THREAD__)
  // The stop handler closes a descriptor the receiver may be waiting on, just
  // before the process ends; ThreadSanitizer reports any such close as a
  // race, so this road is checked in the other builds only.
  GTEST_SKIP() << "close under a waiting receiver is reported by ThreadSanitizer";
#endif
  ASSERT_TRUE(WaitFor([] { return pavyr->ClusterRecvSocket.load() >= 0; }));
  // What the stop handler does: take the descriptor out, close it. The
  // number is then reused by someone else at once.
  const int old = pavyr->ClusterRecvSocket.exchange(-1);
  ASSERT_GE(old, 0);
  close(old);
  int reuse[2];
  ASSERT_EQ(pipe2(reuse, O_CLOEXEC), 0);

  ASSERT_TRUE(WaitFor([] { return pavyr->ClusterRecvSocket.load() >= 0; }));
  SendPacket("CL", "peer", 2);
  ASSERT_TRUE(WaitFor([] { return EntryCopy(1).status == 2; }));
  EXPECT_EQ(EntryCopy(1).running, 1);
  // The reused descriptors were never closed by the receiver.
  EXPECT_NE(fcntl(reuse[0], F_GETFD), -1);
  EXPECT_NE(fcntl(reuse[1], F_GETFD), -1);
  close(reuse[0]);
  close(reuse[1]);
}

}  // namespace
