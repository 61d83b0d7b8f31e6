// ups_info.cc - UPSinfo.ini / yr_e_net.vsk reads and the text rules of the
// card and UPS identity.
#include "ups_info.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "inifile_io.h"

namespace velkor {

std::optional<std::string> ReadIniValue(const char* file, const std::string& section,
                                        const char* key) {
  char value[INI_VALUE_SIZE + 6] = {};
  ReadConfigFileEx(file, section.c_str(), key, value);
  if (std::strcmp(value, INI_DEFAULT_MARKER) == 0) return std::nullopt;
  return std::string(value);
}

namespace {

// A plain decimal number at *p (at most 9 digits, so it fits an int);
// false when there is none or it is longer.
bool ReadVersionPart(const char*& p, int64_t* value) {
  int64_t v = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9') {
    if (++digits > 9) return false;
    v = v * 10 + (*p - '0');
    ++p;
  }
  *value = v;
  return digits > 0;
}

}  // namespace

int CardMibRevision(const std::string& sys_descr) {
  for (size_t at = sys_descr.find("MB:"); at != std::string::npos;
       at = sys_descr.find("MB:", at + 1)) {
    const char v = at + 3 < sys_descr.size() ? sys_descr[at + 3] : '\0';
    if (v != 'v' && v != 'V') continue;
    // Each part must be a plain number: "3.6.1" yes, "3..1" or "x.1.2" no.
    // The card's text is not trusted: a number too large for the result
    // gives 0, not an overflow.
    const char* p = sys_descr.c_str() + at + 4;
    int64_t a = 0, b = 0, c = 0;
    if (!ReadVersionPart(p, &a) || *p++ != '.') return 0;
    if (!ReadVersionPart(p, &b) || *p++ != '.') return 0;
    if (!ReadVersionPart(p, &c)) return 0;
    const int64_t revision = a * 10000 + b * 100 + c;
    return revision <= INT32_MAX ? static_cast<int>(revision) : 0;
  }
  return 0;
}

std::string InfoText(const std::string& raw, size_t max_chars, const char* suffix) {
  std::string text = raw.substr(0, std::min(raw.size(), max_chars));
  for (char& ch : text) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 0x20 || u == 0x7f) ch = ' ';
  }
  return text + suffix;
}

std::string AsReadBack(const std::string& value) {
  size_t first = 0;
  while (first < value.size() && (value[first] == ' ' || value[first] == '\t')) ++first;
  return value.substr(first, INI_VALUE_SIZE - 1);
}

std::string SyncGroupMulticast(const std::optional<std::string>& configured) {
  constexpr char kDefault[] = "224.0.0.100";
  if (!configured || configured->compare(0, 3, "224") != 0) return kDefault;
  in_addr addr{};
  if (inet_pton(AF_INET, configured->c_str(), &addr) != 1) return kDefault;
  return *configured;
}

}  // namespace velkor
