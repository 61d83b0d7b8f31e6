// send_address_tracking.cc - the send-address tracking of code-set requests.
#include "send_address_tracking.h"

#include <climits>
#include <cstring>

#include "bounded_text.h"
#include "daemon_log.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

// Seconds from `then` to `now`; a time never set (0) lies far back.
int32_t Since(int32_t now, int32_t then) {
  // A stamp never set (0) counts as INT32_MAX seconds ago, so every "longer than" test on it
  // passes. The difference is taken in 64 bits and capped at INT32_MAX; a `then` later than `now`
  // gives a negative interval. Example: now 1000, then 970 gives 30.
  if (then == 0) return INT32_MAX;
  const int64_t d = static_cast<int64_t>(now) - then;
  return d > INT32_MAX ? INT32_MAX : static_cast<int32_t>(d);
}

template <size_t N>
void Choose(TrackingOutcome& out, const char (&address)[N]) {
  // The address is copied through FieldText, so a source field without a NUL still lands cut and
  // terminated in the outcome.
  out.switch_address = true;
  SetField(out.address, FieldText(address).c_str());
}

// Begins a new round: the request count goes to 0, and both the round start (SET) and the last
// request (IN) become now.
void Restart(NetItemSendIpTrack& r, int32_t now) {
  r.Count = 0;
  r.SetTime = now;
  r.InTime = now;
}

// The tracked address asked again after the quiet time.
void FromTracked(NetItemSendIpTrack& r, int32_t now, int32_t d, const char* send_ip,
                 TrackingOutcome& out) {
  // Fewer than three requests in this round: within 1800 s of SET only IN is refreshed; after that
  // the round restarts and the count climbs from zero again.
  if (r.Count < kTrackRequestsToSwitch) {
    if (d <= kTrackResetSeconds) {
      r.InTime = now;
      return;
    }
    Logf(0, " CODE check reset!");
    Restart(r, now);
    return;
  }
  // Changed alternates the target: the first switch goes to the tracked master's own address, the
  // next one back to the saved send address, and so on.
  if (r.Changed == 0) {
    r.Changed = 1;
    Choose(out, r.TrackIp);
    Logf(0, " Change SendIP[%s]->[%s] (%ld)", send_ip, out.address, static_cast<long>(d));
  } else {
    r.Changed = 0;
    Choose(out, r.SavedSendIp);
    Logf(0, " return SendIP[%s]->[%s] (%ld)", send_ip, out.address, static_cast<long>(d));
  }
  Logf(0, " SET:%ld IN:%ld now:%ld", static_cast<long>(r.SetTime), static_cast<long>(r.InTime),
       static_cast<long>(now));
  // After each switch the round restarts, so three more requests more than 30 s apart from SET are
  // needed before the next flip.
  Restart(r, now);
}

// The second candidate asked: a new master once it keeps asking while the
// tracked one has gone quiet.
void FromSecond(NetItemSendIpTrack& r, const char* sender, int32_t now, bool allowed,
                TrackingOutcome& out) {
  // Requests from the second candidate that come less than 300 s apart are counted; a longer gap
  // starts its count again at 1.
  if (Since(now, r.InTime2) <= kTrackSecondWindow) {
    ++r.Count2;
    // A takeover needs a fourth close request from the second candidate, more than 180 s of
    // silence from the tracked master, and the caller's permission. Example: tracked last heard
    // 200 s ago and Count2 reaching 4 makes the sender the tracked master, sets Changed, and
    // switches to its address.
    if (r.Count2 > kTrackRequestsToSwitch && Since(now, r.InTime) > kTrackMasterSilence &&
        allowed) {
      Logf(0, " MasterChange?[%s][%s]->[%s]", FieldText(r.TrackIp).c_str(),
           FieldText(r.TrackIp2).c_str(), sender);
      Logf(0, " SET:%ld IN:%ld IN2:%ld now:%ld", static_cast<long>(r.SetTime),
           static_cast<long>(r.InTime), static_cast<long>(r.InTime2), static_cast<long>(now));
      Restart(r, now);
      SetField(r.TrackIp, sender);
      r.Changed = 1;
      Choose(out, r.TrackIp);
      return;
    }
  } else {
    r.Count2 = 1;
  }
  r.InTime2 = now;
}

}  // namespace

TrackingOutcome TrackSendAddress(NetItemSendIpTrack& r, const char* sender, int32_t now,
                                 const char* send_ip, bool master_change_allowed) {
  TrackingOutcome out;
  // A null sender, or one too long to fit TrackIp with its NUL, changes nothing.
  if (sender == nullptr || strlen(sender) >= sizeof r.TrackIp) return out;
  if (send_ip == nullptr) send_ip = "";
  // The first request makes its sender the tracked master. SavedSendIp is set only while it is
  // empty, so the first send address is the one kept for returning.
  if (FieldEmpty(r.TrackIp)) {
    SetField(r.TrackIp, sender);
    Restart(r, now);
    r.Changed = 0;
    if (FieldEmpty(r.SavedSendIp)) SetField(r.SavedSendIp, send_ip);
    Logf(0, " ! PAVYR_M_CODE_SET_REQUEST from [%s]", sender);
  }
  // Every accepted request counts toward the round, whoever sent it.
  ++r.Count;
  const int32_t d = Since(now, r.SetTime);
  // Within 30 s of the round start, only IN is refreshed. This also holds for the first request
  // just after a restart, where d is 0.
  if (d <= kTrackQuietSeconds) {
    r.InTime = now;
    return out;
  }
  if (FieldIs(r.TrackIp, sender)) {
    FromTracked(r, now, d, send_ip, out);
    return out;
  }
  if (FieldIs(r.TrackIp2, sender)) {
    FromSecond(r, sender, now, master_change_allowed, out);
    return out;
  }
  // A third sender replaces the second candidate only once that candidate has been quiet for more
  // than 300 s; otherwise the request changes only the count.
  if (Since(now, r.InTime2) > kTrackSecondWindow) {
    Logf(0, " new sub-Master？ [%s](%ld)->[%s](%ld)", FieldText(r.TrackIp2).c_str(),
         static_cast<long>(r.InTime2), sender, static_cast<long>(now));
    SetField(r.TrackIp2, sender);
    r.Count2 = 1;
    r.InTime2 = now;
  }
  return out;
}

}  // namespace tarvex::linked
