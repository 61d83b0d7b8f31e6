// power_off_decision.cc - the power-off decision and its apply step.
#include "power_off_decision.h"

#include <cstdio>
#include <cstring>

#include "cluster_link.h"
#include "cluster_table.h"
#include "daemon_log.h"
#include "event_log.h"
#include "mainloop_seams.h"
#include "pav_pc.h"
#include "shutdown_jobs.h"

namespace tarvex::daemon {
namespace {

// True only for the two announced kinds; kind 0 (nothing announced yet) keeps the waiting states
// waiting.
bool KindKnown(int32_t kind) { return kind == kClusterKindServer || kind == kClusterKindCluster; }

bool IsState(int32_t s, int32_t a, int32_t b) { return s == a || s == b; }

// After the jobs: with the cluster up this server reports its power-off and,
// unless only this server goes down, waits until every cluster server asks
// for it. True when the decision may go on to the OS shutdown.
bool ClusterAgreesToPowerOff(const DecisionSnapshot& in, ClusterQuery& cluster) {
  // Without cluster communication there is nobody to agree with, so the decision goes straight on.
  if (in.comms != 1) return true;
  cluster.ReportStatus(kClusterStatusPowerOff);
  // A server-only shutdown needs no agreement; otherwise each pass reports again and asks again,
  // and the caller keeps its state until the summary reads power-off.
  return in.kind == kClusterKindServer || cluster.MultiStatus() == kClusterStatusPowerOff;
}

// The next state when no cluster shutdown was accepted and no jobs run, in order of precedence:
// power failure, then control or reboot request, then timed or manual pending, else idle.
int32_t DecideWithoutAcceptedShutdown(const DecisionSnapshot& in, ClusterQuery& cluster,
                                      DecisionResult& out) {
  const int32_t s = in.state;
  if (in.pf == 1) {
    // A power failure without a connected link, or with pfail_cldown 0, is handled locally: the
    // power-fail jobs start at once.
    if (in.link != kClusterLinkConnected || in.pfail_cldown == 0) return kStatePowerFailJobs;
    if (in.pfail_cldown == 1) cluster.ReportStatus(kClusterStatusPowerFail);
    if (in.comms != 1) {
      out.server_only = ServerOnlyChange::kSet;
      return kStateClusterPowerFailWait;
    }
    if (cluster.MultiStatus() == kClusterStatusPowerFail) {
      out.server_only = ServerOnlyChange::kClear;
      return kStateClusterPowerFailWait;
    }
    // Example: wait_count 29 becomes 30 and the state stays; at 30 it becomes 31, which is past
    // kClusterWaitLimit, so this server goes on alone.
    out.wait_count = in.wait_count + 1;
    if (out.wait_count <= kClusterWaitLimit) return s;
    out.server_only = ServerOnlyChange::kSet;
    return kStateClusterPowerFailWait;
  }
  // A timed shutdown with a scheduled reboot becomes a reboot; out.reboot may already be 1 from
  // the mode bit.
  if (in.time == 1 && in.sched_reboot == 1) out.reboot = 1;
  if (in.ctrl == 1 || out.reboot == 1) {
    // With no cluster link the jobs start directly, without a request to the cluster.
    if (in.link == kClusterLinkNone) return kStateNormalJobs;
    cluster.ReportStatus(kClusterStatusDownRequest);
    if (in.comms != 1) {
      out.server_only = ServerOnlyChange::kSet;
      return kStateClusterRequest;
    }
    if (cluster.MultiStatus() == kClusterStatusDownRequest) {
      out.server_only = ServerOnlyChange::kClear;
      return kStateClusterRequest;
    }
    return kStateClusterPending;
  }
  if (in.time == 1 || in.manual == 1) {
    // comms only picks the cluster variant of the same state.
    return in.comms == 1 ? kStateClusterPending : kStatePending;
  }
  return in.comms == 1 ? kStateClusterIdle : kStateIdle;
}

int32_t Decide(const DecisionSnapshot& in, ClusterQuery& cluster, DecisionResult& out) {
  const int32_t s = in.state;
  // Power-off and reboot are final: no later pass leaves them.
  if (s == kStatePowerOff || s == kStateReboot) return s;

  if (IsState(s, kStatePowerFailJobs, kStateClusterPowerFailJobs)) {
    if (in.pfj_state != kGuardFinished) return s;
    return ClusterAgreesToPowerOff(in, cluster) ? kStatePowerOff : s;
  }

  if (IsState(s, kStateNormalJobs, kStateClusterJobs)) {
    if (in.ej_state != kGuardFinished) {
      // A power failure during normal jobs switches to the power-fail jobs and keeps the cluster
      // or local variant.
      if (in.pf == 1) return s == kStateClusterJobs ? kStateClusterPowerFailJobs : kStatePowerFailJobs;
      return s;
    }
    if (!ClusterAgreesToPowerOff(in, cluster)) return s;
    // out.reboot, not in.reboot: the mode bit already counted in DecidePowerOff.
    return out.reboot == 1 ? kStateReboot : kStatePowerOff;
  }

  if (s == kStateClusterPowerFailWait) {
    if (KindKnown(in.kind)) return kStateClusterPowerFailJobs;
    // Countdown example: a 5-minute wait sets 301; later passes lower it, and the pass that sees 1
    // writes 0 and times out, about five minutes at one pass a second.
    if (in.pf_countdown == 0) {
      out.pf_countdown = in.pf_wait_minutes * 60 + 1;
      return kStateClusterPowerFailWait;
    }
    out.pf_countdown = in.pf_countdown - 1;
    if (in.pf_countdown == 1) {
      out.pf_timeout = true;
      return kStateClusterPowerFailJobs;
    }
    return kStateClusterPowerFailWait;
  }

  // An accepted cluster shutdown from any other state also lands here; the announced kind decides
  // whether the jobs start now.
  if (s == kStateClusterRequest || in.accepted == 1) {
    if (KindKnown(in.kind)) return in.pf == 1 ? kStateClusterPowerFailJobs : kStateClusterJobs;
    return in.pf == 1 ? kStateClusterPowerFailWait : kStateClusterRequest;
  }

  return DecideWithoutAcceptedShutdown(in, cluster, out);
}

}  // namespace

// Flags print as 0/1; HUX shows comms-accepted/kind-known, Job the raw guard states of both job
// sets.
std::string FormatCheckLine(const DecisionSnapshot& in, int32_t reboot) {
  char line[256];
  snprintf(line, sizeof line, "Check(Ctrl:%d PF:%d Time:%d Manual:%d Reboot:%d HUX:%d-%d/%d Job:%d-%d)",
           in.ctrl == 1, in.pf == 1, in.time == 1, in.manual == 1, reboot == 1, in.comms == 1,
           in.accepted == 1, KindKnown(in.kind), in.ej_state, in.pfj_state);
  return line;
}

DecisionResult DecidePowerOff(const DecisionSnapshot& in, ClusterQuery& cluster) {
  DecisionResult out;
  out.reboot = in.reboot;
  out.mode = in.mode;
  out.pf_countdown = in.pf_countdown;
  out.wait_count = in.wait_count;
  // The mode bit and the Reboot flag are synchronised both ways: a set bit forces reboot 1, and
  // reboot 1 without the bit adds the bit.
  if (in.mode & kModeRebootBit) {
    out.reboot = 1;
  } else if (in.reboot == 1) {
    out.mode = in.mode | kModeRebootBit;
  }
  out.check_line = FormatCheckLine(in, out.reboot);
  // Decide reads out.reboot, so the synchronisation above must come first.
  out.state = Decide(in, cluster, out);
  return out;
}

// Each atomic is loaded on its own; the decision reads only this copy, so a flag that changes
// during the pass counts at the next pass.
DecisionSnapshot TakeDecisionSnapshot() {
  const PavPc& pc = *pavyr;
  DecisionSnapshot in;
  in.state = pc.DecisionState.load();
  in.mode = pc.Mode.load();
  in.pf = pc.PF.load();
  in.time = pc.Time.load();
  in.manual = pc.Manual.load();
  in.reboot = pc.Reboot.load();
  in.ctrl = pc.Ctrl.load();
  in.sched_reboot = pc.SchedReboot.load();
  in.ej_state = pc.EJState.load();
  in.pfj_state = pc.PFJState.load();
  in.pfail_cldown = pc.pfail_cldown;
  in.link = Seams().cluster.link_state();
  in.comms = pc.ClusterCommOK.load();
  in.accepted = pc.ClusterAccepted.load();
  in.kind = pc.ClusterKind.load();
  in.pf_countdown = pc.PFClusterCountdown.load();
  in.pf_wait_minutes = pc.ClusterPowerFailWait.load();
  in.wait_count = pc.ClusterWaitCount.load();
  return in;
}

void ApplyDecision(const DecisionSnapshot& in, const DecisionResult& out) {
  PavPc& pc = *pavyr;
  // Other threads set these flags too: only ever add what the decision adds.
  if (out.reboot == 1 && in.reboot != 1) pc.Reboot = 1;
  if ((out.mode & kModeRebootBit) && !(in.mode & kModeRebootBit)) pc.Mode.fetch_or(kModeRebootBit);
  // Compares the string with the stored C string, so an unchanged line is logged only once.
  if (out.check_line != pc.LastCheckLine) {
    Logf(0, "%s", out.check_line.c_str());
    snprintf(pc.LastCheckLine, sizeof pc.LastCheckLine, "%s", out.check_line.c_str());
  }
  // The countdown is always written back; the wait count only when it changed.
  pc.PFClusterCountdown = out.pf_countdown;
  if (out.wait_count != in.wait_count) pc.ClusterWaitCount = out.wait_count;
  // fetch_or and fetch_and touch bit 0 only, so bits other threads set stay.
  if (out.server_only == ServerOnlyChange::kSet) pc.ClusterServerOnly.fetch_or(1);
  if (out.server_only == ServerOnlyChange::kClear) pc.ClusterServerOnly.fetch_and(~1);
  if (out.pf_timeout) {
    Logf(0, "Hux ShutDown TimeOut...");
    Seams().syslog_text("%s\n", YR_SLOG_CL_PF_TIMEOUT);
  }
}

}  // namespace tarvex::daemon

namespace {

// Routes the decision's two cluster questions to the daemon's cluster seams.
class DaemonClusterQuery : public tarvex::daemon::ClusterQuery {
 public:
  void ReportStatus(int status) override { tarvex::daemon::Seams().cluster.report_status(status); }
  int MultiStatus() override { return tarvex::daemon::Seams().cluster.multi_status(); }
};

}  // namespace

// One main-loop pass: snapshot, decide, apply, then return the new state to the caller.
int CheckPowerOff() {
  using namespace tarvex::daemon;
  const DecisionSnapshot in = TakeDecisionSnapshot();
  DaemonClusterQuery cluster;
  const DecisionResult out = DecidePowerOff(in, cluster);
  ApplyDecision(in, out);
  return out.state;
}

// Returns 1 when any of the five counts is non-zero; ex is only logged, and a null ex is printed
// as empty.
int CheckCondition(int tim, int auc, int cd, int er, int net, const char* ex) {
  if (pavyr != nullptr && pavyr->TraceMode == 1) {
    tarvex::daemon::Logf(0, "<< CheckCondition( Tim:%d Auc:%d Cd:%d Er:%d Net:%d Ex:%s)", tim, auc, cd,
                         er, net, ex != nullptr ? ex : "");
  }
  return (tim != 0 || auc != 0 || cd != 0 || er != 0 || net != 0) ? 1 : 0;
}
