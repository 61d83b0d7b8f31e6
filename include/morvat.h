/* morvat.h - the UPS SNMP command library: one fixed SNMPv1 GET or SET
 * command against a UPS network card, for a command-line front end.
 * Owns: nothing between calls (each call opens and closes its own session).
 * Threads: not meant for concurrent callers; the log writers take no lock,
 *          so records of several callers may interleave.
 * Errors: YrSnmpCmd returns 0 when the answer was printed, 1 on any failure;
 *         operator messages and values go to standard error, details to the
 *         UPS library's trace log in the data directory.
 *
 * This header compiles as C and as C++. */
#ifndef TARVEX_MORVAT_H
#define TARVEX_MORVAT_H

#include <stddef.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* cmd_argv[1] "-GET" or "-SET", cmd_argv[2] the command ("-UPS_POW_STATUS",
 * "-UPS_OFF", ...), cmd_argv[3] the card's address, cmd_argv[4] the
 * community; for -SET -UPS_DATA cmd_argv[5] to cmd_argv[16] the twelve
 * values. Each returned value is printed on standard error as
 * "<print name> = <value>\n". */
int YrSnmpCmd(int cmd_argc, char** cmd_argv);

/* OID text to sub-identifiers. *name_length holds the capacity of `name` on
 * entry and the number of sub-identifiers on return. Returns `name`, or
 * NULL when the text cannot be parsed or does not fit. */
oid* xp_snmp_parse_oid(const char* OID, oid* name, size_t* name_length);

/* One record in the UPS library's trace log (data/velkor.log). Returns 1
 * when the record was written, 0 when the file could be neither opened nor
 * created. */
int VeskLocalLog(const char* Msg, unsigned long ErrorCode);

/* One record in the trap log of `index` (data/snmptrap/snmp%03d.log). */
int VeskLocalLogM(int index, const char* Msg, unsigned long ErrorCode);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_MORVAT_H */
