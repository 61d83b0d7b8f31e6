// storage_reply_fuzz.cc - libFuzzer harness of the storage controllers'
// reply: what the storage monitor does with any bytes a controller sends
// back to its status query.
//
// A controller stand-in in this process listens on loopback; the monitor
// reaches it through the real TCP exchange. Input: one selector byte (the
// number of controllers 1-4, the debug level, the latches the entries start
// with), then the answers in the order the controllers are asked: a flags
// byte, a length byte (0-32 bytes are sent, then the stand-in ends its
// side) and the bytes. Flags bit 0 sets the check byte of a 20-byte answer
// right, so the fuzzer also reaches the status bits; bit 1 closes without
// answering. The monitor runs three cycles.
// After every cycle: each entry is connected or not, its stored reply is 20
// zero bytes or a reply with a right check byte, its latch holds only the
// status bits, the cycle asks for a sleep of the poll interval.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "net_item.h"
#include "pav_pc.h"
#include "storage_protocol.h"
#include "storage_zenthora.h"
#include "tcp_request.h"

namespace {

using namespace tarvex::linked;

constexpr int kCycles = 3;
constexpr uint8_t kStatusBits = kStat1FlushRunning | kStat1FlushEnded | kStat1DcOn |
                                kStat1AcLinkOn | kStat1Warning;

struct Answer {
  std::vector<uint8_t> bytes;
  bool close_only = false;
};

std::mutex g_lock;
std::deque<Answer> g_answers;
int g_port = 0;

bool NextAnswer(Answer* a) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (g_answers.empty()) return false;
  *a = std::move(g_answers.front());
  g_answers.pop_front();
  return true;
}

// One connection: the 4-byte command, the scripted answer, then our side
// ends and the stand-in waits for the client to close first (so the
// client's port, not ours, waits out the close).
void Serve(int fd) {
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  uint8_t command[kZenthoraCommandSize];
  size_t got = 0;
  while (got < sizeof command) {
    const ssize_t n = recv(fd, command + got, sizeof command - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  Answer a;
  if (got == sizeof command && NextAnswer(&a) && !a.close_only && !a.bytes.empty()) {
    send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL);
  }
  shutdown(fd, SHUT_WR);
  uint8_t rest[64];
  while (recv(fd, rest, sizeof rest, 0) > 0) {
  }
  close(fd);
}

void StandIn(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) Serve(fd);
  }
}

void StartStandIn() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    perror("stand-in");
    abort();
  }
  g_port = ntohs(a.sin_port);
  std::thread(StandIn, listener).detach();
}

void QuietEvent(unsigned, const char*) {}
void Quiet(const char*) {}

LinkedSeams QuietSeams() {
  LinkedSeams s{};
  s.event = QuietEvent;
  s.syslog_line = Quiet;
  return s;
}
const LinkedSeams kSeams = QuietSeams();

void Check(int count, uint32_t sleep_s) {
  const NetItemStorageBlock& b = netItem.StorageBlock;
  for (int i = 0; i < count; ++i) {
    const NetItemStorage& e = b.entry[i];
    if (e.Connected != 0 && e.Connected != 1) abort();
    if ((e.Latched & ~kStatusBits) != 0) abort();
    bool zero = true;
    for (uint8_t v : e.Reply) zero = zero && v == 0;
    if (!zero && ExpectedReplyCheck(e.Reply) != e.Reply[kZenthoraReplySize - 1]) abort();
    if (!zero && e.Connected != 1) abort();
  }
  if (sleep_s != static_cast<uint32_t>(b.PollInterval < 1 ? 1 : b.PollInterval)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  SetLinkedSeams(&kSeams);
  StartCommonShareMem();
  tarvex::daemon::TcpTimeouts t;
  t.send_ms = 2000;
  t.recv_ms = 2000;
  t.connect_deadline_ms = 2000;
  tarvex::daemon::SetTcpTimeouts(t);
  StartStandIn();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const int count = 1 + (selector & 3);
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_answers.clear();
    for (size_t at = 1; at + 2 <= size && g_answers.size() < kCycles * 4u;) {
      Answer a;
      const uint8_t flags = data[at];
      const size_t len = std::min<size_t>(data[at + 1] % 33, size - at - 2);
      a.bytes.assign(data + at + 2, data + at + 2 + len);
      at += 2 + len;
      if ((flags & 1) != 0 && a.bytes.size() == kZenthoraReplySize) {
        a.bytes[kZenthoraReplySize - 1] = ExpectedReplyCheck(a.bytes.data());
      }
      a.close_only = (flags & 2) != 0;
      g_answers.push_back(std::move(a));
    }
  }
  std::memset(&netItem.StorageBlock, 0, sizeof netItem.StorageBlock);
  NetItemStorageBlock& b = netItem.StorageBlock;
  b.Storage = 1;
  b.StorageCount = count;
  b.StoragePort = g_port;
  b.WatchInterval = 60;
  b.ErrWaitTime = 70;
  b.CacheFlashWait = 1200;
  b.debugmode = (selector >> 2) & 7;
  for (int i = 0; i < count; ++i) {
    std::snprintf(b.entry[i].Address, sizeof b.entry[i].Address, "127.0.0.1");
  }
  MonitorState st;
  StartZenthoraMonitor(st);
  const uint8_t latched = ((selector & 0x20) != 0 ? kStat1FlushRunning : 0) |
                          ((selector & 0x40) != 0 ? kStat1Warning : 0) |
                          ((selector & 0x80) != 0 ? kStat1DcOn : 0);
  for (int i = 0; i < count; ++i) b.entry[i].Latched = latched;
  for (int c = 0; c < kCycles; ++c) Check(count, ZenthoraMonitorCycle(st));
  return 0;
}
