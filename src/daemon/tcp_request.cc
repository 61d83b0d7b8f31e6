// tcp_request.cc - the TCP request helper (see tcp_request.h).
#include "tcp_request.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "clock.h"
#include "daemon_log.h"
#include "net_item.h"
#include "unique_fd.h"

namespace tarvex::daemon {
namespace {

// Longest host text looked at (a DNS name is at most 253 characters).
constexpr size_t kHostTextMax = 255;

std::atomic<int32_t> g_send_ms{TcpTimeouts{}.send_ms};
std::atomic<int32_t> g_recv_ms{TcpTimeouts{}.recv_ms};
std::atomic<int32_t> g_deadline_ms{TcpTimeouts{}.connect_deadline_ms};

void SetTimeout(int fd, int which, int32_t ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, which, &tv, sizeof tv);
}

// The host as a dotted IPv4 text, else the first IPv4 address of the name.
bool ResolveIpv4(const char* host, int port, sockaddr_in* out) {
  if (host == nullptr || port < 1 || port > 65535) return false;
  const size_t len = strnlen(host, kHostTextMax + 1);
  if (len == 0 || len > kHostTextMax) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return false;
  out->sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// A fresh socket with the exchange's options; -1 (logged) when none.
UniqueFd OpenSocket(const TcpOptions& options, int* error) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    *error = errno;
    Logf(*error, " tcp socket error...[%ld]", static_cast<long>(*error));
    return fd;
  }
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SetTimeout(fd.get(), SO_SNDTIMEO, options.timeouts.send_ms);
  SetTimeout(fd.get(), SO_RCVTIMEO, options.timeouts.recv_ms);
  return fd;
}

// The failure of one exchange step: logged (above debug 0) with its errno,
// which goes to the caller's error word.
int Fail(const TcpOptions& options, const char* format, int error, int* error_out) {
  *error_out = error;
  if (options.debug > 0) Logf(error, format, error);
  return 0;
}

}  // namespace

TcpTimeouts CurrentTcpTimeouts() {
  TcpTimeouts t;
  t.send_ms = g_send_ms.load();
  t.recv_ms = g_recv_ms.load();
  t.connect_deadline_ms = g_deadline_ms.load();
  return t;
}

void SetTcpTimeouts(const TcpTimeouts& timeouts) {
  g_send_ms = timeouts.send_ms;
  g_recv_ms = timeouts.recv_ms;
  g_deadline_ms = timeouts.connect_deadline_ms;
}

bool RetryConnect(int error, int64_t elapsed_ms, int32_t deadline_ms) {
  return error == ETIMEDOUT && elapsed_ms < deadline_ms;
}

int ConnectTcp(const char* host, int port, const TcpOptions& options, int* error) {
  *error = 0;
  sockaddr_in addr{};
  const bool resolved = ResolveIpv4(host, port, &addr);
  const int64_t start = MonotonicMs();
  int last = 0;
  for (;;) {
    UniqueFd fd = OpenSocket(options, error);
    if (!fd) return -1;
    // A name that does not resolve ends the call without a log line.
    if (!resolved) {
      *error = EHOSTUNREACH;
      return -1;
    }
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return fd.release();
    }
    last = errno;
    // The send time-out ended the try while the handshake was still open:
    // that is a time-out, and the half-open socket cannot be reused.
    if (last == EINPROGRESS) last = ETIMEDOUT;
    if (!RetryConnect(last, MonotonicMs() - start, options.timeouts.connect_deadline_ms)) break;
  }
  *error = last;
  if (options.debug > 0) Logf(last, " tcp connect error...[%d]", last);
  return -1;
}

int SendRecvTcp(const void* request, int request_len, void* reply, int reply_len,
                const char* host, int port, int* error_out, const TcpOptions& options) {
  int scratch = 0;
  if (error_out == nullptr) error_out = &scratch;
  if (request == nullptr || reply == nullptr || request_len < 1 || request_len > kTcpBufferMax ||
      reply_len < 1 || reply_len > kTcpBufferMax) {
    *error_out = EINVAL;
    return 0;
  }
  // A connection that fails leaves the caller's error word as it was: only
  // a send or a receive reports its errno there.
  int connect_error = 0;
  UniqueFd fd(ConnectTcp(host, port, options, &connect_error));
  if (!fd) return 0;
  if (options.debug > 0) Logf(0, " tcp send start...[%d]", 0);
  const ssize_t sent = send(fd.get(), request, static_cast<size_t>(request_len), MSG_NOSIGNAL);
  if (sent != request_len) {
    return Fail(options, " tcp send error...[%d]", sent < 0 ? errno : EIO, error_out);
  }
  uint8_t buffer[kTcpBufferMax];
  const ssize_t got = recv(fd.get(), buffer, static_cast<size_t>(reply_len), 0);
  if (got == 0) return Fail(options, " tcp recv error 1...[%d]", ECONNRESET, error_out);
  if (got < 0) {
    const int e = errno;
    // The receive time-out of the socket shows as EAGAIN.
    const int reported = (e == EAGAIN || e == EWOULDBLOCK) ? ETIMEDOUT : e;
    return Fail(options, " tcp recv error 2...[%d]", reported, error_out);
  }
  // Part of a reply (one segment of two) is a failure; the caller retries.
  if (got != reply_len) return Fail(options, " tcp recv error 3...[%d]", EPROTO, error_out);
  memcpy(reply, buffer, static_cast<size_t>(reply_len));
  return 1;
}

}  // namespace tarvex::daemon

namespace {

tarvex::daemon::TcpOptions DaemonTcpOptions() {
  tarvex::daemon::TcpOptions options;
  options.timeouts = tarvex::daemon::CurrentTcpTimeouts();
  // Set once at start-up before any thread that calls here exists.
  options.debug = netItem.StorageBlock.debugmode;
  return options;
}

}  // namespace

extern "C" int ConnectTcpSrv(const char* host, int port) {
  int error = 0;
  return tarvex::daemon::ConnectTcp(host, port, DaemonTcpOptions(), &error);
}

extern "C" int SendRecvPavPcTcpData(const void* request, int request_len, void* reply,
                                    int reply_len, const char* host, int port, int* error_out) {
  return tarvex::daemon::SendRecvTcp(request, request_len, reply, reply_len, host, port, error_out,
                                     DaemonTcpOptions());
}
