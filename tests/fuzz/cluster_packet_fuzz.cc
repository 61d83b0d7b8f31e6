// cluster_packet_fuzz.cc - libFuzzer harness of the cluster packet receiver.
//
// Input: one selector byte, then up to sixteen steps of 53 bytes: an
// operation byte, a sender address (4 bytes) and a 48-byte datagram. The
// operation's low bits pick a whole datagram, a datagram of another length
// (cut or padded, as the receive buffer may hold it) or this server's own
// status tick from the sender thread (status from the datagram's status
// field). The selector picks the own cluster name and the table fixture.
// After every step: the table keeps its names (terminated, the same
// servers), the cluster summary is one of its results, the record's guard
// area is intact and the own cluster name unchanged.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cluster_packets.h"
#include "cluster_table.h"
#include "fuzz_support.h"
#include "pav_pc.h"

namespace {

constexpr size_t kStep = 1 + 4 + kClusterPacketSize;
constexpr size_t kMaxSteps = 16;
constexpr const char* kNames[] = {"me", "peer", "a-fifteen-chars", "x"};
constexpr const char* kClusterNames[] = {"CL", "", "ABCDEFGHIJKLMNO", "cl"};

char g_names[kClusterServerMax][16];

void Fixture(uint8_t selector) {
  StartCommonShareMem();
  FillGuardArea(pavyr);
  std::snprintf(pavyr->ClusterName, sizeof pavyr->ClusterName, "%s", kClusterNames[selector & 3]);
  std::snprintf(pavyr->CName, sizeof pavyr->CName, "%s", (selector & 4) != 0 ? "x" : "me");
  const int count = 1 + (selector >> 3) % 4;
  for (int i = 0; i < count; ++i) {
    std::snprintf(pavyr->ClusterServers[i].name, 16, "%s", kNames[i]);
  }
  pavyr->ClusterServerCount = count;
  for (int i = 0; i < kClusterServerMax; ++i) {
    std::memcpy(g_names[i], pavyr->ClusterServers[i].name, 16);
  }
}

void Check(const char* cluster_name) {
  for (int i = 0; i < kClusterServerMax; ++i) {
    const ClusterServerEntry& e = pavyr->ClusterServers[i];
    if (std::memcmp(e.name, g_names[i], 16) != 0) abort();
    if (e.name[0] == '\0' && (e.status != 0 || e.address != 0)) abort();
  }
  const int summary = CheckMultiServerStatus();
  if (summary < 0 || summary > 5) abort();
  int broken = 0;
  if (GuardAreaBroken(pavyr->GuardArea, &broken)) abort();
  if (std::strncmp(pavyr->ClusterName, cluster_name, 16) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + kStep) return 0;
  const uint8_t selector = data[0];
  Fixture(selector);
  const char* cluster_name = kClusterNames[selector & 3];
  size_t offset = 1;
  for (size_t n = 0; n < kMaxSteps && offset + kStep <= size; ++n, offset += kStep) {
    const uint8_t op = data[offset];
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr.s_addr, data + offset + 1, 4);
    const uint8_t* packet = data + offset + 5;
    switch (op & 3) {
      case 0:
      case 1:
        TakeClusterDatagram(pavyr, packet, static_cast<ssize_t>(kClusterPacketSize), from);
        break;
      case 2: {
        // What the receive buffer (48 + 16 bytes) may hold of a datagram of
        // another length.
        uint8_t buf[kClusterPacketSize + 16] = {};
        std::memcpy(buf, packet, kClusterPacketSize);
        const ssize_t length = op >> 2;  // 0..63, 48 included
        TakeClusterDatagram(pavyr, buf, length, from);
        break;
      }
      default: {
        tarvex::daemon::ClusterPacket decoded;
        if (!tarvex::daemon::DecodeClusterPacket(packet, kClusterPacketSize, &decoded)) abort();
        if (decoded.cluster_name[15] != '\0' || decoded.server_name[15] != '\0') abort();
        if ((op & 4) != 0) {
          SetMyServerStatus(decoded.status);
        } else {
          SetMyServerStatus2(decoded.status);
        }
        break;
      }
    }
    Check(cluster_name);
  }
  return 0;
}
