// rig_observer.cc - the packet reader on the rig's bridges.
#include "rig_observer.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "rig_process.h"

namespace tarvex::rig {
namespace {

// The IPv4 protocol number of UDP, compared with header byte 9 in Take.
constexpr uint8_t kUdpProtocol = 17;
// An IPv4 header is at least 5 words of 4 bytes; the UDP header is always 8.
constexpr size_t kIpHeaderMin = 20;
constexpr size_t kUdpHeader = 8;

// Reads a big-endian (network order) 16-bit field: bytes 0x17 0x70 give 6000.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Formats the four address bytes at p as dotted text; INET_ADDRSTRLEN holds the longest form,
// 255.255.255.255.
std::string Dotted(const uint8_t* p) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, p, text, sizeof text);
  return text;
}

// A packet socket on one bridge, promiscuous, delivering packets without
// their Ethernet header; -1 on failure. It takes every protocol: only such
// sockets also see what the bridge's own namespace sends.
int OpenBridgeSocket(const std::string& bridge) {
  const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  // Room for bursts (hundreds of datagrams at once) while the reader sleeps.
  const int buffer = 8 << 20;
  // The result is not checked; if the forced size is refused, the default buffer stays and bursts
  // may be dropped.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  // An unknown bridge name gives index 0, which the check below turns into closing the socket and
  // returning -1.
  const unsigned index = if_nametoindex(bridge.c_str());
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(ETH_P_ALL);
  // Binding to the index limits the socket to that one bridge.
  addr.sll_ifindex = static_cast<int>(index);
  packet_mreq mreq{};
  mreq.mr_ifindex = static_cast<int>(index);
  mreq.mr_type = PACKET_MR_PROMISC;
  // A bridge in promiscuous mode passes up a copy of what it forwards
  // between its ports, not only what is meant for itself.
  if (index == 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool Frame::broadcast() const {
  return dst == "255.255.255.255" || (dst.size() > 4 && dst.compare(dst.size() - 4, 4, ".255") == 0);
}

std::string Frame::Describe() const {
  char head[160];
  // snprintf cuts the text at the buffer size rather than writing past it.
  std::snprintf(head, sizeof head, "#%zu seg%d %s:%u -> %s:%u len %zu", seq, segment, src.c_str(),
                sport, dst.c_str(), dport, payload.size());
  std::string line = head;
  if (is_message) {
    char body[120];
    std::snprintf(body, sizeof body, " code=[%s] name=[%s] type=0x%X param=%d", msg.code,
                  msg.name, static_cast<unsigned>(msg.type), msg.param);
    line += body;
  }
  return line;
}

Observer::Observer(const std::string& netns_path, const std::vector<std::string>& bridges,
                   std::set<uint16_t> ports)
    : ports_(std::move(ports)) {
  // A failed open still pushes -1, so the index in fds_ stays equal to the segment and the check
  // below sees the failure.
  const bool joined = RunInNetns(netns_path, [&] {
    for (const std::string& b : bridges) fds_.push_back(OpenBridgeSocket(b));
  });
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  ok_ = joined && stop_fd_ >= 0 && !fds_.empty();
  for (int fd : fds_) ok_ = ok_ && fd >= 0;
  // With ok_ false no reader is started, so every query just sees an empty list.
  if (!ok_) return;
  // The thread starts last, once fds_ and stop_fd_ are final, because Read uses them without the
  // lock.
  reader_ = std::thread([this] { Read(); });
}

Observer::~Observer() {
  if (reader_.joinable()) {
    const uint64_t one = 1;
    // Writing the eventfd wakes poll in Read; join waits for the reader to leave before the
    // sockets it polls are closed below.
    if (write(stop_fd_, &one, sizeof one) < 0) perror("observer stop");
    reader_.join();
  }
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
  if (stop_fd_ >= 0) close(stop_fd_);
}

void Observer::Read() {
  std::vector<pollfd> polled;
  for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
  // The stop eventfd is always the last entry; the loop below stops one short of it.
  polled.push_back({stop_fd_, POLLIN, 0});
  uint8_t packet[65536];
  for (;;) {
    // No timeout; an error such as EINTR just polls again.
    if (poll(polled.data(), polled.size(), -1) < 0) continue;
    // Any event on the stop descriptor ends the reader at once, even with datagrams still queued.
    if (polled.back().revents != 0) return;
    for (size_t i = 0; i + 1 < polled.size(); ++i) {
      if ((polled[i].revents & POLLIN) == 0) continue;
      sockaddr_ll from{};
      socklen_t from_len = sizeof from;
      // One datagram per ready socket per wake-up; the rest stay queued and make the next poll
      // return at once.
      const ssize_t n = recvfrom(polled[i].fd, packet, sizeof packet, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
      // ETH_P_ALL also delivers ARP, IPv6 and others; only IPv4 frames go on.
      if (n > 0 && from.sll_protocol == htons(ETH_P_IP)) {
        Take(packet, static_cast<size_t>(n), static_cast<int>(i));
      }
    }
  }
}

void Observer::Take(const uint8_t* packet, size_t len, int segment) {
  // Keeps only IPv4 (version nibble 4) carrying UDP.
  if (len < kIpHeaderMin || (packet[0] >> 4) != 4 || packet[9] != kUdpProtocol) return;
  const size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
  // The mask keeps the more-fragments flag and the 13-bit offset and drops don't-fragment; nonzero
  // means a fragment, whose UDP header or payload is incomplete.
  const uint16_t fragment = Be16(packet + 6) & 0x3FFF;  // offset and more-fragments
  if (ihl < kIpHeaderMin || fragment != 0 || len < ihl + kUdpHeader) return;
  // The header's total length is capped by the bytes actually captured.
  const size_t total = std::min<size_t>(Be16(packet + 2), len);
  const uint8_t* udp = packet + ihl;
  const uint16_t udp_len = Be16(udp + 4);
  // Example: ihl 20 and udp_len 64 (8 header + 56 payload) need a total of at least 84.
  if (udp_len < kUdpHeader || ihl + udp_len > total) return;
  Frame f;
  f.time = RigClock::now();
  f.segment = segment;
  f.src = Dotted(packet + 12);
  f.dst = Dotted(packet + 16);
  f.sport = Be16(udp);
  f.dport = Be16(udp + 2);
  // The port filter runs only after the header checks; an empty set keeps every datagram.
  if (!ports_.empty() && ports_.count(f.sport) == 0 && ports_.count(f.dport) == 0) return;
  f.payload.assign(udp + kUdpHeader, udp + udp_len);
  if (f.payload.size() == kNetItemMessageSize) {
    // is_message also stays false when a 56-byte payload is rejected by the decoder.
    f.is_message = DecodeNetItemMessage(f.payload.data(), f.payload.size(), &f.msg);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // seq is assigned under the lock and always equals the index in frames_, so Mark() values and
    // `since` index the list directly.
    f.seq = frames_.size();
    frames_.push_back(std::move(f));
  }
  cv_.notify_all();
}

std::optional<Frame> Observer::WaitFor(const FramePredicate& match,
                                       std::chrono::milliseconds timeout, size_t since) {
  const auto deadline = RigClock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  size_t next = since;
  for (;;) {
    for (; next < frames_.size(); ++next) {
      // `next` keeps its place across wake-ups, so each frame is tested once; the match is
      // returned as a copy.
      if (!match || match(frames_[next])) return frames_[next];
    }
    // After a time-out, one more pass runs if frames arrived since the last scan; nullopt comes
    // only when nothing new is left.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next == frames_.size()) {
      return std::nullopt;
    }
  }
}

// Every match is collected, so more than `count` frames come back when several arrive together.
std::vector<Frame> Observer::WaitForCount(const FramePredicate& match, size_t count,
                                          std::chrono::milliseconds timeout, size_t since) {
  const auto deadline = RigClock::now() + timeout;
  std::vector<Frame> found;
  std::unique_lock<std::mutex> lock(mu_);
  size_t next = since;
  for (;;) {
    for (; next < frames_.size(); ++next) {
      if (!match || match(frames_[next])) found.push_back(frames_[next]);
    }
    if (found.size() >= count) return found;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && next == frames_.size()) {
      return found;
    }
  }
}

std::vector<Frame> Observer::Frames(const FramePredicate& match, size_t since) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Frame> out;
  for (size_t i = since; i < frames_.size(); ++i) {
    if (!match || match(frames_[i])) out.push_back(frames_[i]);
  }
  return out;
}

size_t Observer::Count(const FramePredicate& match, size_t since) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (size_t i = since; i < frames_.size(); ++i) {
    if (!match || match(frames_[i])) ++n;
  }
  return n;
}

size_t Observer::Mark() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_.size();
}

std::string Observer::Dump(size_t since, size_t max_lines) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  size_t first = since;
  // Only the last max_lines are kept: 500 frames from 0 with 200 lines start at seq 300.
  if (frames_.size() > first + max_lines) first = frames_.size() - max_lines;
  for (size_t i = first; i < frames_.size(); ++i) out += frames_[i].Describe() + "\n";
  return out;
}

FramePredicate MessageOfType(int32_t type) {
  // Each helper requires is_message, so datagrams that are not messages never match.
  return [type](const Frame& f) { return f.is_message && f.msg.type == type; };
}

FramePredicate MessageFrom(const std::string& src_address) {
  return [src_address](const Frame& f) { return f.is_message && f.src == src_address; };
}

FramePredicate MessageFromName(const std::string& server_name) {
  // msg.name is compared as a NUL-terminated C string.
  return [server_name](const Frame& f) { return f.is_message && server_name == f.msg.name; };
}

FramePredicate And(FramePredicate a, FramePredicate b) {
  // b runs only when a matches; both must be non-empty functions.
  return [a = std::move(a), b = std::move(b)](const Frame& f) { return a(f) && b(f); };
}

}  // namespace tarvex::rig
