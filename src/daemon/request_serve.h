// request_serve.h - what the daemon answers to one command of the request
// file, and the seam between the serve step and the rest of the daemon.
// Owns: nothing; AnswerCommand is a pure function of the record read and a
//       snapshot of the cluster state.
// Threads: the main loop calls the serve step; tests call everything.
// Errors: unknown commands and arguments are answered, never refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drasen_records.h"

namespace tarvex::daemon {

// The cluster-notice flags of the daemon state a command 1 changes.
struct ClusterNoticeFlags {
  int32_t ClusterNotice = 0;
  int32_t ClusterAccepted = 0;
  int32_t ClusterNoticeStep = 0;
  int32_t ClusterKind = 0;
  int32_t Reboot = 0;
  bool operator==(const ClusterNoticeFlags&) const = default;
};

// What the serve step needs to know of the daemon.
struct ServeView {
  bool cluster_linked = false;  // the cluster manager's API library is bound
  int32_t cluster_switch = 0;   // PavHuxSw
  ClusterNoticeFlags flags;
};

// One effect of a command, in the order the daemon produces them.
struct ServeEvent {
  enum Kind { kLog, kSyslog } kind;
  std::string text;   // log line, or the catalogue text of a syslog line
  int32_t value = 0;  // the log record's code
  bool operator==(const ServeEvent&) const = default;
};

// Bits of CommandAnswer::flags_set, one per field of ClusterNoticeFlags.
inline constexpr uint32_t kSetClusterNotice = 1u << 0;
inline constexpr uint32_t kSetClusterAccepted = 1u << 1;
inline constexpr uint32_t kSetClusterNoticeStep = 1u << 2;
inline constexpr uint32_t kSetClusterKind = 1u << 3;
inline constexpr uint32_t kSetReboot = 1u << 4;

struct CommandAnswer {
  PavPcApiDataArea_t record{};  // the record to write back
  ClusterNoticeFlags flags;     // the flags after the command
  // The fields of `flags` the command wrote (kSet* bits): only these are
  // applied, since other threads set the rest (Reboot above all) meanwhile.
  uint32_t flags_set = 0;
  std::vector<ServeEvent> events;
};

// Answers the command in `in` (toservice not 0). `share_disk_code` is the
// outcome of the shared-disk writer for command 4 (0, 5 or 6) and is
// ignored otherwise. tolibrary becomes 1, or 255 for a server shutdown.
CommandAnswer AnswerCommand(const PavPcApiDataArea_t& in, const ServeView& view,
                            int share_disk_code);

// True when the record holds a command the daemon has not answered yet:
// clients clear tolibrary when they post, so a set tolibrary means the
// answer is still waiting to be taken and the command must not run twice.
inline bool CommandPending(uint32_t toservice, uint32_t tolibrary) {
  return toservice != 0 && tolibrary == 0;
}
inline bool CommandPending(const PavPcApiDataArea_t& rec) {
  return CommandPending(rec.toservice, rec.tolibrary);
}

// The daemon services the serve step uses. The main loop's step binds them
// to the daemon state; tests pass their own.
struct ServeHooks {
  ServeView (*view)() = nullptr;
  // Stores the fields of `flags` named by `which` (kSet* bits). False when
  // nothing could be stored: the command is then left unanswered for the
  // next pass. The daemon's binding stores the words without the daemon
  // mutex and never refuses.
  bool (*apply_flags)(const ClusterNoticeFlags& flags, uint32_t which) = nullptr;
  void (*syslog)(const char* text) = nullptr;
  // True when the linked set's worker has run long enough for the
  // shared-disk file (false also while the daemon mutex is busy).
  bool (*share_disk_ready)() = nullptr;
  // Writes the shared-disk file: 0 done, 5 file error, or kShareDiskLater
  // when the daemon mutex was busy (the request stays for a later pass).
  int (*write_share_disk)() = nullptr;
};
inline constexpr int kShareDiskLater = -1;

// The hooks bound to the daemon state (what ServeApiRequest uses).
const ServeHooks& DaemonServeHooks();

// One serve pass with the given hooks (ServeApiRequest with the daemon's).
void ServeApiRequestWith(const ServeHooks& hooks);

// Forgets a waiting shared-disk request and the server-shutdown answer
// (a new daemon process starts clean; tests call this between cases).
void ResetServeState();

}  // namespace tarvex::daemon
