// oid_text.h - OID text to sub-identifiers: net-snmp's parser first, then
// our own strict parser for numeric texts that net-snmp could not take
// (before the SNMP library is initialised it refuses every text).
// Owns: nothing; no state between calls.
// Threads: any.
// Errors: false / nullptr on any fault; the output is only written on
//         success.
#pragma once

#include <cstddef>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>

namespace tarvex::morvat {

// Most components the fallback reads before the final 0.
inline constexpr size_t kMaxFallbackComponents = 63;

// Parses ".d1.d2. ... .0": a leading '.', decimal components of at most
// 2^32-1 separated by single dots, and a final component that is 0.
// Writes at most `capacity` sub-identifiers to `out` and their count to
// `*length`.
bool ParseOidFallback(const char* text, oid* out, size_t capacity, size_t* length);

}  // namespace tarvex::morvat
