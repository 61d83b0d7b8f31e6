// main_helpers.h - the daemon-only Win32-named helpers and the command runner.
// Owns: nothing between calls; RunCommand3's background thread owns its copy
//       of the command text.
// Threads: any thread of tarvexd.
// Errors: results as documented per call; errno left for GetLastError.
//
// Job lines and the VM manager's command are shell commands by design, so
// RunCommand3 runs them through "/bin/sh -c"; nothing else here uses a shell.
// Children start with an empty signal mask (the daemon blocks SIGTERM and
// friends in every thread).
#pragma once

#include <stddef.h>

#include "win32_helpers.h"

extern "C" {

// Waits through the clock seam: 1000 ms or more waits whole seconds only
// (2500 waits 2 s); below 1000 waits the milliseconds. Returns the result of
// that wait: 0, what sleep and usleep give for a full wait. The seam resumes
// a wait a signal interrupts, so a shorter wait (and another result) cannot
// happen.
int Sleep(DWORD ms);
// 1 copied; 0 when the source is unreadable, when fail_if_exists is set and
// the destination exists, or when the copy fails.
int CopyFile(const char* source, const char* destination, int fail_if_exists);
// 1 when the file was removed, else 0.
int DeleteFile(const char* path, int unused);
void _endthread(void);
int GetLastError(void);
int WSAGetLastError(void);
void* CopyMemory(void* destination, const void* source, size_t length);
void* ZeroMemory(void* address, size_t length);
// Copies the data directory text into out (bounded by size); 1.
int GetReg_VeskDataPathName(char* out, int size);
// Runs "<command> <parameters>" through the shell. async: in a detached
// thread, result 0 at once. Synchronous: *exit_status := exit code and 0, or
// 5 when the command could not be run (no child, shell exit 127 = program
// not found, text longer than 255 characters: not run) or died by a signal
// (*exit_status := 128 + the signal number).
int RunCommand3(const char* command, const char* parameters, int async, int* exit_status);
// Thread body of an asynchronous RunCommand3; frees its malloc'ed text.
void* RunJob(void* text);

}  // extern "C"

namespace tarvex {

// Runs `text` with "/bin/sh -c" in a child that starts with an empty signal
// mask and default dispositions, and waits for it. The wait status as
// system(3) gives it, or -1 (errno set) when no child could be started.
// For shell-by-design texts only (job lines); everything else execs an
// argument vector.
int ShellSystem(const char* text);

}  // namespace tarvex
