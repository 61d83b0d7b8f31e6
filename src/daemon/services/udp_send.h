// udp_send.h - the daemon's one sender of 56-byte messages, as the linked
// set calls it (every status report, request and answer goes through it).
// Owns: nothing here; the sockets are the UDP link's (udp_link.h).
// Threads: any thread.
// Errors: 1 sent, 0 not sent; a failure is logged, nothing is queued.
#pragma once

#include <netinet/in.h>

namespace tarvex::daemon {
// Dotted-quad (or inet_aton) text to an address; false when invalid. The
// sender reads its destination so; the linked set reads the console's
// address the same way.
bool ParseIpv4(const char* text, in_addr* out);
}  // namespace tarvex::daemon

extern "C" {
// Sends `len` bytes (at most 256) from `sock` to `ip_text`:`port`.
int SendPavPcUdpData(int sock, const char* ip_text, int port, const void* data, int len);
}
