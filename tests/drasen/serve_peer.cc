// serve_peer - the daemon's side of the request file in a process of its
// own, for the client library tests: creates the request file, marks the
// service running, runs the main loop's serve step every few milliseconds
// and resets the record when it gets SIGTERM.
//
//   serve_peer [--linked] [--period-ms N] [--share-disk fixture|empty|error]
//              [--time-scale N]
//
// --time-scale N runs the serve step's own clock N times faster than real
// time (its deadlines, such as the one for an answer nobody takes, pass
// in 1/N of their real length); the pauses between passes stay real.
//
// The cluster linkage is a command-line switch here; the shared-disk file
// is written by the daemon's own writer from a small linked set.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "../daemon/reqfile/share_disk_fixture.h"
#include "clock.h"
#include "net_item.h"
#include "pav_pc.h"
#include "request_file.h"
#include "request_serve.h"

namespace {

using tarvex::daemon::ClusterNoticeFlags;
using tarvex::daemon::ServeHooks;
using tarvex::daemon::ServeView;

std::atomic<int> g_stop{0};
int64_t g_time_scale = 1;

int64_t ScaledMonotonicMs() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() * g_time_scale;
}
int64_t RealWallSeconds() { return static_cast<int64_t>(time(nullptr)); }
int64_t NoUptime() { return -1; }
void RealSleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
const tarvex::ClockSource kScaledClock{ScaledMonotonicMs, RealWallSeconds, NoUptime, RealSleepMs};
bool g_linked = false;
bool g_share_disk_error = false;

ServeView PeerView() {
  ServeView v = tarvex::daemon::DaemonServeHooks().view();
  v.cluster_linked = g_linked;
  return v;
}

int PeerWriteShareDisk() {
  if (g_share_disk_error) return 5;
  return tarvex::daemon::DaemonServeHooks().write_share_disk();
}

}  // namespace

int main(int argc, char** argv) {
  int period_ms = 2;
  std::string share_disk = "fixture";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--linked") {
      g_linked = true;
    } else if (arg == "--period-ms" && i + 1 < argc) {
      period_ms = std::atoi(argv[++i]);
    } else if (arg == "--time-scale" && i + 1 < argc) {
      g_time_scale = std::atoi(argv[++i]);
      if (g_time_scale < 1) return 2;
    } else if (arg == "--share-disk" && i + 1 < argc) {
      share_disk = argv[++i];
    } else {
      return 2;
    }
  }
  if (g_time_scale != 1) tarvex::SetClockSource(&kScaledClock);
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop.store(1); };
  sigaction(SIGTERM, &sa, nullptr);

  StartCommonShareMem();
  pavyr->CPort = 9;
  reqfile_test::FillShareDiskFixture(netItem);
  if (share_disk == "empty") netItem.myIndex = tarvex::linked::kNoItem;
  g_share_disk_error = share_disk == "error";
  netItem.CheckCounter = 30;

  if (StartApiShareMem() != 1) return 1;
  MarkApiServiceRunning();
  const ServeHooks& daemon = tarvex::daemon::DaemonServeHooks();
  // Syslog lines are left out: the serve-step tests check them, and this
  // peer must not write into the machine's log.
  const ServeHooks hooks{PeerView, daemon.apply_flags, [](const char*) {},
                         daemon.share_disk_ready, PeerWriteShareDisk};
  while (g_stop.load() == 0) {
    tarvex::daemon::ServeApiRequestWith(hooks);
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
  }
  EndApiShareMem();
  return 0;
}
