// The trap session's socket on UDP 162, inside a network namespace of its
// own (made with unshare, gone with the test process).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "private_network.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::test::EnterPrivateNetwork;
using test::VelkorEnv;

// The descriptor of this process bound to UDP port 162, or -1.
int TrapPortDescriptor() {
  // Scans every open descriptor listed in /proc/self/fd; if several UDP sockets are bound to port
  // 162, the last one read is returned.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    // Skips descriptors 0 to 2 and the directory's own descriptor, which is open while the scan
    // runs; atoi turns "." and ".." into 0, so they are skipped too.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int type = 0;
    socklen_t type_len = sizeof type;
    // getsockopt fails on anything that is not a socket, so files and pipes drop out here along
    // with stream sockets.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family == AF_INET && ntohs(addr.sin_port) == 162) found = fd;
  }
  closedir(dir);
  return found;
}

TEST(TrapPortDescriptor, HeldPortIsNotInheritedByChildProcesses) {
  if (!EnterPrivateNetwork()) GTEST_SKIP() << "no network namespace here (needs CAP_SYS_ADMIN)";
  VelkorEnv env("UPS_IP=10.0.0.1\n");
  char record[128] = {};
  std::thread waiter([&] { KibVeskGet(9, nullptr, record); });
  int fd = -1;
  // Polls up to 250 times at 20 ms each, about 5 seconds, for the waiting thread to bind the port.
  for (int i = 0; i < 250 && fd < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    fd = TrapPortDescriptor();
  }
  int flags = -1;
  // The flags must be read before KibVeskStop, because the stop is expected to close this
  // descriptor.
  if (fd >= 0) flags = fcntl(fd, F_GETFD);
  KibVeskStop();
  waiter.join();
  ASSERT_GE(fd, 0) << "the trap port was never held";
  EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0);
  EXPECT_EQ(TrapPortDescriptor(), -1) << "the stop leaves the port open";
}

}  // namespace
}  // namespace velkor
