// linked_context.h - the daemon state the linked-set configuration code reads
// and sets, passed explicitly so the code runs against a test's values.
// Owns: nothing; the extern "C" entry points copy these values from and back
//       into the daemon state record (linked_entry.cc).
// Threads: start-up thread only (the configuration steps run before any
//          thread of the linked set exists).
// Errors: none.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "daemon_log.h"

namespace tarvex::linked {

struct LinkedContext {
  std::string CName;          // this server's computer name (at most 15 characters)
  int32_t service = 900;      // 900 full, 1 subordinate, 0 none
  int32_t TraceMode = 0;      // 1: trace lines on
  uint8_t DebugBits = 0;      // snmp.vsk [SNMP] DEBUG
  int32_t everythingCon = 0;  // IPMI linkage mode 0..3
  // Pause before each child node of a tree walk; the conversion paces the
  // INI layer this way. Tests set 0.
  uint32_t child_wait_ms = 100;
  uint32_t other_child_wait_ms = 10;
};

using daemon::Logf;
// One line of the daemon's main log, written only when TraceMode is 1.
void Trace(const LinkedContext& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tarvex::linked

// Daemon globals the configuration steps set and other parts of the daemon
// read (defined in linked_globals.cc).
extern "C" {
extern int32_t Sleep_or_Off_actionTime;  // seconds, snmp.vsk, default 360
extern int32_t g_AdjustTimeP;            // config.vsk [Vesk] AdjustTimePP, default 5
extern int32_t g_AdjustTimeM;            // config.vsk [Vesk] AdjustTimeMM, default 0
extern int32_t g_dwSleepTime;            // config.vsk [Vesk] SleepTime, default 60
}
