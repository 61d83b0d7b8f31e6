// ipmi_link.h - the binding of the outside IPMI helper library into the
// daemon state record, and the reading of its information record.
// Owns: IpmiLibHandle and IpmiEntry of PavPc (loaded, bound, released).
// Threads: the IPMI monitor thread only (it alone binds, calls and releases
//          the library); tests call it from their own thread.
// Errors: LinkIpmiLib returns 0 when no library could be loaded; a name that
//         cannot be found leaves its entry NULL (every caller tests each
//         entry before each call). Never throws.
#pragma once

#include <cstdint>
#include <string>

#include "ipmi_api.h"
#include "pav_pc.h"

extern "C" {
// Loads the library from the install root with immediate binding and looks
// up its six entry points into pavyr->IpmiEntry, each name up to 10 times
// 5 s apart. quiet 0: up to 12 loads 5 s apart, with the log lines of every
// step; quiet set: one silent load (a name not found is still logged).
// A library bound earlier is released first. 1 loaded, 0 not.
int LinkIpmiLib(int quiet);
// Releases the library (dlclose) and clears the handle and every entry.
void UnlinkIpmiLib(void);
}

namespace tarvex::linked {

inline constexpr char kIpmiLibraryFile[] = "libyripmi.so";
inline constexpr int kIpmiLoadTries = 12;
inline constexpr int kIpmiLoadGapSeconds = 5;
inline constexpr int kIpmiSymbolTries = 10;
inline constexpr int kIpmiSymbolGapSeconds = 5;

// The slots of the entry table in binding order (kIpmiEntryNames).
enum IpmiEntrySlot : int {
  kIpmiFindConfig2 = 0,
  kIpmiReadStatus = 1,
  kIpmiCheckSa = 2,
  kIpmiGetChassisStatus = 3,
  kIpmiGetSystemRestartCause = 4,
  kIpmiChassisControl = 5,
};
// Slot `i` is bound.
bool IpmiEntryBound(const IpmiEntryTable& table, int i);
bool IpmiEntriesComplete(const IpmiEntryTable& table);

// A text field of the library's record, bounded by the field, without its
// trailing blanks.
std::string IpmiText(const char* field, size_t size);
template <size_t N>
std::string IpmiText(const char (&field)[N]) {
  return IpmiText(field, N);
}
// The ICMB address of a record (high byte first).
inline uint16_t IpmiIcmb(const YrIpmiInfo& info) {
  return static_cast<uint16_t>((info.icmb[0] << 8) | info.icmb[1]);
}
// The unit as the set counts it: the library's unit + 1, except the
// found-by-MAC marker.
inline uint8_t IpmiSetUnit(uint8_t library_unit) {
  return library_unit == YR_IPMI_UNIT_BY_MAC ? library_unit
                                             : static_cast<uint8_t>(library_unit + 1);
}

}  // namespace tarvex::linked
