// log_records.h - the records of a ring log as (value, text) pairs, the
// text without its padding, for tests that check exact lines and order.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace tarvex::test {

struct LogRecord {
  uint32_t value = 0;
  std::string text;
};

// Records in file order (the ring has not wrapped in these tests).
inline std::vector<LogRecord> LogRecords(const std::string& log) {
  std::vector<LogRecord> out;
  size_t at = log.find('\n');  // the offset header
  while (at != std::string::npos && at + 1 < log.size()) {
    const size_t end = log.find('\n', at + 1);
    const std::string line = log.substr(at + 1, end == std::string::npos ? end : end - at - 1);
    at = end;
    const size_t open = line.find(" [");
    if (open == std::string::npos || line.size() < open + 12) continue;
    LogRecord r;
    r.value = static_cast<uint32_t>(strtoul(line.substr(open + 2, 8).c_str(), nullptr, 16));
    r.text = line.substr(open + 12);
    while (!r.text.empty() && r.text.back() == ' ') r.text.pop_back();
    out.push_back(r);
  }
  return out;
}

// The texts only.
inline std::vector<std::string> LogTexts(const std::string& log) {
  std::vector<std::string> out;
  for (const LogRecord& r : LogRecords(log)) out.push_back(r.text);
  return out;
}

// Index of the first record from `from` whose text is exactly `text`, or -1.
inline int FindLine(const std::vector<std::string>& texts, const std::string& text,
                    int from = 0) {
  for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace tarvex::test
