// liveness.cc - last-heard stamps and the worker's liveness pass.
#include "liveness.h"

#include <climits>

#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "net_item_message.h"
#include "set_roles.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

// Tracks when each server was last heard and, once per worker cycle, advances each record's
// silence counter and demotes records that stayed silent too long. MarkHeard stamps both clocks
// and clears RunFlag_checker. LivenessPass increments the counter of each record and skips
// unfixed, stopped-master, ordered-off and expected-silent records. It tolerates rebooting records
// longer and passes the rest to SilentRecord once either the cycle limit or the seconds limit is
// exceeded. SilentRecord turns a silent master into a stopped master and clears MasterIndex if it
// pointed there, or marks the record unfixed once CheckCounter has reached 16. It bumps
// changeCounter unless it returned early for the own record.
bool Rebooting(int32_t run_flag) {
  return run_flag == kRunFlagPendingReboot || run_flag == PAVYR_M_REBOOT;
}

// Servers switched off or waiting for power-on are expected to be silent.
bool ExpectedSilent(int32_t run_flag) {
  return run_flag == kRunFlagOffAfterPowerFail || run_flag == kRunFlagWaitPowerOn ||
         run_flag == PAVYR_M_POWER_FAIL_OFF;
}

// What a silent record `i` becomes.
void SilentRecord(NetItem& t, int i, bool capable) {
  NetItemServer& s = t.ServerList[i];
  const FieldText name(s.name);
  const bool me = SelfInSet(t) && i == t.myIndex;
  if (me) {
    // For its own record it changes nothing while SendIP.Changed is 1, and otherwise acts only on
    // every 512th count of the silence counter.
    if (t.SendIP.Changed == 1 || s.RunFlag_checker % kDeafReportEvery != 0) return;
    if (capable) {
      Logf(0, "YRserver check: [%s] is me. I can't hear!? [last:%ld]", name.c_str(),
           static_cast<long>(s.lastHeard));
    } else {
      // A server that is not master-capable resets its own counter instead of logging, and the
      // unfixed branch below then skips its own record.
      s.RunFlag_checker = 0;
    }
  }
  if (s.RunFlag == PAVYR_M_MASTER) {
    Logf(0, "YRserver check: [%s] status:0x%02x -> PAVYR_M_MASTER_STOPED (%d)", name.c_str(),
         static_cast<unsigned>(s.RunFlag), s.RunFlag_checker);
    s.RunFlag = PAVYR_M_MASTER_STOPED;
    // A stale 192 record must not unseat the master actually elected.
    if (t.MasterIndex == i) t.MasterIndex = kNoItem;
  } else if (t.CheckCounter >= kUnfixedFromCheckCounter && (capable || !me)) {
    Logf(0, "YRserver check: [%s] status:0x%02x -> PAVYR_UNFIXED (%d)", name.c_str(),
         static_cast<unsigned>(s.RunFlag), s.RunFlag_checker);
    s.RunFlag = PAVYR_UNFIXED;
  }
  ++t.changeCounter;
}

}  // namespace

int32_t MonoStamp() { return static_cast<int32_t>(MonotonicMs() / 1000) + 1; }

void MarkHeard(NetItemServer& srv, int32_t wall_now, int32_t mono_now) {
  srv.lastHeard = wall_now;
  srv.lastHeardMono = mono_now;
  srv.RunFlag_checker = 0;
}

int32_t SilenceSeconds(const NetItemServer& srv, int32_t mono_now) {
  // A record never heard counts as the longest silence, so it always exceeds any seconds limit.
  if (srv.lastHeardMono == 0) return INT32_MAX;
  const int64_t d = static_cast<int64_t>(mono_now) - srv.lastHeardMono;
  // The difference is taken in 64 bits; a stamp later than now gives 0, and larger gaps are
  // clamped to INT32_MAX.
  return d < 0 ? 0 : static_cast<int32_t>(d < INT32_MAX ? d : INT32_MAX);
}

void LivenessPass(NetItem& t, int32_t mono_now) {
  const bool capable = MasterCapable(t);
  const SilenceLimits limit = capable ? kMasterCapableLimits : kLinkedTerminalLimits;
  for (int i = 0; i < kMaxServers; ++i) {
    NetItemServer& s = t.ServerList[i];
    if (capable && FieldIs(s.IpAddress, "0.0.0.0")) s.RunFlag = PAVYR_UNFIXED;
    if (s.RunFlag == PAVYR_UNFIXED) {
      if (s.RunFlag_checker < kUnfixedCheckerCap) ++s.RunFlag_checker;
      continue;
    }
    if (s.RunFlag == PAVYR_M_MASTER_STOPED) continue;
    const int32_t before = s.RunFlag_checker;
    if (s.RunFlag_checker < INT32_MAX) ++s.RunFlag_checker;
    // The first two counts after a record was heard never lead to a timeout check.
    if (before < 2) continue;
    if (s.RunFlag == PAVYR_POWEROFF_REQUEST) {
      --s.RunFlag_checker;  // a server ordered off never times out
      continue;
    }
    if (ExpectedSilent(s.RunFlag)) continue;
    const int32_t silence = SilenceSeconds(s, mono_now);
    if (Rebooting(s.RunFlag) && s.RunFlag_checker <= kRebootTolerance.cycles &&
        silence <= kRebootTolerance.seconds) {
      continue;
    }
    if (s.RunFlag_checker <= limit.cycles && silence <= limit.seconds) continue;
    SilentRecord(t, i, capable);
  }
}

}  // namespace tarvex::linked

extern "C" void CheckNetItemServerStatus(void) {
  tarvex::linked::LivenessPass(netItem, tarvex::linked::MonoStamp());
}
