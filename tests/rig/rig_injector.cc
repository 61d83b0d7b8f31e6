// rig_injector.cc - the injector's socket and sends.
#include "rig_injector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "rig_process.h"

namespace tarvex::rig {

Injector::Injector(const std::string& netns_path, const std::string& address,
                   uint16_t source_port)
    : address_(address) {
  // The socket is made on a thread inside the namespace, so it belongs there for its whole life.
  // Each failure below returns early and leaves fd_ empty, so ok() is false and every send returns
  // false.
  RunInNetns(netns_path, [&] {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(source_port);
    // Bound to its own address, a send to 255.255.255.255 leaves by the
    // bridge that holds the address.
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return;
    }
    socklen_t len = sizeof addr;
    // With source_port 0 the kernel picks the port at bind time; reading it back makes port()
    // report the real number.
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // fd_ is stored only after bind succeeded, so a valid fd_ is always bound to `address`.
    fd_ = std::move(fd);
  });
}

bool Injector::Send(const NetItemMessage& msg, const std::string& to, uint16_t port) const {
  // The buffer is exactly the message size, so the datagram always has the fixed wire length.
  std::vector<uint8_t> bytes(kNetItemMessageSize);
  EncodeNetItemMessage(msg, bytes.data());
  return SendBytes(bytes, to, port);
}

bool Injector::SendBytes(const std::vector<uint8_t>& bytes, const std::string& to,
                         uint16_t port) const {
  if (!fd_) return false;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  if (inet_pton(AF_INET, to.c_str(), &dst.sin_addr) != 1) return false;
  const ssize_t n = sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&dst), sizeof dst);
  // True only when sendto reports every byte sent; a -1 from sendto also gives false.
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace tarvex::rig
