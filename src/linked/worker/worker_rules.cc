// worker_rules.cc - the worker's decisions.
#include "worker_rules.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "bounded_text.h"
#include "daemon_log.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "power_off_inputs.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

// Any index that ValidIndex rejects for kMaxServers reads as no master, whatever its value.
bool NoMaster(int32_t index) { return !ValidIndex(index, kMaxServers); }

// The length of an item's group folder prefix in its path: the path
// without "\<name>", without one or two digits of a numbered device
// folder, and without the 8-byte kind folder name; 0 when none is left.
long FolderPrefix(const NetItemSnmp& u) {
  const std::string_view path(u.path, FieldLength(u.path));
  const long path_len = static_cast<long>(path.size());
  // The 2 covers the backslash and turns a length into the index of the last byte before it.
  // Example: path length 20 and name length 5 give n = 13. If path[13] is a digit and path[12] is
  // not, n becomes 12. Removing the 8-byte kind folder then gives n = 4, so the prefix is bytes 0
  // to 3.
  long n = path_len - static_cast<long>(TreeNameLength(path, {u.name, FieldLength(u.name)})) - 2;
  for (int digits = 0; digits < 2; ++digits) {
    // The range check keeps a name longer than the path from indexing outside it.
    if (n >= 0 && n < path_len && isdigit(static_cast<unsigned char>(u.path[n]))) --n;
  }
  n -= 8;
  // A result of 0 tells LowestWarmUpNumber to skip the device.
  return n < 1 ? 0 : n;
}

}  // namespace

// Lowest index wins the election: a master-capable server takes over when no valid master is
// recorded or its own index is below the master's. A takeover returns at once, so lost_master
// stays false; the recover and no-action cases both go on to compute lost_master.
ElectionStep DecideElection(const ElectionInput& in) {
  ElectionStep out;
  const bool running = in.pav_status == kPhaseRunning;
  // A server whose own flag says not running while the phase is running recovers. It announces
  // itself as master only when no master is recorded and it is capable; otherwise it announces the
  // normal flag, or the cluster variant when a cluster shutdown was accepted.
  if (in.own_run_flag == kRunFlagNotRunning && running) {
    out.action = ElectionAction::kRecover;
    if (NoMaster(in.master_index) && in.master_capable) {
      out.announce = PAVYR_M_MASTER;
    } else {
      out.announce = in.cluster_accepted ? kRunFlagClusterNormal : kRunFlagNormal;
    }
  } else if (running && in.master_capable &&
             (NoMaster(in.master_index) || in.my_index < in.master_index)) {
    out.action = ElectionAction::kTakeOver;
    out.old_master = NoMaster(in.master_index) ? kNoItem : in.master_index;
    return out;
  }
  // The recorded master counts as lost only when it is some other server, its record no longer
  // says master, Ctrl is not 1 and the phase is running.
  out.lost_master = in.master_capable && !NoMaster(in.master_index) &&
                    in.master_index != in.my_index && in.master_run_flag != PAVYR_M_MASTER &&
                    in.ctrl != 1 && running;
  return out;
}

// The checks run in priority order, and the first match decides. A master or power-off-request
// flag passes through unchanged. An accepted cluster shutdown comes next. A nonzero link status or
// pf 1 re-sends run_flag as it is.
int32_t DeriveOwnStatus(const OwnStatusInput& in) {
  const int32_t r = in.run_flag;
  if (r == PAVYR_M_MASTER || r == PAVYR_POWEROFF_REQUEST) return r;
  if (in.cluster_accepted) {
    return in.pf == 1 ? PAVYR_TANVERLOCK_DOWN_START_PF : kRunFlagClusterRequest;
  }
  if (in.link_status != 0 || in.pf == 1) return r;
  // The four further condition words and the expression are not kept.
  const bool condition = CheckCondition(in.time, 0, 0, 0, 0, "") == 1 ||
                         in.shutdown_request == 1 || in.manual == 1;
  // Within the pending states, cluster communication outranks a scheduled or mode reboot.
  if (condition) {
    if (in.cluster_comm) return kRunFlagClusterPending;
    if (in.sched_reboot == 1 || (in.mode & daemon::kModeRebootBit) != 0) return kRunFlagPendingReboot;
    return kRunFlagPending;
  }
  return in.cluster_comm ? kRunFlagClusterNormal : kRunFlagNormal;
}

int32_t LowestWarmUpNumber(const NetItem& t, int32_t current, bool trace) {
  // A server that is not in its own set keeps the caller's value.
  if (!SelfInSet(t)) return current;
  const NetItemServer& me = t.ServerList[t.myIndex];
  bool found = false;
  int32_t value = current;
  for (int k = 0; k < kMaxSnmp; ++k) {
    const NetItemSnmp& u = t.SnmpList[k];
    if (FieldEmpty(u.name) || FieldEmpty(u.IpAddress)) continue;
    const FieldText name(u.name);
    // Only types above kServerTypeLinked and up to kOtherGroupType take part.
    if (u.type <= kServerTypeLinked || u.type > kOtherGroupType) {
      if (trace) Logf(k, "netItem.WarmUpNumberSt skip [%s] type(%d)", name.c_str(), u.type);
      continue;
    }
    const long n = FolderPrefix(u);
    // The device's group folder must be a leading part of this server's own path.
    if (n == 0 || strncmp(u.path, me.path, static_cast<size_t>(n)) != 0) continue;
    // The first matching device replaces `current` even when its number is higher, so `current`
    // survives only when no device matches.
    if (!found) {
      found = true;
      value = u.WarmUpNumber;
      if (trace) Logf(2, "netItem.WarmUpNumberSt -- [%s] (%d)", name.c_str(), value);
    } else if (u.WarmUpNumber < value) {
      value = u.WarmUpNumber;
      if (trace) Logf(2, "netItem.WarmUpNumberSt UP [%s] (%d)", name.c_str(), value);
    }
    // The clamp also raises the running minimum. Example: devices with 5, 0 and 3 give 5, then 1,
    // and the 3 cannot lower 1.
    if (value < 1) {
      value = 1;
      if (trace) Logf(2, "netItem.WarmUpNumberSt -- 1 [%s] (%d)", name.c_str(), value);
    }
  }
  return value;
}

std::string ConsoleTimeText(ConsoleTimeState& st, int32_t value) {
  // A positive time clears the dashes state, so a later 0 writes the dashes again. The same time
  // twice in a row is written only once.
  if (value > 0) {
    st.dashes = false;
    if (value == st.last) return "";
    st.last = value;
    const time_t at = static_cast<time_t>(value);
    struct tm local {};
    localtime_r(&at, &local);
    char text[80];
    snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
  }
  // Zero writes the dashes once per run of zeros. A negative value writes nothing.
  if (value == 0 && !st.dashes) {
    st.dashes = true;
    // The same time coming back after the dashes is written again.
    st.last = 0;
    return kConsoleNoTime;
  }
  return "";
}

}  // namespace tarvex::linked
