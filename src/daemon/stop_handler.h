// stop_handler.h - how the daemon stops on SIGINT, SIGQUIT or SIGTERM.
// Owns: term_main (the daemon main process's id while SIGTERM may end it),
//       the signal thread and the "handler installed" switch.
// Threads: the three signals are blocked in every thread (the mask is set
//          before the first thread starts and inherited); one dedicated
//          thread takes them with sigwait and runs SigTerm there, so the
//          stop steps may lock, log and close like any other code.
//          Forked children restore an empty mask before exec
//          (RestoreChildSignals), so a signal ends them the usual way.
// Errors: none reported; SigTerm ends the process with exit code 0.
//
// Before start-up installs the handler, a signal ends the daemon as the
// default action would. While term_main is cleared (a shutdown has begun:
// the job starters clear it) a signal is only logged and the shutdown goes on.
#pragma once

#include <atomic>
#include <cstdint>

// The daemon main process's id; 0 while SIGTERM must not end the daemon.
extern std::atomic<int32_t> term_main;

namespace tarvex::daemon {

// Blocks SIGINT, SIGQUIT and SIGTERM in the calling thread (and so in every
// thread it creates afterwards) and starts the signal thread. Call before
// the first other thread. True when the thread runs.
bool StartSignalThread();

// Start-up's last step: from now on a signal runs SigTerm. `daemon_name`
// is the name the stop steps look for a second process by.
void InstallStopHandler(const char* daemon_name);

// What the signal thread does with one signal, given the state.
enum class SignalAction { kDefault, kStop, kLogOnly };
SignalAction DecideSignalAction(bool installed, int32_t term_main_value, int32_t own_pid);

// "end...:signal SIGTERM(%d)" and its siblings.
const char* SignalEndFormat(int signal);

}  // namespace tarvex::daemon

// The stop's waits, each bounded, so that it resets the request file well
// before the stop command's SIGKILL (30 s after its SIGTERM), whatever
// another thread keeps: the daemon mutex, 2 bounded attempts of 25 pauses
// of 200 ms in every MutexMode (shutdown_lock.h); the pause when a second
// daemon process runs, 2 s; the cluster API mutex, 20 tries 100 ms apart,
// and its termination, 3 calls 1 s apart (cluster_link.h); a client's lock
// of the request file, 50 tries 100 ms apart (request_file.cc). The calls
// themselves (pidof, the cluster manager's) are not counted.
namespace tarvex::daemon {
inline constexpr int64_t kStopWaitBoundMs = 2 * 25 * 200 + 2000 + 20 * 100 + 2 * 1000 + 50 * 100;
static_assert(kStopWaitBoundMs == 21000);
}  // namespace tarvex::daemon

// The stop steps, then the end of the process (exit code 0). Once a
// shutdown has begun (term_main cleared, also while this waited for the
// daemon mutex) it only logs and returns. Outside the recorded main process
// it skips the steps and ends that process. The daemon mutex is waited for
// within kStopLockRefusals (shutdown_lock.h); past that the steps run
// without it (they change nothing it guards) and the request file is still
// reset.
void SigTerm(int signal);
