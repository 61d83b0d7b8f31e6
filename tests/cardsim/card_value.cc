// card_value.cc - the standard UPS card object table.
#include "card_value.h"

namespace tarvex::cardsim {

// The suffix is appended directly to kUpsBranch, so each suffix must start with its own '.'.
std::string UpsOid(const char* suffix) { return std::string(kUpsBranch) + suffix; }

// Only one leading dot is removed, so ".1.3.6" and "1.3.6" compare equal; an empty OID stays
// empty.
std::string NormaliseOid(const std::string& oid) {
  return !oid.empty() && oid[0] == '.' ? oid.substr(1) : oid;
}

// Builds a fresh table on each call, so a test can change its copy without touching another's.
std::vector<CardObject> StandardUpsObjects() {
  // 64 state flags; the 6th '1' = serial communication with the UPS is up.
  const std::string state = "0001010000000000000000000000000000000000000000000000000000000000";
  // The sysDescr carries "MB:v3.9.2", which CardMibRevision turns into 3 × 10000 + 9 × 100 + 2 =
  // 30902. The state text is 64 characters with '1' at index 5, the flag
  // GetUpsDetailStatusFromSnmp2 requires before it reads anything else.
  return {
      {"1.3.6.1.2.1.1.1.0", Value::Text("Simulated UPS network card MB:v3.9.2 PF:v3.9.2"), false},
      {UpsOid(".1.1.1.0"), Value::Text("Smart-UPS 1500"), false},
      {UpsOid(".1.1.2.0"), Value::Text("UPS"), true},
      {UpsOid(".1.2.3.0"), Value::Text("AS0123456789"), false},
      {UpsOid(".2.1.2.0"), Value::Ticks(0), true},
      {UpsOid(".2.2.1.0"), Value::Gauge(100), true},
      {UpsOid(".2.2.2.0"), Value::Gauge(25), false},
      {UpsOid(".2.2.3.0"), Value::Ticks(360000), false},
      {UpsOid(".2.2.4.0"), Value::Integer(1), false},
      {UpsOid(".2.2.5.0"), Value::Integer(1), false},
      {UpsOid(".2.2.6.0"), Value::Integer(0), false},
      {UpsOid(".3.1.1.0"), Value::Integer(1), false},
      {UpsOid(".3.2.1.0"), Value::Gauge(230), true},
      {UpsOid(".3.2.2.0"), Value::Gauge(232), false},
      {UpsOid(".3.2.3.0"), Value::Gauge(228), false},
      {UpsOid(".3.2.4.0"), Value::Gauge(50), false},
      {UpsOid(".3.2.5.0"), Value::Integer(1), true},
      {UpsOid(".4.1.1.0"), Value::Integer(2), true},
      {UpsOid(".4.1.2.0"), Value::Integer(1), false},
      {UpsOid(".4.2.1.0"), Value::Gauge(230), false},
      {UpsOid(".4.2.2.0"), Value::Gauge(50), false},
      {UpsOid(".4.2.3.0"), Value::Gauge(35), false},
      {UpsOid(".4.2.4.0"), Value::Gauge(3), false},
      {UpsOid(".5.2.2.0"), Value::Integer(253), true},
      {UpsOid(".5.2.3.0"), Value::Integer(196), true},
      {UpsOid(".5.2.4.0"), Value::Integer(1), true},
      {UpsOid(".5.2.5.0"), Value::Ticks(0), true},
      {UpsOid(".5.2.6.0"), Value::Integer(0), true},
      {UpsOid(".5.2.7.0"), Value::Integer(1), true},
      {UpsOid(".5.2.8.0"), Value::Ticks(12000), true},
      {UpsOid(".5.2.9.0"), Value::Ticks(0), true},
      {UpsOid(".5.2.10.0"), Value::Ticks(9000), true},
      {UpsOid(".5.2.11.0"), Value::Ticks(0), true},
      {UpsOid(".5.2.14.0"), Value::Ticks(0), true},
      {UpsOid(".6.1.1.0"), Value::Integer(1), true},
      {UpsOid(".6.2.1.0"), Value::Integer(1), true},
      {UpsOid(".6.2.3.0"), Value::Integer(1), true},
      {UpsOid(".6.2.6.0"), Value::Integer(1), true},
      {UpsOid(".7.2.1.0"), Value::Integer(5), true},
      {UpsOid(".8.1.0"), Value::Integer(1), false},
      {UpsOid(".10.1.1.0"), Value::Integer(0), true},
      {UpsOid(".10.1.2.0"), Value::Integer(2), true},
      {UpsOid(".10.1.3.0"), Value::Integer(120), true},
      {UpsOid(".10.1.4.0"), Value::Integer(10), true},
      {UpsOid(".10.2.1.0"), Value::Integer(1), false},
      {UpsOid(".11.1.1.0"), Value::Text(state), false},
  };
}

}  // namespace tarvex::cardsim
