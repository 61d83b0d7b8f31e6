// snmp_codec.h - just enough BER to be an SNMPv1 card or ask one: messages
// with one community and one PDU of variable bindings.
// Owns: nothing.
// Threads: pure functions.
// Errors: Decode returns false on any malformed or truncated input; it never
//         reads past the buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card_value.h"

namespace tarvex::cardsim {

inline constexpr uint8_t kPduGet = 0xA0;
inline constexpr uint8_t kPduGetNext = 0xA1;
inline constexpr uint8_t kPduResponse = 0xA2;
inline constexpr uint8_t kPduSet = 0xA3;

struct VarBind {
  std::string oid;  // dotted, no leading dot
  Value value;
};

struct Message {
  int64_t version = 0;  // 0 = SNMPv1
  std::string community;
  uint8_t pdu_type = kPduGet;
  int64_t request_id = 0;
  int64_t error_status = 0;
  int64_t error_index = 0;
  std::vector<VarBind> binds;
};

std::string EncodeMessage(const Message& m);
bool DecodeMessage(const std::string& wire, Message* m);

// One synchronous v1 exchange over UDP (for rig readiness checks and
// tests): false on time-out or a malformed answer.
bool Exchange(const std::string& host, uint16_t port, const Message& request, Message* answer,
              int timeout_ms);

}  // namespace tarvex::cardsim
