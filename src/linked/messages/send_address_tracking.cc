// send_address_tracking.cc - the send-address tracking of code-set requests.
#include "send_address_tracking.h"

#include <cstdio>

#include "bounded_text.h"
#include "text_format.h"

namespace tarvex::linked {
namespace {

using tarvex::FormatText;

// Seconds from `then` to `now`; a time never set (0) lies far back.
int64_t Since(int64_t now, int64_t then) {
  // Returning INT64_MAX lets every window test (at most 30, 300, 1800 s) treat a never-set time as
  // long past.
  if (then == 0) return INT64_MAX;
  return now - then;
}

// Count starts again from zero, and both stamps move to now. The next 30 s quiet window and the
// 1800 s reset are measured from here. The stamps are truncated to 32 bits.
void Restart(NetItemSendIpTrack& r, int64_t now) {
  r.Count = 0;
  r.SetTime = static_cast<int32_t>(now);
  r.InTime = static_cast<int32_t>(now);
}

template <size_t N>
void Choose(TrackingStep& step, SendIpMove move, const char (&address)[N]) {
  step.move = move;
  // FieldText yields a std::string, so send_ip holds its own copy of the record's text rather than
  // a pointer into the record.
  step.send_ip = FieldText(address).c_str();
}

// The tracked address asked again after the quiet time.
void FromTracked(NetItemSendIpTrack& r, int64_t now, int64_t d, const std::string& send_ip,
                 TrackingStep& step) {
  // Fewer than three requests so far. A repeat within 1800 s of SetTime only refreshes InTime. A
  // later one starts the count over. For example, with SetTime 1000 and a request at 3000, d =
  // 2000 logs the reset.
  if (r.Count < kTrackRequestsToSwitch) {
    if (d <= kTrackResetSeconds) {
      r.InTime = static_cast<int32_t>(now);
      return;
    }
    step.log.push_back(" CODE check reset!");
    Restart(r, now);
    return;
  }
  // Changed alternates between rounds: the first full round moves SendIp to the tracked master and
  // the next one returns it to the saved address.
  if (r.Changed == 0) {
    r.Changed = 1;
    Choose(step, SendIpMove::kToTracked, r.TrackIp);
    step.log.push_back(FormatText(" Change SendIP[%s]->[%s] (%ld)", send_ip.c_str(),
                              step.send_ip.c_str(), static_cast<long>(d)));
  } else {
    r.Changed = 0;
    Choose(step, SendIpMove::kToSaved, r.SavedSendIp);
    step.log.push_back(FormatText(" return SendIP[%s]->[%s] (%ld)", send_ip.c_str(),
                              step.send_ip.c_str(), static_cast<long>(d)));
  }
  step.log.push_back(FormatText(" SET:%ld IN:%ld now:%ld", static_cast<long>(r.SetTime),
                            static_cast<long>(r.InTime), static_cast<long>(now)));
  Restart(r, now);
}

// The second candidate asked: a new master once it keeps asking while the
// tracked one (and, in subordinate mode, record 0) has gone quiet.
void FromSecond(NetItemSendIpTrack& r, const std::string& sender, int64_t now, int64_t last_heard,
                TrackingStep& step) {
  // A request within 300 s of the previous one from the second candidate adds to Count2; otherwise
  // Count2 starts again at 1. Count2 starts at 1, so the switch needs a fourth request in a row,
  // with the tracked sender quiet for more than 180 s (and record 0 as well when last_heard is
  // given).
  if (Since(now, r.InTime2) <= kTrackSecondWindow) {
    ++r.Count2;
    const bool quiet = Since(now, r.InTime) > kTrackMasterSilence &&
                       (last_heard < 0 || Since(now, last_heard) > kTrackMasterSilence);
    if (r.Count2 > kTrackRequestsToSwitch && quiet) {
      step.log.push_back(FormatText(" MasterChange?[%s][%s]->[%s]", FieldText(r.TrackIp).c_str(),
                                FieldText(r.TrackIp2).c_str(), sender.c_str()));
      step.log.push_back(FormatText(" SET:%ld IN:%ld IN2:%ld now:%ld", static_cast<long>(r.SetTime),
                                static_cast<long>(r.InTime), static_cast<long>(r.InTime2),
                                static_cast<long>(now)));
      Restart(r, now);
      SetField(r.TrackIp, sender.c_str());
      r.Changed = 1;
      Choose(step, SendIpMove::kMasterChange, r.TrackIp);
      return;
    }
  } else {
    r.Count2 = 1;
  }
  r.InTime2 = static_cast<int32_t>(now);
}

}  // namespace

TrackingStep TrackSendAddress(NetItemSendIpTrack& r, const std::string& sender, int64_t now,
                              const std::string& send_ip, int64_t last_heard) {
  TrackingStep step;
  // A sender as long as the record's field or longer changes nothing and comes back as kNone.
  if (sender.size() >= sizeof r.TrackIp) return step;
  // The first request ever makes its sender the tracked one. The current SendIp is saved only when
  // no address is saved yet.
  if (FieldEmpty(r.TrackIp)) {
    SetField(r.TrackIp, sender.c_str());
    Restart(r, now);
    r.Changed = 0;
    if (FieldEmpty(r.SavedSendIp)) SetField(r.SavedSendIp, send_ip.c_str());
    step.log.push_back(FormatText(" ! PAVYR_M_CODE_SET_REQUEST from [%s]", sender.c_str()));
  }
  // Count grows on every request, whoever sent it. With SetTime 1000, a request at 1020 (d = 20)
  // only refreshes InTime; one at 1040 (d = 40) goes on to the sender checks.
  ++r.Count;
  const int64_t d = Since(now, r.SetTime);
  if (d <= kTrackQuietSeconds) {
    r.InTime = static_cast<int32_t>(now);
  } else if (FieldIs(r.TrackIp, sender.c_str())) {
    FromTracked(r, now, d, send_ip, step);
  } else if (FieldIs(r.TrackIp2, sender.c_str())) {
    FromSecond(r, sender, now, last_heard, step);
  } else if (Since(now, r.InTime2) > kTrackSecondWindow) {
    step.log.push_back(FormatText(" new sub-Master？ [%s](%ld)->[%s](%ld)",
                              FieldText(r.TrackIp2).c_str(), static_cast<long>(r.InTime2),
                              sender.c_str(), static_cast<long>(now)));
    SetField(r.TrackIp2, sender.c_str());
    r.Count2 = 1;
    r.InTime2 = static_cast<int32_t>(now);
  }
  return step;
}

}  // namespace tarvex::linked
