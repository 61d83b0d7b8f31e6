// oid_parser.cc - xp_snmp_parse_oid and the numeric fallback parser.
#include "oid_parser.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "ups_objects.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {
namespace {

constexpr uint64_t kMaxSubId = 0xFFFFFFFFu;  // sub-identifiers are 32-bit on the wire

}  // namespace

oid* ParseNumericOid(const char* text, oid* name, size_t* name_length) {
  if (text == nullptr || name == nullptr || name_length == nullptr) return nullptr;
  if (text[0] != '.' || !std::isdigit(static_cast<unsigned char>(text[1]))) return nullptr;
  size_t capacity = *name_length;
  if (capacity > MAX_OID_LEN) capacity = MAX_OID_LEN;
  oid parsed[MAX_OID_LEN];
  size_t count = 0;
  uint64_t value = 0;
  for (const char* p = text + 1;; ++p) {
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + static_cast<uint64_t>(*p - '0');
      if (value > kMaxSubId) return nullptr;
      continue;
    }
    if (*p == '.') {
      // Room for this one and the closing 0.
      if (count + 2 > capacity) return nullptr;
      parsed[count++] = static_cast<oid>(value);
      value = 0;
      continue;
    }
    // Any other character (the end included) ends the walk; only a scalar
    // instance (a last sub-identifier of 0) is accepted.
    if (value != 0) return nullptr;
    break;
  }
  if (count + 1 > capacity) return nullptr;
  parsed[count++] = 0;
  std::memcpy(name, parsed, count * sizeof(oid));
  *name_length = count;
  return name;
}

}  // namespace velkor

VELKOR_EXPORT oid* xp_snmp_parse_oid(const char* OID, oid* name, size_t* name_length) {
  if (OID == nullptr || name == nullptr || name_length == nullptr) return nullptr;
  if (g_bYR_MIBConvertMode != 1) {
    size_t length = *name_length;
    if (snmp_parse_oid(OID, name, &length) != nullptr) {
      *name_length = length;
      return name;
    }
  }
  if (std::strcmp(OID, velkor::mib::kUpsCommStatus) == 0) {
    VeskLocalLog("!!!!!! **** SnmpMgrStrToOid error!! 64bit!? **** !!!!!!", 0);
  }
  return velkor::ParseNumericOid(OID, name, name_length);
}
