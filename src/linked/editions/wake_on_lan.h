// wake_on_lan.h - Wake-on-LAN: the 102-byte magic packet sent to UDP port
// 4005, and the five destination slots of a linked server taken from the
// network tree.
// Owns: the packet layout and the slot rule; in memory only the WOLIP slots
//       of netItem_a, which MakeWOLfromINI rewrites.
// Threads: YR_WakeOnLAN may run in any thread (the IPMI monitor): it reads
//          PavPc's phase and debug bits and sends on the shared SendSocket.
//          MakeWOLfromINI runs in the start-up thread and in the worker; it
//          takes mymutex (site kWakeOnLanSlots) only to read the server's
//          address and to store the slots, never across the INI reads.
// Errors: YR_WakeOnLAN returns 0 sent, -2 the daemon is stopping, -3 the MAC
//         text is unreadable, -6 not sent (the send failed, or the send
//         socket does not exist yet); -6 is logged with the error's name and
//         text. MakeWOLfromINI reports nothing: a missing key gives the
//         all-ones broadcast for that slot.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "net_item.h"

namespace tarvex::linked {

inline constexpr uint16_t kWakeOnLanPort = 4005;
inline constexpr size_t kMagicPacketSize = 102;
inline constexpr size_t kMacBytes = 6;

// Results of YR_WakeOnLAN.
inline constexpr int kWakeOnLanSent = 0;
inline constexpr int kWakeOnLanStopping = -2;
inline constexpr int kWakeOnLanBadMac = -3;
inline constexpr int kWakeOnLanNotSent = -6;

// Slot 3 always, and every slot whose address or mask cannot give a
// directed broadcast.
inline constexpr char kAllOnesAddress[] = "255.255.255.255";

// Six hexadecimal fields of one or two digits, joined by '-' or by ':'.
bool ParseWakeOnLanMac(const char* text, uint8_t mac[kMacBytes]);

// 0xFF x 6, then the MAC 16 times.
void BuildMagicPacket(const uint8_t mac[kMacBytes], uint8_t out[kMagicPacketSize]);

// A dotted quad read as "%d.%d.%d.%d": fields that are not read stay 0.
struct Quad {
  int octet[4] = {0, 0, 0, 0};
};
Quad ReadQuad(const std::string& text);

// The directed broadcast of `address` under `mask`; kAllOnesAddress when
// the address's fourth octet or the mask's first octet is 0.
std::string DirectedBroadcast(const Quad& address, const Quad& mask);

// The five slots of a server from its tree section `path` of yr_e_net.ini
// and its own address text: the directed broadcasts of IpAddress, IP[1]
// and IP[2] under SubNetMask[0..2], the all-ones address, the address.
std::array<std::string, kWolSlots> WakeOnLanSlots(const std::string& path,
                                                   const std::string& ip_address);

// MakeWOLfromINI on explicit records: rewrites the five slots of server
// `index` in `side` (its address read from `table`), under mymutex.
void RebuildWakeOnLanSlots(const NetItem& table, NetItemA& side, const std::string& path,
                           int index);

// The name the error lines give a sendto errno ("EINTR", ...), or nullptr
// for an errno they print as a number.
const char* SendErrorName(int err);

// What YR_WakeOnLAN reads from the daemon state.
struct WakeOnLanContext {
  int32_t pavpc_status = 2;  // PavPcStatus
  int socket = -1;           // SendSocket
  bool trace = false;        // DebugBits bit 2
};
int SendWakeOnLan(const WakeOnLanContext& ctx, const char* mac, const char* addr);

}  // namespace tarvex::linked
