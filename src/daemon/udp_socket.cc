// udp_socket.cc - socket creation with retries.
#include "udp_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "clock.h"

namespace tarvex::daemon {

// Each attempt hands its new descriptor to fd through reset, so a failed or refused descriptor
// never survives into the next round; the loop ends early only on a prepared success.
UniqueFd OpenWithRetries(const SocketRetry& r, const std::function<int()>& open,
                         const std::function<bool(int)>& prepare, int* failed) {
  int failures = 0;
  UniqueFd fd;
  for (int attempt = 1; attempt <= r.tries; ++attempt) {
    const bool last = attempt == r.tries;
    fd.reset(open());
    if (!fd.valid()) {
      const int err = errno;
      const char* text = last && r.over_text != nullptr ? r.over_text : r.retry_text;
      if (r.log != nullptr && text != nullptr) LogLine(r.log, err, text, strerror(err));
    } else if (!prepare || prepare(fd.get())) {
      break;
    } else {
      fd.reset();
    }
    // Reached only after a failure: with 3 tries that all fail, failures ends at 3 with two
    // pauses, or three when pause_after_last is set.
    ++failures;
    if (!last || r.pause_after_last) SleepSeconds(r.pause_seconds);
  }
  if (failed != nullptr) *failed = failures;
  return fd;
}

UniqueFd OpenUdpSocket(const SocketRetry& r, const std::function<bool(int)>& prepare,
                       int* failed) {
  return OpenWithRetries(
      r, [] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }, prepare, failed);
}

}  // namespace tarvex::daemon
