/*
 * Runs the tarvexd command line: it reads the log size and prepares the log mutex, parses argv
 * into a CommandLine and dispatches to start, stop, status, version, file conversion or
 * shutdown-request handlers. Process probes run pidof in a forked child over a pipe, parse the pid
 * list it prints and pick or signal the processes other than the caller. daemon_stop alternates
 * these probes with one-second sleeps, sending SIGTERM first, SIGKILL later and giving up after a
 * bounded number of polls. daemon_status reads the run level from inittab, looks for a matching
 * entry in that level's rc directory and reports whether another process of the name runs.
 */
#include "command_line.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "daemon_log.h"
#include "inifile_io.h"
#include "received_config.h"
#include "startup.h"
#include "udp_link.h"
#include "unique_fd.h"

namespace tarvex::daemon {

namespace {

struct CommandName {
  const char* arg;
  CommandKind kind;
};
// Each option is compared whole. An argument matching none leaves the kind at kUsage.
constexpr CommandName kCommands[] = {
    {"-start", CommandKind::kStart},     {"-stop", CommandKind::kStop},
    {"-status", CommandKind::kStatus},   {"-fconv1", CommandKind::kFconv1},
    {"-fconv2", CommandKind::kFconv2},   {"-version", CommandKind::kVersion},
    {"-downrequest", CommandKind::kDownRequest},
};

// Tries up to 10 times, one second apart. After the tenth failure it returns silently and the
// caller goes on.
void InitLogMutex() {
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (pthread_mutex_init(&logmutex, nullptr) == 0) {
      VeskLocalLog(" Log File Mutex ok", attempt);
      return;
    }
    SleepSeconds(1);
  }
}

void ReadLogSize() {
  char value[INI_VALUE_SIZE] = {};
  ReadConfigFileEx2("config.vsk", "Vesk", "LogSize", value);
  // Reads config.vsk and converts the LogSize text into the byte limit used by the log writer.
  g_LogFileSize = LogFileSizeFromText(value);
}

int ShowUsage(const char* argv0) {
  printf("Usage: %s -{status|start|stop}\n", argv0);
  return 0;
}

}  // namespace

// Threads or the daemon may have blocked signals or ignored SIGPIPE, and exec keeps both. A pidof
// child would otherwise start with them.
void RestoreChildSignals() {
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
}

// For example "a/b/x" gives "x". A name without '/' is returned as is, and a null argv0 gives
// "tarvexd".
std::string DaemonName(const char* argv0) {
  if (argv0 == nullptr) return "tarvexd";
  const char* slash = strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLine cl;
  // argc 1 and argc 3 to 5 always give usage. argc 2 or 6 and more go on to the option lookup, and
  // extra words after a non-downrequest option are ignored.
  if (argc < 2 || (argc >= 3 && argc <= 5)) return cl;
  for (const auto& c : kCommands) {
    if (strcmp(argv[1], c.arg) == 0) cl.kind = c.kind;
  }
  if (cl.kind != CommandKind::kDownRequest) return cl;
  if (argc < 6) {
    cl.kind = CommandKind::kUsage;
    return cl;
  }
  cl.mode = argv[2];
  cl.address = argv[3];
  cl.server = argv[4];
  // At most three code words are joined. For example, "-downrequest m a s c1 c2 c3 c4" gives code
  // "c1 c2 c3", and c4 is dropped.
  for (int i = 5; i < argc && i < 8; ++i) {
    if (i > 5) cl.code += ' ';
    cl.code += argv[i];
  }
  return cl;
}

std::vector<int> ParsePidList(const std::string& text) {
  std::vector<int> pids;
  long current = -1;
  for (char ch : text) {
    if (isdigit(static_cast<unsigned char>(ch))) {
      // Digits build a number and any other character ends it. For example, "123 45\n" gives {123,
      // 45}. The value is clamped at 0x7fffffff so a long digit run cannot overflow the int cast.
      current = (current < 0 ? 0 : current) * 10 + (ch - '0');
      if (current > 0x7fffffff) current = 0x7fffffff;
    } else if (current >= 0) {
      pids.push_back(static_cast<int>(current));
      current = -1;
    }
  }
  if (current >= 0) pids.push_back(static_cast<int>(current));
  return pids;
}

int PickOtherPid(const std::vector<int>& pids, int self) {
  if (pids.size() < 2) return -1;
  // With {500, 612}, a caller of 612 gets 500 and a caller of 500 gets 612. Only the first two
  // pids are considered.
  return pids[0] != self ? pids[0] : pids[1];
}

bool RunPidof(const char* name, size_t max_bytes, std::string* out) {
  out->clear();
  int fds[2];
  // Both ends are close-on-exec, so the only copy pidof keeps after exec is its standard output.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  tarvex::UniqueFd read_end(fds[0]);
  tarvex::UniqueFd write_end(fds[1]);
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    RestoreChildSignals();
    // A daemon started without standard streams may get the pipe's write
    // end as descriptor 1: dup2 onto itself would leave it close-on-exec
    // and pidof's answer would be lost ("no other process").
    if (fds[1] == STDOUT_FILENO) {
      fcntl(STDOUT_FILENO, F_SETFD, 0);
    } else {
      dup2(fds[1], STDOUT_FILENO);
    }
    char* const args[] = {const_cast<char*>("pidof"), const_cast<char*>(name), nullptr};
    execv("/sbin/pidof", args);
    execvp("pidof", args);
    _exit(127);
  }
  // The parent must close its write end, or read would never see end-of-file after pidof exits.
  write_end.reset();
  char buf[4096];
  for (;;) {
    ssize_t n = read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading continues past `max_bytes` and the surplus is discarded. This drains the pipe so
    // pidof cannot block on a full pipe and never be reaped.
    size_t room = max_bytes > out->size() ? max_bytes - out->size() : 0;
    out->append(buf, std::min(room, static_cast<size_t>(n)));
  }
  read_end.reset();
  int status = 0;
  // Retries waitpid on EINTR so the child is always reaped before its status is inspected.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // pidof exits 1 when nothing runs; 127 means neither program was found.
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 127);
}

namespace {

// Every case logs its option first. kUsage and any kind not handled fall through to the usage text
// with exit code 0.
int DispatchCommand(const CommandLine& cl, const std::string& name, const char* argv0) {
  switch (cl.kind) {
    case CommandKind::kStart:
      VeskLocalLog("tarvexd arg(1)=start", 0);
      daemon_start(name.c_str());
      return 0;
    case CommandKind::kStop:
      VeskLocalLog("tarvexd arg(1)=stop", 0);
      daemon_stop(name.c_str());
      return 0;
    case CommandKind::kStatus: {
      VeskLocalLog("tarvexd arg(1)=status", 0);
      int rc = daemon_status(name.c_str());
      VeskLocalLog("tarvexd arg(1)=status end", 0);
      return rc;
    }
    case CommandKind::kFconv1:
      VeskLocalLogJobWork("tarvexd arg(1)=fconv1", 0);
      GetRcvDataFile();
      return 0;
    case CommandKind::kFconv2:
      VeskLocalLogJobWork("tarvexd arg(1)=fconv2", 0);
      return 0;
    case CommandKind::kVersion:
      VeskLocalLog("tarvexd arg(1)=version", 0);
      printf("TOLVEX/YR service version=%s\n", kDaemonVersion);
      fflush(stdout);
      VeskLocalLog("tarvexd arg(1)=version end", 0);
      return 0;
    case CommandKind::kDownRequest:
      VeskLocalLogJobWork("tarvexd arg(1)=downrequest", 0);
      PludShutdownRequest(cl.mode.c_str(), cl.address.c_str(), cl.server.c_str(),
                          cl.code.c_str());
      return 0;
    case CommandKind::kUsage:
      break;
  }
  return ShowUsage(argv0);
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
  // A peer that goes away must not end the daemon through a write.
  signal(SIGPIPE, SIG_IGN);
  // The log size and log mutex are set up before dispatch because every handler logs through them.
  ReadLogSize();
  LogRecordCancel = 0;
  InitLogMutex();
  const std::string name = DaemonName(argc > 0 ? argv[0] : nullptr);
  CommandLine cl = ParseCommandLine(argc, argv);
  return DispatchCommand(cl, name, argc > 0 ? argv[0] : "tarvexd");
}

}  // namespace tarvex::daemon

using namespace tarvex::daemon;

int pidofproc(const char* name) {
  std::string out;
  // Output above 2047 bytes is cut. A failed probe and having no other process both give -1.
  if (!RunPidof(name, 2047, &out)) return -1;
  return PickOtherPid(ParsePidList(out), static_cast<int>(getpid()));
}

int pidof_signal(const char* name, int sig) {
  std::string out;
  // An empty output or one above 1000 bytes signals nothing and returns -1.
  if (!RunPidof(name, 1023, &out) || out.empty() || out.size() > 1000) return -1;
  const int self = static_cast<int>(getpid());
  for (int pid : ParsePidList(out)) {
    // Skips init and lower, the caller itself, and any process whose group id equals the caller's
    // pid.
    if (pid <= 1 || pid == self || getpgid(pid) == self) continue;
    if (kill(pid, sig) == 0) {
      Logf(0, "KILL PID=[%d] Signal=(%d)", pid, sig);
    } else {
      Logf(0, "KILL PID=[%d] Signal=(%d): NG?", pid, sig);
    }
  }
  return 0;
}

void daemon_stop(const char* name) {
  if (pidofproc(name) == -1) {
    syslog(LOG_DAEMON | LOG_WARNING, "%s is not active!\n", name);
    return;
  }
  // `polls` counts one-second sleeps across all rounds. The command gives up once it reaches
  // kStopGiveUpPolls (90).
  int polls = 0;
  while (pidofproc(name) != -1) {
    if (pidof_signal(name, SIGTERM) != 0) {
      syslog(LOG_DAEMON | LOG_WARNING, "unable to SIGTERM [%s]\n", name);
      // A failed round must not spin: wait before asking again.
      tarvex::SleepSeconds(1);
      if (++polls >= kStopGiveUpPolls) break;
      continue;
    }
    // After one SIGTERM it polls once a second. From round 32 on, SIGKILL is sent every second
    // while the process is still found, until it is gone or 90 polls have passed.
    for (int round = 1;; ++round) {
      tarvex::SleepSeconds(1);
      ++polls;
      if (round >= kStopKillFromPoll && pidofproc(name) != -1) {
        syslog(LOG_DAEMON | LOG_WARNING, "Trying to kill[%sd]\n", name);
        pidof_signal(name, SIGKILL);
      }
      if (pidofproc(name) == -1) {
        syslog(LOG_DAEMON | LOG_WARNING, "Stop(Term) successfully[%s]\n", name);
        return;
      }
      if (polls >= kStopGiveUpPolls) break;
    }
    if (polls >= kStopGiveUpPolls) break;
  }
  if (polls >= kStopGiveUpPolls) {
    syslog(LOG_DAEMON | LOG_WARNING, "Stop(Term) gave up after %d s[%s]\n", polls, name);
  }
}

namespace {

// Run level from /etc/inittab: the first character of the first "id:" line
// when it is '1'..'8'; 0 when there is no such line. -1: no file.
int ReadRunLevel(const char* path) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) return -1;
  char line[256];
  int level = 0;
  bool found = false;
  while (fgets(line, sizeof line, f) != nullptr) {
    // Only the first line starting "id:" is used. Its fourth character gives levels 1..8, and
    // anything else there leaves 0. With no such line the function returns -2, and with no file it
    // returns -1.
    if (strncmp(line, "id:", 3) == 0) {
      found = true;
      if (line[3] >= '1' && line[3] <= '8') level = line[3] - '0';
      break;
    }
  }
  fclose(f);
  return found ? level : -2;
}

bool EndsWith(const char* text, const char* tail) {
  size_t n = strlen(text), m = strlen(tail);
  // For example "S99tarvexd" ends with "tarvexd". Any directory entry ending in the name counts,
  // whatever its prefix.
  return n >= m && strcmp(text + n - m, tail) == 0;
}

}  // namespace

int daemon_status(const char* name) {
  int level = ReadRunLevel("/etc/inittab");
  if (level == -1) {
    // Nothing more can be learnt about the installation without the file.
    printf("Unable open inittab file, unable to get install status\n");
    fflush(stdout);
    return 1;
  }
  // With no "id:" line the lookup falls back to rc0.d.
  if (level == -2) {
    printf("Unable Get runlevel, Unable to get install status\n");
    level = 0;
  }
  char dir_path[64];
  snprintf(dir_path, sizeof dir_path, "/etc/rc.d/rc%d.d", level);
  DIR* dir = opendir(dir_path);
  if (dir == nullptr) {
    printf("unable to get installation information\n");
    fflush(stdout);
    return 1;
  }
  bool installed = false;
  while (dirent* e = readdir(dir)) {
    if (EndsWith(e->d_name, name)) installed = true;
  }
  closedir(dir);
  printf(installed ? "%s installed\n" : "%s uninstalled\n", name);
  int rc = 0;
  if (pidofproc(name) != -1) {
    printf("%s running!\n", name);
  } else {
    printf("%s not running!\n", name);
    // 3 marks "not running"; 0 is returned when another process of the name is found.
    rc = 3;
  }
  fflush(stdout);
  return rc;
}
