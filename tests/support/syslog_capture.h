// syslog_capture.h - catches what code under test sends to syslog, on a
// machine that runs no syslog daemon and whose /dev/log must stay as it is.
// Owns: a temporary directory with a datagram socket bound inside it.
// Threads: use one capture from one test thread.
// Errors: set-up failures throw std::runtime_error; a child that cannot
//         enter its capture namespace exits with kSetupFailed.
//
// The code under test runs in a forked child (RunInChild) or in any process
// that calls EnterNamespace() after fork (for example before exec'ing a
// daemon). That process gets a private mount namespace in which /dev is a
// fresh tmpfs holding bind mounts of every entry of the real /dev, plus a
// /dev/log bound to this capture's socket. Nothing of that is visible
// outside the process and its descendants; the namespace goes away with
// them. Needs root (CAP_SYS_ADMIN): tests label themselves "process".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tarvex::test {

struct SyslogLine {
  int priority = -1;    // facility | level, -1 when the datagram had none
  std::string raw;      // the datagram as received
  std::string message;  // the text after "<pri>timestamp tag: "
};

class SyslogCapture {
 public:
  static constexpr int kSetupFailed = 97;
  static constexpr int kTimedOut = -2;

  SyslogCapture();
  // Keeps its socket in a new directory below parent, so whoever removes
  // parent (a rig clearing the leftovers of a killed test) removes it too.
  explicit SyslogCapture(const std::string& parent);
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;

  // Runs fn in a forked child inside the capture namespace and waits at most
  // timeout_ms for it. Returns fn's result (the child's exit status),
  // kSetupFailed, -1 for death by a signal, or kTimedOut (child killed).
  int RunInChild(const std::function<int()>& fn, int timeout_ms = 10000);

  // Call in a freshly forked child only: moves it into the capture namespace.
  bool EnterNamespace() const;

  // Everything received so far, waiting up to timeout_ms until there are at
  // least `count` datagrams.
  std::vector<SyslogLine> Lines(size_t count = 0, int timeout_ms = 2000);

  const std::string& socket_path() const { return socket_path_; }

  // Splits one datagram as glibc's syslog() writes it.
  static SyslogLine Parse(const std::string& datagram);

 private:
  void Drain();

  std::string dir_;
  std::string socket_path_;
  int fd_ = -1;
  std::vector<SyslogLine> lines_;
};

}  // namespace tarvex::test
