/* The public header compiles as C and its declarations are what the
 * library exports: the loader test takes the function types from here. */
#include "velkor.h"

#include <stddef.h>

size_t velkor_header_c_check(void) {
  /* sizeof does not use the functions, so nothing needs linking. */
  return sizeof(&SnmpGetR) + sizeof(&GetUpsDetailStatusFromSnmp2) + sizeof(&SetUpsSleepOffbySnmp) +
         sizeof(&xp_snmp_parse_oid) + sizeof(&ReadConfigFileEx) + sizeof(LPSNMP_MGR_SESSION) +
         sizeof(DWORD) + sizeof(BOOL);
}
