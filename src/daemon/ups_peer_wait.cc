// ups_peer_wait.cc - the master's wait for the peers of its UPS units.
#include "ups_peer_wait.h"

#include <optional>
#include <vector>

#include "clock.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "shutdown_lock.h"

namespace tarvex::daemon {
namespace {

// Every take of mymutex here is one of the sequence's (shutdown_lock.h):
// a thread that keeps the mutex must not hold the wait, and with it the
// power-off, for ever.

// The peers still going down, and whether this server is still the
// master; nullopt once the sequence has given the mutex up (then they
// cannot be watched, and the wait ends).
struct PeersLook {
  int going = 0;
  bool master = false;
};
std::optional<PeersLook> LookAtPeers() {
  BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
  if (!lock.locked()) return std::nullopt;
  return PeersLook{OwnUpsPeersGoingDown(), IsMaster(netItem)};
}

// A peer still pending after its order has missed it (the set speaks UDP),
// and while the master waits its 192 keeps the action step from ordering
// it again: it would run on, and the command would go out under it at the
// bound. Each one is sent its order again, alone, as the one-server
// request does: chosen and built under the mutex, sent without it, noted
// under it again.
void OrderStillPendingPeersAgain() {
  std::vector<ServerRequestOne> again;
  {
    BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
    if (!lock.locked()) return;
    int peers[linked::kMaxServers];
    const int n = OwnUpsPeersStillPending(peers, linked::kMaxServers);
    for (int k = 0; k < n; ++k) {
      ServerRequestOne req;
      if (PrepareRequestOne(peers[k], PAVYR_M_POWER_OFF, &req) != 1) continue;
      Logf(req.index, " UPS peers wait...server(%d)[%.16s] still pending: power-off order again",
           req.index, req.msg.name);
      again.push_back(req);
    }
  }
  if (again.empty()) return;
  std::vector<int> sent;
  for (const ServerRequestOne& req : again) sent.push_back(SendRequestOne(&req));
  // Without the mutex the marks stay unwritten; the orders went out.
  BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
  if (!lock.locked()) return;
  for (size_t k = 0; k < again.size(); ++k) NoteRequestOne(&again[k], sent[k]);
}

// The report reads the own record, as the worker's does, under the lock.
void ReportOwnStatus(const OsShutdownOps& ops) {
  if (ops.report_status == nullptr) return;
  BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
  if (lock.locked()) ops.report_status();
}

// While it waits, the master is still the set's master, and everything the
// set hears of it must say so: its reports, its answers to the action-data
// polls for its own record, its answer to another server's claim. A 4
// there would have every server not yet ordered take it for lost and elect
// another master, which would act on these same units beside it.
class MasterWhileWaiting {
 public:
  MasterWhileWaiting() {
    BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
    if (!lock.locked() || !IsMaster(netItem)) return;
    linked::NetItemServer& me = netItem.ServerList[netItem.myIndex];
    saved_ = me.RunFlag;
    held_ = true;
    me.RunFlag = PAVYR_M_MASTER;
  }
  ~MasterWhileWaiting() {
    if (!held_) return;
    // Without the mutex the record keeps what it holds.
    BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
    if (!lock.locked()) return;
    linked::NetItemServer& me = netItem.ServerList[netItem.myIndex];
    // A hand-over meanwhile has set what it announced: that stays.
    if (me.RunFlag == PAVYR_M_MASTER) me.RunFlag = saved_;
  }
  MasterWhileWaiting(const MasterWhileWaiting&) = delete;
  MasterWhileWaiting& operator=(const MasterWhileWaiting&) = delete;

 private:
  bool held_ = false;
  int32_t saved_ = 0;
};

}  // namespace

int64_t OwnUpsWaitLimitSeconds(int32_t ej_timeout_minutes) {
  const int64_t minutes = ej_timeout_minutes > 0 ? ej_timeout_minutes : 0;
  return minutes * 60 + kOwnUpsWaitSlackSeconds;
}

void WaitForOwnUpsPeers(const OsShutdownOps& ops) {
  const int64_t limit = OwnUpsWaitLimitSeconds(pavyr->EJTimeout);
  const int64_t start = MonotonicMs();
  int64_t reported = -1;
  std::optional<MasterWhileWaiting> master;
  for (bool first = true;; first = false) {
    const std::optional<PeersLook> look = LookAtPeers();
    const int64_t passed = (MonotonicMs() - start) / 1000;
    if (!look.has_value()) {
      Logf(0, " UPS peers wait...no daemon mutex: wait over");
      return;
    }
    // The wait is the master's: once the set has another (a hand-over
    // meanwhile), that one orders and waits for these peers, and this
    // server, heard as running while it waits, would hold them up.
    if (!look->master) {
      Logf(0, " UPS peers wait...not master any more: wait over");
      return;
    }
    const int n = look->going;
    if (n == 0) {
      if (!first) Logf(0, " UPS peers are down...(time:%d)", static_cast<int>(passed));
      return;
    }
    if (passed >= limit) {
      Logf(n, " UPS peers wait timeout...(time:%d   result:%d) %d still going down",
           static_cast<int>(limit), static_cast<int>(passed), n);
      return;
    }
    if (first) {
      Logf(n, " UPS peers wait...(%d going down, at most %d s)", n, static_cast<int>(limit));
      master.emplace();
    }
    if (reported < 0 || passed - reported >= kOwnUpsWaitReportSeconds) {
      // The orders of the action steps just run are given their time first.
      if (reported >= 0) OrderStillPendingPeersAgain();
      ReportOwnStatus(ops);
      reported = passed;
    }
    SleepSeconds(1);
  }
}

}  // namespace tarvex::daemon
