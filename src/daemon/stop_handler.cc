#include "stop_handler.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "clock.h"
#include "cluster_link.h"
#include "command_line.h"
#include "daemon_log.h"
#include "pav_pc.h"
#include "request_file.h"
#include "shutdown_lock.h"

std::atomic<int32_t> term_main{0};

namespace tarvex::daemon {
namespace {

std::atomic<bool> g_installed{false};
char g_daemon_name[64] = "tarvexd";

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  sigaddset(&set, SIGTERM);
  return set;
}

// As if no handler were installed: the signal's default action.
[[noreturn]] void DefaultAction(int sig) {
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void CloseIfOpen(std::atomic<int32_t>& fd) {
  int old = fd.exchange(-1);
  if (old >= 0) close(old);
}

void* SignalThread(void*) {
  const sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    switch (DecideSignalAction(g_installed.load(), term_main.load(),
                               static_cast<int32_t>(getpid()))) {
      case SignalAction::kDefault:
        DefaultAction(sig);
      case SignalAction::kStop:
        SigTerm(sig);
        break;
      case SignalAction::kLogOnly:
        Logf(term_main.load(), "Signal(%d)!: pid=[%d] ", sig, static_cast<int>(getpid()));
        break;
    }
  }
  return nullptr;
}

// Step a of the stop: the cluster manager's library is released and
// unloaded, within the stop's bound (ClusterApiStopRelease).
void ReleaseClusterLibrary() {
  const int link = huxapi_link.load();
  if (link == kClusterLinkNone) return;
  const auto library =
      static_cast<unsigned>(reinterpret_cast<uintptr_t>(pavyr->ClusterLibHandle.load()));
  Logf(0, "HuxAPI handle:[0x%x]", library);
  ClusterApiStopRelease release;
  if (!release.held()) {
    Logf(0, "HuxAPI busy: a call into the library goes on, left loaded (0x%x)", library);
    return;
  }
  if (link == kClusterLinkConnected) {
    Logf(0, "HuxAPI Terminate...(0x%x)", static_cast<unsigned>(pavyr->ApiHandle.load()));
    release.Terminate(pavyr->ApiHandle.load());
  }
  huxapi_link = kClusterLinkNone;
  Logf(0, "HuxAPI close...(0x%x)", library);
  release.Unload();
}

// The steps taken under the daemon mutex.
void StopSteps() {
  if (pavyr->UpsLibHandle != nullptr) {
    const auto handle = static_cast<unsigned>(reinterpret_cast<uintptr_t>(pavyr->UpsLibHandle));
    Logf(0, "SNMPlib handle:[0x%x]", handle);
    Logf(0, "SNMPlib close...(0x%x)", handle);
    // The library stays loaded: its destructor must not run under threads
    // that may still be inside it.
    pavyr->UpsLibHandle = nullptr;
  }
  if (pidofproc(g_daemon_name) != -1) SleepSeconds(2);
  CloseIfOpen(pavyr->ServerSocket);
  // Its published copy goes first: senders must not keep a number that
  // the next socket or file may take.
  pavyr->SendSocket = -1;
  CloseIfOpen(pavyr->ClientFD);
  CloseIfOpen(pavyr->ClusterSendSocket);
  CloseIfOpen(pavyr->ClusterRecvSocket);
}

// The steps taken after the daemon mutex is released. Both take a lock of
// their own that other threads hold while they wait for the daemon mutex:
// the cluster API lock (the enumeration's callback records each server
// under the daemon mutex) and the request file's lock (a shared-disk
// command reads the linked set under it). Taken under the daemon mutex
// they would deadlock the stop.
void StopStepsAfterRelease() {
  ReleaseClusterLibrary();
  EndApiShareMem();
  EndCommonShareMem();
}

}  // namespace

SignalAction DecideSignalAction(bool installed, int32_t term_main_value, int32_t own_pid) {
  if (!installed) return SignalAction::kDefault;
  if (term_main_value != 0 && term_main_value == own_pid) return SignalAction::kStop;
  return SignalAction::kLogOnly;
}

const char* SignalEndFormat(int signal) {
  switch (signal) {
    case SIGINT: return "end...:signal SIGINT(%d)";
    case SIGQUIT: return "end...:signal SIGQUIT(%d)";
    case SIGTERM: return "end...:signal SIGTERM(%d)";
    default: return "end...:signal ?(%d)";
  }
}

bool StartSignalThread() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t tid;
  if (pthread_create(&tid, nullptr, SignalThread, nullptr) != 0) return false;
  pthread_detach(tid);
  return true;
}

void InstallStopHandler(const char* daemon_name) {
  strncpy(g_daemon_name, daemon_name, sizeof g_daemon_name - 1);
  g_installed = true;
}

}  // namespace tarvex::daemon

void SigTerm(int signal) {
  using namespace tarvex::daemon;
  const int pid = static_cast<int>(getpid());
  Logf(term_main.load(), "Signal(%d)!: pid=[%d] ", signal, pid);
  int32_t recorded = 0;
  bool stop = false;
  {
    // Bounded (shutdown_lock.h): a thread that keeps the mutex must not
    // hold the stop past the stop command's patience. Without the mutex the
    // steps run all the same; none of them changes what it guards.
    StopLockBudget().Reset();
    BoundedMyMutexLock lock(StopLockBudget(), mutex_site::kStopHandler);
    // Looked at again under the mutex: a shutdown may have begun (the job
    // starters clear term_main) while this waited for it. Then the daemon
    // must stay up to finish that shutdown.
    recorded = term_main.load();
    stop = recorded == pid && pavyr != nullptr;
    if (stop) StopSteps();
  }
  // Released first: these steps take locks that other threads hold while
  // they wait for mymutex (see StopStepsAfterRelease).
  if (stop) StopStepsAfterRelease();
  if (recorded == 0) return;
  Logf(pid, SignalEndFormat(signal), pid);
  _exit(0);
}
