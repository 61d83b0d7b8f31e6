// rig_server.cc - one server of the rig: install root, sandbox, daemon,
// files and network faults.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "rig.h"
#include "temp_root.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

// Bound on each sandbox start and daemon start or stop command, in milliseconds.
constexpr int kStepTimeoutMs = 20000;

// `base` with the keys of `over` replacing or added, as one INI section.
std::string Section(const std::string& name, Keys base, const Keys& over) {
  // Each key of `over` overwrites every entry of `base` with that key, or is appended once if none
  // matched. For example, base {SendPort=6000, TraceMode=ON} with over {TraceMode=OFF, X=1} gives
  // "[Vesk]\nSendPort=6000\nTraceMode=OFF\nX=1\n".
  for (const auto& [k, v] : over) {
    bool replaced = false;
    for (auto& kv : base) {
      if (kv.first == k) {
        kv.second = v;
        replaced = true;
      }
    }
    if (!replaced) base.emplace_back(k, v);
  }
  std::string text = "[" + name + "]\n";
  for (const auto& [k, v] : base) text += k + "=" + v + "\n";
  return text;
}

// The nftables rules of a loss setting; replaces the previous ones.
std::string LossRules(const std::string& own_address, int in_percent, int out_percent) {
  // "numgen random mod 100 < N" drops N %; everything is a plain drop.
  const auto share = [](int percent) {
    // At 100 % the condition is left out, so the rule drops every packet. At 30 it yields "numgen
    // random mod 100 < 30 ".
    return percent >= 100 ? std::string()
                          : "numgen random mod 100 < " + std::to_string(percent) + " ";
  };
  // Declaring then deleting makes the deletion safe when none exists.
  std::string rules =
      "table inet rig_loss_in {}\ndelete table inet rig_loss_in\n"
      "table netdev rig_loss_out {}\ndelete table netdev rig_loss_out\n";
  // Incoming loss spares packets whose source is the server's own address, so its own broadcasts
  // still reach its sockets.
  if (in_percent > 0) {
    rules += "table inet rig_loss_in {\n chain input {\n"
             "  type filter hook input priority 0; policy accept;\n"
             "  ip saddr != " + own_address + " " + share(in_percent) + "drop\n }\n}\n";
  }
  if (out_percent > 0) {
    // The egress hook of eth0 sees what goes on the wire, not the copy of
    // a broadcast the stack keeps for its own sockets.
    rules += "table netdev rig_loss_out {\n chain egress {\n"
             "  type filter hook egress device \"eth0\" priority 0; policy accept;\n"
             "  meta protocol ip " + share(out_percent) + "drop\n }\n}\n";
  }
  // With both percentages 0, only the declare-and-delete lines remain, so applying them removes
  // any earlier loss setting.
  return rules;
}

// The UPS library of the build the daemons come from (TARVEX_BUILD_DIR, as
// for tarvexd), so a benchmark can run the daemons of another build.
std::string UpsLibraryBuild() {
  // An unset or empty TARVEX_BUILD_DIR, or one without the library under src/velkor, falls back to
  // the compiled-in build path.
  const char* build = std::getenv("TARVEX_BUILD_DIR");
  if (build != nullptr && *build != '\0') {
    const std::string there = std::string(build) + "/src/velkor/libvelkor.so";
    if (std::filesystem::exists(there)) return there;
  }
  return TARVEX_RIG_VELKOR_BUILD;
}

}  // namespace

// The address comes from the server's index in the rig. The install root and sandbox directory
// both sit under the server's own directory.
RigServer::RigServer(const Rig& rig, int index, ServerSpec spec, std::string dir)
    : rig_(rig),
      index_(index),
      spec_(std::move(spec)),
      dir_(std::move(dir)),
      root_(dir_ + "/root"),
      sandbox_dir_(dir_ + "/sb"),
      address_(ServerAddress(index)) {}

// The stop script runs only for a sandbox that StartSandbox brought up.
RigServer::~RigServer() { StopSandbox(); }

// Builds the install root before the sandbox starts. It returns false only when the data directory
// or the library link cannot be made.
bool RigServer::PrepareRoot(const RigOptions& options) {
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/data", ec);
  if (ec) return false;
  // An explicit tree in the options takes precedence over the default tree built from them.
  const std::string tree = options.tree.empty() ? DefaultTree(options).Ini() : options.tree;
  Write("data/yr_e_net.ini", tree);
  Write("data/config.vsk",
        Section("Vesk", {{"SendPort", std::to_string(options.port)}, {"TraceMode", "ON"}},
                spec_.config));
  Write("data/snmp.vsk", Section("SNMP", {{"NO_TRAP", "N"}}, spec_.snmp));
  if (options.yrl_edition) Write("data/.Ordemix.vsk", "");
  if (options.ups_library) {
    // create_symlink fails if the link already exists, so this reports failure on a root that was
    // prepared before.
    std::filesystem::create_symlink(UpsLibraryBuild(), root_ + "/libvelkor.so", ec);
    if (ec) return false;
  }
  for (const auto& [rel, content] : spec_.files) Write(rel, content);
  // The capture must exist before StartSandbox, which routes the sandbox's syslog to its socket.
  if (options.syslog) syslog_ = std::make_unique<test::SyslogCapture>(dir_);
  return true;
}

bool RigServer::StartSandbox(int lifeline_fd, std::string* error) {
  const std::string log = dir_ + "/sandbox-start.log";
  const pid_t pid = SpawnProgram(
      {"/bin/bash", test::SandboxScript(), "start", "--dir", sandbox_dir_, "--root", root_,
       "--hostname", spec_.name, "--bridge", "br0", "--addr", address_ + "/24", "--bridge-netns",
       rig_.bridge_netns(), "--gateway", kGatewayAddress, "--lifeline", std::to_string(kPassedFd)},
      log, lifeline_fd);
  // A spawn failure, a non-zero exit or a timeout all report the start script's log as the error.
  if (pid < 0 || WaitChild(pid, kStepTimeoutMs) != 0) {
    *error = "sandbox: " + test::ReadFile(log);
    return false;
  }
  // Set before syslog routing, so a routing failure still leaves the sandbox to be stopped by
  // StopSandbox.
  sandbox_up_ = true;
  if (syslog_ && !test::RouteSandboxSyslog(sandbox_dir_, syslog_->socket_path(), dir_ + "/dev")) {
    *error = "syslog routing";
    return false;
  }
  return true;
}

void RigServer::StopSandbox() {
  if (!sandbox_up_) return;
  // Cleared before the stop script runs, so a second call does nothing.
  sandbox_up_ = false;
  test::RunProgram({"/bin/bash", test::SandboxScript(), "stop", "--dir", sandbox_dir_});
}

// The holder's pid comes from the pid file the sandbox script writes. A missing or unparsable file
// gives 0.
pid_t RigServer::HolderPid() const {
  return static_cast<pid_t>(std::atoi(test::ReadFile(sandbox_dir_ + "/pid").c_str()));
}

// ---- the daemon ----

bool RigServer::Start() {
  // Counts main-loop lines already in the log, so WaitRunning accepts only a line written by this
  // start.
  runs_before_start_ = test::CountOf(Log(), kMainLoopLine);
  std::vector<std::string> argv = {"/usr/bin/env"};
  argv.insert(argv.end(), spec_.env.begin(), spec_.env.end());
  argv.push_back(test::TarvexdPath());
  argv.push_back("-start");
  return test::SandboxExec(sandbox_dir_, argv, true, kStepTimeoutMs).rc == 0;
}

bool RigServer::WaitRunning(int timeout_ms) const {
  return test::WaitFor([&] { return test::CountOf(Log(), kMainLoopLine) > runs_before_start_; },
                       timeout_ms);
}

bool RigServer::Stop() {
  return test::SandboxExec(sandbox_dir_, {test::TarvexdPath(), "-stop"}, false, kStepTimeoutMs)
             .rc == 0;
}

bool RigServer::Restart(int timeout_ms) {
  Kill();
  // Waits up to 5 s for every tarvexd in the sandbox's pid namespace to be gone before starting a
  // new one.
  if (!test::WaitFor([&] { return DaemonPids().empty(); }, 5000)) return false;
  return Start() && WaitRunning(timeout_ms);
}

// Returns how many daemon processes accepted the signal: 0 when none run.
int RigServer::Signal(int sig) const {
  int sent = 0;
  for (pid_t pid : DaemonPids()) sent += kill(pid, sig) == 0 ? 1 : 0;
  return sent;
}

std::vector<pid_t> RigServer::DaemonPids() const {
  const pid_t holder = HolderPid();
  // A holder pid of 0 or less means no sandbox to look into, so the result is no daemons.
  if (holder <= 0) return {};
  return ProcessesInPidNsOf(holder, "tarvexd");
}

// ---- files ----

std::string RigServer::Read(std::string_view rel) const { return test::ReadFile(Path(rel)); }

void RigServer::Write(std::string_view rel, std::string_view content) const {
  const std::string path = Path(rel);
  std::error_code ec;
  // Parent directories such as "data/" are made on demand. Errors here are ignored, and the write
  // itself then meets them.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  test::WriteFile(path, content);
}

bool RigServer::Exists(std::string_view rel) const {
  struct stat st;
  return stat(Path(rel).c_str(), &st) == 0;
}

bool RigServer::WaitForText(std::string_view rel, const std::string& what, int timeout_ms) const {
  return test::WaitFor([&] { return Read(rel).find(what) != std::string::npos; }, timeout_ms);
}

// One entry per line recorded in the sandbox's shutdown.record. The result is empty when nothing
// was recorded.
std::vector<std::string> RigServer::ShutdownCommands() const {
  std::istringstream in(test::ReadFile(sandbox_dir_ + "/shutdown.record"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- commands ----

test::RunResult RigServer::Exec(const std::vector<std::string>& argv, int timeout_ms) const {
  return test::SandboxExec(sandbox_dir_, argv, false, timeout_ms);
}

test::RunResult RigServer::Shell(const std::string& script, int timeout_ms) const {
  return Exec({"/bin/sh", "-c", script}, timeout_ms);
}

BackgroundProcess RigServer::Spawn(const std::vector<std::string>& argv,
                                   const std::string& output) const {
  return BackgroundProcess(sandbox_dir_, argv, output);
}

// ---- network faults ----

bool RigServer::MoveLink(const char* bridge) {
  // The sandbox script records the host-side veth name. Trailing newlines and spaces are trimmed
  // before it is used.
  std::string veth = test::ReadFile(sandbox_dir_ + "/veth");
  while (!veth.empty() && (veth.back() == '\n' || veth.back() == ' ')) veth.pop_back();
  if (veth.empty()) return false;
  return rig_.BridgeExec({"ip", "link", "set", veth, "master", bridge}).rc == 0;
}

// Moving the link to br1 isolates the server's traffic from br0. partitioned_ changes only if the
// move succeeded, and Heal moves it back to br0.
bool RigServer::Partition() {
  if (!MoveLink("br1")) return false;
  partitioned_ = true;
  return true;
}

bool RigServer::Heal() {
  if (!MoveLink("br0")) return false;
  partitioned_ = false;
  return true;
}

bool RigServer::SetLoss(int in_percent, int out_percent) {
  // Out-of-range percentages are rejected before any rules file is written.
  if (in_percent < 0 || in_percent > 100 || out_percent < 0 || out_percent > 100) return false;
  const std::string rules_file = dir_ + "/loss.nft";
  // The rules file is overwritten on each call. Because its rules first drop both loss tables,
  // each call replaces the previous setting rather than adding to it.
  test::WriteFile(rules_file, LossRules(address_, in_percent, out_percent));
  const test::RunResult r = Exec({"/usr/sbin/nft", "-f", rules_file}, kStepTimeoutMs);
  if (r.rc != 0) std::fprintf(stderr, "rig: nft failed: %s\n", r.err.c_str());
  return r.rc == 0;
}

}  // namespace tarvex::rig
