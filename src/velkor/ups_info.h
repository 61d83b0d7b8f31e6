// ups_info.h - the card and UPS identity kept in UPS/UPSinfo.ini, the
// settings read from yr_e_net.vsk, and the small pure rules of the start-up
// detection and configuration push.
// Owns: nothing; helpers over the INI layer (locked reads) and pure text rules.
// Threads: any thread.
// Errors: a missing file, section or key reads as std::nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkor {

inline constexpr char kUpsInfoFile[] = "UPS/UPSinfo.ini";
inline constexpr char kNetItemFile[] = "yr_e_net.vsk";

// A key's value through the locked INI read; nullopt when missing.
std::optional<std::string> ReadIniValue(const char* file, const std::string& section,
                                        const char* key);

// Card firmware version of a sysDescr: "MB:v" (or "MB:V") followed by
// a.b.c gives a x 10000 + b x 100 + c; anything else 0.
int CardMibRevision(const std::string& sys_descr);

// A card text made fit for one INI line: control characters become blanks,
// cut to `max_chars`, then `suffix` appended.
std::string InfoText(const std::string& raw, size_t max_chars, const char* suffix);

// What an INI read gives back for a written value: leading blanks and tabs
// skipped, cut to 249 characters. Stored and fresh texts are compared in
// this form, so a text the file cannot hold whole is not "new" every time.
std::string AsReadBack(const std::string& value);

// The sync-group multicast address actually pushed: SCG_MIP when it begins
// with "224" and is a dotted IPv4 address, else "224.0.0.100".
std::string SyncGroupMulticast(const std::optional<std::string>& configured);

}  // namespace velkor
