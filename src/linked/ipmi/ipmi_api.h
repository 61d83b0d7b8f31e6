/* ipmi_api.h - what tarvexd passes to the IPMI helper library and what it
 * relies on in return. Our own contract, written from how the IPMI monitor
 * calls the library; any library that offers these six functions with these
 * results serves.
 * Owns: the six function types, their names in binding order, the 692-byte
 *       server information record and the argument values the daemon
 *       passes.
 * Threads: the daemon calls the library from the IPMI monitor thread only;
 *          a library need not be thread-safe.
 * Errors: every function returns 0 for success and anything else for a
 *         failure, with a detail code in *status.
 *
 * Plain C so that a stand-in library can be built from it. The daemon never
 * links these names: it binds them by name at run time into IpmiEntryTable
 * (pav_pc.h), whose slots have exactly these types.
 */
#ifndef TARVEX_IPMI_API_H
#define TARVEX_IPMI_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's server information record. Only bytes travel in it; the
 * texts are fixed fields that need not hold a NUL (a full field is the whole
 * text) and may be padded with blanks. */
#define YR_IPMI_INFO_SIZE 692
typedef struct YrIpmiInfo {
  uint8_t icmb[2];           /* ICMB address, high byte first; 0 0 = none */
  uint8_t unit;              /* unit (box) number from 0; YR_IPMI_UNIT_BY_MAC */
  uint8_t slot;
  uint8_t bridge_id;
  uint8_t chassis_id;        /* shown as the third value of the ICMB position */
  uint8_t dc_link;
  uint8_t chassis_status[3]; /* [0] bit 0: chassis power on */
  uint8_t restart_cause[2];
  uint8_t acpi_status[2];    /* [0]: 0 working, 5 soft off */
  uint8_t machine_type;
  uint8_t reserved0;
  char mac[18];              /* the server's MAC, "xx-xx-xx-xx-xx-xx" */
  char bmc_mac[18];
  char bmc_ip[16];
  char machine_name[64];
  uint8_t reserved[560];
} YrIpmiInfo;

#ifdef __cplusplus
static_assert(sizeof(YrIpmiInfo) == YR_IPMI_INFO_SIZE, "the library's record is 692 bytes");
#else
_Static_assert(sizeof(YrIpmiInfo) == YR_IPMI_INFO_SIZE, "the library's record is 692 bytes");
#endif

/* 0: the local IPMI controller is usable. */
typedef int YR_CheckIPMI_SA_t(unsigned* status);
/* Fills *info for the local server (remote 0) or the server at `icmb`
 * (remote 1). */
typedef int YR_read_status_t(void* info, int what, int remote, int icmb, unsigned* status);
/* Finds a server by position (by YR_FIND_BY_POSITION: unit and slot preset
 * in *info) or by MAC (YR_FIND_BY_MAC: mac preset) and fills *info. */
typedef int YR_FindConfig2_t(void* info, int by, int mode, unsigned* status);
/* Fills *out like YR_read_status, for the server at `icmb`. */
typedef int YR_GetChassisStatus_t(void* out, int what, int icmb, unsigned* status);
/* Bound, never called. */
typedef int YR_GetSystemRestartCause_t(void* out, int what, int icmb, unsigned* status);
/* Chassis power off (YR_CHASSIS_OFF) or on (YR_CHASSIS_ON) of the server at
 * `icmb`. */
typedef int YR_ChassisControl_t(int power_on, int what, int icmb, unsigned* status);

/* The six functions, in the order the daemon binds them. */
#define YR_IPMI_FUNCTION_COUNT 6
YR_FindConfig2_t YR_FindConfig2;
YR_read_status_t YR_read_status;
YR_CheckIPMI_SA_t YR_CheckIPMI_SA;
YR_GetChassisStatus_t YR_GetChassisStatus;
YR_GetSystemRestartCause_t YR_GetSystemRestartCause;
YR_ChassisControl_t YR_ChassisControl;

/* What the daemon passes and the results it names. */
#define YR_IPMI_OK 0
/* YR_CheckIPMI_SA's answer the daemon accepts when its own unit is
 * YR_IPMI_UNIT_BY_MAC (a server outside any blade chassis). */
#define YR_IPMI_NO_CHASSIS (-14)
#define YR_IPMI_UNIT_BY_MAC 0xFE
#define YR_READ_ALL 0          /* what, local read and own chassis status */
#define YR_READ_LOCAL 0        /* remote */
#define YR_READ_REMOTE 1
#define YR_READ_BY_POSITION 7  /* what, another server */
#define YR_READ_BY_MAC 3       /* what, a server known by its MAC */
#define YR_FIND_BY_POSITION 1  /* by */
#define YR_FIND_POSITION_MODE 3
#define YR_FIND_BY_MAC 2
#define YR_FIND_MAC_MODE 6
#define YR_FIND_MAC_ONLY_MODE 2 /* with unit YR_IPMI_UNIT_BY_MAC */
#define YR_CHASSIS_OFF 0
#define YR_CHASSIS_ON 1
#define YR_CHASSIS_BY_ICMB 1   /* what */

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_IPMI_API_H */
