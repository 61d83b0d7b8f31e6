// udp_relay.h - a card that answers late, or not at all for some objects:
// a UDP relay in front of a card's agent that holds each request for a set
// time before it forwards it, passes the answer straight back, and drops
// requests that ask for chosen objects. Each request is held on its own,
// so a held card still answers many managers at once, as a loaded card or
// a slow link does. A retransmission that comes while its request is held
// is not forwarded again (the card answers the request once instead of
// being flooded with the copies a long hold draws); one that comes later is
// held as a new request. Nothing of the agent's own state (write cache) is
// touched.
// Owns: the front socket, one backend socket per client (so each answer
//       finds its way back) and the relay thread; all closed by Stop() and
//       the destructor.
// Threads: the relay thread does every socket call; the settings and the
//          journal take a mutex and may be used from any thread.
// Errors: Start() false when the namespace or the front address cannot be
//         had; malformed requests are forwarded as GETs are. Never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::cardsim {

// How the card behind the relay misbehaves.
struct RelayFaults {
  int hold_ms = 0;  // every request held this long
  // Requests naming one of these objects (dotted, a leading dot allowed)
  // held this long instead: a card slow to take its commands.
  std::map<std::string, int> object_hold_ms;
  // Requests naming one of these objects are never forwarded.
  std::vector<std::string> dropped;
};

// One request that reached the relay.
struct RelayedRequest {
  std::chrono::steady_clock::time_point at;
  std::string client;   // "a.b.c.d:port"
  uint8_t pdu_type;     // kPduGet, kPduSet... (0 when it did not decode)
  int64_t request_id;
  std::vector<std::string> oids;  // dotted, no leading dot
  bool dropped;
};

class UdpRelay {
 public:
  // Listens on front_host:front_port (0: a port of the kernel's choosing)
  // and forwards to back_host:back_port. With `netns_path` the relay's
  // sockets live in that network namespace (e.g. /proc/PID/ns/net).
  UdpRelay(std::string front_host, uint16_t front_port, std::string back_host, uint16_t back_port,
           std::string netns_path = "");
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  bool Start();
  void Stop();
  bool running() const { return thread_.joinable(); }
  uint16_t front_port() const { return front_port_; }

  // Applies to requests that arrive from now on; RelayFaults{} is a
  // prompt card again.
  void SetFaults(const RelayFaults& faults);

  std::vector<RelayedRequest> Requests() const;
  // Distinct SETs of `oid` (retransmissions of one request count once).
  size_t SetsOf(const std::string& oid) const;

 private:
  void Run(std::promise<bool>* ready);
  bool OpenFront();
  // The hold of one request and whether it is dropped; journals it.
  int Admit(const std::string& wire, const std::string& client, bool* drop, int64_t* request_id);

  std::string front_host_, back_host_, netns_path_;
  uint16_t front_port_, back_port_;
  int front_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: ends the relay thread's poll
  std::thread thread_;

  mutable std::mutex mu_;
  int hold_ms_ = 0;
  std::map<std::string, int> object_hold_ms_;
  std::set<std::string> dropped_;
  std::vector<RelayedRequest> journal_;
};

}  // namespace tarvex::cardsim
