// rig_process.h - the process plumbing under the multi-server rig: a
// lifeline every sandbox watches, programs started in the background inside
// a sandbox, work done on a thread inside a network namespace, and the
// processes of a sandbox found by name.
// Owns: Lifeline its pipe; BackgroundProcess the process it started (ended
//       on scope exit).
// Threads: construct and use each object from one thread; RunInNetns starts
//          and joins its own short-lived thread.
// Errors: bool / -1 results; nothing throws.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tarvex::rig {

// A pipe whose write end only this process holds (close-on-exec). Sandboxes
// get the read end and end themselves at its end of file, which comes when
// this object goes away or the test process dies, however it dies.
class Lifeline {
 public:
  Lifeline();
  ~Lifeline();
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  bool ok() const { return read_fd_ >= 0 && write_fd_ >= 0; }
  int read_fd() const { return read_fd_; }
  // Lets go of the write end: every sandbox watching it ends.
  void Cut();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// The number a passed descriptor gets in the started program.
inline constexpr int kPassedFd = 3;

// Starts argv[0] (a path) with standard output and error appended to
// `output` ("" = /dev/null) and standard input from /dev/null. With
// `pass_fd` >= 0 that descriptor is handed over as kPassedFd. -1 on failure.
pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& output,
                   int pass_fd = -1);

// Waits for a child; its exit code (128 + signal when killed), or -1 when
// it is still running after timeout_ms (it is left running).
int WaitChild(pid_t pid, int timeout_ms);

// A program running in the background inside a sandbox, started through
// `sandbox.sh exec` (so through nsenter, which stays outside as its parent).
// Stop() (and the destructor) signal the program itself, then wait for it.
class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  BackgroundProcess(const std::string& sandbox_dir, const std::vector<std::string>& argv,
                    const std::string& output);
  ~BackgroundProcess();
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool ok() const { return inner_ > 0; }
  // The program's process id as this process sees it.
  pid_t pid() const { return inner_; }
  bool Running() const;
  // Waits up to timeout_ms for the program to end by itself; its exit code
  // as nsenter reports it, -1 when still running.
  int Wait(int timeout_ms);
  // SIGTERM, then SIGKILL after `grace_ms`; waits for the end.
  void Stop(int grace_ms = 3000);

 private:
  pid_t outer_ = -1;  // nsenter, this process's child
  pid_t inner_ = -1;  // the program inside the sandbox
  int status_ = -1;
};

// Runs fn on a new thread that first joins the network namespace of
// `netns_path` (e.g. /proc/PID/ns/net); sockets fn opens belong to that
// namespace for their whole life, whichever thread uses them later. False
// when the namespace could not be joined (fn is then not run).
bool RunInNetns(const std::string& netns_path, const std::function<void()>& fn);

// Processes named `comm` (the kernel's 15-character command name) whose PID
// namespace is that of process `member` (e.g. a sandbox's first process).
std::vector<pid_t> ProcessesInPidNsOf(pid_t member, const std::string& comm);

}  // namespace tarvex::rig
