// ups_binding.h - binding of the UPS SNMP access library into the daemon, and
// the per-server rack, IPMI and Wake-on-LAN settings read once at start-up.
// Owns: the candidate table of the library's builds (file, label, NO_TRAP
//       rule), the missing-name log texts of the 18 entry points, and the
//       handle in pavyr->UpsLibHandle once a build is bound (never unloaded).
// Threads: LinkSnmpLib and YR_SnmpVeskDataRead run in the start-up thread
//          before the linked-set threads exist; UpsEntry is read-only
//          afterwards. DownJobCommunication may be called from any thread.
// Errors: nothing throws. No loadable build leaves UpsLibHandle nullptr; a
//         name that cannot be found leaves its entry NULL with its log line,
//         and every caller tests its entry before each call.
//
// Every wait (passes 5 s apart, symbol retries 5 s apart, 2 s after the
// probe) goes through the clock seam, and the builds are looked for under
// the install root, so tests bind stand-in builds on a virtual clock.
#pragma once

#include <cstdint>

namespace tarvex::daemon {

// One build of the UPS library, in the order tried.
struct UpsLibraryCandidate {
  const char* file;         // under the install root
  const char* label;        // as the log lines name it
  const char* probe_label;  // the probe pass's name for it
  bool probe_writes_y;      // the probe pass writes NO_TRAP "Y" (else "N")
  bool bind_writes_y;       // the binding pass writes NO_TRAP "Y"
  bool bind_first_prefix;   // binding-pass lines begin " first libvelkor"
};

inline constexpr int kUpsLibraryCandidateCount = 9;
inline constexpr UpsLibraryCandidate kUpsLibraryCandidates[kUpsLibraryCandidateCount] = {
    {"libvelkorEL6.so", "RHEL6", "RHEL6", true, true, true},
    {"libvelkorSLES11.so", "SLES11", "SLES11", true, true, true},
    {"libvelkorSLES10.so", "SLES10", "SLES10", true, true, true},
    {"libvelkorEL5.so", "RHEL5", "RHEL5", true, true, true},
    {"libvelkorEL3.so", "RHEL3", "RHEL3", true, true, false},
    {"libvelkor42_r72.so", "RedHat7.2", "RedHat7.2", true, false, false},
    {"libvelkor42_t7.so", "Turbo7", "Turbo7.2", true, false, false},
    {"libvelkor42_r71.so", "RedHat7.1", "RedHat7.1", true, false, false},
    {"libvelkor.so", "old", "old", false, false, false},
};

// Passes over the candidate list and the wait between them; look-up tries
// of one entry point and the wait between them; the pause after a probe.
inline constexpr int kUpsLoadPasses = 12;
inline constexpr uint32_t kUpsLoadPassGapSeconds = 5;
inline constexpr int kUpsSymbolTries = 10;
inline constexpr uint32_t kUpsSymbolRetrySeconds = 5;
inline constexpr uint32_t kUpsProbeSettleSeconds = 2;

// The log format (one %s: the dlerror text) of a name that cannot be
// found, in the order of kUpsEntryNames.
extern const char* const kUpsEntryMissingFormats[18];

// True when the snmp.vsk value of SNMP_GET_RETRY makes the library send no
// request from WaitTrelStartUp (the key's text, nullptr when missing): the
// library reads "0" and a value that is not a number as zero tries.
bool GetRetryDisablesStartupWait(const char* value);

// Start-up, before the WaitTrelStartUp loop: when snmp.vsk SNMP_GET_RETRY
// is zero the loop can never end; says so in the main log and in syslog.
void WarnWhenStartupWaitCannotEnd();

// ---- per-server settings (server_settings.cc) ----

// rack, BoxID and SlotID of a server's tree node: the decimal value, or 255
// when missing (nullptr), not a number, or outside 0..255 (the two ids are
// single bytes).
inline constexpr int32_t kUnsetByteSetting = 255;
int32_t BoundedByteSetting(const char* text);

// snmp.vsk PORT (nullptr when missing) into the send port: missing keeps
// `current`, or gives 6000 when `current` is 0 and `service` is 1. A value
// that is not a port (not a number, outside 0..65535) keeps `current` and
// returns false.
bool DecideSendPortNo(const char* text, int32_t service, uint16_t current, uint16_t* port);

}  // namespace tarvex::daemon

// Loads the first build that loads, records its handle in
// pavyr->UpsLibHandle (nullptr when none) and looks up the 18 entry points
// into pavyr->UpsEntry. May take minutes of retries (clock seam).
void LinkSnmpLib();

// Per-server rack, IPMI and Wake-on-LAN settings of yr_e_net.ini into
// netItem_a, the send port, send address and group access code of snmp.vsk
// into pavyr, then the restore of the persisted item states.
void YR_SnmpVeskDataRead();

// Hook of the action step; does nothing.
int DownJobCommunication();
