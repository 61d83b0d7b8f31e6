/*
 * Turns tarvexd.log back into a list of messages: past the header the file is read as fixed-size
 * records, and each record's text field is taken from a fixed offset with trailing spaces and NULs
 * stripped. The counting and prefix helpers search that list, and AsLogged cuts and strips an
 * expected text the same way so it compares equal.
 */
#include "binding_test_support.h"

#include "ring_log.h"

namespace tarvex::test {

namespace {

// "YYYY/MM/DD hh:mm:ss [%08x] " before the text.
constexpr size_t kTextOffset = kRingRecordSize - 1 - kRingTextWidth;

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

}  // namespace

std::vector<std::string> LogMessages(const TempRoot& root) {
  const std::string bytes = root.Read("tarvexd.log");
  std::vector<std::string> out;
  // A partial record at the end is skipped, since the loop needs a whole record.
  for (size_t at = kRingHeaderSize; at + kRingRecordSize <= bytes.size(); at += kRingRecordSize) {
    out.push_back(TrimRight(bytes.substr(at + kTextOffset, kRingTextWidth)));
  }
  return out;
}

int CountMessages(const std::vector<std::string>& messages, const std::string& text) {
  int n = 0;
  for (const std::string& m : messages) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string MessageStartingWith(const std::vector<std::string>& messages,
                                const std::string& prefix) {
  for (const std::string& m : messages) {
    if (m.compare(0, prefix.size(), prefix) == 0) return m;
  }
  return "";
}

std::string AsLogged(const std::string& text) { return TrimRight(text.substr(0, kRingTextWidth)); }

}  // namespace tarvex::test
