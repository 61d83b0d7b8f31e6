// cluster_packets.h - the 48-byte ClusterServerPacket the daemons of one
// cluster exchange over UDP, and the two threads that send and receive it.
// Owns: the wire format, the sender's choice of status and interval, the
//       two cluster packet sockets while their threads run.
// Threads: ClusterServerPacketSendProc and ClusterServerPacketRecvProc, each
//          in its own thread from start-up until EndFlag is 1. Packet
//          buffers, the cluster name and the table are read and written under
//          mymutex; a socket is closed only by whoever takes it out of the
//          state record (the thread or the stop handler), so never twice.
// Errors: socket errors are logged in the UDP log and the socket is made
//         again; a datagram that is not exactly 48 bytes is dropped.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "pav_pc.h"

namespace tarvex::daemon {

// The wire: cluster name (16), server name (16), status (int32 little-endian
// at 32), 12 zero bytes.
struct ClusterServerPacketWire {
  char cluster_name[16];
  char server_name[16];
  uint8_t status[4];
  uint8_t zero[12];
};
static_assert(sizeof(ClusterServerPacketWire) == 48);
static_assert(offsetof(ClusterServerPacketWire, server_name) == 16);
static_assert(offsetof(ClusterServerPacketWire, status) == 32);
static_assert(offsetof(ClusterServerPacketWire, zero) == 36);
static_assert(sizeof(ClusterServerPacketWire) == kClusterPacketSize);

struct ClusterPacket {
  char cluster_name[16];  // NUL-terminated
  char server_name[16];   // NUL-terminated
  int32_t status;
};

// Each name cut to 15 characters and NUL-padded; the rest zero.
void EncodeClusterPacket(const char* cluster_name, const char* server_name, int32_t status,
                         uint8_t out[kClusterPacketSize]);
// False unless exactly 48 bytes arrived. Bytes 15 and 31 are forced to NUL.
bool DecodeClusterPacket(const uint8_t* data, size_t length, ClusterPacket* out);

// What the sender reads, taken under mymutex once per pass.
struct SenderSnapshot {
  int32_t decision_state = 0;
  int32_t pf = 0;
  int32_t ej_state = 0;
  int32_t pfail_cldown = 0;
  int32_t previous_status = 0;  // status of the last packet built
  const ClusterServerEntry* table = nullptr;  // kClusterServerMax entries
  const char* own_name = "";
};
struct SenderChoice {
  int32_t status = 0;
  int32_t interval = 0;  // seconds; 0 is slept as 1
};
SenderChoice ChooseSenderStatus(const SenderSnapshot& in);

// The sender's destination from the configured address text (dotted IPv4)
// and port. False for a text that does not parse: that is a send error,
// never a broadcast.
bool ClusterSendTarget(const char* address_text, int32_t port, sockaddr_in* out);

// errno values after which a cluster packet socket is made again.
bool ClusterSocketBroken(int err);

}  // namespace tarvex::daemon

// What the receiver does with one datagram of `length` bytes from `from`:
// a whole packet of this server's cluster updates the sender's table entry.
// Takes mymutex itself.
void TakeClusterDatagram(PavPc* pc, const uint8_t* data, ssize_t length, const sockaddr_in& from);

// Thread bodies (pthread entry points).
void* ClusterServerPacketSendProc(void*);
void* ClusterServerPacketRecvProc(void*);
