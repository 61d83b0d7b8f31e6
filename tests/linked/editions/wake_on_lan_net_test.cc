// Wake-on-LAN packets on a real network, each test in a network namespace
// of its own (gone with the test process): the packet byte for byte on
// UDP 4005 for both MAC notations, nothing while the daemon stops, and a
// directed broadcast from a server's slot 0 received in a second namespace
// joined to the first by a veth pair.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "editions_support.h"
#include "linked_control.h"
#include "log_records.h"
#include "net_item.h"
#include "pav_pc.h"
#include "private_network.h"
#include "temp_root.h"
#include "wake_on_lan.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

std::string MagicHex(const char* mac12) {
  std::string want = "ffffffffffff";
  for (int i = 0; i < 16; ++i) want += mac12;
  return want;
}

// A UDP socket bound to port 4005 of every address of this namespace.
int BindWakePort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kWakeOnLanPort);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// The daemon's send socket: UDP with broadcast allowed.
int SendSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return fd;
}

// One datagram within `ms`, as hex; "" when none came.
std::string Receive(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return "";
  uint8_t buf[512];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? Hex(buf, static_cast<size_t>(n)) : "";
}

// Runs a program with an argument vector; its exit status, -1 on failure.
int RunWords(const std::vector<std::string>& words) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A link with a default route in this namespace (a veth pair, both ends
// here), so the all-ones address has somewhere to go; broadcasts sent
// there are also delivered to this namespace's own sockets.
bool AddDefaultLink() {
  return RunWords({"ip", "link", "add", "wolx", "type", "veth", "peer", "name", "woly"}) == 0 &&
         RunWords({"ip", "addr", "add", "10.66.0.1/24", "dev", "wolx"}) == 0 &&
         RunWords({"ip", "link", "set", "wolx", "up"}) == 0 &&
         RunWords({"ip", "link", "set", "woly", "up"}) == 0 &&
         RunWords({"ip", "route", "add", "default", "dev", "wolx"}) == 0;
}

class WakeOnLanNetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EnterPrivateNetwork()) GTEST_SKIP() << "no private network namespace (needs root)";
    StartCommonShareMem();
    memset(&netItem, 0, sizeof netItem);
    memset(&netItem_a, 0, sizeof netItem_a);
    pavyr->PavPcStatus = 2;
    send_fd = SendSocket();
    pavyr->SendSocket = send_fd;
  }
  void TearDown() override {
    if (send_fd >= 0) close(send_fd);
    pavyr->SendSocket = -1;
  }

  TempRoot root;
  int send_fd = -1;
};

TEST_F(WakeOnLanNetTest, PacketByteForByteForBothNotations) {
  const int rx = BindWakePort();
  ASSERT_GE(rx, 0);
  pavyr->DebugBits = 4;
  struct Case {
    const char* mac;
    const char* hex;
  };
  const Case cases[] = {
      {"00-1a-2B-3c-4d-5e", "001a2b3c4d5e"},
      {"00:1a:2b:3c:4d:5e", "001a2b3c4d5e"},
      {"0-1a-2-3c-4-f", "001a023c040f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(YR_WakeOnLAN(c.mac, "127.0.0.1", 12345), kWakeOnLanSent);
    EXPECT_EQ(Receive(rx, 2000), MagicHex(c.hex));
  }
  // An unreadable destination goes to the all-ones address.
  ASSERT_TRUE(AddDefaultLink());
  EXPECT_EQ(YR_WakeOnLAN("00-1a-2B-3c-4d-5e", "not-an-address", 0), kWakeOnLanSent);
  EXPECT_EQ(Receive(rx, 2000), MagicHex("001a2b3c4d5e"));
  const std::vector<std::string> texts = LogTexts(root.Read("tarvexd.log"));
  EXPECT_GE(FindLine(texts, " ==> WakeOnLAN:[127.0.0.1][00-1a-2B-3c-4d-5e]"), 0);
  EXPECT_GE(FindLine(texts, " ==> WakeOnLAN:[127.0.0.1][0-1a-2-3c-4-f]"), 0);
  close(rx);
}

TEST_F(WakeOnLanNetTest, NothingLeavesWhileStoppingOrForABadMac) {
  const int rx = BindWakePort();
  ASSERT_GE(rx, 0);
  for (int32_t phase : {7, 3}) {
    pavyr->PavPcStatus = phase;
    EXPECT_EQ(YR_WakeOnLAN("00-1a-2b-3c-4d-5e", "127.0.0.1", 0), kWakeOnLanStopping);
  }
  pavyr->PavPcStatus = 2;
  EXPECT_EQ(YR_WakeOnLAN("00-1a-2b-3c", "127.0.0.1", 0), kWakeOnLanBadMac);
  EXPECT_EQ(Receive(rx, 300), "");
  // Without broadcast permission the all-ones address fails: -6 and the
  // error printed as a number (EACCES has no name of its own in the lines).
  ASSERT_TRUE(AddDefaultLink());
  const int plain = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  pavyr->SendSocket = plain;
  EXPECT_EQ(YR_WakeOnLAN("00-1a-2b-3c-4d-5e", "255.255.255.255", 0), kWakeOnLanNotSent);
  close(plain);
  const std::vector<std::string> texts = LogTexts(root.Read("tarvexd.log"));
  EXPECT_GE(FindLine(texts, " WakeONLAN sendto Err 13"), 0);
  close(rx);
}

// Namespace A (this process) and B (a child) joined by a veth pair on
// 10.77.0.0/24; the server's slot 0 is the directed broadcast 10.77.0.255.
TEST_F(WakeOnLanNetTest, DirectedBroadcastReachesTheOtherNamespace) {
  int to_child[2], from_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(from_child, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Namespace B: wait for the link, set it up, report what arrives.
    char go = 0;
    if (unshare(CLONE_NEWNET) != 0) _exit(2);
    if (write(from_child[1], "n", 1) != 1) _exit(2);
    if (read(to_child[0], &go, 1) != 1) _exit(2);
    if (RunWords({"ip", "addr", "add", "10.77.0.2/24", "dev", "wolb"}) != 0) _exit(3);
    if (RunWords({"ip", "link", "set", "wolb", "up"}) != 0) _exit(3);
    const int rx = BindWakePort();
    if (rx < 0) _exit(4);
    if (write(from_child[1], "r", 1) != 1) _exit(2);
    const std::string got = Receive(rx, 10000);
    if (write(from_child[1], got.data(), got.size()) < 0) _exit(2);
    _exit(0);
  }
  // The child goes, with its namespace and the veth pair, however the test
  // ends.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reaper{child};
  close(to_child[0]);
  close(from_child[1]);
  char c = 0;
  ASSERT_EQ(read(from_child[0], &c, 1), 1);
  const std::string ns = std::to_string(child);
  ASSERT_EQ(RunWords({"ip", "link", "add", "wola", "type", "veth", "peer", "name", "wolb", "netns", ns}),
            0);
  ASSERT_EQ(RunWords({"ip", "addr", "add", "10.77.0.1/24", "dev", "wola"}), 0);
  ASSERT_EQ(RunWords({"ip", "link", "set", "wola", "up"}), 0);
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  ASSERT_EQ(read(from_child[0], &c, 1), 1);
  ASSERT_EQ(c, 'r');

  root.Write("data/yr_e_net.ini", "[\\\\network\\G\\h1]\nSubNetMask[0]=255.255.255.0\n");
  snprintf(netItem.ServerList[1].name, sizeof netItem.ServerList[1].name, "%s", "h1");
  snprintf(netItem.ServerList[1].IpAddress, sizeof netItem.ServerList[1].IpAddress, "%s",
           "10.77.0.2");
  MakeWOLfromINI("\\\\network\\G\\h1", 1);
  ASSERT_STREQ(netItem_a.Ipmi[1].WOLIP[0], "10.77.0.255");
  // The link may need a moment before it carries traffic: send until the
  // child has its packet or gives up.
  std::string got;
  for (int i = 0; i < 50 && got.empty(); ++i) {
    EXPECT_EQ(YR_WakeOnLAN("02:00:5e:10:00:01", netItem_a.Ipmi[1].WOLIP[0], 0), kWakeOnLanSent);
    pollfd p{from_child[0], POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      char buf[512];
      const ssize_t n = read(from_child[0], buf, sizeof buf);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
    }
  }
  close(to_child[1]);
  close(from_child[0]);
  EXPECT_EQ(got, MagicHex("02005e100001"));
}

}  // namespace
}  // namespace tarvex::test
