// oid_parser.h - OID texts into sub-identifiers for the SNMP requests.
// Owns: nothing; writes only into the caller's array.
// Threads: any thread.
// Errors: NULL (and *name_length untouched) when the text is not usable or
//         does not fit the caller's capacity; an OID is refused, never cut.
//
// xp_snmp_parse_oid tries net-snmp's parser unless snmp.vsk YR_MIB_Conv
// switches it off, then this library's own parser of numeric scalar OIDs
// (".1.3.6.1.4.1.318.1.1.1.4.1.1.0": the last sub-identifier must be 0).
#pragma once

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstddef>

extern "C" oid* xp_snmp_parse_oid(const char* OID, oid* name, size_t* name_length);

namespace velkor {

// The library's own parser: name on success, nullptr on refusal.
oid* ParseNumericOid(const char* text, oid* name, size_t* name_length);

}  // namespace velkor
