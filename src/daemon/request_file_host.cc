// request_file_host.cc - the serve step bound to the daemon: the cluster
// state of PavPc, syslog, and the shared-disk status file from netItem.
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "clock.h"
#include "cluster_link.h"
#include "net_item.h"
#include "pav_pc.h"
#include "request_file.h"
#include "request_serve.h"
#include "share_disk.h"
#include "unique_fd.h"
#include "vesk_log.h"

namespace tarvex::daemon {
namespace {

using tarvex::linked::NetItem;

constexpr int kShareDiskOpenAttempts = 12;
constexpr mode_t kShareDiskMode = 0640;

ServeView DaemonView() {
  ServeView v;
  // Linked means the cluster manager's API library is bound (connected or not).
  v.cluster_linked = huxapi_link.load() != kClusterLinkNone;
  const PavPc* pc = pavyr;
  if (pc == nullptr) return v;
  v.cluster_switch = pc->cluster;
  v.flags.ClusterNotice = pc->ClusterNotice.load();
  v.flags.ClusterAccepted = pc->ClusterAccepted.load();
  v.flags.ClusterNoticeStep = pc->ClusterNoticeStep.load();
  v.flags.ClusterKind = pc->ClusterKind.load();
  v.flags.Reboot = pc->Reboot.load();
  return v;
}

// How a take of mymutex goes. The main loop's pass takes it only when it is
// free: the action step may keep it across a whole UPS command sequence, and
// the pass's one-second rhythm (the decision, the start of the jobs) must
// not stall behind it, in either MutexMode. GetShareDisk, called on its own,
// waits for it.
enum class Take { kIfFree, kWait };

class PassLock {
 public:
  PassLock(Take how, int site)
      : site_(site),
        rc_(how == Take::kWait ? PavyrMutexLockWaiting(&mymutex, site) : MyMutexTryFree(site)) {}
  ~PassLock() { pavyr_pthread_mutex_unlock(&mymutex, rc_, site_); }
  PassLock(const PassLock&) = delete;
  PassLock& operator=(const PassLock&) = delete;
  bool locked() const { return rc_ == 0; }

 private:
  int site_;
  int rc_;
};

bool DaemonApplyFlags(const ClusterNoticeFlags& f, uint32_t which) {
  PavPc* pc = pavyr;
  if (pc == nullptr) return true;
  // Plain words, stored without mymutex: the action step may keep it for
  // minutes across UPS commands, longer than a client waits for its answer,
  // and a notice left for a later pass would be lost with the client's
  // give-up. The schedule thread's reboot request claims Reboot with one
  // compare-and-swap (web_request.cc), so a store here cannot fall between
  // its look and its set.
  // The decision reads Kind and Step once Accepted is seen: set it last.
  if (which & kSetReboot) pc->Reboot.store(f.Reboot);
  if (which & kSetClusterKind) pc->ClusterKind.store(f.ClusterKind);
  if (which & kSetClusterNoticeStep) pc->ClusterNoticeStep.store(f.ClusterNoticeStep);
  if (which & kSetClusterNotice) pc->ClusterNotice.store(f.ClusterNotice);
  if (which & kSetClusterAccepted) pc->ClusterAccepted.store(f.ClusterAccepted);
  return true;
}

void DaemonSyslog(const char* text) { syslog(LOG_DAEMON | LOG_WARNING, "%s\n", text); }

int32_t DaemonCPort() {
  const PavPc* pc = pavyr;
  return pc != nullptr ? pc->CPort : 0;
}

bool DaemonTrace() {
  const PavPc* pc = pavyr;
  return pc != nullptr && pc->TraceMode == 1;
}

// A busy mutex counts as "not ready yet": the request waits for a later
// pass, within its own deadline.
bool ShareDiskReady(Take how) {
  PassLock lock(how, mutex_site::kShareDiskSnapshot);
  if (!lock.locked()) return false;
  const bool master = ShareDiskMasterRules(netItem, DaemonCPort());
  return netItem.CheckCounter >= ShareDiskThreshold(master);
}

bool DaemonShareDiskReady() { return ShareDiskReady(Take::kIfFree); }

// Writes the image to a temporary file next to the target and renames it
// into place, so a client never copies a half-written file.
int WriteShareDiskImage(const std::string& image) {
  const std::string path = ShareDiskFilePath();
  const std::string tmp = path + ".tmp";
  tarvex::UniqueFd fd;
  for (int attempt = 0; attempt < kShareDiskOpenAttempts; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    fd.reset(open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kShareDiskMode));
    if (fd.valid()) break;
  }
  if (!fd.valid()) {
    LogF(0, "open(SHARE_DK.VSK) err:%s", std::strerror(errno));
    return 5;
  }
  const ssize_t n = image.empty() ? 0 : write(fd.get(), image.data(), image.size());
  if (n != static_cast<ssize_t>(image.size())) {
    LogF(0, "write(SHARE_DK.VSK) err:%s", n < 0 ? std::strerror(errno) : "short write");
    fd.reset();
    unlink(tmp.c_str());
    return 5;
  }
  fd.reset();
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    LogF(0, "write(SHARE_DK.VSK) err:%s", std::strerror(errno));
    unlink(tmp.c_str());
    return 5;
  }
  return 0;
}

int WriteShareDisk(Take how) {
  // A snapshot under the daemon mutex: the worker changes the table while
  // the scan runs.
  auto snapshot = std::make_unique<NetItem>();
  {
    PassLock lock(how, mutex_site::kShareDiskSnapshot);
    if (!lock.locked()) return kShareDiskLater;
    *snapshot = netItem;
  }

  const bool master = ShareDiskMasterRules(*snapshot, DaemonCPort());
  const ShareDiskScan scan = ScanShareDisk(*snapshot, master);
  if (DaemonTrace()) {
    for (const ShareDiskSkip& s : scan.skipped) {
      const char* name = snapshot->SnmpList[s.index].name;
      switch (s.why) {
        case ShareDiskSkip::kOtherGroup:
          LogF(0, "GetShareDisk: [%s(%d)]は除外(非制御)", name, s.index);
          break;
        case ShareDiskSkip::kTooShort:
          LogF(0, "GetShareDisk: [%s(%d)]は除外!?", name, s.index);
          break;
        case ShareDiskSkip::kUnrelated:
          LogF(0, "GetShareDisk: [%s(%d)]は除外(無関連)", name, s.index);
          break;
      }
    }
  }
  {
    // The last states only pace the "access" lines: with the mutex busy
    // they are kept for the next request, which logs a change again.
    PassLock lock(how, mutex_site::kShareDiskUpdate);
    for (const ShareDiskEntry& e : scan.entries) {
      if (lock.locked()) {
        int32_t& last = netItem.SnmpList[e.index].shareDiskStatus;
        if (last != e.status.status) {
          last = e.status.status;
          LogF(e.status.rule, "access (Ip=%s State=%d)", e.record.IpAddress, e.status.status);
        }
      }
      LogF(0, "UpsData(Ip=%s State=%d)", e.record.IpAddress, e.status.status);
    }
  }
  return WriteShareDiskImage(ShareDiskFileImage(scan));
}

int DaemonWriteShareDisk() { return WriteShareDisk(Take::kIfFree); }

const ServeHooks kDaemonHooks{DaemonView, DaemonApplyFlags, DaemonSyslog, DaemonShareDiskReady,
                              DaemonWriteShareDisk};

}  // namespace

const ServeHooks& DaemonServeHooks() { return kDaemonHooks; }

}  // namespace tarvex::daemon

int GetShareDisk() {
  using tarvex::daemon::Take;
  if (!tarvex::daemon::ShareDiskReady(Take::kWait)) return 6;
  return tarvex::daemon::WriteShareDisk(Take::kWait);
}
