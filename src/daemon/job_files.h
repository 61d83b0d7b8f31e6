// job_files.h - the operator's job files and how their lines run:
// data/upjob.vsk (start-up jobs, all in parallel), data/downjob.vsk (normal
// shutdown jobs) and data/downjob2.vsk (power-fail shutdown jobs), one after
// another.
// Owns: reading a job file, the command check, and the job children.
// Threads: StartJob runs in the start-up job thread, EndJob in the runner
//          thread a shutdown-job thread starts; both may run at once.
// Errors: a file that cannot be opened, an empty file and a command that
//         cannot be found are logged and sent to syslog; nothing is retried.
//
// Job lines are shell commands by design (the operator's own files): each
// runnable line runs as "/bin/sh -c <line>" in a child of its own session,
// with standard streams on /dev/null, no inherited descriptor and a default
// signal mask. The parent logs the start, the end and the exit status.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvex::daemon {

inline constexpr int kJobLineMax = 255;   // characters of a job line
inline constexpr int kJobLinesUsed = 99;  // lines used of a file
inline constexpr int kJobFileOpenTries = 6;

struct JobLine {
  std::string text;       // without its line end; empty when too long
  bool too_long = false;  // longer than kJobLineMax: reported, never run
};

struct JobFile {
  bool opened = false;
  int open_error = 0;  // errno of the last open
  std::vector<JobLine> lines;
};

// Opens `path` (up to kJobFileOpenTries tries 1 s apart) and reads its
// lines: a final LF and then a CR are removed, empty lines are skipped, at
// most kJobLinesUsed lines are kept.
JobFile ReadJobFile(const std::string& path);

// Starts "/bin/sh -c <line>" as a job child. The child's pid, or -1.
int SpawnJobChild(const std::string& line);

// Exit status of a waited child as the job log shows it: the exit code, or
// 128 plus the signal number.
int JobExitStatus(int wait_status);

}  // namespace tarvex::daemon

extern "C" {
// 1 when the first word of `line` is an executable command (a path, or found
// through PATH), else 0; `kind` "START" or "END" selects the syslog text.
int CheckJobFile(const char* line, const char* kind);
}

// The start-up jobs: every line of upjob.vsk started, one a second, then
// waited for.
void StartJob();
// Thread body of the start-up job thread.
void* StartJobProc(void* arg);

// The shutdown-job runner: `arg` 1 the normal jobs (downjob.vsk, when EJ is
// 1), otherwise the power-fail jobs (downjob2.vsk, when PFJ is 2). 1 done or
// nothing to do, 0 when the file cannot be opened. Sets the runner's own
// completion flag when every line has run.
int EndJob(int arg);
// Thread body: `arg` is the runner argument as an intptr_t.
void* EndJobProc(void* arg);
