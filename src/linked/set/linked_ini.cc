// linked_ini.cc - string wrappers over the INI layer for the linked-set code.
#include "linked_ini.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Only spaces are cut; tabs stay. A value made only of spaces brings `end` to 0 and is kept
// unchanged. Example: "abc  " becomes "abc".
void CutTrailingBlanks(char* value) {
  size_t end = strlen(value);
  while (end > 0 && value[end - 1] == ' ') --end;
  if (end > 0) value[end] = '\0';  // blanks only: left unchanged
}

}  // namespace

extern "C" void ReadConfigFileExS(const char* file, const char* section, const char* key,
                                  char* value) {
  ReadConfigFileEx(file, section, key, value);
  CutTrailingBlanks(value);
}

namespace tarvex::linked {

std::string IniRead(const tarvex::IniView& view, const std::string& section, const char* key) {
  char value[INI_VALUE_SIZE + 6] = {};
  view.ReadConfig(section.c_str(), key, value);
  CutTrailingBlanks(value);
  return value;
}

std::string IniReadOr(const tarvex::IniView& view, const std::string& section, const char* key,
                      const char* fallback) {
  std::string v = IniRead(view, section, key);
  // Only the "<default>" marker counts as missing; an empty value is present and returned as it
  // is.
  return IniPresent(v) ? v : std::string(fallback);
}

int32_t IniInt(const tarvex::IniView& view, const std::string& section, const char* key,
               int32_t fallback) {
  std::string v = IniRead(view, section, key);
  if (!IniPresent(v)) return fallback;
  // Text that does not parse also gives the fallback. Example: "12abc" gives 12, "abc" gives the
  // fallback, and "3000000000" gives the fallback because it is out of int32 range.
  return ParseInt32(v).value_or(fallback);
}

std::string IniRead(const char* file, const std::string& section, const char* key) {
  char value[INI_VALUE_SIZE + 6] = {};
  ReadConfigFileExS(file, section.c_str(), key, value);
  return value;
}

std::string IniReadOr(const char* file, const std::string& section, const char* key,
                      const char* fallback) {
  std::string v = IniRead(file, section, key);
  return IniPresent(v) ? v : std::string(fallback);
}

void IniWrite(const char* file, const std::string& section, const char* key, const char* value) {
  WriteConfigFileEx(file, section.c_str(), key, value);
}

std::optional<int32_t> ParseInt32(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  // The sign must be followed at once by a digit, so "- 5" and "+" are rejected before strtoll
  // runs.
  const char* digits = (*p == '-' || *p == '+') ? p + 1 : p;
  if (*digits < '0' || *digits > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(p, &end, 10);
  // The 64-bit result is range-checked before narrowing. ERANGE covers text that is too large even
  // for long long.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

bool IsDottedIpv4(std::string_view text) {
  if (text.size() > 15) return false;
  int octets = 0;
  size_t i = 0;
  while (true) {
    int value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + (text[i] - '0');
      ++digits;
      ++i;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    // After the fourth octet, any text left fails the test. Example: "1.2.3.4.5" is false, and
    // "1.2.3" fails on the missing dot.
    if (++octets == 4) return i == text.size();
    if (i >= text.size() || text[i] != '.') return false;
    ++i;
  }
}

int32_t IniInt(const char* file, const std::string& section, const char* key, int32_t fallback) {
  std::string v = IniRead(file, section, key);
  if (!IniPresent(v)) return fallback;
  return ParseInt32(v).value_or(fallback);
}

}  // namespace tarvex::linked
