// job_files.cc - reading job files, the command check and the job children.
#include "job_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "child_spawn.h"
#include "clock.h"
#include "daemon_log.h"
#include "event_log.h"
#include "install_root.h"
#include "mainloop_seams.h"
#include "pav_pc.h"
#include "shutdown_jobs.h"

namespace tarvex::daemon {
namespace {

// Caps the candidates built from PATH at 99, so any directory after the 99th is never searched.
constexpr int kPathDirsMax = 99;


// True only when the shared block exists and TraceMode is exactly 1; without it the verbose [CJF]
// lines are not written.
bool TraceOn() { return pavyr != nullptr && pavyr->TraceMode == 1; }

// Both runners and the start-up jobs clear the done-bytes; they may overlap.
std::mutex g_job_done_mutex;

// Returns without locking when the shared block is missing; otherwise the whole JobDone array is
// zeroed under the mutex.
void ClearJobDone() {
  if (pavyr == nullptr) return;
  std::lock_guard<std::mutex> lock(g_job_done_mutex);
  memset(pavyr->JobDone, 0, sizeof pavyr->JobDone);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs count as blanks. For example, "  /usr/bin/foo -x" gives "/usr/bin/foo", and
// a line of blanks gives "".
std::string FirstWord(const char* line) {
  const char* p = line;
  while (IsBlank(*p)) ++p;
  const char* end = p;
  while (*end != '\0' && !IsBlank(*end)) ++end;
  return std::string(p, end);
}

void SyslogPathError(const char* line, const char* kind) {
  // Only "START" selects the start-job text; "END" and any other kind get the end-job text.
  const char* text = strcmp(kind, "START") == 0 ? YR_SLOG_STARTJOB_PATH_ERR : YR_SLOG_ENDJOB_PATH_ERR;
  const std::string msg = std::string(text) + " [" + line + "]";
  Seams().syslog_text("%s\n", msg.c_str());
}

// The check's verdict for a line too long to be a job: reported as a
// command that does not exist, never run.
void ReportTooLong(const JobLine& job, const char* kind) {
  SyslogPathError(job.text.c_str(), kind);
  LogJob(0, "  [CJF] not exist:[%s]", job.text.c_str());
}

// A too-long line is reported through the same path as a missing command, without calling
// CheckJobFile; otherwise only a result of 1 lets the line run.
bool Runnable(const JobLine& job, const char* kind) {
  if (job.too_long) {
    ReportTooLong(job, kind);
    return false;
  }
  return CheckJobFile(job.text.c_str(), kind) == 1;
}

// Retries only on EINTR; any other failure returns a negative value with errno set.
int WaitChild(int pid, int* status) {
  int rc;
  while ((rc = waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return rc;
}

// Arg 1 selects the shared block's EndJobDone, and any other value selects PowerFailEndJobDone,
// matching EndJob's normal and power-fail split.
std::atomic<int32_t>& DoneFlagOf(int arg) {
  return arg == 1 ? pavyr->EndJobDone : PowerFailEndJobDone;
}

}  // namespace

// There is no sleep after the last try, so six failed opens cost five seconds. open_error keeps
// the errno of the last failure only.
JobFile ReadJobFile(const std::string& path) {
  JobFile file;
  FILE* fp = nullptr;
  for (int attempt = 1; attempt <= kJobFileOpenTries; ++attempt) {
    fp = fopen(path.c_str(), "re");
    if (fp != nullptr) break;
    file.open_error = errno;
    if (attempt < kJobFileOpenTries) SleepSeconds(1);
  }
  if (fp == nullptr) return file;
  file.opened = true;
  std::string line;
  bool at_eof = false;
  // Reading stops once 99 lines are kept; anything after them in the file is never read.
  while (!at_eof && static_cast<int>(file.lines.size()) < kJobLinesUsed) {
    line.clear();
    bool ended = false;
    // Characters past kJobLineMax + 2 (257) are dropped, but the rest of the line is still
    // consumed up to its LF, so the next line starts in the right place.
    for (;;) {
      const int c = getc(fp);
      if (c == EOF) {
        at_eof = true;
        break;
      }
      if (c == '\n') {
        ended = true;
        break;
      }
      // Keep no more than the check needs: the longest job line plus a CR.
      if (line.size() < static_cast<size_t>(kJobLineMax) + 2) line.push_back(static_cast<char>(c));
    }
    // EOF with nothing read ends the file, while text before EOF without an LF is still kept as a
    // last line.
    if (!ended && line.empty()) break;
    // A CR before the LF is dropped, so a CRLF file gives the same lines as an LF file.
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    // A line that was empty, or only a CR, is skipped and does not count toward the 99.
    if (line.empty()) continue;
    JobLine job;
    // For example, a 300-character line keeps 257 characters, is marked too_long, and its text is
    // cut to its first 255.
    job.too_long = line.size() > static_cast<size_t>(kJobLineMax);
    job.text = line.substr(0, kJobLineMax);
    file.lines.push_back(std::move(job));
  }
  fclose(fp);
  return file;
}

// argv points into `line`, so `line` must stay alive for the spawn call.
int SpawnJobChild(const std::string& line) {
  const char* const argv[] = {"sh", "-c", line.c_str(), nullptr};
  return SpawnDetachedChild("/bin/sh", argv, false);
}

// For example, a child killed by signal 15 gives 143, and a status that is neither an exit nor a
// signal gives -1.
int JobExitStatus(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace tarvex::daemon

using namespace tarvex::daemon;

extern "C" int CheckJobFile(const char* line, const char* kind) {
  if (line == nullptr) line = "";
  if (kind == nullptr) kind = "END";
  if (TraceOn()) LogJob(0, " [CJF] start! %s", line);
  const std::string command = FirstWord(line);
  // A blank or null line returns 0 here, before anything is logged or sent to syslog.
  if (command.empty()) return 0;

  std::vector<std::string> candidates;
  // A command containing '/' is checked exactly as written, relative to the working directory when
  // it is not absolute, and PATH is not searched.
  if (command.find('/') != std::string::npos) {
    candidates.push_back(command);
  } else if (const char* path = getenv("PATH"); path != nullptr) {
    if (TraceOn()) LogJob(0, " [CJF] buff=%s", path);
    const std::string dirs = path;
    size_t start = 0;
    // Each PATH entry gets "/" plus the command. For example, PATH "/usr/bin:/bin" with "ls" gives
    // "/usr/bin/ls" and then "/bin/ls".
    while (static_cast<int>(candidates.size()) < kPathDirsMax) {
      const size_t colon = dirs.find(':', start);
      candidates.push_back(dirs.substr(start, colon - start) + "/" + command);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  } else {
    candidates.push_back(command);
  }

  for (const std::string& candidate : candidates) {
    if (TraceOn()) LogJob(0, " [CJF] %s", candidate.c_str());
    // The first candidate with execute permission wins, and later ones are not tried.
    if (access(candidate.c_str(), X_OK) == 0) {
      LogJob(0, " [CJF] can exec:[%s]", candidate.c_str());
      return 1;
    }
    if (TraceOn()) LogJob(0, " [CJF] %s can not exec", candidate.c_str());
  }
  // Every candidate failed; this is the same syslog and log pair that a too-long line gets.
  SyslogPathError(line, kind);
  LogJob(0, "  [CJF] not exist:[%s]", line);
  return 0;
}

// All children are started before any is waited for. They are then reaped in start order, so a
// slow first job delays the end logs of the others. A file that cannot be opened and an empty file
// both send the same no-entry syslog text.
void StartJob() {
  ClearJobDone();
  LogJob(getpid(), "StartJob thread start... pid=%d", static_cast<int>(getpid()));
  const JobFile file = ReadJobFile(tarvex::DataPath("upjob.vsk"));
  if (!file.opened) {
    LogJob(file.open_error, "StartJob: file not found...");
    Seams().syslog_text("%s...\n", YR_SLOG_STARTJOB_NO_ENTRY);
    return;
  }
  if (file.lines.empty()) {
    LogJob(0, "StartJob: start job non...");
    Seams().syslog_text("%s...\n", YR_SLOG_STARTJOB_NO_ENTRY);
    return;
  }
  struct Started {
    int pid;
    const JobLine* job;
  };
  // Holds pointers into file.lines, which stay valid because the file is const and not resized
  // while they are used.
  std::vector<Started> started;
  for (size_t i = 0; i < file.lines.size(); ++i) {
    const JobLine& job = file.lines[i];
    // The one-second gap applies before every line but the first, including lines that end up not
    // running.
    if (i > 0) tarvex::SleepSeconds(1);
    LogJob(0, "StartJob: Job[%s] start", job.text.c_str());
    const int pid = Runnable(job, "START") ? SpawnJobChild(job.text) : -1;
    if (pid < 0) {
      LogJob(errno, "StartJob: Job[%s] cannot execute...", job.text.c_str());
      continue;
    }
    started.push_back({pid, &job});
  }
  for (const Started& s : started) {
    int status = 0;
    // If the wait fails, that job's end line is skipped.
    if (WaitChild(s.pid, &status) < 0) continue;
    LogJob(s.pid, "StartJob: Job[%s] end(%d)", s.job->text.c_str(), JobExitStatus(status));
    if (TraceOn() && WIFEXITED(status)) LogJob(s.pid, "waitpid end :%s", s.job->text.c_str());
  }
  LogJob(0, "StartJob: all job started...");
}

void* StartJobProc(void*) {
  StartJob();
  return nullptr;
}

// The done bytes are cleared before the gates, so a runner that returns early still clears them.
// Lines run strictly one after another, each waited for before the next starts, with no gap
// between them.
int EndJob(int arg) {
  LogJob(arg, "EndJob start...!!");
  ClearJobDone();
  const bool normal = arg == 1;
  std::string path;
  if (normal) {
    // Nothing to run: returns 1 without setting the completion flag.
    if (pavyr->EJ == 0) return 1;
    path = tarvex::DataPath("downjob.vsk");
    LogJob(0, "EndJob(normal): start...[%s]", path.c_str());
  } else {
    if (pavyr->PFJ != 2) return 1;
    path = tarvex::DataPath("downjob2.vsk");
    LogJob(0, "EndJob(power fail): start...[%s]", path.c_str());
  }
  const JobFile file = ReadJobFile(path);
  if (!file.opened) {
    LogJob(file.open_error, normal ? "EndJob(normal): file not found... %s"
                                    : "EndJob(power fail): file not found... %s",
            strerror(file.open_error));
    Seams().syslog_text("%s...\n", YR_SLOG_ENDJOB_START_ERR);
    // Returns 0 and leaves the completion flag unset.
    return 0;
  }
  if (file.lines.empty()) {
    // The waiting job thread then runs to its time-out.
    LogJob(0, "EndJob: end job non...");
    Seams().syslog_text("%s...\n", YR_SLOG_ENDJOB_NO_ENTRY);
    // Also returns without setting the completion flag.
    return 1;
  }
  for (const JobLine& job : file.lines) {
    LogJob(0, "StartJob: Job[%s] start", job.text.c_str());
    const int pid = Runnable(job, "END") ? SpawnJobChild(job.text) : -1;
    if (pid < 0) {
      LogJob(errno, "EndJob: Job[%s] cannot execute...", job.text.c_str());
      continue;
    }
    LogJob(pid, "EndJob: job_pid=(%d) watch...", pid);
    int status = 0;
    // If the wait fails, this job's logs are skipped, but the following lines still run.
    if (WaitChild(pid, &status) < 0) continue;
    const int err = errno;
    LogJob(pid, "EndJob: Job[%s] End!(%d)", job.text.c_str(), JobExitStatus(status));
    if (TraceOn()) LogJob(pid, " Job[%s] err(%s)", job.text.c_str(), strerror(err));
    LogJob(pid, WIFEXITED(status) ? "waitpid end :%s" : "waitpid(other) end :%s", job.text.c_str());
  }
  LogJob(0, "EndJob: all job ended...");
  // Set even when some lines were refused or failed: it means the file was processed, not that
  // each job succeeded.
  DoneFlagOf(arg) = 1;
  return 1;
}

void* EndJobProc(void* arg) {
  // The runner argument travels inside the pointer value, so the creator passes an integer cast
  // through intptr_t.
  EndJob(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return nullptr;
}
