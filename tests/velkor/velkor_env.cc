/*
 * Reads a ring log under a test's install root, splits it into fixed-size records, and returns
 * each record's 80-character message with trailing blanks cut; Logged searches the default trace
 * log for a substring.
 */
#include "velkor_env.h"

namespace velkor::test {

std::vector<std::string> VelkorEnv::LogMessages(const std::string& rel) const {
  return LogMessagesIn(root_, rel);
}

std::vector<std::string> VelkorEnv::LogMessagesIn(const tarvex::test::TempRoot& root,
                                                  const std::string& rel) {
  const std::string file = root.Read(rel);
  std::vector<std::string> out;
  // Trace records: 112 bytes from offset 9, message at 31..110 ("YYYY/MM/DD
  // hh:mm:ss [xxxxxxxx] "); event records: 101 bytes, message at 20..99.
  const bool event = rel.find("/UPS/") != std::string::npos;
  const size_t size = event ? 101 : 112;
  const size_t at = event ? 20 : 31;
  // Skips the first 9 bytes and drops a trailing partial record; for example, a trace file of
  // 9+112+50 bytes yields one message.
  for (size_t off = 9; off + size <= file.size(); off += size) {
    std::string msg = file.substr(off + at, 80);
    while (!msg.empty() && msg.back() == ' ') msg.pop_back();
    out.push_back(msg);
  }
  return out;
}

bool VelkorEnv::Logged(const std::string& text) const {
  for (const std::string& m : LogMessages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velkor::test
