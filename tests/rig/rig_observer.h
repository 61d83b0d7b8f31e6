// rig_observer.h - what travels on the rig's bridges: every UDP datagram to
// or from the watched ports, broadcast and unicast, with its time, its
// addresses and, when it is a whole 56-byte message, its decoded form.
// Owns: one reader thread and its packet sockets (in the bridge namespace,
//       on the main and the partition bridge, promiscuous), and the list of
//       frames seen.
// Threads: the reader thread appends; every query may come from any thread
//          (one mutex and a condition variable guard the list).
// Errors: ok() is false when the sockets could not be opened; queries then
//         find nothing. Never throws.
//
// A frame is seen once per bridge: a broadcast flooded to every port shows
// once, a unicast between two sandboxes shows once, and what the bridge's
// own namespace sends (the injector, the cards) shows as well.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net_item_message.h"

namespace tarvex::rig {

using RigClock = std::chrono::steady_clock;

inline double Seconds(RigClock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Frame {
  size_t seq = 0;               // 0, 1, 2... in the order seen
  RigClock::time_point time;    // when the reader got it
  int segment = 0;              // 0 main bridge, 1 partition bridge
  std::string src;              // dotted source address
  uint16_t sport = 0;
  std::string dst;              // dotted destination (255.255.255.255, x.x.x.255, unicast)
  uint16_t dport = 0;
  std::vector<uint8_t> payload;
  bool is_message = false;      // payload was exactly 56 bytes and decoded
  NetItemMessage msg{};         // zeroed unless is_message

  bool broadcast() const;       // limited or subnet broadcast
  std::string Describe() const;  // one line for failure messages
};

using FramePredicate = std::function<bool(const Frame&)>;

class Observer {
 public:
  // `ports`: datagrams whose source or destination port is listed; empty =
  // every UDP datagram.
  Observer(const std::string& netns_path, const std::vector<std::string>& bridges,
           std::set<uint16_t> ports);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

  bool ok() const { return ok_; }

  // The first frame from `since` (a seq) on that matches, waiting up to
  // `timeout` for it to arrive.
  std::optional<Frame> WaitFor(const FramePredicate& match, std::chrono::milliseconds timeout,
                               size_t since = 0);
  // Waits until `count` matching frames from `since` on were seen; all the
  // matching frames so far (fewer than count on time-out).
  std::vector<Frame> WaitForCount(const FramePredicate& match, size_t count,
                                  std::chrono::milliseconds timeout, size_t since = 0);
  // Matching frames seen so far from `since` on.
  std::vector<Frame> Frames(const FramePredicate& match = nullptr, size_t since = 0) const;
  size_t Count(const FramePredicate& match = nullptr, size_t since = 0) const;
  // The seq the next frame will get: a mark to query "from now on".
  size_t Mark() const;
  // Every frame seen so far, one line each (for failure messages).
  std::string Dump(size_t since = 0, size_t max_lines = 200) const;

 private:
  void Read();
  void Take(const uint8_t* packet, size_t len, int segment);

  std::set<uint16_t> ports_;
  std::vector<int> fds_;  // one per bridge, index = segment
  int stop_fd_ = -1;      // eventfd that wakes the reader for the end
  bool ok_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

// Predicate helpers for the common questions.
FramePredicate MessageOfType(int32_t type);
FramePredicate MessageFrom(const std::string& src_address);
FramePredicate MessageFromName(const std::string& server_name);
FramePredicate And(FramePredicate a, FramePredicate b);

}  // namespace tarvex::rig
