// status_rules.h - what one message from a known sender changes: the
// request rules (type 90, the target is this server or another) and the
// status rules (the 192 election, the OFF reports with the ON-time rule
// and the ghost filter, the normal reports with the UPS reset, the common
// store).
// Owns: the decisions only. They change the table they are given and
//       return every effect outside it (PavPc flags, the own-status
//       announcement, events, VM-manager and cluster calls); the
//       dispatcher applies those (message_dispatch.cc).
// Threads: the dispatcher calls them with mymutex held (site 0).
// Errors: none; `q` must be a valid ServerList index.
#pragma once

#include <cstdint>

#include "net_item.h"
#include "net_item_message.h"

namespace tarvex::linked {

// The daemon state a message is judged against, read by the dispatcher.
struct DispatchInput {
  int32_t wall_now = 0;         // seconds since 1970 (what ON times are)
  int32_t mono_now = 0;         // MonoStamp
  int32_t prev_heard_mono = 0;  // the sender's stamp before this message
  int32_t pav_status = 0;       // PavPcStatus
  int32_t pf = 0;               // PF
  bool ipmi_linkage = false;    // everythingCon != 0
  bool vm_mainte = false;       // VmMainteCalls
  bool cluster_linked = false;  // both linked flags of the cluster library
  bool cluster_comm = false;    // linked and communicating
  bool trace = false;           // DebugBits bit 0
  bool report_held = false;     // the own report is held: the worker is stuck,
                                // and a claim of another wins the election
  bool office_held = false;     // MasterOfficeHeld: a master on its way down
};

inline constexpr int32_t kNoAnnouncement = -1;

struct DispatchEffects {
  // PavPc flags a request sets.
  bool console_off = false;      // ConsoleOffReceived := 1
  bool ctrl = false;             // Ctrl := 1
  int32_t shutdown_request = 0;  // non-zero: ShutdownRequest := 1, ShutdownRequest2 := this
  bool mode_reboot = false;      // Mode := 2
  bool pf = false;               // PF := 1
  IcmbChoice icmb = IcmbChoice::kNone;  // kByIpmi: IcmbPowerOff := 1, kByOs: := 0
  bool cluster_shutdown = false;  // PavHuxShutDown (after the lock)
  // YRserverSetMyStatus with this value (kNoAnnouncement: none).
  int32_t announce = kNoAnnouncement;
  // YRserverReport: the status this server tells, its own record unchanged.
  bool report = false;
  // Event 1437 for a second master (its name).
  bool wrong_master_event = false;
  char wrong_master_name[sizeof(NetItemServer::name)] = {};
  // GexCommand(gex_index, gex_what) after the lock; gex_index -1: none.
  int gex_index = -1;
  const char* gex_what = nullptr;
};

// Request rules 2-8 for a type-90 message naming server `q`.
DispatchEffects RequestRules(NetItem& t, const NetItemMessage& msg, int q,
                             const DispatchInput& in);

// Status rules for any other type from server `q`.
DispatchEffects StatusRules(NetItem& t, NetItemA& side, const NetItemMessage& msg, int q,
                            const DispatchInput& in);

// ON times further than this from now are refused (366 days).
inline constexpr int64_t kOnTimeRangeSeconds = 31622400;
// An ON time closer than this is moved to now + this.
inline constexpr int32_t kOnTimeMinAhead = 60;
// A power-off report this soon after the previous message of a server
// already in PAVYR_POWEROFF_REQUEST is a ghost.
inline constexpr int32_t kGhostSeconds = 60;
// OFF countdown (worker cycles) of the master's own OFF request.
inline constexpr int32_t kOffCountdownCycles = 8;
// workerRound value that marks an OFF command taken.
inline constexpr int32_t kWorkerRoundOffTaken = 0x81;

}  // namespace tarvex::linked
