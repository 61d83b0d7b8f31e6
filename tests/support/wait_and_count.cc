/*
 * Small polling and counting helpers: substring counts, per-thread context-switch and run-time
 * readings from Linux /proc, and a bounded real-time wait on a predicate or on a file's text.
 */
#include "wait_and_count.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace tarvex::test {

int CountOf(const std::string& text, const std::string& what) {
  if (what.empty()) return 0;
  int n = 0;
  // Searching again from at + 1 counts overlaps: "aa" in "aaa" is found at 0 and 1, giving 2.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int64_t ThreadContextSwitches(int tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  if (!status) return -1;
  int64_t total = 0;
  std::string line;
  while (std::getline(status, line)) {
    for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
      // rfind with position 0 is a prefix test, so the "voluntary" key does not match the
      // "nonvoluntary" line.
      if (line.rfind(key, 0) == 0) total += std::stoll(line.substr(std::strlen(key)));
    }
  }
  return total;
}

int64_t ThreadRunMs(int tid) {
  std::ifstream schedstat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  int64_t run_ns = -1;
  // The first field of schedstat is the time on the CPU in nanoseconds.
  if (!(schedstat >> run_ns)) return -1;
  return run_ns / 1000000;
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms, int step_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // done is checked before the deadline, so a timeout of 0 still makes one check.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
}

bool WaitForText(const TempRoot& root, const std::string& rel, const std::string& what,
                 int timeout_ms) {
  return WaitFor([&] { return root.Read(rel).find(what) != std::string::npos; }, timeout_ms);
}

}  // namespace tarvex::test
