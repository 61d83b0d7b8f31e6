// linked_ini.h - the INI calls of the linked-set code, as std::string values.
// Owns: nothing; every call goes through the INI layer (inifile_io.h), so the
//       file rules, the "<default>" marker and the INI mutex are the layer's.
// Threads: whatever the caller's INI call allows (the locked calls).
// Errors: a missing file, section or key reads as kIniMissing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "inifile_io.h"
#include "tree_names.h"

extern "C" {
// ReadConfigFileEx, then trailing blanks of the value are cut (a value of
// blanks only is left as it is). value holds at least INI_VALUE_SIZE bytes.
void ReadConfigFileExS(const char* file, const char* section, const char* key, char* value);
}

namespace tarvex::linked {

inline constexpr const char kIniMissing[] = "<default>";

// The INI layer's read of one key (inifile_io.h); the data files are named
// in tree_names.h.
using tarvex::IniReadKey;

// ReadConfigFileExS as a string.
std::string IniRead(const char* file, const std::string& section, const char* key);
inline bool IniPresent(const std::string& v) { return v != kIniMissing; }
// The value, or `fallback` when missing.
std::string IniReadOr(const char* file, const std::string& section, const char* key,
                      const char* fallback);

// The same reads from a file read once (tarvex::IniView, loaded with
// LoadConfigFile): for the start-up steps that read thousands of keys of a
// file they do not write (the tree, the item list). Same answers, trailing
// blanks cut the same way.
std::string IniRead(const tarvex::IniView& view, const std::string& section, const char* key);
std::string IniReadOr(const tarvex::IniView& view, const std::string& section, const char* key,
                      const char* fallback);
int32_t IniInt(const tarvex::IniView& view, const std::string& section, const char* key,
               int32_t fallback);
// WriteConfigFileEx; nullptr deletes the key.
void IniWrite(const char* file, const std::string& section, const char* key, const char* value);
inline void IniWrite(const char* file, const std::string& section, const char* key,
                     const std::string& value) {
  IniWrite(file, section, key, value.c_str());
}

// Decimal text as the tree and the item list carry it, parsed into 64 bits
// and checked before it is narrowed: leading blanks and a sign allowed,
// trailing text ignored; nullopt when no digit or out of int32 range.
std::optional<int32_t> ParseInt32(const std::string& text);
// The parsed value, or `fallback` when missing or not a number.
int32_t IniInt(const char* file, const std::string& section, const char* key, int32_t fallback);

// Addresses of the tree become keys ([index] of UPS/UPSinfo.ini, [UPSTRAP]
// of yr_e_net.vsk) and section names (yr_e_net_d.vsk) only when they are
// dotted IPv4 text: four decimal octets 0..255 of one to three digits,
// nothing else. Other text (a blank, a host name) could not be read back
// as a key or section name.
bool IsDottedIpv4(std::string_view text);

// Bounded copy into a fixed text field, always NUL-terminated.
template <size_t N>
void CopyText(char (&dst)[N], const std::string& src) {
  size_t n = src.size() < N - 1 ? src.size() : N - 1;
  src.copy(dst, n);
  dst[n] = '\0';
}

}  // namespace tarvex::linked
