// send_address_tracking.h - which address this server's status reports go
// to while a master keeps sending it the group code (code-set requests,
// type 90 sub-code 0xD0): the master's own address once it has asked three
// times, the saved address again on the next round, and a new master's
// address once a second sender has taken over. Both receivers run it: the
// dispatcher in full mode (a server that is not master-capable follows its
// master) and the subordinate receiver once its code is learnt.
// Owns: the decision over the tracking record netItem.SendIP; the caller
//       applies a move to SendIp and the console address.
// Threads: the UDP receiver thread (the dispatcher, the subordinate
//          receiver) under mymutex; the record has no other writer. The
//          log lines come back to the caller, to be written without it.
// Errors: none; an address too long for the record is not tracked.
//
// The times of the record (SET, IN, IN2) are whatever clock the caller
// keeps: the dispatcher's are monotonic stamps (MonoStamp, liveness.h), so a
// wall-clock step cannot flip the send address. A time of 0 was never set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net_item.h"

namespace tarvex::linked {

// Where a tracking step leaves the send address.
enum class SendIpMove { kNone, kToTracked, kToSaved, kMasterChange };

struct TrackingStep {
  SendIpMove move = SendIpMove::kNone;
  std::string send_ip;           // the new SendIp unless kNone
  std::vector<std::string> log;  // main-log lines, in order
  bool switched() const { return move != SendIpMove::kNone; }
};

// One code-set request from `sender` at `now`. `send_ip` is the current
// SendIp: it becomes the saved address when none is saved yet, so that
// returning never sets an empty one. `last_heard`, when not negative, is
// the subordinate receiver's extra condition: the time record 0 was last
// heard, and a master change from the second address also needs more than
// 180 s since then (full mode passes -1).
TrackingStep TrackSendAddress(NetItemSendIpTrack& r, const std::string& sender, int64_t now,
                              const std::string& send_ip, int64_t last_heard);

// Interval limits of the tracking, seconds.
inline constexpr int32_t kTrackQuietSeconds = 30;
inline constexpr int32_t kTrackResetSeconds = 1800;
inline constexpr int32_t kTrackRequestsToSwitch = 3;
inline constexpr int32_t kTrackSecondWindow = 300;
inline constexpr int32_t kTrackMasterSilence = 180;

}  // namespace tarvex::linked
