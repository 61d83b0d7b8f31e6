// snmp_transport.h - one SNMPv1 GET or SET of one object instance per call.
// Owns: nothing between calls (sessions belong to the session cache).
// Threads: any thread; see snmp_session_cache.h for what runs in parallel.
// Errors: 0 success; 1 (GET) the card answered but the letter is unknown;
//         UPS_E_NO_SERVER no session, OID not usable, time-out or send
//         failure; UPS_E_CANT_ACCESS an error status, an answer whose
//         type does not fit the letter (NULL values included), or (GET) an
//         answer that carries another object than the one asked;
//         UPS_E_INVALID_PARAM (SET) the card refused the value (badValue).
//         Never retries: callers that retry do so themselves.
//
// The status reads and output commands reach the card through the Transport
// table below, so their sequences can be tested on a fake transport.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor {

// GET into `out`: 4 bytes for the integer letters, at most `capacity` bytes
// (NUL included) for strings and OIDs, which are always terminated.
uint32_t SnmpGetValue(const char* ip, const char* oid, char type, void* out, size_t capacity,
                      int logflag);
// SET from `value`: a 32-bit signed integer for 'i', a 32-bit unsigned one
// for 't', else a NUL-terminated text with the caller's letter.
uint32_t SnmpSetValue(const char* ip, const char* oid, char type, const void* value);

// What a decoded answer did with the caller's buffer.
enum class AnswerFit { kStored, kUnknownLetter, kMismatch };

// How the status reads and output commands reach a card.
struct Transport {
  uint32_t (*get)(const char* ip, const char* oid, char type, void* out, size_t capacity,
                  int logflag);
  uint32_t (*set)(const char* ip, const char* oid, char type, const void* value);
};

// The transport in use (the real one unless a test replaced it).
const Transport& ActiveTransport();
// nullptr restores the real transport. Only while no request runs.
void SetTransportForTest(const Transport* transport);

}  // namespace velkor
