// fake_card.h - a UPS network card of our own for tests: an SNMPv1 agent on
// a loopback address, answering from an object table, with switches for what
// a real card seldom does on demand (error statuses, silence, odd types,
// oversized strings) and a journal of every SET it received.
// Owns: one UDP socket and one answering thread, stopped and closed by the
//       destructor.
// Threads: the answering thread and any test thread; every method locks.
// Errors: the constructor aborts the test (ADD_FAILURE + no address) when
//         no socket can be bound; malformed requests are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card_value.h"

namespace tarvex::cardsim {

// A loopback address of this process (127.a.b.c from the process id), so
// tests running side by side never share a card address.
std::string ProcessLoopbackAddress();

struct SetRecord {
  std::string oid;
  Value value;
  int error_status;  // what the card answered (0 = taken)
};

class FakeCard {
 public:
  // A card with the standard UPS objects, answering `community`.
  explicit FakeCard(std::string community = "quendy");
  ~FakeCard();
  FakeCard(const FakeCard&) = delete;
  FakeCard& operator=(const FakeCard&) = delete;

  // "127.a.b.c:port": the address text the library is given.
  const std::string& address() const { return address_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  // Object table (OIDs dotted, a leading dot allowed).
  void Put(const std::string& oid, Value v, bool writable = true);
  void Remove(const std::string& oid);
  bool Lookup(const std::string& oid, Value* v) const;

  // Answer every GET (or SET) of `oid` with this error status (0 clears).
  void FailGet(const std::string& oid, int error_status);
  void FailSet(const std::string& oid, int error_status);
  // Drop every request unanswered.
  void SetSilent(bool silent);
  // Answer every GET of `asked` with the variable `other` (its name and
  // value) instead, as a faulty agent might ("" clears).
  void AnswerGetWith(const std::string& asked, const std::string& other);

  std::vector<SetRecord> Journal() const;
  void ClearJournal();
  // SETs of `oid` in the journal, oldest first.
  std::vector<SetRecord> SetsOf(const std::string& oid) const;
  uint64_t requests() const { return requests_.load(); }

 private:
  void Serve();
  std::string Answer(const std::string& wire);

  std::string community_;
  std::string host_;
  uint16_t port_ = 0;
  std::string address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> requests_{0};

  mutable std::mutex mu_;
  std::map<std::string, std::pair<Value, bool>> objects_;  // value, writable
  std::map<std::string, int> get_failures_;
  std::map<std::string, int> set_failures_;
  std::map<std::string, std::string> answer_with_;
  std::vector<SetRecord> journal_;
  std::thread thread_;
};

}  // namespace tarvex::cardsim
