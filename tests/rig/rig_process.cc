// rig_process.cc - lifeline, background programs in sandboxes, namespace
// threads and the process scan.
#include "rig_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "process_runner.h"

// Spawned programs get this process's own environment.
extern char** environ;

namespace tarvex::rig {
namespace {

using Clock = std::chrono::steady_clock;

std::string ReadLink(const std::string& path) {
  char buf[128];
  // readlink does not terminate the text, and at most 127 bytes are kept; an error or empty link
  // gives "".
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  return buf;
}

// Two processes share a PID namespace exactly when these link texts are equal; "" when the process
// is gone or unreadable.
std::string PidNsOf(pid_t pid) { return ReadLink("/proc/" + std::to_string(pid) + "/ns/pid"); }

std::string CommOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  const std::string p = std::to_string(pid);
  // This file lists only the children of the main thread, separated by spaces.
  std::ifstream in("/proc/" + p + "/task/" + p + "/children");
  std::vector<pid_t> out;
  long child = 0;
  while (in >> child) out.push_back(static_cast<pid_t>(child));
  return out;
}

bool IsZombie(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t paren = stat.rfind(')');
  // comm may hold ')' or spaces, so the state letter is found two characters after the last ')';
  // an unreadable or short stat counts as a zombie, so vanished processes are left out.
  return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

pid_t ReadPidFile(const std::string& path) {
  std::ifstream in(path);
  long pid = -1;
  if (!(in >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

}  // namespace

Lifeline::Lifeline() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Kept clear of the number it is passed as, so that the passing dup2
  // always makes a fresh, inheritable copy.
  read_fd_ = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
  close(fds[0]);
  // The write end keeps O_CLOEXEC from pipe2, so no spawned program holds it and end of file needs
  // only this process to close it or die.
  write_fd_ = fds[1];
}

Lifeline::~Lifeline() {
  Cut();
  if (read_fd_ >= 0) close(read_fd_);
}

void Lifeline::Cut() {
  // A second call does nothing.
  if (write_fd_ < 0) return;
  close(write_fd_);
  write_fd_ = -1;
}

pid_t SpawnProgram(const std::vector<std::string>& argv, const std::string& output,
                   int pass_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (output.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // Standard error shares standard output's open file, so both append to `output`.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // A dup2 onto another number drops close-on-exec on the copy.
  if (pass_fd >= 0 && pass_fd != kPassedFd) posix_spawn_file_actions_adddup2(&fa, pass_fd, kPassedFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals, whatever the calling thread's mask, so Stop's
  // SIGTERM is not held back by an inherited mask.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // args[0] is used as a path with no PATH search; the pointers point into argv, valid until the
  // call returns.
  const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure through its return value, not errno.
  return rc == 0 ? pid : -1;
}

int WaitChild(pid_t pid, int timeout_ms) {
  // Polls with WNOHANG every 2 ms so the deadline holds; a SIGKILL gives 128 + 9 = 137, and a
  // timeout of 0 still checks once.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // w == 0 means still running and falls through to the deadline check.
    if (w < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

BackgroundProcess::BackgroundProcess(const std::string& sandbox_dir,
                                     const std::vector<std::string>& argv,
                                     const std::string& output) {
  // The pid file names a process inside the sandbox; its PID namespace tells the program apart
  // from nsenter's other children.
  const pid_t holder = ReadPidFile(sandbox_dir + "/pid");
  if (holder <= 0) return;
  const std::string ns = PidNsOf(holder);
  std::vector<std::string> full = {"/bin/bash", test::SandboxScript(), "exec", "--dir",
                                   sandbox_dir, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  outer_ = SpawnProgram(full, output);
  if (outer_ < 0) return;
  // The script execs nsenter, which forks the program into the sandbox's
  // PID namespace; the script's own short-lived helpers live outside it.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (inner_ < 0 && Clock::now() < deadline) {
    for (pid_t child : ChildrenOf(outer_)) {
      if (!ns.empty() && PidNsOf(child) == ns) inner_ = child;
    }
    if (inner_ > 0) break;
    int status = 0;
    // If nsenter ends before the program shows up, its status is kept and both ids stay -1, so
    // ok() is false and Wait returns that status.
    if (waitpid(outer_, &status, WNOHANG) == outer_) {
      status_ = status;
      outer_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Not found in time: inner_ is -1, so Stop sends no SIGTERM, checks once, then SIGKILLs nsenter
  // and waits up to 5 s.
  if (inner_ < 0) Stop(0);
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

// Members start at -1, so the Stop inside the assignment does nothing here.
BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept { *this = std::move(other); }

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this == &other) return *this;
  // Ends the process this object already holds; `other` is left empty so its destructor does not
  // stop the moved process.
  Stop();
  outer_ = other.outer_;
  inner_ = other.inner_;
  status_ = other.status_;
  other.outer_ = -1;
  other.inner_ = -1;
  return *this;
}

bool BackgroundProcess::Running() const {
  if (outer_ < 0) return false;
  siginfo_t info{};
  // WNOWAIT looks without reaping, so a later Wait still gets the status; si_pid stays 0 while the
  // child has not exited.
  return waitid(P_PID, static_cast<id_t>(outer_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

int BackgroundProcess::Wait(int timeout_ms) {
  // After the end, the stored status is returned; on timeout both ids are kept.
  if (outer_ < 0) return status_;
  const int rc = WaitChild(outer_, timeout_ms);
  if (rc >= 0) {
    outer_ = -1;
    inner_ = -1;
    status_ = rc;
  }
  return rc;
}

void BackgroundProcess::Stop(int grace_ms) {
  if (outer_ < 0) return;
  // The signal goes to the program, not nsenter; nsenter then ends and reports it.
  if (inner_ > 0) kill(inner_, SIGTERM);
  // Wait succeeds only once nsenter has ended, which also clears inner_.
  if (Wait(grace_ms) >= 0) return;
  if (inner_ > 0) kill(inner_, SIGKILL);
  kill(outer_, SIGKILL);
  // If this wait also times out, outer_ stays set and the next Stop tries again.
  Wait(5000);
}

bool RunInNetns(const std::string& netns_path, const std::function<void()>& fn) {
  bool joined = false;
  std::thread t([&] {
    const int fd = open(netns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // The network namespace is a per-thread attribute: only this thread
    // moves, and it ends right after.
    joined = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (joined) fn();
  });
  // join before reading `joined` orders the thread's write before the read.
  t.join();
  return joined;
}

// Scans every numeric /proc entry; a process that vanishes mid-scan reads as empty or as a zombie
// and is left out.
std::vector<pid_t> ProcessesInPidNsOf(pid_t member, const std::string& comm) {
  std::vector<pid_t> out;
  const std::string ns = PidNsOf(member);
  if (ns.empty()) return out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Non-numeric entries such as "self" are skipped.
    if (pid <= 0 || *end != '\0') continue;
    const auto p = static_cast<pid_t>(pid);
    if (CommOf(p) == comm && PidNsOf(p) == ns && !IsZombie(p)) out.push_back(p);
  }
  closedir(proc);
  return out;
}

}  // namespace tarvex::rig
