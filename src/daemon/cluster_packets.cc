// cluster_packets.cc - the cluster packet codec and the sender and receiver
// threads.
#include "cluster_packets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "cluster_table.h"
#include "daemon_log.h"
#include "power_off_decision.h"
#include "shutdown_jobs.h"
#include "unique_fd.h"

namespace tarvex::daemon {
namespace {

// How long the receiver waits for a datagram before it looks at EndFlag.
constexpr int kReceivePollMs = 1000;
// Pause after a socket that could not be made or bound, so that a failure that persists costs one
// attempt every 2 seconds instead of a busy loop.
constexpr uint32_t kSocketRetrySeconds = 2;


// Closes `fd` only when the state record still names it: the stop handler
// may have taken (and closed) it already.
void ReleaseSocket(std::atomic<int32_t>& slot, int fd) {
  // The compare-exchange makes the close happen only for whoever swaps the slot from fd to -1: if
  // the stop handler already took it, the slot no longer holds fd and nothing is closed twice. A
  // negative fd is never closed.
  int32_t expected = fd;
  if (fd >= 0 && slot.compare_exchange_strong(expected, -1)) close(fd);
}

// Linear membership test; an empty list gives false.
bool IsOneOf(int32_t s, std::initializer_list<int32_t> values) {
  for (int32_t v : values) {
    if (s == v) return true;
  }
  return false;
}

// States 49 and 69 (kStatePowerFailJobs, kStateClusterPowerFailWait) without
// the cluster-wide power-fail shutdown: this server's own table status
// decides between power-off and power failure.
int32_t PowerFailStatus(const SenderSnapshot& in) {
  // Starts from the last built status, so a missing table or a table with no named entries leaves
  // the status unchanged.
  int32_t status = in.previous_status;
  if (in.table == nullptr) return status;
  // Entries are walked in order. Each named entry that is not this server sets power failure;
  // finding this server's own name ends the walk. Example: entries {"b", own with status
  // power-off} gives power-off; {"b", "c"} without the own name gives power failure.
  for (int i = 0; i < kClusterServerMax; ++i) {
    const ClusterServerEntry& e = in.table[i];
    if (e.name[0] == '\0') continue;
    if (std::strncmp(e.name, in.own_name, 16) == 0) {
      return e.status == kClusterStatusPowerOff ? kClusterStatusPowerOff : kClusterStatusPowerFail;
    }
    status = kClusterStatusPowerFail;
  }
  return status;
}

}  // namespace

void EncodeClusterPacket(const char* cluster_name, const char* server_name, int32_t status,
                         uint8_t out[kClusterPacketSize]) {
  // Zeroing the whole record first gives the 12 trailing zero bytes and the name terminators.
  ClusterServerPacketWire w;
  std::memset(&w, 0, sizeof w);
  // At most 15 bytes of each name: the zeroed record keeps the terminator.
  const auto put = [](char* field, const char* text) {
    // Example: a 20-character name copies its first 15 bytes, and byte 15 of the field stays 0.
    if (text != nullptr) std::memcpy(field, text, strnlen(text, 15));
  };
  put(w.cluster_name, cluster_name);
  put(w.server_name, server_name);
  const uint32_t s = static_cast<uint32_t>(status);
  // Little-endian byte by byte, whatever the host order: 0x00000120 goes out as 20 01 00 00.
  for (int i = 0; i < 4; ++i) w.status[i] = static_cast<uint8_t>(s >> (8 * i));
  std::memcpy(out, &w, sizeof w);
}

bool DecodeClusterPacket(const uint8_t* data, size_t length, ClusterPacket* out) {
  // Anything but exactly kClusterPacketSize bytes is rejected, and out is then left untouched.
  if (data == nullptr || length != kClusterPacketSize) return false;
  ClusterServerPacketWire w;
  std::memcpy(&w, data, sizeof w);
  std::memcpy(out->cluster_name, w.cluster_name, 16);
  std::memcpy(out->server_name, w.server_name, 16);
  // Terminators are forced even when the sender filled all 16 bytes of a name.
  out->cluster_name[15] = '\0';
  out->server_name[15] = '\0';
  uint32_t s = 0;
  for (int i = 0; i < 4; ++i) s |= static_cast<uint32_t>(w.status[i]) << (8 * i);
  out->status = static_cast<int32_t>(s);
  return true;
}

// The checks run in order and the first matching state wins. pf counts only when it is exactly 1.
// The down-request and power-off states return interval 0, which the sender sleeps as 1 second;
// running and normal return 5 seconds.
SenderChoice ChooseSenderStatus(const SenderSnapshot& in) {
  const int32_t s = in.decision_state;
  const bool pf = in.pf == 1;
  if (IsOneOf(s, {kStatePowerOff, kStateReboot, kStateClusterPowerFailJobs})) {
    return {kClusterStatusPowerOff, 0};
  }
  if (IsOneOf(s, {kStatePowerFailJobs, kStateClusterPowerFailWait})) {
    // A non-zero pfail_cldown reports power failure without looking at the table.
    if (in.pfail_cldown != 0) return {kClusterStatusPowerFail, 1};
    return {PowerFailStatus(in), 1};
  }
  if (s == kStateClusterIdle) {
    return pf ? SenderChoice{kClusterStatusPowerFail, 1} : SenderChoice{kClusterStatusRunning, 5};
  }
  if (IsOneOf(s, {kStateClusterPending, kStateClusterRequest})) {
    return {kClusterStatusDownRequest, 0};
  }
  if (s == kStateClusterJobs) {
    // Power-off only once the jobs are finished; until then the down request keeps going out.
    return {in.ej_state == kGuardFinished ? kClusterStatusPowerOff : kClusterStatusDownRequest, 0};
  }
  // Any state not named above reports normal, or power failure while pf is 1.
  return pf ? SenderChoice{kClusterStatusPowerFail, 1} : SenderChoice{kClusterStatusNormal, 5};
}

bool ClusterSendTarget(const char* address_text, int32_t port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  // The port is cut to 16 bits and put in network order.
  out->sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton returns 1 only for a valid dotted IPv4 text; on false, out still carries the family
  // and port.
  return address_text != nullptr && inet_pton(AF_INET, address_text, &out->sin_addr) == 1;
}

bool ClusterSocketBroken(int err) {
  return err == EBADF || err == EAGAIN || err == EPIPE || err == ENOTSOCK;
}

}  // namespace tarvex::daemon

using namespace tarvex::daemon;

void* ClusterServerPacketSendProc(void*) {
  PavPc* pc = pavyr;
  LogUdp(0, "Hux.sendto(UDP_SEND) loop start...");
  // The slot is cleared before the first socket exists.
  pc->ClusterSendSocket = -1;
  int fd = -1;
  int32_t last_sent = 0;
  bool refused_run = false;
  bool address_run = false;
  while (pc->EndFlag.load() != 1) {
    // A slot that no longer names fd means the stop handler took and closed it, so fd is only
    // forgotten here, never closed.
    if (fd >= 0 && pc->ClusterSendSocket.load() != fd) fd = -1;  // taken by the stop handler
    if (fd < 0) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        LogUdp(errno, "Hux.sendto error(%s) retry...", strerror(errno));
        tarvex::SleepSeconds(kSocketRetrySeconds);
        continue;
      }
      const int on = 1;
      // SO_BROADCAST lets the configured address be a broadcast address.
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
      pc->ClusterSendSocket = fd;
      LogUdp(fd, "Hux.sndSock=[%d]", fd);
    }

    uint8_t packet[kClusterPacketSize];
    SenderChoice choice;
    char address_text[sizeof pc->ClusterSendAddr + 1] = {};
    {
      // The snapshot, the choice and the encoding happen under one lock, so the table pointer is
      // only read while the lock is held.
      MyMutexLock lock(mutex_site::kClusterPacketSender);
      SenderSnapshot in;
      in.decision_state = pc->DecisionState.load();
      in.pf = pc->PF.load();
      in.ej_state = pc->EJState.load();
      in.pfail_cldown = pc->pfail_cldown;
      in.previous_status = pc->ClusterPacketStatus.load();
      in.table = pc->ClusterServers;
      in.own_name = pc->CName;
      choice = ChooseSenderStatus(in);
      EncodeClusterPacket(pc->ClusterName, pc->CName, choice.status, pc->ClusterPacketOut);
      std::memcpy(packet, pc->ClusterPacketOut, sizeof packet);
      pc->ClusterPacketStatus = choice.status;
      // address_text is one byte longer than the field and zero-initialised, so it stays
      // terminated even when the field is full.
      std::memcpy(address_text, pc->ClusterSendAddr, sizeof pc->ClusterSendAddr);
    }
    SetMyServerStatus(choice.status);

    int32_t interval = choice.interval;
    sockaddr_in to{};
    if (!ClusterSendTarget(address_text, pc->port, &to)) {
      // Any failed pass retries after 1 second. The run flags make an error that keeps repeating
      // log only once per run.
      interval = 1;
      if (!address_run) LogUdp(EINVAL, "Hux.sendto error(%s) ...", strerror(EINVAL));
      address_run = true;
    } else {
      address_run = false;
      const ssize_t n =
          sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (n < 0) {
        const int err = errno;
        interval = 1;
        // A broken socket is released and made again on the next pass. ECONNREFUSED keeps the
        // socket and is logged once per run; other errors are logged every time.
        if (ClusterSocketBroken(err)) {
          LogUdp(err, "Hux.sendto error(%s) remake!", strerror(err));
          ReleaseSocket(pc->ClusterSendSocket, fd);
          fd = -1;
        } else if (err == ECONNREFUSED) {
          if (!refused_run) LogUdp(err, "Hux.sendto error(%s):local-broadcast?", strerror(err));
          refused_run = true;
        } else {
          LogUdp(err, "Hux.sendto error(%s) ...", strerror(err));
        }
      } else {
        refused_run = false;
        // A successful send is logged only when the status differs from the last one sent.
        if (choice.status != last_sent) {
          LogUdp(choice.status, "sendto(%x:%x) Hux RunFlag :(0x%x)->(0x%x)",
                  static_cast<unsigned>(to.sin_addr.s_addr), static_cast<unsigned>(to.sin_port),
                  static_cast<unsigned>(last_sent), static_cast<unsigned>(choice.status));
          last_sent = choice.status;
        }
      }
    }
    pc->ClusterSendInterval = interval;
    // An interval of 0 or less is slept as 1 second.
    tarvex::SleepSeconds(interval > 0 ? static_cast<uint32_t>(interval) : 1u);
  }
  // On EndFlag the socket is closed unless the stop handler took it first.
  ReleaseSocket(pc->ClusterSendSocket, fd);
  return nullptr;
}

namespace {

// Makes and binds the receive socket; -1 (after the pause) when it failed.
int OpenReceiveSocket(PavPc* pc, bool* create_run, bool* bind_run) {
  // UniqueFd closes the socket on every failure path; the reset before the pause closes it at
  // once.
  tarvex::UniqueFd owner(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = owner.get();
  if (fd < 0) {
    if (!*create_run) LogUdp(errno, "Hux.recvfrom error(%s) retry...", strerror(errno));
    *create_run = true;
    tarvex::SleepSeconds(kSocketRetrySeconds);
    return -1;
  }
  *create_run = false;
  LogUdp(fd, "Hux.recvfrom socket(%d)", fd);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(pc->port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    if (!*bind_run) LogUdp(errno, "Hux.recvfrom bind error(%s) retry...", strerror(errno));
    *bind_run = true;
    owner.reset();
    tarvex::SleepSeconds(kSocketRetrySeconds);
    return -1;
  }
  *bind_run = false;
  LogUdp(fd, "Hux.recvfrom socket(%d) bind(%d)", fd, pc->port);
  // From here on the state record owns it (the stop handler may close it).
  pc->ClusterRecvSocket = owner.release();
  return fd;
}

}  // namespace

// One datagram that arrived: only a whole packet of our own cluster counts.
void TakeClusterDatagram(PavPc* pc, const uint8_t* data, ssize_t length, const sockaddr_in& from) {
  // Wrong-size datagrams are dropped before the mutex is taken.
  if (length != static_cast<ssize_t>(kClusterPacketSize)) return;
  ClusterPacket packet;
  bool ours = false;
  {
    MyMutexLock lock(mutex_site::kClusterPacketReceiver);
    std::memcpy(pc->ClusterPacketIn, data, kClusterPacketSize);
    pc->ClusterPacketIn[15] = 0;
    pc->ClusterPacketIn[31] = 0;
    DecodeClusterPacket(pc->ClusterPacketIn, kClusterPacketSize, &packet);
    // Only the cluster name decides; the table update happens after the lock is released.
    ours = std::strncmp(packet.cluster_name, pc->ClusterName, 16) == 0;
  }
  if (ours) SetMultiServerStatus(packet.server_name, packet.status, from.sin_addr.s_addr);
}

void* ClusterServerPacketRecvProc(void*) {
  PavPc* pc = pavyr;
  LogUdp(0, "Hux.recvfrom loop start...");
  int fd = -1;
  bool create_run = false, bind_run = false, receive_run = false;
  while (pc->EndFlag.load() != 1) {
    if (fd >= 0 && pc->ClusterRecvSocket.load() != fd) fd = -1;  // taken by the stop handler
    if (fd < 0) {
      fd = OpenReceiveSocket(pc, &create_run, &bind_run);
      // The loop restarts so that EndFlag is checked again after each attempt to open the socket.
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // The 1 s poll timeout bounds how long a stop waits for this thread to see EndFlag.
    const int ready = poll(&p, 1, kReceivePollMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    // One byte more than a packet, so that a longer datagram shows as such.
    uint8_t buf[kClusterPacketSize + 16];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // When poll failed, n is -1 and errno still holds poll's error.
    const ssize_t n = ready < 0 ? -1
                                : recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      const int err = errno;
      // EAGAIN after a ready poll means no datagram was left to read, so the socket is kept.
      if (err == EAGAIN && ready > 0) continue;  // the datagram went elsewhere
      // A poll failure other than EINTR is treated like a broken socket: released and made again.
      if (ClusterSocketBroken(err) || ready < 0) {
        LogUdp(err, "Hux.recvfrom error(%s) ...", strerror(err));
        ReleaseSocket(pc->ClusterRecvSocket, fd);
        fd = -1;
      } else if (!receive_run) {
        LogUdp(err, "Hux.recvfrom error(%s) ...", strerror(err));
        receive_run = true;
      }
      continue;
    }
    receive_run = false;
    // n may be any length up to the buffer size; TakeClusterDatagram drops everything but a whole
    // packet.
    TakeClusterDatagram(pc, buf, n, from);
  }
  ReleaseSocket(pc->ClusterRecvSocket, fd);
  return nullptr;
}
