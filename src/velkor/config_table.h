// config_table.h - the library's snmp.vsk [Snmp] settings: defaults,
// derivations and clamps, read once by the load-time constructor.
// Owns: nothing; fills the globals of velkor_globals.h.
// Threads: the constructor's thread only, before any other call.
// Errors: a missing file or key gives the defaults; a value that is not a
//         number keeps the global's load value; nothing is written back.
#pragma once

#include <cstdint>

namespace velkor {

// Reads every key in table order into the globals; each settings line of
// the trace log is written right after the read of the keys it shows.
void LoadSnmpSettings();

// The other-UPS power-fail wait: `other` < 0 means the key is missing.
uint32_t DerivePowerFailWaitOther(uint32_t wait, int64_t other);

}  // namespace velkor
