// fake_card.cc - the answering thread and table of the fake card.
#include "fake_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "snmp_codec.h"

namespace tarvex::cardsim {

// Packs the pid into the last three octets; the second octet is 1 plus bits 16 to 22, so it is
// never 0. Example: pid 70000 (0x11170) gives 127.2.17.112.
std::string ProcessLoopbackAddress() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127." + std::to_string(1 + ((pid >> 16) & 0x7F)) + "." +
         std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
}

FakeCard::FakeCard(std::string community) : community_(std::move(community)) {
  // The table is filled before binding, so Lookup and Put work even when the bind below fails;
  // address_ then stays empty and no thread starts.
  for (CardObject& o : StandardUpsObjects()) objects_[o.oid] = {o.value, o.writable};
  host_ = ProcessLoopbackAddress();
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  // Port 0 in addr lets the kernel choose the port, which getsockname then reads back.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "fake card: cannot bind " << host_;
    return;
  }
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  address_ = host_ + ":" + std::to_string(port_);
  // The thread starts last, once fd_, port_ and address_ are set.
  thread_ = std::thread([this] { Serve(); });
}

FakeCard::~FakeCard() {
  // Serve checks stop_ between 20 ms polls, so the join returns within about one poll; the socket
  // is closed only after the thread has stopped using it.
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
}

void FakeCard::Put(const std::string& oid, Value v, bool writable) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_[NormaliseOid(oid)] = {std::move(v), writable};
}

void FakeCard::Remove(const std::string& oid) {
  std::lock_guard<std::mutex> lock(mu_);
  objects_.erase(NormaliseOid(oid));
}

bool FakeCard::Lookup(const std::string& oid, Value* v) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = objects_.find(NormaliseOid(oid));
  if (it == objects_.end()) return false;
  *v = it->second.first;
  return true;
}

void FakeCard::FailGet(const std::string& oid, int error_status) {
  std::lock_guard<std::mutex> lock(mu_);
  // Status 0 removes the entry, so the map holds only failing objects.
  if (error_status == 0) get_failures_.erase(NormaliseOid(oid));
  else get_failures_[NormaliseOid(oid)] = error_status;
}

void FakeCard::FailSet(const std::string& oid, int error_status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (error_status == 0) set_failures_.erase(NormaliseOid(oid));
  else set_failures_[NormaliseOid(oid)] = error_status;
}

void FakeCard::SetSilent(bool silent) { silent_.store(silent); }

void FakeCard::AnswerGetWith(const std::string& asked, const std::string& other) {
  std::lock_guard<std::mutex> lock(mu_);
  if (other.empty()) answer_with_.erase(NormaliseOid(asked));
  else answer_with_[NormaliseOid(asked)] = NormaliseOid(other);
}

std::vector<SetRecord> FakeCard::Journal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_;
}

void FakeCard::ClearJournal() {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.clear();
}

// Journal() copies the journal under the lock; the filtering runs on that copy without holding
// mu_.
std::vector<SetRecord> FakeCard::SetsOf(const std::string& oid) const {
  const std::string key = NormaliseOid(oid);
  std::vector<SetRecord> out;
  for (const SetRecord& r : Journal()) {
    if (r.oid == key) out.push_back(r);
  }
  return out;
}

void FakeCard::Serve() {
  while (!stop_.load()) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    // Counted before the silence check: a silent card still records every datagram, which the
    // relay tests read through requests().
    requests_.fetch_add(1);
    if (silent_.load()) continue;
    const std::string reply = Answer(std::string(buf, static_cast<size_t>(n)));
    if (!reply.empty()) {
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

std::string FakeCard::Answer(const std::string& wire) {
  Message m;
  // Undecodable messages, other versions and other communities get no reply at all, which the
  // caller sees as a time-out.
  if (!DecodeMessage(wire, &m) || m.version != 0 || m.community != community_) return "";
  if (m.pdu_type != kPduGet && m.pdu_type != kPduSet) return "";
  // The copy keeps the request id, community and bindings; a GET then only overwrites values in
  // place.
  Message r = m;
  r.pdu_type = kPduResponse;
  r.error_status = 0;
  r.error_index = 0;
  std::lock_guard<std::mutex> lock(mu_);
  // Stops at the first failing binding; error_index is 1-based, so a failure on the second binding
  // reports 2.
  for (size_t i = 0; i < m.binds.size() && r.error_status == 0; ++i) {
    const std::string& oid = m.binds[i].oid;
    const auto obj = objects_.find(oid);
    int status = 0;
    if (m.pdu_type == kPduGet) {
      const auto swap = answer_with_.find(oid);
      const auto other = swap != answer_with_.end() ? objects_.find(swap->second) : objects_.end();
      // Precedence: a configured failure, then an AnswerGetWith substitute that exists in the
      // table, then noSuchName, then the object's own value.
      if (auto f = get_failures_.find(oid); f != get_failures_.end()) status = f->second;
      else if (other != objects_.end()) r.binds[i] = {other->first, other->second.first};
      else if (obj == objects_.end()) status = kNoSuchName;
      else r.binds[i].value = obj->second.first;
    } else {
      if (auto f = set_failures_.find(oid); f != set_failures_.end()) status = f->second;
      else if (obj == objects_.end()) status = kNoSuchName;
      else if (!obj->second.second) status = kReadOnly;
      // Every SET binding reached is journaled with its status, refused ones included; bindings
      // after the first failure are not reached, and values stored by earlier bindings stay
      // stored.
      journal_.push_back({oid, m.binds[i].value, status});
      if (status == 0) obj->second.first = m.binds[i].value;
    }
    if (status != 0) {
      r.error_status = status;
      r.error_index = static_cast<int64_t>(i) + 1;
      // Echoing the request drops any values already filled in for earlier GET bindings.
      r.binds = m.binds;  // an error answer echoes the request's bindings
    }
  }
  return EncodeMessage(r);
}

}  // namespace tarvex::cardsim
