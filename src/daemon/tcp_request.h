// tcp_request.h - the daemon's one TCP client: a short request and a
// fixed-length reply on a fresh connection (the storage controllers' cache
// protocol is its only user). It knows nothing of the bytes it carries.
// Its two entry points are declared in services/tcp_exchange.h, the header
// the linked set includes.
// Owns: nothing lasting; each call owns its own socket and closes it on
//       every path.
// Threads: any thread (the storage monitor and the storage power sequences
//          call it at the same time); the time-out settings are atomics.
// Errors: ConnectTcpSrv returns -1; SendRecvPavPcTcpData returns 0 and,
//         for a failed send or receive, puts an errno value in the error
//         word (ETIMEDOUT for a reply that timed out); a connection that
//         fails leaves the word as the caller set it. Never throws; a peer
//         that closes never raises SIGPIPE (every send is MSG_NOSIGNAL).
//
// The connect is retried on a time-out until one 45-second deadline on the
// monotonic clock has passed; the kernel's send time-out bounds each try.
#pragma once

#include <cstdint>

#include "tcp_exchange.h"

namespace tarvex::daemon {

inline constexpr int kTcpBufferMax = 512;  // request and reply, each

// Kernel time-outs of one exchange and the connect deadline, milliseconds.
struct TcpTimeouts {
  int32_t send_ms = 45000;              // also bounds each connect try
  int32_t recv_ms = 10000;
  int32_t connect_deadline_ms = 45000;  // monotonic, over all connect tries
};

// What one call works with: the time-outs and the storage debug level
// (failure and trace lines only above 0, except the socket failure).
struct TcpOptions {
  TcpTimeouts timeouts;
  int32_t debug = 0;
};

// The process-wide time-outs the two entry points use. Tests shorten them.
TcpTimeouts CurrentTcpTimeouts();
void SetTcpTimeouts(const TcpTimeouts& timeouts);

// Retry rule of the connect: only a time-out, and only before the deadline.
bool RetryConnect(int error, int64_t elapsed_ms, int32_t deadline_ms);

// ConnectTcpSrv with explicit options: a connected close-on-exec socket or
// -1; *error gets the errno of the last failure (0 on success).
int ConnectTcp(const char* host, int port, const TcpOptions& options, int* error);

// SendRecvPavPcTcpData with explicit options.
int SendRecvTcp(const void* request, int request_len, void* reply, int reply_len,
                const char* host, int port, int* error_out, const TcpOptions& options);

}  // namespace tarvex::daemon
