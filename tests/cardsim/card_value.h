// card_value.h - values of simulated UPS card objects and the object table
// of a standard card (the UPS card MIB objects the library reads and writes).
// Owns: nothing but value types.
// Threads: plain values; no shared state.
// Errors: none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::cardsim {

// ASN.1 / SNMP type tags.
inline constexpr uint8_t kAsnInteger = 0x02;
inline constexpr uint8_t kAsnOctetString = 0x04;
inline constexpr uint8_t kAsnNull = 0x05;
inline constexpr uint8_t kAsnObjectId = 0x06;
inline constexpr uint8_t kAsnIpAddress = 0x40;
inline constexpr uint8_t kAsnCounter = 0x41;
inline constexpr uint8_t kAsnGauge = 0x42;
inline constexpr uint8_t kAsnTimeTicks = 0x43;

// SNMPv1 error statuses.
inline constexpr int kTooBig = 1;
inline constexpr int kNoSuchName = 2;
inline constexpr int kBadValue = 3;
inline constexpr int kReadOnly = 4;
inline constexpr int kGenErr = 5;

struct Value {
  uint8_t type = kAsnNull;
  int64_t number = 0;      // INTEGER (signed) and the unsigned 32-bit types
  std::string bytes;       // OCTET STRING, IpAddress
  std::vector<uint32_t> oid;

  static Value Integer(int64_t n) { return {kAsnInteger, n, {}, {}}; }
  static Value Gauge(uint32_t n) { return {kAsnGauge, n, {}, {}}; }
  static Value Ticks(uint32_t n) { return {kAsnTimeTicks, n, {}, {}}; }
  static Value Text(std::string s) { return {kAsnOctetString, 0, std::move(s), {}}; }
  static Value Null() { return {}; }
  static Value ObjectId(std::vector<uint32_t> o) { return {kAsnObjectId, 0, {}, std::move(o)}; }

  bool operator==(const Value&) const = default;
};

// The UPS card MIB branch.
inline constexpr char kUpsBranch[] = "1.3.6.1.4.1.318.1.1.1";
// Full dotted OID (no leading dot) of a suffix under the UPS branch.
std::string UpsOid(const char* suffix);

struct CardObject {
  std::string oid;  // dotted, no leading dot
  Value value;
  bool writable;
};

// A card on line: output status 2, 230 V in, 100 % charge, serial link up,
// writable control and configuration objects.
std::vector<CardObject> StandardUpsObjects();

// Dotted text without a leading dot.
std::string NormaliseOid(const std::string& oid);

}  // namespace tarvex::cardsim
