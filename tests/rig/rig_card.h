// rig_card.h - one simulated UPS card of the rig: snmpsimd serving the
// standard card objects on an address of the bridge namespace, port 161,
// so every sandbox on the main bridge reaches it as it would a real card.
// Owns: the snmpsimd process (inside the bridge namespace's sandbox) and
//       its data and cache directory.
// Threads: one thread at a time.
// Errors: ok() false when the simulator did not answer within 20 s; Set and
//         Get return false / nullopt on failure. Never throws.
//
// Changing a value during a test: Set(). A writable object (snmpsim's
// write-cache) is changed by an SNMP SET, exactly as a manager would; a
// read-only one by rewriting the card's data file, which snmpsimd reloads
// on its next request. Either way Set returns once a GET shows the value.
//
// Cards that misbehave: Silence() drops every request that reaches the
// card from the servers (an nftables rule in the bridge namespace; the
// test's own Get and Set, made from that namespace, still pass), as a card
// behind a dead switch port or rebooting does. SetAnswerDelay() makes the
// card hold each answer (snmpsim's delay variation; snmpsimd answers one
// request at a time, so requests queue behind each other), and
// `dropped` objects are never answered at all. SetWritable() has the card
// refuse the SETs of an object (or take them again). snmpsim's delay
// variation has no write cache, so a card slowed that way loses what was
// SET and cannot be flipped to on battery by a SET: a card made with a
// relay (RigOptions::card_relays) is slowed by SetRelayFaults() instead,
// which holds each request on its way in (each on its own, as a loaded card
// or a slow link does) and leaves snmpsimd and its write cache as they are.
// Such a card's snmpsimd listens on port kBackendPort of its address and
// the relay on port 161; the test's own Get and Set go straight to
// snmpsimd.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "card_value.h"
#include "rig_process.h"
#include "udp_relay.h"

namespace tarvex::rig {

class RigCard {
 public:
  // `extra` objects replace or add to the standard ones; `relayed`: the
  // card answers through a relay (see above).
  RigCard(const std::string& bridge_sandbox_dir, const std::string& netns_path,
          const std::string& dir, const std::string& address, const std::string& community,
          const std::vector<cardsim::CardObject>& extra, bool relayed = false);
  ~RigCard();
  RigCard(const RigCard&) = delete;
  RigCard& operator=(const RigCard&) = delete;

  static constexpr uint16_t kBackendPort = 1161;

  // Starts snmpsimd (no wait) and the relay; WaitReady waits until
  // snmpsimd answers.
  bool Start();
  bool WaitReady(int timeout_ms = 20000);
  // Ends snmpsimd: from then on the card is silent. Start() brings it back
  // with the values of the data file (write-cache values are lost).
  void Stop();

  bool ok() const { return ready_; }
  const std::string& address() const { return address_; }
  static constexpr uint16_t port() { return 161; }
  const std::string& community() const { return community_; }

  // Sets one object (dotted OID, leading dot allowed); see above.
  bool Set(const std::string& oid, const cardsim::Value& value);
  // Sets a number keeping the object's own type (INTEGER, Gauge, TimeTicks).
  bool SetNumber(const std::string& oid, int64_t number);
  // Makes the card take (true) or refuse (false) a SET of one object, as an
  // agent that write-protects it does; the value stays. Returns once a SET
  // of the object's value, made from the bridge namespace, is answered so.
  bool SetWritable(const std::string& oid, bool writable);
  std::optional<cardsim::Value> Get(const std::string& oid) const;

  // Drops (true) or lets through (false) what the servers send to the card.
  bool Silence(bool on);
  // Each answer held `delay_ms` (0: back to prompt answers; write-cache
  // values set while slow are lost), and no answer at all to the objects
  // in `dropped` (dotted OIDs). Returns once the card's data file is
  // rewritten; snmpsimd takes it with the next request it serves.
  bool SetAnswerDelay(int delay_ms, const std::vector<std::string>& dropped = {});
  // A relayed card: each request that reaches it from now on is held or
  // dropped as `faults` say before snmpsimd sees it (RelayFaults{}: a
  // prompt card again). False on a card without a relay.
  bool SetRelayFaults(const cardsim::RelayFaults& faults);
  // What reached a relayed card from the servers (empty without a relay).
  std::vector<cardsim::RelayedRequest> Requests() const;
  // Distinct SETs of `oid` that reached a relayed card and were forwarded.
  size_t SetsOf(const std::string& oid) const;

 private:
  bool WriteData();
  const cardsim::CardObject* Find(const std::string& oid) const;

  std::string sandbox_dir_, netns_path_, dir_, address_, community_;
  std::vector<cardsim::CardObject> objects_;
  BackgroundProcess process_;
  std::unique_ptr<cardsim::UdpRelay> relay_;  // null: snmpsimd on port 161
  int64_t data_mtime_ = 0;  // last modification time given to the data file
  int delay_ms_ = 0;
  std::vector<std::string> dropped_;
  bool ready_ = false;
};

}  // namespace tarvex::rig
