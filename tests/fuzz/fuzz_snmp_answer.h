// fuzz_snmp_answer.h - the fake card of the SNMP harnesses: a request is
// answered from the fuzzer's input (any error status, any number of
// variable bindings of any type and any size), at the net-snmp call that
// would otherwise send it. Nothing is ever sent.
//
// An answer in the input: a status byte (0xF8 and above: a time-out or a
// send error instead of an answer; bit 7 below that: bindings name another
// object than the request's), an error-status byte (0xF0 and above: that
// error status, low five bits, with the error index from the count byte),
// a count byte (0-3 bindings; bits 2-3 the error index) and per binding a
// type byte (an index into every PDU type, exceptions included, or past
// the table the raw byte), a length byte and the value: integers as the 8
// bytes of a long, 64-bit counters as theirs, texts and other types any
// length up to 255 bytes, OIDs whole sub-identifiers of those bytes. When
// the input is used up the card stops answering (time-out).
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <cstring>

namespace tarvex::fuzz {

struct AnswerInput {
  const uint8_t* data = nullptr;
  size_t left = 0;

  bool Take(uint8_t* b) {
    if (left == 0) return false;
    *b = *data++;
    --left;
    return true;
  }
  size_t TakeBytes(void* out, size_t n) {
    const size_t k = n < left ? n : left;
    std::memcpy(out, data, k);
    data += k;
    left -= k;
    return k;
  }
};

inline AnswerInput& Answers() {
  static AnswerInput input;
  return input;
}

inline void AddBinding(netsnmp_pdu* answer, const oid* name, size_t name_len) {
  static constexpr u_char kTypes[] = {
      ASN_INTEGER, ASN_OCTET_STR, ASN_OBJECT_ID,  ASN_NULL,          ASN_IPADDRESS,
      ASN_COUNTER, ASN_GAUGE,     ASN_TIMETICKS,  ASN_OPAQUE,        ASN_COUNTER64,
      ASN_UINTEGER, ASN_BIT_STR,  SNMP_NOSUCHOBJECT, SNMP_NOSUCHINSTANCE, SNMP_ENDOFMIBVIEW};
  AnswerInput& in = Answers();
  uint8_t t = 0, len = 0;
  if (!in.Take(&t) || !in.Take(&len)) return;
  const u_char type = t < 2 * sizeof kTypes ? kTypes[t % sizeof kTypes] : t;
  switch (type) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER: {
      // As the PDU parser stores them: one long.
      long v = 0;
      in.TakeBytes(&v, sizeof v);
      snmp_pdu_add_variable(answer, name, name_len, type, &v, sizeof v);
      return;
    }
    case ASN_COUNTER64: {
      counter64 c{};
      in.TakeBytes(&c, sizeof c);
      snmp_pdu_add_variable(answer, name, name_len, type, &c, sizeof c);
      return;
    }
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      snmp_pdu_add_variable(answer, name, name_len, type, nullptr, 0);
      return;
    default: {
      uint8_t bytes[256] = {};
      size_t n = in.TakeBytes(bytes, len);
      if (type == ASN_OBJECT_ID) n = n / sizeof(oid) * sizeof(oid);
      snmp_pdu_add_variable(answer, name, name_len, type, bytes, n);
      return;
    }
  }
}

// Answers `request` (freed here, as net-snmp's synchronous calls take it).
inline int AnswerFromInput(netsnmp_pdu* request, netsnmp_pdu** response) {
  *response = nullptr;
  AnswerInput& in = Answers();
  uint8_t status = 0, errstat = 0, count = 0;
  const bool have = in.Take(&status) && in.Take(&errstat) && in.Take(&count);
  if (!have || status >= 0xF8) {
    if (request != nullptr) snmp_free_pdu(request);
    return !have || (status & 1) != 0 ? STAT_TIMEOUT : STAT_ERROR;
  }
  netsnmp_pdu* answer = snmp_pdu_create(SNMP_MSG_RESPONSE);
  answer->reqid = request != nullptr ? request->reqid : 0;
  if (errstat >= 0xF0) {
    answer->errstat = errstat & 0x1F;
    answer->errindex = (count >> 2) & 3;
  }
  const netsnmp_variable_list* asked = request != nullptr ? request->variables : nullptr;
  for (int i = 0; i < (count & 3); ++i) {
    if (asked == nullptr || (status & 0x80) != 0) {
      static const oid other[] = {1, 3, 6, 1, 2, 1, 1, 1, 0};
      AddBinding(answer, other, sizeof other / sizeof other[0]);
    } else {
      AddBinding(answer, asked->name, asked->name_length);
      asked = asked->next_variable;
    }
  }
  if (request != nullptr) snmp_free_pdu(request);
  *response = answer;
  return STAT_SUCCESS;
}

}  // namespace tarvex::fuzz
