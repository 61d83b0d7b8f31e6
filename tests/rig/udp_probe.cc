// udp_probe.cc - a tiny UDP program the rig's self-tests run inside the
// sandboxes, to see what the network lets through without a daemon.
//
//   rig_udp_probe listen PORT TIMEOUT_MS [MAX]
//       binds PORT on every address, prints "ready", then one line
//       "from ADDR:PORT LEN TEXT" per datagram, until MAX datagrams or
//       TIMEOUT_MS without one.
//   rig_udp_probe send DST PORT COUNT TEXT [SOURCE_PORT]
//       sends COUNT datagrams "TEXT-<n>" (broadcast allowed), from
//       SOURCE_PORT when given.
//   rig_udp_probe echo PORT TIMEOUT_MS TEXT
//       binds PORT, sends TEXT to 255.255.255.255:PORT from that very
//       socket and prints what it gets back like `listen`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Bound(int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendText(int fd, const char* dst, int port, const std::string& text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, dst, &to.sin_addr) != 1) return false;
  return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(text.size());
}

int Receive(int fd, int timeout_ms, long max) {
  long got = 0;
  while (max <= 0 || got < max) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) break;
    buf[n] = '\0';
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    std::printf("from %s:%d %zd %s\n", addr, ntohs(from.sin_port), n, buf);
    std::fflush(stdout);
    ++got;
  }
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: rig_udp_probe listen PORT TIMEOUT_MS [MAX] | send DST PORT COUNT TEXT "
               "[SOURCE_PORT] | echo PORT TIMEOUT_MS TEXT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string mode = argv[1];
  if (mode == "listen" && (argc == 4 || argc == 5)) {
    const int fd = Bound(std::atoi(argv[2]));
    if (fd < 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return Receive(fd, std::atoi(argv[3]), argc == 5 ? std::atol(argv[4]) : 0);
  }
  if (mode == "send" && (argc == 6 || argc == 7)) {
    const int fd = Bound(argc == 7 ? std::atoi(argv[6]) : 0);
    if (fd < 0) return 1;
    const long count = std::atol(argv[4]);
    for (long i = 0; i < count; ++i) {
      if (!SendText(fd, argv[2], std::atoi(argv[3]), std::string(argv[5]) + "-" + std::to_string(i))) {
        std::perror("sendto");
        return 1;
      }
    }
    return 0;
  }
  if (mode == "echo" && argc == 5) {
    const int port = std::atoi(argv[2]);
    const int fd = Bound(port);
    if (fd < 0 || !SendText(fd, "255.255.255.255", port, argv[4])) return 1;
    return Receive(fd, std::atoi(argv[3]), 1);
  }
  return Usage();
}
