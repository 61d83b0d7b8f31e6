// udp_relay.cc - the relay thread: requests in, held, forwarded; answers back.
#include "udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "card_value.h"
#include "snmp_codec.h"

namespace tarvex::cardsim {
namespace {

using Clock = std::chrono::steady_clock;

// One buffer of this size is reused for every front and backend receive; it holds any IPv4 UDP
// payload, so no datagram is cut.
constexpr size_t kMaxDatagram = 65536;

// Takes only a numeric IPv4 host, with no name lookup; inet_pton returns 0 for anything else, so
// the result is false.
bool Address(const std::string& host, uint16_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1;
}

// Gives the "a.b.c.d:port" text stored as RelayedRequest::client, so the journal and SetsOf tell
// two managers on one host apart by their port.
std::string Text(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

uint64_t Key(const sockaddr_in& a) {
  return (static_cast<uint64_t>(ntohl(a.sin_addr.s_addr)) << 16) | ntohs(a.sin_port);
}

// A request waiting for its time to be forwarded.
struct Held {
  std::string wire;
  sockaddr_in client;
  int64_t request_id;  // -1: did not decode
};

}  // namespace

UdpRelay::UdpRelay(std::string front_host, uint16_t front_port, std::string back_host,
                   uint16_t back_port, std::string netns_path)
    : front_host_(std::move(front_host)),
      back_host_(std::move(back_host)),
      netns_path_(std::move(netns_path)),
      front_port_(front_port),
      back_port_(back_port) {}

UdpRelay::~UdpRelay() { Stop(); }

// The eventfd is made before the thread starts, because Stop wakes the thread through it. The call
// blocks on the promise until Run has joined the namespace and bound the front socket, so
// front_port() is settled once this returns true. Run touches `ready` only before its loop, so the
// local promise may end with this call. On failure the thread has already returned; joining it and
// closing the eventfd make running() false, so Start can be called again.
bool UdpRelay::Start() {
  if (running()) return true;
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  std::promise<bool> ready;
  std::future<bool> opened = ready.get_future();
  thread_ = std::thread([this, &ready] { Run(&ready); });
  if (opened.get()) return true;
  thread_.join();
  close(wake_fd_);
  wake_fd_ = -1;
  return false;
}

// Writing 1 to the eventfd makes fds[0] readable, and Run leaves its loop at its next poll; the
// eventfd is closed only after the join, because the thread still polls it until then.
void UdpRelay::Stop() {
  if (!running()) return;
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  close(wake_fd_);
  wake_fd_ = -1;
}

// Every setting is replaced, not merged, so RelayFaults{} clears them all. A negative hold counts
// as 0, and the OIDs are normalised so that they match the dotted form Admit compares them with.
// Requests already held keep the due time they were given.
void UdpRelay::SetFaults(const RelayFaults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ms_ = std::max(faults.hold_ms, 0);
  object_hold_ms_.clear();
  for (const auto& [oid, ms] : faults.object_hold_ms) object_hold_ms_[NormaliseOid(oid)] = ms;
  dropped_.clear();
  for (const std::string& oid : faults.dropped) dropped_.insert(NormaliseOid(oid));
}

std::vector<RelayedRequest> UdpRelay::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_;
}

// Counts distinct (client, request id) pairs among the SETs that were not dropped and that name
// the OID. Three retransmissions of request 7 from one client count once. A request that did not
// decode has pdu_type 0, so it is never counted.
size_t UdpRelay::SetsOf(const std::string& oid) const {
  const std::string key = NormaliseOid(oid);
  std::set<std::pair<std::string, int64_t>> seen;
  std::lock_guard<std::mutex> lock(mu_);
  for (const RelayedRequest& r : journal_) {
    if (r.pdu_type != kPduSet || r.dropped) continue;
    if (std::find(r.oids.begin(), r.oids.end(), key) != r.oids.end()) {
      seen.insert({r.client, r.request_id});
    }
  }
  return seen.size();
}

// This runs on the relay thread, after setns, so the socket is bound inside the namespace.
// getsockname reads back the port the kernel chose when the port is 0, and Start's caller sees it
// once the promise is set.
bool UdpRelay::OpenFront() {
  sockaddr_in at;
  if (!Address(front_host_, front_port_, &at)) return false;
  front_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (front_fd_ < 0) return false;
  if (bind(front_fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    close(front_fd_);
    front_fd_ = -1;
    return false;
  }
  socklen_t len = sizeof at;
  getsockname(front_fd_, reinterpret_cast<sockaddr*>(&at), &len);
  front_port_ = ntohs(at.sin_port);
  return true;
}

// The journal entry is built before the lock is taken. The hold starts at hold_ms_, and each bound
// OID that has its own hold replaces it, so the last such OID wins: with hold_ms_ 100, A at 500
// and then B at 0, the hold is 0. One dropped OID drops the whole request, and it is still
// journalled.
int UdpRelay::Admit(const std::string& wire, const std::string& client, bool* drop,
                    int64_t* request_id) {
  Message m;
  const bool known = DecodeMessage(wire, &m);
  *request_id = known ? m.request_id : -1;
  RelayedRequest r{Clock::now(), client, known ? m.pdu_type : uint8_t{0},
                   known ? m.request_id : -1, {}, false};
  std::lock_guard<std::mutex> lock(mu_);
  int hold = hold_ms_;
  for (const VarBind& b : m.binds) {
    r.oids.push_back(b.oid);
    r.dropped = r.dropped || dropped_.count(b.oid) != 0;
    if (const auto it = object_hold_ms_.find(b.oid); it != object_hold_ms_.end()) {
      hold = std::max(it->second, 0);
    }
  }
  *drop = r.dropped;
  journal_.push_back(std::move(r));
  return hold;
}

void UdpRelay::Run(std::promise<bool>* ready) {
  if (!netns_path_.empty()) {
    // The network namespace is per thread: only this one moves.
    const int ns = open(netns_path_.c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor is closed whether setns worked or not. On failure Start gets false before any
    // socket exists.
    const bool joined = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    if (!joined) {
      ready->set_value(false);
      return;
    }
  }
  if (!OpenFront()) {
    ready->set_value(false);
    return;
  }
  ready->set_value(true);

  sockaddr_in back;
  // The backend address is resolved once and reused for each backend socket made below.
  Address(back_host_, back_port_, &back);
  // A multimap ordered by due time, so begin() is always the next request to send; equal due times
  // keep their arrival order.
  std::multimap<Clock::time_point, Held> held;
  std::set<std::pair<uint64_t, int64_t>> held_ids;  // (client, request id) of `held`
  // Each client gets its own connected backend socket, so the agent answers each one at a distinct
  // local port, and client_of maps that socket back to the manager.
  std::map<uint64_t, int> back_fds;          // client -> its backend socket
  std::map<int, sockaddr_in> client_of;      // backend socket -> client
  std::vector<char> buf(kMaxDatagram);
  for (;;) {
    // The poll set is rebuilt on each pass because client_of grows. Index 0 is the wake eventfd,
    // index 1 the front socket, and index 2 onward the backend sockets in client_of order.
    std::vector<pollfd> fds = {{wake_fd_, POLLIN, 0}, {front_fd_, POLLIN, 0}};
    for (const auto& [fd, client] : client_of) fds.push_back({fd, POLLIN, 0});
    // With nothing held, poll waits for ever. Otherwise it waits until the earliest due time,
    // rounded up so that it does not wake just before the time and spin, and it waits 0 when that
    // time has passed.
    int timeout = -1;
    if (!held.empty()) {
      const auto wait = held.begin()->first - Clock::now();
      timeout = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    // EINTR only starts another pass; any other poll error ends the thread, which then closes its
    // sockets.
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      // The front socket is non-blocking, so the loop drains every queued datagram until recvfrom
      // fails with EAGAIN.
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(front_fd_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        const std::string wire(buf.data(), static_cast<size_t>(n));
        bool drop = false;
        int64_t id = -1;
        const int hold = Admit(wire, Text(from), &drop, &id);
        if (drop) continue;
        // A retransmission of a request still held: the card sees the
        // request once, as its manager wants, and is not flooded with the
        // copies a long hold draws.
        if (id >= 0 && !held_ids.insert({Key(from), id}).second) continue;
        // Each request gets its own due time from its own arrival, so a long hold never delays
        // requests that come in later with shorter holds.
        held.emplace(Clock::now() + std::chrono::milliseconds(hold), Held{wire, from, id});
      }
    }
    // Answers are sent back from the front socket, so the manager sees them come from the address
    // it asked.
    for (size_t i = 2; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const ssize_t n = recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n < 0) continue;
      // Each polled fd from index 2 onward was taken from client_of, so this lookup finds an
      // existing entry.
      const sockaddr_in& to = client_of[fds[i].fd];
      sendto(front_fd_, buf.data(), static_cast<size_t>(n), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    const auto now = Clock::now();
    while (!held.empty() && held.begin()->first <= now) {
      const Held h = held.begin()->second;
      held.erase(held.begin());
      // Removing the id here means a retransmission that arrives after forwarding is held as a new
      // request.
      held_ids.erase({Key(h.client), h.request_id});
      const auto known = back_fds.find(Key(h.client));
      int fd = known != back_fds.end() ? known->second : -1;
      if (fd < 0) {
        // The backend socket is made on the first due request from that client. If socket or
        // connect fails, only that request is lost. A connected UDP socket takes datagrams only
        // from the backend address.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (connect(fd, reinterpret_cast<const sockaddr*>(&back), sizeof back) != 0) {
          close(fd);
          continue;
        }
        back_fds[Key(h.client)] = fd;
        client_of[fd] = h.client;
      }
      send(fd, h.wire.data(), h.wire.size(), 0);
    }
  }
  // Backend sockets are closed when the thread ends; the front socket is reset to -1 so that a
  // later Start opens it again.
  for (const auto& [fd, client] : client_of) close(fd);
  close(front_fd_);
  front_fd_ = -1;
}

}  // namespace tarvex::cardsim
