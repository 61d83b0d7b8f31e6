#include "wait_and_count.h"

#include <chrono>
#include <thread>

namespace tarvex::test {

int CountOf(const std::string& text, const std::string& what) {
  if (what.empty()) return 0;
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms, int step_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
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
