// main_loop.cc - WatchShutdownConditionProc and its passes.
#include "main_loop.h"

#include <unistd.h>

#include <cstring>

#include "clock.h"
#include "cluster_link.h"
#include "daemon_log.h"
#include "event_log.h"
#include "mainloop_seams.h"
#include "pav_pc.h"
#include "power_off_decision.h"
#include "shutdown_jobs.h"

namespace tarvex::daemon {
namespace {

// HuxApiInit arguments of the connection step.
constexpr int kHuxApiVersion = 0x500;
constexpr int kHuxApiTimeout = 5;
// Bit of the local cluster status that says this server is up.
constexpr unsigned kClusterUpBit = 0x02000000;

// Compares only the low four bits. For example, 0x21 gives true and 0x12 gives false.
bool LowNibbleOne(int32_t v) { return (v & 0x0F) == 1; }

// The normal jobs were requested or run while the decision moved on: their
// guard is acknowledged, so they are not started again.
void AcknowledgeNormalJobs() {
  // Retries while the low nibble is still 1. If another thread moves the guard to a value without
  // it, the loop ends without writing.
  AtomicFlag& guard = pavyr->EJState;
  int32_t seen = guard.load();
  while (LowNibbleOne(seen)) {
    if (guard.compare_exchange_weak(seen, kGuardAcknowledged)) return;
  }
}

// If the init fails, nothing is stored and the next pass tries again. If enumeration fails, the
// handle is terminated and the link stays bound, so it is retried as well.
void TryConnect(LoopState& state, const ClusterOps& ops) {
  int handle = 0;
  if (ops.api_init(&handle, kHuxApiVersion, kHuxApiTimeout) != 1) return;
  pavyr->ApiHandle = handle;
  if (ops.enumerate() != 1) {
    ops.api_term(pavyr->ApiHandle.load());
    return;
  }
  if (state.timeout_reported) Seams().syslog_text("%s\n", YR_SLOG_CL_CONNECT_RESTART);
  ops.set_link_state(kClusterLinkConnected);
  Logf(0, "Hux link : GO!");
  Seams().syslog_text("%s\n", YR_SLOG_CL_CONNECT);
}

// The status is logged only when it changes. The call's result is ignored, so a status it leaves
// at 0 counts as cluster down.
void PollLocalStatus(LoopState& state, const ClusterOps& ops) {
  unsigned status = 0;
  ops.server_status(" ", &status);
  if (status != state.last_cluster_status) {
    Logf(static_cast<int>(status), " GetClusterStatus2(HUX_LOCAL_SERVER):0x%x", status);
    state.last_cluster_status = status;
  }
  PavPc& pc = *pavyr;
  if ((status & kClusterUpBit) == 0) {
    pc.ClusterUp = 0;
    pc.ClusterCommOK = 0;
    return;
  }
  pc.ClusterUp = 1;
  char name[32] = {};
  if (ops.send_server_name(name) == 1) {
    // Terminates whatever was copied before it is logged.
    name[sizeof name - 1] = '\0';
    // The OK line is logged only when ClusterCommOK turns to 1.
    if (pc.ClusterCommOK.load() != 1) Logf(0, " Hux Communication : OK [%s]", name);
    pc.ClusterCommOK = 1;
  } else {
    pc.ClusterCommOK = 0;
  }
}

// The 0-to-1 exchange lets only the first call in the daemon's life reach shutdown(). A failure is
// not retried; it only sets ClusterKind to the cluster kind.
void ClusterShutdownOnce() {
  int32_t expected = 0;
  if (!pavyr->ClusterShutdownCalled.compare_exchange_strong(expected, 1)) return;
  if (Seams().cluster.shutdown() == 1) return;
  Logf(0, "...TANVERLOCK shutdown Call NG...**** Skip ! ****");
  pavyr->ClusterKind = kClusterKindCluster;
}

}  // namespace

// For example, a ClusterWaitMin of 2 gives 121 passes and a deadline 121 seconds from now;
// whichever runs out first ends the wait.
LoopState FirstLoopState() {
  LoopState state;
  state.connect_countdown = pavyr->ClusterWaitMin.load() * 60 + 1;
  state.connect_deadline = WallSeconds() + state.connect_countdown;
  return state;
}

void ClusterConnectionStep(LoopState& state) {
  // Once the cluster has accepted, the whole step is skipped, including status polling.
  if (pavyr->ClusterAccepted.load() == 1) return;
  const ClusterOps& ops = Seams().cluster;
  const bool was_bound = ops.link_state() == kClusterLinkBound;
  if (was_bound) TryConnect(state, ops);
  // The countdown drops by one only on passes that began bound and are still not connected. The
  // time-out is reported once.
  if (was_bound && ops.link_state() != kClusterLinkConnected && !state.timeout_reported) {
    if (state.connect_countdown < 1 || WallSeconds() > state.connect_deadline) {
      state.timeout_reported = true;
      Logf(0, "Cluster down?...(timeout:%d) ", pavyr->ClusterWaitMin.load());
      Seams().syslog_text("%s\n", YR_SLOG_CL_CONNECT_ERR);
    } else {
      --state.connect_countdown;
    }
  }
  // Status is also polled on the same pass that just connected.
  if (ops.link_state() == kClusterLinkConnected) PollLocalStatus(state, ops);
}

void ActOnDecision(int32_t decision) {
  PavPc& pc = *pavyr;
  switch (decision) {
    case kStatePowerOff:
    case kStateReboot: {
      // An off order already seen stays, and so does a broken UPS link: the
      // OS shutdown's UPS step reads it to send no command to that UPS. The
      // worker may write either at any moment, hence the exchange.
      int32_t link = pc.LinkStatus.load();
      // Stops at either kept value or once the exchange writes the power-off-ordered state.
      while (link != kLinkStatusOrdered && link != kLinkStatusSnmpError &&
             !pc.LinkStatus.compare_exchange_weak(link, kLinkStatusPowerOffOrdered)) {
      }
      // EndFlag 1 means the sequence has already run, so later passes with the same decision do
      // not start it again.
      if (pc.EndFlag.load() != 1) Seams().os_shutdown();
      return;
    }
    case kStatePowerFailJobs:
    case kStateClusterPowerFailJobs: {
      AcknowledgeNormalJobs();
      const int32_t pfj = pc.PFJState.load();
      // A guard that is idle or above kGuardCountStep starts the jobs; values in between are left
      // alone.
      if (pfj == kGuardIdle || pfj > kGuardCountStep) YrPowerFailShutdownStart2();
      return;
    }
    case kStateNormalJobs:
    case kStateClusterJobs: {
      const int32_t ej = pc.EJState.load();
      if (ej == kGuardIdle || ej > kGuardCountStep) YrCommonShutdownStart2();
      return;
    }
    case kStateClusterRequest:
    case kStateClusterPowerFailWait:
      ClusterShutdownOnce();
      return;
    // A finished guard for the normal jobs returns to idle, so a later decision can start them
    // again.
    default: {
      AcknowledgeNormalJobs();
      int32_t finished = kGuardFinished;
      pc.EJState.compare_exchange_strong(finished, kGuardIdle);
      return;
    }
  }
}

int32_t MainLoopPass(LoopState& state) {
  Seams().serve_request();
  ClusterConnectionStep(state);
  const int32_t decision = CheckPowerOff();
  const int32_t previous = pavyr->DecisionState.load();
  if (decision != previous) {
    Logf(decision, "CheckPowerOff [0x%x]->[0x%x]", previous, decision);
    pavyr->DecisionState = decision;
  }
  // Stamped once, on the first pass whose decision is under way, and never cleared here.
  if (pavyr->ShutdownBegan == 0 && ShutdownUnderWay(decision)) {
    pavyr->ShutdownBegan = static_cast<int32_t>(WallSeconds());
  }
  ActOnDecision(decision);
  return decision;
}

}  // namespace tarvex::daemon

void WatchShutdownConditionProc() {
  using namespace tarvex::daemon;
  Logf(getpid(), "WatchShutdownConditionProc thread start...  pid=%d", static_cast<int>(getpid()));
  LoopState state = FirstLoopState();
  for (;;) {
    MainLoopPass(state);
    tarvex::SleepSeconds(1);
  }
}
