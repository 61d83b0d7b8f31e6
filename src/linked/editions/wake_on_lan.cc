// wake_on_lan.cc - the magic packet and the Wake-on-LAN destination slots.
#include "wake_on_lan.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "linked_context.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "pav_pc.h"

namespace tarvex::linked {
namespace {

// Six 0xFF bytes plus sixteen copies of the six-byte MAC give 6 + 16 × 6 = 102 bytes, the whole of
// kMagicPacketSize.
constexpr int kMacRepeats = 16;
constexpr int kTreeSlots = 3;      // slots 0-2 come from the tree
// Positions in the five-slot array after the three tree slots: slot 3 is always the all-ones
// address and slot 4 is the server's own address text.
constexpr int kSlotAllOnes = 3;
constexpr int kSlotOwnAddress = 4;
// PavPc phases in which SendWakeOnLan refuses to send and returns kWakeOnLanStopping.
constexpr int32_t kPhaseStopping = 3;
constexpr int32_t kPhaseShuttingDown = 7;

// Succeeds only when all six fields are read; each %2x takes at most two hex digits. On failure
// `mac` is left untouched, because bytes are stored only after a full match.
bool ScanMac(const char* text, const char* format, uint8_t mac[kMacBytes]) {
  unsigned v[kMacBytes];
  if (sscanf(text, format, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (size_t i = 0; i < kMacBytes; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// One line with the errno's name when SendErrorName knows it, else its number, then a second line
// with the system's text for it.
void LogSendError(int err) {
  if (const char* name = SendErrorName(err)) {
    Logf(err, " WakeONLAN sendto Err %s(%d)", name, err);
  } else {
    Logf(err, " WakeONLAN sendto Err %d", err);
  }
  char buf[128];
  Logf(err, "%s", strerror_r(err, buf, sizeof buf));
}

}  // namespace

// The dash form is tried first, then the colon form; a text that mixes '-' and ':' matches neither
// and is refused.
bool ParseWakeOnLanMac(const char* text, uint8_t mac[kMacBytes]) {
  if (text == nullptr) return false;
  return ScanMac(text, "%2x-%2x-%2x-%2x-%2x-%2x", mac) ||
         ScanMac(text, "%2x:%2x:%2x:%2x:%2x:%2x", mac);
}

// The MAC copies go to offsets 6, 12, … 96, so the last one ends exactly at byte 102.
void BuildMagicPacket(const uint8_t mac[kMacBytes], uint8_t out[kMagicPacketSize]) {
  memset(out, 0xFF, kMacBytes);
  for (int i = 0; i < kMacRepeats; ++i) memcpy(out + kMacBytes * (i + 1), mac, kMacBytes);
}

Quad ReadQuad(const std::string& text) {
  Quad q;
  sscanf(text.c_str(), "%d.%d.%d.%d", &q.octet[0], &q.octet[1], &q.octet[2], &q.octet[3]);
  return q;
}

std::string DirectedBroadcast(const Quad& address, const Quad& mask) {
  if (address.octet[3] == 0 || mask.octet[0] == 0) return kAllOnesAddress;
  int o[4];
  // Each octet is kept to a byte, so a tree value out of range still gives
  // a dotted quad rather than a text no sender can read.
  for (int i = 0; i < 4; ++i) o[i] = ((mask.octet[i] & address.octet[i]) | (~mask.octet[i] & 255)) & 255;
  char text[kWolTextSize];
  snprintf(text, sizeof text, "%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
  return text;
}

// Slot 0 pairs SubNetMask[0] with the server's own address, not with IP[0]. Slots 1 and 2 read
// IP[k]; a missing IP[k] or mask leaves a zero Quad, which gives all-ones for that slot.
std::array<std::string, kWolSlots> WakeOnLanSlots(const std::string& path,
                                                   const std::string& ip_address) {
  std::array<std::string, kWolSlots> slots;
  for (int k = 0; k < kTreeSlots; ++k) {
    char key[32];
    snprintf(key, sizeof key, "SubNetMask[%d]", k);
    const std::string mask_text = IniRead(kTreeFile, path, key);
    const Quad mask = IniPresent(mask_text) ? ReadQuad(mask_text) : Quad{};
    Quad address;
    if (k == 0) {
      address = ReadQuad(ip_address);
    } else {
      snprintf(key, sizeof key, "IP[%d]", k);
      const std::string ip_text = IniRead(kTreeFile, path, key);
      if (IniPresent(ip_text)) address = ReadQuad(ip_text);
    }
    slots[k] = DirectedBroadcast(address, mask);
  }
  slots[kSlotAllOnes] = kAllOnesAddress;
  // The own address is cut to the same length bound as the texts of the other slots.
  slots[kSlotOwnAddress] = ip_address.substr(0, kWolTextSize - 1);
  return slots;
}

const char* SendErrorName(int err) {
  switch (err) {
    case EINTR: return "EINTR";
    case EBADF: return "EBADF";
    case EAGAIN: return "EAGAIN";
    case ENOMEM: return "ENOMEM";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case EPIPE: return "EPIPE";
    case ENOTSOCK: return "ENOTSOCK";
    case EMSGSIZE: return "EMSGSIZE";
    case ENOBUFS: return "ENOBUFS";
    default: return nullptr;
  }
}

// The stopping phase is checked before the MAC, so a bad MAC during shutdown still returns -2.
int SendWakeOnLan(const WakeOnLanContext& ctx, const char* mac, const char* addr) {
  if (ctx.pavpc_status == kPhaseShuttingDown || ctx.pavpc_status == kPhaseStopping) {
    return kWakeOnLanStopping;
  }
  uint8_t bytes[kMacBytes];
  if (!ParseWakeOnLanMac(mac, bytes)) return kWakeOnLanBadMac;
  uint8_t packet[kMagicPacketSize];
  BuildMagicPacket(bytes, packet);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kWakeOnLanPort);
  // A null or unparsable destination falls back to the limited broadcast 255.255.255.255.
  if (addr == nullptr || inet_aton(addr, &to.sin_addr) == 0) to.sin_addr.s_addr = INADDR_BROADCAST;
  if (ctx.trace) Logf(0, " ==> WakeOnLAN:[%s][%s]", addr ? addr : "", mac);
  // Until the UDP client thread has made the shared socket there is nothing
  // to send with; reported as the bad descriptor it is.
  if (ctx.socket < 0) {
    LogSendError(EBADF);
    return kWakeOnLanNotSent;
  }
  if (sendto(ctx.socket, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to) >= 0) {
    return kWakeOnLanSent;
  }
  LogSendError(errno);
  return kWakeOnLanNotSent;
}

// An out-of-range index does nothing. The address is copied under the mutex, which is released for
// the INI reads and taken again to store the slots, so the slots reflect the address as it read at
// the copy.
void RebuildWakeOnLanSlots(const NetItem& table, NetItemA& side, const std::string& path,
                           int index) {
  if (!ValidIndex(index, kMaxServers)) return;
  std::string ip;
  {
    MyMutexLock lock(mutex_site::kWakeOnLanSlots);
    const NetItemServer& server = table.ServerList[index];
    // strnlen bounds the copy in case IpAddress fills its array without a terminator.
    ip.assign(server.IpAddress, strnlen(server.IpAddress, sizeof server.IpAddress));
  }
  const std::array<std::string, kWolSlots> slots = WakeOnLanSlots(path, ip);
  MyMutexLock lock(mutex_site::kWakeOnLanSlots);
  for (int k = 0; k < kWolSlots; ++k) CopyText(side.Ipmi[index].WOLIP[k], slots[k]);
}

}  // namespace tarvex::linked

using namespace tarvex::linked;

// Without PavPc nothing is tried and -6 is returned. Phase and socket are read once, so one call
// sees a single consistent pair.
extern "C" int YR_WakeOnLAN(const char* mac, const char* addr, int) {
  if (pavyr == nullptr) return kWakeOnLanNotSent;
  WakeOnLanContext ctx;
  ctx.pavpc_status = pavyr->PavPcStatus.load();
  ctx.socket = pavyr->SendSocket.load();
  ctx.trace = (pavyr->DebugBits & 4) != 0;
  return SendWakeOnLan(ctx, mac, addr);
}

extern "C" void MakeWOLfromINI(const char* path, int index) {
  if (path == nullptr) return;
  RebuildWakeOnLanSlots(netItem, netItem_a, path, index);
}
