// zenthora_standin.h - a stand-in storage controller for tests: a TCP
// server on its own address that speaks the controllers' cache protocol
// (4-byte command, 20-byte reply), walks through the flush states, keeps a
// journal of the commands it received, and fails on demand.
// Owns: its listening socket and one serving thread (real time, never the
//       virtual clock); one connection is served at a time.
// Threads: the setters and the journal may be called from any thread.
// Errors: ok() is false when the address and port could not be bound.
//
// Flush states: idle answers `stat1` (DC on and AC-LINK on by default);
// 0x80 or 0x81 starts a flush (0x80 set, 0x40 clear); each status query
// during the flush counts down `flush_polls`, and the query that reaches 0
// answers the end (0x40 set, 0x80 clear) unless the flush never ends; 0x90
// leaves flush mode (both clear). A scripted status list answers the next
// status queries in its place, one value each.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

enum class ZenthoraFault {
  kNone,
  kRefuse,        // nothing listens: connections are refused
  kCloseAtOnce,   // accepts and closes before reading
  kNeverAnswer,   // reads the command, answers nothing until the client goes
  kShortReply,    // 19 bytes
  kTwoSegments,   // 10 bytes, a pause, 10 bytes
  kBadCheck,      // a reply with a wrong check byte
};

struct ZenthoraStandinOptions {
  std::string address = "127.0.0.1";
  int port = 0;                  // 0: any free port
  int flush_polls = 2;
  bool flush_never_ends = false;
  uint8_t stat1 = 0x30;          // DC on, AC-LINK on
  std::string journal_path;      // each command also appended to this file
  ZenthoraFault fault = ZenthoraFault::kNone;
  int reply_delay_ms = 0;        // pause before each answer (a slow controller)
  // Every answer waits until ReleaseReplies(): a test that must act while
  // a poll is on the wire does so before the answer can arrive, whatever
  // the scheduler does.
  bool hold_replies = false;
};

struct JournalEntry {
  uint8_t bytes[4];
  bool valid;  // revision, zero byte and check byte as they must be
};

class ZenthoraStandin {
 public:
  explicit ZenthoraStandin(ZenthoraStandinOptions options);
  ~ZenthoraStandin();
  ZenthoraStandin(const ZenthoraStandin&) = delete;
  ZenthoraStandin& operator=(const ZenthoraStandin&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  const std::string& address() const { return options_.address; }

  // Applied before the call returns (a refused address is refused then).
  void SetFault(ZenthoraFault fault);
  void SetStat1(uint8_t stat1);
  void SetWarning(bool on);
  void SetFlushNeverEnds(bool never);
  void ScriptStatus(const std::vector<uint8_t>& stat1s);
  // Lets the held answer (and every later one) go.
  void ReleaseReplies();

  std::vector<JournalEntry> Journal() const;
  // The codes (byte 1) of the valid commands, in order.
  std::vector<uint8_t> Codes() const;
  void ClearJournal();
  // The status bits the next status query would answer without a script.
  uint8_t stat1() const;
  int connections() const { return connections_.load(); }

  // The reply bytes for one status value (id, serial, stat1, stat2, check).
  static std::vector<uint8_t> ReplyBytes(uint8_t stat1, bool good_check);

 private:
  bool Listen();
  void Run();
  void Serve(int fd);
  uint8_t Apply(uint8_t code);  // the status to answer
  void Wake();

  ZenthoraStandinOptions options_;
  bool ok_ = false;
  int port_ = 0;
  int listener_ = -1;  // owned by the serving thread once it runs
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};

  mutable std::mutex mu_;
  std::condition_variable applied_cv_;
  uint64_t requested_ = 0;
  uint64_t applied_ = 0;
  ZenthoraFault fault_;
  uint8_t base_;
  bool warning_ = false;
  bool flushing_ = false;
  bool ended_ = false;
  int polls_left_ = 0;
  std::deque<uint8_t> script_;
  std::vector<JournalEntry> journal_;
  std::condition_variable replies_cv_;
  bool replies_held_ = false;
  std::thread thread_;
};

// `count` controllers on consecutive loopback addresses 127.a.b.1.. with one
// common port (the controllers share the configured port); nullptr entries
// never happen: the set is retried on other addresses until all bind.
std::vector<std::unique_ptr<ZenthoraStandin>> StartControllers(int count,
                                                               ZenthoraStandinOptions base = {});

}  // namespace tarvex::test
