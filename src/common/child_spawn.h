// child_spawn.h - starts an outside program as a detached child of the
// daemon: the shutdown jobs (through /bin/sh, their lines are commands) and
// the linked set's programs (an argument vector, no shell).
// Owns: nothing; the caller waits for and reaps the child.
// Threads: any thread; posix_spawn, no fork of a threaded process.
// Errors: -1 with errno set when the child could not be started.
//
// The child starts in a session of its own (a time-out can kill its whole
// group), with standard input, output and error on /dev/null (it never
// blocks on output nobody reads), no other descriptor of the daemon, an
// empty signal mask and default dispositions.
#pragma once

#include <sys/types.h>

namespace tarvex {

// argv is nullptr-terminated; `path` is looked up in PATH when
// `search_path` (as a shell would), else taken as it is.
pid_t SpawnDetachedChild(const char* path, const char* const* argv, bool search_path);

}  // namespace tarvex
