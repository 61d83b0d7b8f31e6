// zenthora_standin.cc - the stand-in storage controller (see
// zenthora_standin.h).
#include "zenthora_standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

namespace tarvex::test {
namespace {

constexpr uint8_t kRevision = 0x01;
constexpr uint8_t kStatus = 0xF0;
constexpr uint8_t kFlushOff = 0x80;
constexpr uint8_t kFlushSleep = 0x81;
constexpr uint8_t kLeave = 0x90;
constexpr uint8_t kRunning = 0x80;
constexpr uint8_t kEnded = 0x40;
constexpr uint8_t kWarning = 0x01;
constexpr int kPollMs = 50;
constexpr int kReadWaitMs = 2000;

// The check byte is the XOR of the n bytes, inverted. For example, the bytes 01 F0 00 XOR to F1,
// so their check is 0E.
uint8_t Check(const uint8_t* b, size_t n) {
  uint8_t x = 0;
  for (size_t i = 0; i < n; ++i) x ^= b[i];
  return static_cast<uint8_t>(~x);
}

// Reads exactly n bytes, waiting at most kReadWaitMs; the count read.
size_t ReadSome(int fd, uint8_t* out, size_t n, const std::atomic<bool>& stop) {
  size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadWaitMs);
  while (got < n && !stop.load() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A poll time-out or error just goes round again, so only the count, stop or the kReadWaitMs
    // deadline ends the wait. Polling in kPollMs slices lets stop be seen within 50 ms.
    if (poll(&p, 1, kPollMs) <= 0) continue;
    const ssize_t r = recv(fd, out + got, n - got, 0);
    // Zero means the peer closed and a negative value is an error. Either one ends the read with
    // what was gathered, which can be fewer than n bytes.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

void SendAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. On any failure or
    // zero return, the rest of the data is dropped without a word.
    const ssize_t r = send(fd, data, n, MSG_NOSIGNAL);
    if (r <= 0) return;
    data += r;
    n -= static_cast<size_t>(r);
  }
}

}  // namespace

// The reply is 20 bytes: byte 0, the serial in bytes 1 to 16, stat1 in byte 17, a zero in byte 18
// and the check over the first 19 bytes in byte 19. With good_check false, bits of the check are
// flipped so it no longer matches.
std::vector<uint8_t> ZenthoraStandin::ReplyBytes(uint8_t stat1, bool good_check) {
  std::vector<uint8_t> r(20, 0);
  r[0] = 0x01;
  static const char kSerial[] = "ZT-STANDIN-00042";
  memcpy(&r[1], kSerial, 16);
  r[17] = stat1;
  r[18] = 0x00;
  r[19] = Check(r.data(), 19);
  if (!good_check) r[19] ^= 0x5A;
  return r;
}

// ok_ stays false if any step fails, and the serving thread starts only once ok_ is set. A
// refusing controller with a given port never listens. With port 0 it binds once to learn a free
// port, then closes, so connections to it are refused.
ZenthoraStandin::ZenthoraStandin(ZenthoraStandinOptions options)
    : options_(std::move(options)), port_(options_.port), fault_(options_.fault),
      base_(options_.stat1), replies_held_(options_.hold_replies) {
  // The pipe is non-blocking so that Run's drain loop stops once the pipe is empty.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  if (fault_ != ZenthoraFault::kRefuse && !Listen()) return;
  if (fault_ == ZenthoraFault::kRefuse && port_ == 0) {
    // A refusing controller still needs a port of its own: take one, then
    // give it up again.
    if (!Listen()) return;
    close(listener_);
    listener_ = -1;
  }
  ok_ = true;
  thread_ = std::thread([this] { Run(); });
}

// stop_ is set under mu_ so the waits on replies_cv_ and applied_cv_ see it. Wake cuts Run's poll
// short, and the thread is joined before the descriptors it polls are closed.
ZenthoraStandin::~ZenthoraStandin() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  replies_cv_.notify_all();
  Wake();
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

// With port_ 0 the kernel picks the port, and getsockname reads it back so port_ then holds the
// real one. SO_REUSEADDR lets Run listen again on the same port after closing it.
bool ZenthoraStandin::Listen() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  if (inet_pton(AF_INET, options_.address.c_str(), &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return false;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listener_ = fd;
  return true;
}

// The write's result is ignored, since a pipe that already holds a byte wakes the poll anyway.
void ZenthoraStandin::Wake() {
  const uint8_t b = 1;
  if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
}

// This blocks until the Run thread has acted on the new fault, including closing or reopening the
// listener. A connection being served finishes first. applied_ is set to requested_, so one pass
// covers several calls. The wait also ends on stop.
void ZenthoraStandin::SetFault(ZenthoraFault fault) {
  std::unique_lock<std::mutex> lock(mu_);
  fault_ = fault;
  const uint64_t want = ++requested_;
  lock.unlock();
  Wake();
  lock.lock();
  applied_cv_.wait(lock, [&] { return applied_ >= want || stop_.load(); });
}

void ZenthoraStandin::ReleaseReplies() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    replies_held_ = false;
  }
  replies_cv_.notify_all();
}

void ZenthoraStandin::SetStat1(uint8_t stat1) {
  std::lock_guard<std::mutex> lock(mu_);
  base_ = stat1;
}

void ZenthoraStandin::SetWarning(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  warning_ = on;
}

void ZenthoraStandin::SetFlushNeverEnds(bool never) {
  std::lock_guard<std::mutex> lock(mu_);
  options_.flush_never_ends = never;
}

void ZenthoraStandin::ScriptStatus(const std::vector<uint8_t>& stat1s) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.assign(stat1s.begin(), stat1s.end());
}

std::vector<JournalEntry> ZenthoraStandin::Journal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return journal_;
}

// These are the second byte of each valid journaled command, in the order they arrived. Invalid
// commands are skipped.
std::vector<uint8_t> ZenthoraStandin::Codes() const {
  std::vector<uint8_t> codes;
  for (const JournalEntry& e : Journal()) {
    if (e.valid) codes.push_back(e.bytes[1]);
  }
  return codes;
}

void ZenthoraStandin::ClearJournal() {
  std::lock_guard<std::mutex> lock(mu_);
  journal_.clear();
}

uint8_t ZenthoraStandin::stat1() const {
  std::lock_guard<std::mutex> lock(mu_);
  uint8_t s = base_ | (warning_ ? kWarning : 0);
  if (flushing_) s |= kRunning;
  if (ended_) s |= kEnded;
  return s;
}

// A start code begins a flush with flush_polls status queries left, and the leave code clears both
// flags. Scripted values are returned as they stand and count nothing down. With flush_polls 3,
// the third status query after a start reports ended. While flush_never_ends is set, the count
// keeps falling, so the first query after it is cleared ends the flush.
uint8_t ZenthoraStandin::Apply(uint8_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  if (code == kFlushOff || code == kFlushSleep) {
    flushing_ = true;
    ended_ = false;
    polls_left_ = options_.flush_polls;
  } else if (code == kLeave) {
    flushing_ = false;
    ended_ = false;
  } else if (code == kStatus) {
    if (!script_.empty()) {
      const uint8_t s = script_.front();
      script_.pop_front();
      return s;
    }
    if (flushing_ && --polls_left_ <= 0 && !options_.flush_never_ends) {
      flushing_ = false;
      ended_ = true;
    }
  }
  uint8_t s = base_ | (warning_ ? kWarning : 0);
  if (flushing_) s |= kRunning;
  if (ended_) s |= kEnded;
  return s;
}

void ZenthoraStandin::Serve(int fd) {
  ZenthoraFault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    fault = fault_;
  }
  // Returning without reading leaves Run to close the socket at once.
  if (fault == ZenthoraFault::kCloseAtOnce) return;
  uint8_t cmd[4] = {};
  const size_t got = ReadSome(fd, cmd, sizeof cmd, stop_);
  if (got == 0) return;
  JournalEntry entry{};
  memcpy(entry.bytes, cmd, sizeof cmd);
  // A command is valid only with four bytes, the revision byte first, a zero third byte and a
  // matching check over the first three. Partial or bad commands are still journaled but get no
  // reply.
  entry.valid = got == 4 && cmd[0] == kRevision && cmd[2] == 0 && cmd[3] == Check(cmd, 3);
  {
    std::lock_guard<std::mutex> lock(mu_);
    journal_.push_back(entry);
  }
  if (!options_.journal_path.empty()) {
    char text[64];
    snprintf(text, sizeof text, "%02X %02X %02X %02X%s\n", cmd[0], cmd[1], cmd[2], cmd[3],
             entry.valid ? "" : " bad");
    FILE* f = fopen(options_.journal_path.c_str(), "ae");
    if (f != nullptr) {
      fputs(text, f);
      fclose(f);
    }
  }
  if (!entry.valid) return;
  const uint8_t status = Apply(cmd[1]);
  // The command's state change is already applied, but no reply is ever sent.
  if (fault == ZenthoraFault::kNeverAnswer) {
    // Hold the connection until the client gives up.
    while (!stop_.load()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kPollMs) <= 0) continue;
      uint8_t b;
      if (recv(fd, &b, 1, 0) <= 0) return;
    }
    return;
  }
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Held replies block every answer until ReleaseReplies or destruction. The status was taken
    // before this wait.
    replies_cv_.wait(lock, [&] { return !replies_held_ || stop_.load(); });
  }
  if (options_.reply_delay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.reply_delay_ms));
  }
  const std::vector<uint8_t> reply = ReplyBytes(status, fault != ZenthoraFault::kBadCheck);
  // A short reply sends 19 bytes. Two segments send 10 and 10 bytes with 150 ms between them.
  if (fault == ZenthoraFault::kShortReply) {
    SendAll(fd, reply.data(), reply.size() - 1);
  } else if (fault == ZenthoraFault::kTwoSegments) {
    SendAll(fd, reply.data(), 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    SendAll(fd, reply.data() + 10, 10);
  } else {
    SendAll(fd, reply.data(), reply.size());
  }
}

// Connections are served one at a time on this thread, so a delayed reply holds back later
// connections and pending fault changes.
void ZenthoraStandin::Run() {
  while (!stop_.load()) {
    pollfd p[2] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    const int n = poll(p, listener_ >= 0 ? 2 : 1, kPollMs);
    if (n > 0 && (p[0].revents & POLLIN) != 0) {
      uint8_t drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (applied_ < requested_) {
        if (fault_ == ZenthoraFault::kRefuse && listener_ >= 0) {
          close(listener_);
          listener_ = -1;
        } else if (fault_ != ZenthoraFault::kRefuse && listener_ < 0) {
          Listen();
        }
        applied_ = requested_;
        applied_cv_.notify_all();
      }
    }
    // Accept is skipped on a poll time-out, a wake-only return, or when there is no listener.
    if (n <= 0 || listener_ < 0 || (p[1].revents & POLLIN) == 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
    close(fd);
  }
  // This releases any SetFault caller still waiting once the loop has stopped.
  std::lock_guard<std::mutex> lock(mu_);
  applied_cv_.notify_all();
}

// Each attempt picks a random 127.x.y. prefix with octets from 1 to 250 and numbers the units .1,
// .2 and so on. The first unit takes a kernel-assigned port and the rest reuse it on their own
// addresses. If any unit fails, the whole set is destroyed and another prefix is tried, up to 50
// times. An empty vector means every attempt failed.
std::vector<std::unique_ptr<ZenthoraStandin>> StartControllers(int count,
                                                               ZenthoraStandinOptions base) {
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<int> octet(1, 250);
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::vector<std::unique_ptr<ZenthoraStandin>> set;
    const std::string prefix =
        "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + ".";
    int port = 0;
    for (int i = 0; i < count; ++i) {
      ZenthoraStandinOptions o = base;
      o.address = prefix + std::to_string(i + 1);
      o.port = port;
      auto c = std::make_unique<ZenthoraStandin>(o);
      if (!c->ok()) break;
      port = c->port();
      set.push_back(std::move(c));
    }
    if (static_cast<int>(set.size()) == count) return set;
  }
  return {};
}

}  // namespace tarvex::test
