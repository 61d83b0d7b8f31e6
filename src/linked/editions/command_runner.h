// command_runner.h - runs an outside program of the linked set (the VM
// manager's command) with an argument vector and a time-out, never through
// a shell: the words it gets (a host name from the network tree) reach the
// program as they are.
// Owns: the child process until it is reaped; a background run hands the
//       child to a detached reaper thread (started through the linked
//       seams' create_thread).
// Threads: any thread; no lock is taken or needed.
// Errors: a RunOutcome; nothing throws. A child still running at its
//         time-out is killed with its process group (SIGKILL) and reaped.
//
// The child starts in a session of its own with standard input, output and
// error on /dev/null, no other descriptor of the daemon, an empty signal
// mask and default dispositions. argv[0] is looked up in PATH as a shell
// would. Waits poll the child through the clock seam (clock.h).
#pragma once

namespace tarvex::linked {

enum class RunOutcome : int {
  kExited = 0,      // ran to its end; *exit_status holds its exit code
  kStarted = 1,     // background run: the child is running
  kNotStarted = 2,  // no child (program missing, spawn failed, no argv)
  kTimedOut = 3,    // killed at the time-out
  kSignalled = 4,   // died by a signal; *exit_status := 128 + the signal
};

// Runs argv (nullptr-terminated). Synchronous unless `background`.
RunOutcome RunArgv(const char* const* argv, int timeout_ms, bool background, int* exit_status);

}  // namespace tarvex::linked
