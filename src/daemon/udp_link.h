// udp_link.h - the daemon's UDP endpoints for 56-byte NetItemMessages: the
// receiving thread, the thread that keeps the shared send socket, the one
// sender every message goes through, the console command sender and the
// -downrequest command. The sender and the address parser are declared in
// services/udp_send.h, the header the linked set includes.
// Owns: pavyr->ServerSocket (receiver thread), pavyr->ClientFD and its
//       published copy SendSocket (client thread; the common sender drops a
//       broken one), the command sender's socket for one call.
// Threads: UDP_Serve and UDP_Client are thread bodies started at start-up;
//          SendPavPcUdpData may run in any thread; UDP_SendCommandData runs
//          in the OS shutdown sequence and holds mymutex (site 101) around
//          each send, taken within the sequence's budget (shutdown_lock.h):
//          once the sequence has given the mutex up it sends nothing.
//          PludShutdownRequest runs in the command process,
//          without a state record.
// Errors: 1 sent / 0 not sent; failures are logged, nothing is queued.
//
// Every received datagram lands in a zeroed buffer and only a full 56-byte
// message reaches the dispatcher: a short datagram is dropped, never merged
// with the previous message. Address texts are parsed with inet_aton;
// invalid text is refused rather than turned into the broadcast address.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "udp_send.h"

struct NetItemMessage;

namespace tarvex::daemon {

// The -downrequest message (zeroed, code and name cut to 15 characters): a
// request (PAVYR_SNMP_REQUEST_ACTION) with sub-code PAVYR_M_OFF for
// "ShutdownOff" and PAVYR_M_REBOOT for "ShutdownReboot"; false for any other
// mode text.
bool BuildDownRequest(const char* mode, const char* server, const char* code,
                      NetItemMessage* out);

// ParseIpv4: udp_send.h.

// config.vsk [Vesk] SendPort read without the INI mutex; "<default>" or a
// value outside 1..32767 gives 6000.
int ReadSendPortUnlocked();

// One received datagram as the receiver treats it: decoded into *out when
// it is a whole message (false otherwise; *out is then zero).
bool AcceptDatagram(const uint8_t* data, long len, NetItemMessage* out);

// Seconds the client thread sleeps between rounds (published socket / none).
inline constexpr int kClientRoundSeconds = 60;
inline constexpr int kClientRetrySeconds = 180;

}  // namespace tarvex::daemon

// Thread bodies (pthread signature); UDP_Serve never returns.
void* UDP_Serve(void* unused);
void* UDP_Client(void* unused);

// Sends CommandFrame once to ConsoleAddr.
void UDP_SendCommandData();

// The -downrequest command; prints "PSR_success\n" or
// "PSR_error:invalid_arg\n" on standard error. Returns 1 sent, 0 not.
int PludShutdownRequest(const char* mode, const char* address, const char* server_name,
                        const char* code);

// Closes each of the five descriptors that is greater than 0.
void PavYrCloseHandle(int fds[5]);
