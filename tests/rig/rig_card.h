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
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card_value.h"
#include "rig_process.h"

namespace tarvex::rig {

class RigCard {
 public:
  // `extra` objects replace or add to the standard ones.
  RigCard(const std::string& bridge_sandbox_dir, const std::string& netns_path,
          const std::string& dir, const std::string& address, const std::string& community,
          const std::vector<cardsim::CardObject>& extra);
  ~RigCard();
  RigCard(const RigCard&) = delete;
  RigCard& operator=(const RigCard&) = delete;

  // Starts snmpsimd (no wait); WaitReady waits until it answers.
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
  std::optional<cardsim::Value> Get(const std::string& oid) const;

 private:
  bool WriteData();
  const cardsim::CardObject* Find(const std::string& oid) const;

  std::string sandbox_dir_, netns_path_, dir_, address_, community_;
  std::vector<cardsim::CardObject> objects_;
  BackgroundProcess process_;
  int64_t data_mtime_ = 0;  // last modification time given to the data file
  bool ready_ = false;
};

}  // namespace tarvex::rig
