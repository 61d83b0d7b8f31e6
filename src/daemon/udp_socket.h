// udp_socket.h - the daemon's one way to make a socket with retries: the
// console receiver, the client thread, the command sender and -downrequest
// differ only in the policy they pass.
// Owns: the descriptor until it is handed back (UniqueFd).
// Threads: any; the policy and the callbacks belong to the caller.
// Errors: an empty UniqueFd after the last failed attempt; every failure is
//         logged with the caller's texts, nothing else is reported.
#pragma once

#include <cstdint>
#include <functional>

#include "daemon_log.h"
#include "unique_fd.h"

namespace tarvex::daemon {

struct SocketRetry {
  int tries = 1;                // attempts in all
  uint32_t pause_seconds = 1;   // sleep after a failed attempt that is retried
  bool pause_after_last = false;  // sleep after the last failed attempt too
  LogWriter log = nullptr;      // the ring log of the lines below
  // A failed creation: a format with one %s (the error text), logged with
  // errno as the value. `over_text` is used for the last attempt instead
  // (nullptr: `retry_text` again).
  const char* retry_text = nullptr;
  const char* over_text = nullptr;
};

// Makes a descriptor with `open` (-1 and errno on failure), up to r.tries
// attempts. `prepare` (may be empty) sets a new descriptor up and may refuse
// it (false: it is closed and the attempt counts as failed; prepare logs its
// own line). *failed, when given, gets the number of failed attempts.
UniqueFd OpenWithRetries(const SocketRetry& r, const std::function<int()>& open,
                         const std::function<bool(int)>& prepare, int* failed = nullptr);

// The same for an IPv4 datagram socket, close-on-exec.
UniqueFd OpenUdpSocket(const SocketRetry& r, const std::function<bool(int)>& prepare = {},
                       int* failed = nullptr);

}  // namespace tarvex::daemon
