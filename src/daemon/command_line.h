// command_line.h - the tarvexd command line: -start, -stop, -status,
// -version, -fconv1, -fconv2, -downrequest and the usage text, and the
// process probes the control commands rely on (pidof).
// Owns: nothing beyond one call; the daemon itself is started by
//       daemon_start (startup.h).
// Threads: the command process is single-threaded; pidofproc is also called
//          by the stop handler's thread in the daemon.
// Errors: exit codes as the command table gives (0, 1 or 3); probes return
//         -1 when nothing (else) runs or the probe could not run.
//
// pidof is run with an argument vector, "/sbin/pidof" first and then
// "pidof" from PATH (current Debian ships it in /bin only).
#pragma once

#include <cstdarg>
#include <string>
#include <vector>

namespace tarvex::daemon {

inline constexpr char kDaemonVersion[] = "03.434";

enum class CommandKind { kStart, kStop, kStatus, kFconv1, kFconv2, kVersion, kDownRequest, kUsage };

struct CommandLine {
  CommandKind kind = CommandKind::kUsage;
  // -downrequest only.
  std::string mode, address, server, code;
};

// The first argument compared whole and case-sensitively. 2 to 4 words
// after the name always give the usage text; -downrequest needs at least
// one code word and joins the first three with single blanks.
CommandLine ParseCommandLine(int argc, const char* const* argv);

// The text after the last '/' of argv[0].
std::string DaemonName(const char* argv0);

// The whole program: reads LogSize, prepares the log, dispatches. Returns
// the exit code (the -start parent and the daemon never return here).
int RunCommandLine(int argc, char** argv);

// Numbers of a pidof output, in order (anything not a digit separates).
std::vector<int> ParsePidList(const std::string& text);
// Of the first two numbers the one that is not `self`; -1 with fewer than
// two numbers (the caller is always one of the processes of its name).
int PickOtherPid(const std::vector<int>& pids, int self);

// Runs pidof for `name`; output (at most max_bytes) in *out. False when no
// probe could be run.
bool RunPidof(const char* name, size_t max_bytes, std::string* out);

// Restores what a forked child must start its program with: an empty signal
// mask and SIGPIPE at its default. Call between fork and exec.
void RestoreChildSignals();

// Bound of -stop: after this many one-second polls without the daemon
// going away the command gives up with a syslog line.
inline constexpr int kStopGiveUpPolls = 90;
// First poll that sends SIGKILL.
inline constexpr int kStopKillFromPoll = 32;

}  // namespace tarvex::daemon

// Another process of `name`: its pid, or -1 when none.
int pidofproc(const char* name);
// Sends `sig` to every other process of `name` (pid > 1, not the caller,
// not in a process group led by the caller). 0 done, -1 nothing to signal.
int pidof_signal(const char* name, int sig);
// The -stop and -status commands; daemon_status returns the exit code.
void daemon_stop(const char* name);
int daemon_status(const char* name);
