// ups_peer_wait.cc - the master's wait for the peers of its UPS units.
#include "ups_peer_wait.h"

#include "clock.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "pav_pc.h"

namespace tarvex::daemon {
namespace {

int PeersGoingDown() {
  MyMutexLock lock(mutex_site::kOsShutdown);
  return OwnUpsPeersGoingDown();
}

// The report reads the own record, as the worker's does, under the lock.
// It is the master's report: the set must not elect another master beside
// the one about to command these units.
void ReportOwnStatus(const OsShutdownOps& ops) {
  if (ops.report_status == nullptr) return;
  MyMutexLock lock(mutex_site::kOsShutdown);
  ops.report_status();
}

}  // namespace

int64_t OwnUpsWaitLimitSeconds(int32_t ej_timeout_minutes) {
  const int64_t minutes = ej_timeout_minutes > 0 ? ej_timeout_minutes : 0;
  return minutes * 60 + kOwnUpsWaitSlackSeconds;
}

void WaitForOwnUpsPeers(const OsShutdownOps& ops) {
  const int64_t limit = OwnUpsWaitLimitSeconds(pavyr->EJTimeout);
  const int64_t start = MonotonicMs();
  int64_t reported = -1;
  for (bool first = true;; first = false) {
    const int n = PeersGoingDown();
    const int64_t passed = (MonotonicMs() - start) / 1000;
    if (n == 0) {
      if (!first) Logf(0, " UPS peers are down...(time:%d)", static_cast<int>(passed));
      return;
    }
    if (passed >= limit) {
      Logf(n, " UPS peers wait timeout...(time:%d   result:%d) %d still going down",
           static_cast<int>(limit), static_cast<int>(passed), n);
      return;
    }
    if (first) Logf(n, " UPS peers wait...(%d going down, at most %d s)", n, static_cast<int>(limit));
    if (reported < 0 || passed - reported >= kOwnUpsWaitReportSeconds) {
      ReportOwnStatus(ops);
      reported = passed;
    }
    SleepSeconds(1);
  }
}

}  // namespace tarvex::daemon
