// rig_injector.h - crafted datagrams from an address of the rig's own on the
// main bridge (not a server's), to one server or to everybody.
// Owns: one UDP socket made in the bridge namespace, bound to the injector
//       address, broadcast allowed.
// Threads: one thread at a time (sends are independent datagrams).
// Errors: ok() false when the socket could not be made; sends return false
//         on failure. Never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net_item_message.h"
#include "unique_fd.h"

namespace tarvex::rig {

class Injector {
 public:
  // `source_port` 0: one of the kernel's choosing.
  Injector(const std::string& netns_path, const std::string& address, uint16_t source_port = 0);

  bool ok() const { return fd_.valid(); }
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // The 56 wire bytes of msg to `to` (a server's address, the subnet's
  // broadcast or 255.255.255.255) at `port`.
  bool Send(const NetItemMessage& msg, const std::string& to, uint16_t port = 6000) const;
  // Any bytes (a short or long datagram, a foreign format).
  bool SendBytes(const std::vector<uint8_t>& bytes, const std::string& to,
                 uint16_t port = 6000) const;

 private:
  std::string address_;
  uint16_t port_ = 0;
  UniqueFd fd_;
};

}  // namespace tarvex::rig
