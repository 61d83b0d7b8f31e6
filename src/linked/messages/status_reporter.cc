// status_reporter.cc - YRserverReporter: the periodic status report on its
// own schedule, held while the worker is stuck.
#include "status_reporter.h"

#include <pthread.h>

#include <atomic>

#include "clock.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "net_item.h"
#include "pav_pc.h"
#include "set_roles.h"
#include "status_exchange.h"
#include "worker_progress.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_held{false};
std::atomic<uint64_t> g_holds{0};

constexpr int64_t kDone = -1;

struct Report {
  NetItemMessage msg{};
  int32_t run_flag = 0;
  uint64_t seen = 0;  // the own statuses sent before it was read
};

// The report from the table, when mymutex is free right now; else the last
// own status sent, as a report. False: nothing to send. One plain try, not
// the traced pair: in its bounded try-lock mode the pair would wait up to
// 5 s, and the action step may hold the mutex for minutes.
bool TakeReport(Report* out) {
  const OwnStatusSent last = LastOwnStatusSent();
  out->seen = last.seq;
  if (pthread_mutex_trylock(&mymutex) == 0) {
    const bool in_set = SelfInSet(netItem);
    if (in_set) {
      out->msg = BuildPeriodicReport(netItem);
      out->run_flag = OwnRecord(netItem).RunFlag;
    }
    pthread_mutex_unlock(&mymutex);
    return in_set;
  }
  if (!last.valid) return false;
  out->msg = last.msg;
  out->msg.param = 0;
  out->run_flag = last.run_flag;
  return true;
}

// The worker's end condition: once it holds, the worker ends at its next
// cycle and reports no more; the report does not go out meanwhile (the
// worker may still be inside an exchange, or wait for mymutex while the OS
// shutdown sequence holds it).
bool EndCondition(int32_t run_flag) {
  const int32_t phase = pavyr->PavPcStatus.load();
  return run_flag == PAVYR_POWEROFF_REQUEST || run_flag == PAVYR_M_POWER_FAIL_OFF ||
         phase == kPhaseStopping || phase == kPhaseShuttingDown;
}

// True when the report may go (the worker is not stuck), logging the
// change once each way.
bool WorkerMoves(int64_t now) {
  const int64_t still = now - WorkerProgressMs();
  if (still > kWorkerStallLimitMs) {
    if (!g_held.exchange(true)) {
      g_holds.fetch_add(1);
      Logf(static_cast<int>(still / 1000),
           "YRserver report held: worker without progress for %ld sec",
           static_cast<long>(still / 1000));
    }
    return false;
  }
  if (g_held.exchange(false)) Logf(0, "YRserver report resumed: worker moves again");
  return true;
}

// The table shows a set the worker runs in. Asked under one try of
// mymutex; a busy table counts as a set (the worker's start steps take the
// lock, the table's records are fixed at setup).
bool WorkerMayRun() {
  if (pthread_mutex_trylock(&mymutex) != 0) return true;
  const bool runs = WorkerHasSet(netItem);
  pthread_mutex_unlock(&mymutex);
  return runs;
}

// One wake-up at `now`: sends the report when it is due; returns when to
// wake next, or kDone.
int64_t ReporterTurn(int64_t now) {
  switch (CurrentWorkerPhase()) {
    case WorkerPhase::kEnded:
    case WorkerPhase::kNotRunning:
      return kDone;
    case WorkerPhase::kStarting:
      // Where the worker cannot run it may not have marked so yet, or have
      // no thread at all: the report ends rather than wait for it.
      if (!WorkerMayRun()) return kDone;
      return now + kReportPeriodMs;
    case WorkerPhase::kCycling:
      break;
  }
  const OwnStatusSent last = LastOwnStatusSent();
  int64_t since = WorkerCyclingSinceMs();
  if (last.valid && last.at_ms > since) since = last.at_ms;
  if (now < since + kReportPeriodMs) return since + kReportPeriodMs;
  if (!WorkerMoves(now)) return now + kReportPeriodMs;
  Report r;
  if (TakeReport(&r) && !EndCondition(r.run_flag)) SendPeriodicReport(r.msg, r.run_flag, r.seen);
  return now + kReportPeriodMs;
}

}  // namespace

bool StatusReportHeld() { return g_held.load(); }
uint64_t StatusReportHolds() { return g_holds.load(); }

void StopStatusReporter() { g_stop = true; }
void ResetStatusReporter() {
  g_stop = false;
  g_held = false;
}

}  // namespace tarvex::linked

extern "C" void* YRserverReporter(void*) {
  using namespace tarvex::linked;
  while (!g_stop.load()) {
    const int64_t now = tarvex::MonotonicMs();
    const int64_t next = ReporterTurn(now);
    if (next == kDone) break;
    tarvex::SleepMs(static_cast<uint32_t>(next > now ? next - now : 1));
  }
  return nullptr;
}

extern "C" int YRserverWorkerMoving(void) {
  using namespace tarvex::linked;
  if (CurrentWorkerPhase() != WorkerPhase::kCycling) return 0;
  return tarvex::MonotonicMs() - WorkerProgressMs() <= kWorkerStallLimitMs ? 1 : 0;
}
