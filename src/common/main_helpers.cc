// main_helpers.cc - the daemon-only Win32-named helpers and the command runner.
#include "main_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "clock.h"
#include "event_log.h"
#include "install_root.h"
#include "vesk_log.h"

extern char** environ;

namespace tarvex {
namespace {

// Longest "<command> <parameters>" text RunCommand3 runs; longer texts are
// refused rather than cut (a cut command is a different command).
constexpr size_t kCommandTextMax = 255;
constexpr int kThreadTries = 10;
constexpr uint32_t kThreadRetryPauseSeconds = 12;
// Exit status of the shell when the command was not found.
constexpr int kShellNotFound = 127;
constexpr int kRunFailed = 5;

// A shell result that means the command did not run to an exit of its own:
// no child, shell could not find the program, or death by a signal.
bool RunFailed(int status) {
  if (status == -1) return true;
  if (WIFSIGNALED(status)) return true;
  return WIFEXITED(status) && WEXITSTATUS(status) == kShellNotFound;
}

// Closes both descriptors that are still open.
struct FdPair {
  int in = -1;
  int out = -1;
  ~FdPair() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
  }
};

bool CopyAll(int in, int out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

int ShellSystem(const char* text) {
  if (text == nullptr) return -1;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return -1;
  // The daemon blocks its stop signals in every thread and may ignore
  // others; the command gets a clean slate.
  sigset_t empty;
  sigset_t defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char sh[] = "sh";
  char dash_c[] = "-c";
  std::string copy(text);
  char* argv[] = {sh, dash_c, copy.data(), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace tarvex

extern "C" {

int Sleep(DWORD ms) {
  // Whole seconds only from one second up, as the callers were written for.
  tarvex::SleepMs(ms >= 1000 ? (ms / 1000) * 1000 : ms);
  return 0;
}

int CopyFile(const char* source, const char* destination, int fail_if_exists) {
  if (source == nullptr || destination == nullptr) return 0;
  tarvex::FdPair fds;
  fds.in = open(source, O_RDONLY | O_CLOEXEC);
  if (fds.in < 0) return 0;
  struct stat src;
  if (fstat(fds.in, &src) != 0 || !S_ISREG(src.st_mode)) return 0;
  struct stat dst;
  const bool exists = stat(destination, &dst) == 0;
  if (fail_if_exists == 1 && exists) return 0;
  // Copying a file onto itself would truncate it first.
  if (exists && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) return 0;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  fds.out = open(destination, flags, src.st_mode & 0777);
  if (fds.out < 0 && exists && unlink(destination) == 0) {
    fds.out = open(destination, flags, src.st_mode & 0777);  // as "cp -f" does
  }
  if (fds.out < 0) return 0;
  if (!tarvex::CopyAll(fds.in, fds.out)) return 0;
  const int out = fds.out;
  fds.out = -1;
  return close(out) == 0 ? 1 : 0;
}

int DeleteFile(const char* path, int /*unused*/) {
  return path != nullptr && unlink(path) == 0 ? 1 : 0;
}

void _endthread(void) { pthread_exit(nullptr); }

int GetLastError(void) { return errno; }

int WSAGetLastError(void) { return errno; }

void* CopyMemory(void* destination, const void* source, size_t length) {
  return memcpy(destination, source, length);
}

void* ZeroMemory(void* address, size_t length) { return memset(address, 0, length); }

int GetReg_VeskDataPathName(char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  const std::string dir = tarvex::DataDir();
  if (dir.size() >= static_cast<size_t>(size)) {
    out[0] = '\0';  // a cut path would name another directory
    return 0;
  }
  memcpy(out, dir.c_str(), dir.size() + 1);
  return 1;
}

void* RunJob(void* text) {
  char* command = static_cast<char*>(text);
  tarvex::LogF(0, "RunJob start...!!");
  tarvex::LogF(errno, "cmd=%s", command);
  const int status = tarvex::ShellSystem(command);
  if (tarvex::RunFailed(status)) {
    tarvex::LogF(errno, " error %s :%d", command, errno);
  } else {
    tarvex::LogF(errno, "system() ret:%d errno:%d", WEXITSTATUS(status), errno);
  }
  free(command);
  return nullptr;
}

int RunCommand3(const char* command, const char* parameters, int async, int* exit_status) {
  if (command == nullptr) command = "";
  if (parameters == nullptr) parameters = "";
  tarvex::LogF(errno, "cmd=%s param=%s", command, parameters);
  if (exit_status != nullptr) *exit_status = 0;

  std::string text = std::string(command) + " " + parameters;
  if (text.size() > tarvex::kCommandTextMax) {
    tarvex::LogF(static_cast<int>(text.size()), "command too long, not run :%d",
                 static_cast<int>(text.size()));
    return tarvex::kRunFailed;
  }

  if (async != 0) {
    char* copy = strdup(text.c_str());
    pthread_t tid{};
    bool started = false;
    int err = copy == nullptr ? ENOMEM : 0;
    for (int i = 0; copy != nullptr && i < tarvex::kThreadTries; ++i) {
      err = pthread_create(&tid, nullptr, RunJob, copy);
      if (err == 0) {
        started = true;
        pthread_detach(tid);
        break;
      }
      if (i + 1 < tarvex::kThreadTries) tarvex::SleepSeconds(tarvex::kThreadRetryPauseSeconds);
    }
    if (!started) {
      syslog(LOG_DAEMON | LOG_WARNING, "%s(RunJob)\n", YR_SLOG_SERVICE_FATAL_ERR);
      tarvex::LogF(err, "RunJob pthread_create error...(%d) %s", err, strerror(err));
      free(copy);
    }
    tarvex::LogF(0, "RunJob_tid(RunJob) = %d", started ? static_cast<int>(tid) : -1);
    return 0;
  }

  const int status = tarvex::ShellSystem(text.c_str());
  if (tarvex::RunFailed(status)) {
    tarvex::LogF(errno, " error %s :%d", text.c_str(), errno);
    if (exit_status != nullptr && status != -1 && WIFSIGNALED(status)) {
      *exit_status = 128 + WTERMSIG(status);
    }
    return tarvex::kRunFailed;
  }
  if (exit_status != nullptr) *exit_status = WEXITSTATUS(status);
  tarvex::LogF(errno, "system() ret:%d errno:%d", WEXITSTATUS(status), errno);
  return 0;
}

}  // extern "C"
