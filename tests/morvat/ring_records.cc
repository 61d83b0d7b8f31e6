/*
 * Splits a ring-log file into fixed 112-byte records after a 9-byte header, taking from each the
 * eight characters after the opening bracket and the 80-character message field with trailing
 * blanks removed. RingHasMessage compares a message, cut and trimmed the same way, with each
 * record's field.
 */
#include "ring_records.h"

#include "temp_root.h"

namespace tarvex::test {
namespace {

constexpr size_t kHeader = 9;
constexpr size_t kRecord = 112;
constexpr size_t kValueAt = 20;    // "YYYY/MM/DD hh:mm:ss " then "[xxxxxxxx] "
constexpr size_t kMessageAt = 31;
constexpr size_t kMessageWidth = 80;

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

std::vector<RingRecord> ReadRingRecords(const std::string& path) {
  const std::string content = ReadFile(path);
  std::vector<RingRecord> records;
  // A trailing partial record is dropped: a file of 9 + 2*112 + 50 bytes yields two records.
  for (size_t at = kHeader; at + kRecord <= content.size(); at += kRecord) {
    RingRecord r;
    r.raw = content.substr(at, kRecord);
    // kValueAt is the bracket's position, so +1 starts at the first hex digit.
    r.value = r.raw.substr(kValueAt + 1, 8);
    r.message = TrimRight(r.raw.substr(kMessageAt, kMessageWidth));
    records.push_back(std::move(r));
  }
  return records;
}

bool RingHasMessage(const std::string& path, const std::string& message) {
  const std::string wanted = TrimRight(message.substr(0, kMessageWidth));
  for (const RingRecord& r : ReadRingRecords(path)) {
    if (r.message == wanted) return true;
  }
  return false;
}

}  // namespace tarvex::test
