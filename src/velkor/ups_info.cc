// ups_info.cc - UPSinfo.ini / yr_e_net.vsk reads and the text rules of the
// card and UPS identity.
#include "ups_info.h"

#include <arpa/inet.h>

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

int CardMibRevision(const std::string& sys_descr) {
  for (size_t at = sys_descr.find("MB:"); at != std::string::npos;
       at = sys_descr.find("MB:", at + 1)) {
    const char v = at + 3 < sys_descr.size() ? sys_descr[at + 3] : '\0';
    if (v != 'v' && v != 'V') continue;
    int a = 0, b = 0, c = 0;
    char tail = '\0';
    const char* text = sys_descr.c_str() + at + 4;
    // Each part must be a plain number: "3.6.1" yes, "3..1" or "x.1.2" no.
    if (text[0] < '0' || text[0] > '9') return 0;
    if (std::sscanf(text, "%d.%d.%d%c", &a, &b, &c, &tail) < 3) return 0;
    return a * 10000 + b * 100 + c;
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
