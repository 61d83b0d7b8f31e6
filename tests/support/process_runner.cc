/*
 * Starts helper programs for tests and collects their exit code and output. RunProgram forks,
 * points the child's standard output and error at pipes or /dev/null and execs argv, then reads
 * both pipes until they close or a deadline passes, and waits for the child under that same
 * deadline, killing it when time is up. Sandbox and SandboxExec wrap scripts/sandbox.sh's start,
 * exec and stop around a temporary state directory, and RouteSandboxSyslog rebuilds /dev inside
 * the sandbox.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace tarvex::test {

namespace {

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

}  // namespace

// The environment wins (a test run against another tree); the trees this
// runner was built from are the fallback.
std::string TarvexdPath() {
  return EnvOr("TARVEX_BUILD_DIR", TARVEX_BUILD_TREE) + "/src/daemon/tarvexd";
}

std::string SandboxScript() {
  return EnvOr("TARVEX_SOURCE_DIR", TARVEX_SOURCE_TREE) + "/scripts/sandbox.sh";
}

RunResult RunProgram(const std::vector<std::string>& argv, bool detach_output, int timeout_ms) {
  RunResult r;
  int out[2], err[2];
  // O_CLOEXEC keeps these pipe ends out of the exec'd program; the dup2 copies at 1 and 2 carry no
  // close-on-exec flag, so only those survive exec.
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  pid_t pid = fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited across fork and exec, so the child clears whatever the test
    // thread had blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (detach_output) {
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
    } else {
      dup2(out[1], 1);
      dup2(err[1], 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails; the parent then sees rc 127.
    _exit(127);
  }
  // The parent must drop its write ends, or read would never see end of file.
  close(out[1]);
  close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // 0 is end of file and below 0 an error; either way that stream is done.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // One deadline covers reading and waiting, so a child that closed its output but keeps running
  // is killed once the remaining time is used up.
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  // A child killed by SIGKILL gives 128 + 9 = 137.
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Sandbox::Sandbox(const std::string& root, const std::string& hostname, bool init_layout) {
  char tmpl[] = "/tmp/tarvex-sb-XXXXXX";
  // On failure dir_ stays empty and ok_ false, and the destructor then does nothing.
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  std::vector<std::string> argv = {"/bin/bash", SandboxScript(), "start", "--dir", dir_,
                                   "--root", root, "--hostname", hostname};
  if (!init_layout) argv.push_back("--no-init-layout");
  RunResult r = RunProgram(argv);
  ok_ = r.rc == 0;
  if (!ok_) fprintf(stderr, "sandbox start failed: %s\n", r.err.c_str());
}

Sandbox::~Sandbox() {
  if (dir_.empty()) return;
  // The sandbox is stopped through its directory before that directory is removed.
  RunProgram({"/bin/bash", SandboxScript(), "stop", "--dir", dir_});
  RunProgram({"/bin/rm", "-rf", dir_});
}

RunResult SandboxExec(const std::string& dir, const std::vector<std::string>& argv,
                      bool detach_output, int timeout_ms) {
  std::vector<std::string> full = {"/bin/bash", SandboxScript(), "exec", "--dir", dir, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full, detach_output, timeout_ms);
}

RunResult Sandbox::Exec(const std::vector<std::string>& argv, bool detach_output,
                        int timeout_ms) const {
  return SandboxExec(dir_, argv, detach_output, timeout_ms);
}

RunResult Sandbox::Tarvexd(const std::vector<std::string>& args, bool detach_output) const {
  std::vector<std::string> argv = {TarvexdPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Exec(argv, detach_output);
}

RunResult Sandbox::Shell(const std::string& script, int timeout_ms) const {
  return Exec({"/bin/sh", "-c", script}, false, timeout_ms);
}

bool Sandbox::RouteSyslog(const std::string& socket_path, const std::string& scratch) const {
  return RouteSandboxSyslog(dir_, socket_path, scratch);
}

bool RouteSandboxSyslog(const std::string& dir, const std::string& socket_path,
                        const std::string& scratch) {
  // The real /dev is bound at scratch before a tmpfs covers /dev, so its entries stay reachable:
  // symlinks are copied, directories and other nodes are bind-mounted back, log is skipped for the
  // bound socket, and scratch is detached at the end; set -e makes the first failing step end the
  // script with a nonzero rc.
  const std::string script =
      "set -e; s=" + scratch + "; mkdir -p $s; mount --rbind /dev $s; "
      "mount -t tmpfs -o mode=0755 tmpfs /dev; "
      "for e in $s/*; do n=${e##*/}; [ \"$n\" = log ] && continue; "
      "if [ -L \"$e\" ]; then ln -s \"$(readlink \"$e\")\" /dev/$n; "
      "elif [ -d \"$e\" ]; then mkdir /dev/$n; mount --rbind \"$e\" /dev/$n; "
      "else touch /dev/$n; mount --bind \"$e\" /dev/$n; fi; done; "
      "touch /dev/log; mount --bind " + socket_path + " /dev/log; umount -l $s";
  const RunResult r = SandboxExec(dir, {"/bin/sh", "-c", script});
  if (r.rc != 0) fprintf(stderr, "syslog routing failed: %s\n", r.err.c_str());
  return r.rc == 0;
}

}  // namespace tarvex::test
