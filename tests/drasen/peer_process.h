// peer_process.h - starts and stops the serve peer (the daemon's side of
// the request file in its own process) for the client library tests.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "drasen_records.h"

extern char** environ;

namespace drasen_test {

// Waits at most timeout_ms for the child; kills it when it does not end.
// Returns its wait status, or -1 when it had to be killed.
inline int WaitChild(pid_t pid, int timeout_ms) {
  int status = 0;
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class ServePeer {
 public:
  // args: the peer's options. Waits until the request file says running.
  ServePeer(const std::string& request_file, std::vector<std::string> args) {
    std::vector<char*> argv;
    static char name[] = "serve_peer";
    argv.push_back(name);
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SERVE_PEER_PATH, nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    for (int i = 0; i < 1000; ++i) {
      if (RunningFlag(request_file) == 2) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ServePeer() { Stop(); }
  ServePeer(const ServePeer&) = delete;
  ServePeer& operator=(const ServePeer&) = delete;

  bool ready() const { return ready_; }
  // SIGTERM, then the peer resets the record. Its exit status (-1 killed).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int status = WaitChild(pid_, 5000);
    pid_ = -1;
    return status;
  }

  static int RunningFlag(const std::string& request_file) {
    FILE* f = fopen(request_file.c_str(), "rbe");
    if (f == nullptr) return -1;
    PavPcApiDataArea_t rec{};
    const bool ok = fread(&rec, sizeof rec, 1, f) == 1;
    fclose(f);
    return ok ? static_cast<int>(rec.ServiceRunningFlag) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace drasen_test
