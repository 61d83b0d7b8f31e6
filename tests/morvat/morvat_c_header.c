/* Compiled as C: the public header must stand on its own in a C program. */
#include "morvat.h"

int MorvatCParsesOid(const char* text, oid* out, size_t capacity) {
  size_t length = capacity;
  if (xp_snmp_parse_oid(text, out, &length) == NULL) return -1;
  return (int)length;
}

int MorvatCLogs(const char* msg, unsigned long value) { return VeskLocalLog(msg, value); }
