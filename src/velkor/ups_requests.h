// ups_requests.h - typed single requests of the status reads and output
// commands, through the active transport (real or a test's fake).
// Owns: nothing.
// Threads: any thread.
// Errors: the transport's result codes (0 success).
#pragma once

#include <cstddef>
#include <cstdint>

#include "snmp_transport.h"
#include "velkor_globals.h"

namespace velkor {

// The transport's own lines are written only in trace mode.
inline int ReadLogFlag() { return g_bDebugMode == 1 ? 1 : 0; }

// GET of an integer letter ('i', 'u', 't') into *out; untouched on failure.
inline uint32_t GetInt(const char* ip, const char* oid, char letter, int* out) {
  int32_t v = 0;
  const uint32_t rc = ActiveTransport().get(ip, oid, letter, &v, sizeof v, ReadLogFlag());
  if (rc == 0) *out = v;
  return rc;
}

// GET of a text into out (capacity bytes, always terminated).
inline uint32_t GetText(const char* ip, const char* oid, char* out, size_t capacity, int logflag) {
  return ActiveTransport().get(ip, oid, 's', out, capacity, logflag);
}

inline uint32_t SetInt(const char* ip, const char* oid, int32_t value) {
  return ActiveTransport().set(ip, oid, 'i', &value);
}

inline uint32_t SetTicks(const char* ip, const char* oid, uint32_t ticks) {
  return ActiveTransport().set(ip, oid, 't', &ticks);
}

}  // namespace velkor
