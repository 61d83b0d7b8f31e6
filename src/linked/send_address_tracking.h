// send_address_tracking.h - which address this server's status reports go
// to while a master keeps sending it the group code (code-set requests,
// type 90 sub-code 0xD0): the master's own address once it has asked three
// times, the saved address again on the next round, and a new master's
// address once a second sender has taken over.
// Owns: the decision over the tracking record netItem.SendIP; the caller
//       applies a switch with SwitchSendAddress (message_send.h).
// Threads: the UDP receiver thread (the dispatcher, the subordinate
//          receiver); the record has no other writer.
// Errors: none; an address too long for the record is not tracked.
//
// The times of the record (SET, IN, IN2) are monotonic stamps (MonoStamp,
// liveness.h): they only ever measure intervals, and a wall-clock step must
// not flip the send address.
#pragma once

#include <cstdint>

#include "net_item.h"

namespace tarvex::linked {

struct TrackingOutcome {
  bool switch_address = false;   // SendIp and the console address change
  char address[sizeof(NetItemSendIpTrack::SavedSendIp)] = {};
};

// One code-set request from `sender` at `now`. `send_ip` is the current
// SendIp: it becomes the saved address the first time, so that returning
// never sets an empty one. `master_change_allowed` is the subordinate
// receiver's extra condition (true in full mode).
TrackingOutcome TrackSendAddress(NetItemSendIpTrack& r, const char* sender, int32_t now,
                                 const char* send_ip, bool master_change_allowed);

// Interval limits of the tracking, seconds.
inline constexpr int32_t kTrackQuietSeconds = 30;
inline constexpr int32_t kTrackResetSeconds = 1800;
inline constexpr int32_t kTrackRequestsToSwitch = 3;
inline constexpr int32_t kTrackSecondWindow = 300;
inline constexpr int32_t kTrackMasterSilence = 180;

}  // namespace tarvex::linked
