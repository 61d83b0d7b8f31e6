// process_runner.h - runs the built tarvexd (directly or inside a sandbox
// made by scripts/sandbox.sh) and collects its exit code and output.
#pragma once

#include <string>
#include <vector>

namespace tarvex::test {

struct RunResult {
  int rc = -1;  // exit code; 128 + signal when killed; -1 not run
  std::string out, err;
};

// Runs argv (argv[0] a path) with standard output and error captured; with
// `detach_output` both go to /dev/null (for commands that leave a daemon
// holding them). Gives up (SIGKILL) after timeout_ms.
RunResult RunProgram(const std::vector<std::string>& argv, bool detach_output = false,
                     int timeout_ms = 60000);

// The built daemon and the sandbox runner.
std::string TarvexdPath();
std::string SandboxScript();

// A command inside the sandbox whose state directory is `dir` (see
// scripts/sandbox.sh); Sandbox and the multi-server rig both go through it.
RunResult SandboxExec(const std::string& dir, const std::vector<std::string>& argv,
                      bool detach_output = false, int timeout_ms = 60000);

// Gives the sandbox of `dir` a fresh /dev holding the real entries again,
// with /dev/log bound to `socket_path` (a syslog capture's socket), so the
// daemon's syslog lines reach the test. Only the sandbox's own mount
// namespace changes. `scratch` is a directory the test owns.
bool RouteSandboxSyslog(const std::string& dir, const std::string& socket_path,
                        const std::string& scratch);

// One sandbox around a private install root; stopped and removed on scope exit.
class Sandbox {
 public:
  // init_layout false: no /etc/inittab and no /etc/rc.d in the sandbox.
  Sandbox(const std::string& root, const std::string& hostname, bool init_layout = true);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ok() const { return ok_; }
  RunResult Exec(const std::vector<std::string>& argv, bool detach_output = false,
                 int timeout_ms = 60000) const;
  // tarvexd with one or more arguments.
  RunResult Tarvexd(const std::vector<std::string>& args, bool detach_output = false) const;
  // A shell command inside the sandbox (test-written text only).
  RunResult Shell(const std::string& script, int timeout_ms = 60000) const;
  // RouteSandboxSyslog for this sandbox.
  bool RouteSyslog(const std::string& socket_path, const std::string& scratch) const;

 private:
  std::string dir_;
  bool ok_ = false;
};

}  // namespace tarvex::test
