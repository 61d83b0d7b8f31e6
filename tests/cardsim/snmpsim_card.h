// snmpsim_card.h - UPS cards served by Debian's snmpsim (snmpsimd), started
// and stopped by the test that owns the object.
// Owns: one snmpsimd process and its temporary data and cache directory,
//       both removed by the destructor (SIGTERM, then SIGKILL after 5 s).
// Threads: construct and destroy on one thread; address() from any.
// Errors: ok() is false when the simulator could not be started or did not
//         answer within 20 s (the test should then fail, not hang).
//
// The card serves the standard UPS objects of card_value.h; the writable
// ones go through snmpsim's write-cache variation, so a SET is seen by later
// GETs (a test flips a card to on battery by setting upsBasicOutputStatus).
// All endpoints of one simulator share one write cache: use one simulator
// per card when cards must differ.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "card_value.h"

namespace tarvex::cardsim {

class SnmpSimCard {
 public:
  // `endpoints` cards (addresses) served by one snmpsimd for `community`;
  // `extra` objects replace or add to the standard ones.
  explicit SnmpSimCard(int endpoints = 1, std::string community = "quendy",
                       const std::vector<CardObject>& extra = {});
  ~SnmpSimCard();
  SnmpSimCard(const SnmpSimCard&) = delete;
  SnmpSimCard& operator=(const SnmpSimCard&) = delete;

  bool ok() const { return ok_; }
  // "127.a.b.c:port" of endpoint i.
  const std::string& address(int i = 0) const { return addresses_.at(static_cast<size_t>(i)); }
  const std::vector<std::string>& addresses() const { return addresses_; }

  // The snmprec text of a set of objects (sorted, writable ones cached).
  static std::string Snmprec(const std::vector<CardObject>& objects);

 private:
  void Stop();

  std::string dir_;
  std::vector<std::string> addresses_;
  pid_t pid_ = -1;
  bool ok_ = false;
};

// The bytes as lower-case hex digits, as snmprec's "hexvalue" takes them.
std::string HexBytes(const std::string& bytes);

}  // namespace tarvex::cardsim
