// tcp_exchange.h - the daemon's TCP request helper, as the linked set's
// storage protocol calls it: one request and one fixed-size reply on a
// fresh connection.
// Owns: nothing beyond the connection of one call; the options and time-outs
//       are the helper's (tcp_request.h).
// Threads: any thread.
// Errors: as below; nothing throws.
#pragma once

extern "C" {
// A connected TCP socket to host:port (dotted IPv4 text or host name), or -1.
int ConnectTcpSrv(const char* host, int port);
// One whole exchange on a fresh connection: send `request_len` bytes, one
// receive that must bring exactly `reply_len` bytes. 1 on success; 0 on
// failure, with *error_out set by a failed send or receive (EINVAL for a
// buffer above 512 bytes) and untouched by a failed connection.
int SendRecvPavPcTcpData(const void* request, int request_len, void* reply, int reply_len,
                         const char* host, int port, int* error_out);
}
