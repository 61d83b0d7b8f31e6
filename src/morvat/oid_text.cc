// oid_text.cc - xp_snmp_parse_oid and its fallback parser.
#include "oid_text.h"

#include <cstdint>
#include <cstring>

#include <net-snmp/net-snmp-includes.h>

#include "morvat.h"
#include "ups_mib.h"

namespace tarvex::morvat {
namespace {

// Each component must fit 32 bits: "4294967296" fails on its last digit.
constexpr uint64_t kMaxSubId = 0xFFFFFFFFull;
// The one text whose failure the original 32-bit tool singled out.
constexpr const char* kWatchedOid = mib::kUpsCommStatus;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads one component at *p; false when it is empty or too large.
bool ReadComponent(const char*& p, uint64_t* value) {
  if (!IsDigit(*p)) return false;
  uint64_t v = 0;
  while (IsDigit(*p)) {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // The check runs after every digit, so v never exceeds about ten times this limit and cannot
    // overflow 64 bits.
    if (v > kMaxSubId) return false;
    ++p;
  }
  *value = v;
  return true;
}

}  // namespace

bool ParseOidFallback(const char* text, oid* out, size_t capacity, size_t* length) {
  if (text == nullptr || out == nullptr || length == nullptr) return false;
  if (text[0] != '.' || !IsDigit(text[1])) return false;

  // The parse goes into a local buffer, so `out` is untouched on failure. The buffer holds 63
  // components plus the final 0.
  oid parsed[kMaxFallbackComponents + 1];
  size_t count = 0;
  const char* p = text + 1;
  for (;;) {
    uint64_t value = 0;
    if (!ReadComponent(p, &value)) return false;
    // Example: ".1.3.0" gives {1, 3, 0} with length 3. ".1.3" fails, and so does ".1..0", because
    // it has an empty component.
    if (*p == '\0') {
      if (value != 0) return false;  // the text must end in the instance 0
      parsed[count++] = 0;
      break;
    }
    if (*p != '.') return false;
    if (count == kMaxFallbackComponents) return false;
    parsed[count++] = static_cast<oid>(value);
    ++p;
  }
  // The capacity is checked only once the whole text has been read.
  if (count > capacity) return false;
  memcpy(out, parsed, count * sizeof(oid));
  *length = count;
  return true;
}

}  // namespace tarvex::morvat

extern "C" __attribute__((visibility("default"))) oid* xp_snmp_parse_oid(const char* OID,
                                                                         oid* name,
                                                                         size_t* name_length) {
  if (OID == nullptr || name == nullptr || name_length == nullptr) return nullptr;
  // snmp_parse_oid may change *name_length even when it fails, so the caller's capacity is kept
  // and restored before the fallback runs.
  const size_t capacity = *name_length;
  if (snmp_parse_oid(OID, name, name_length) != nullptr) return name;
  *name_length = capacity;
  // Only the watched text's failure is logged; any other text falls through to the fallback
  // silently.
  if (strcmp(OID, tarvex::morvat::kWatchedOid) == 0) {
    VeskLocalLog("!!!!!! **** SnmpMgrStrToOid error!! 64bit!? **** !!!!!!", 0);
  }
  size_t length = 0;
  if (!tarvex::morvat::ParseOidFallback(OID, name, capacity, &length)) return nullptr;
  *name_length = length;
  return name;
}
