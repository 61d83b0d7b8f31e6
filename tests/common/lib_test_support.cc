// The library build's log writer and its capture.
#include <mutex>
#include <string>
#include <vector>

#include "ini_test_support.h"
#include "vesk_log.h"

namespace {
// g_mu guards g_lines, because the writer below may be called from several threads at once.
std::mutex g_mu;
std::vector<std::string> g_lines;
}  // namespace

// Stands in for the library's log writer: it appends each message in call order (null becomes an
// empty line), ignores the value and always reports 1.
extern "C" int VeskLocalLog(const char* msg, int /*value*/) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(msg == nullptr ? "" : msg);
  return 1;
}

namespace tarvex::test {

void ClearLog() {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.clear();
}

// Matches a substring anywhere in any captured line, so a test can look for part of a message.
bool LogContains(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_mu);
  for (const std::string& l : g_lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarvex::test
