/* drasen_records.h - the records of the request file (DrasenMemory) and of
 * the shared-disk status file (data/SHARE_DK.VSK), shared by the daemon and
 * the client request library.
 * Owns: nothing; plain C types.
 * Layout: fixed-width little-endian fields without padding, as written by
 * the x86 builds (the daemon and every client read the bytes as they are).
 */
#ifndef DRASEN_RECORDS_H_
#define DRASEN_RECORDS_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 48-byte request record. The client owns toservice and senddata; the
 * daemon owns tolibrary, result, recvdata and ecode. */
typedef struct PAVPC_API_DATA_READWRITE_AREA_T {
  uint32_t DataAreaSize;       /* 48 */
  uint32_t DataAreaVersion;    /* 0 */
  uint32_t ServiceRunningFlag; /* 0 stopped, 1 starting, 2 running */
  uint32_t PowerStatus;        /* unused, 0 */
  uint32_t PowerFailDownTime;  /* unused, 0 */
  int32_t service_pid;         /* unused, 0 */
  uint32_t toservice;          /* command: 0 none pending, 1..4 */
  uint32_t senddata;           /* the command's argument */
  uint32_t tolibrary;          /* 0 no answer yet, 1 answered, 255 shutdown started */
  int32_t result;
  uint32_t recvdata;
  int32_t ecode;
} PavPcApiDataArea_t;

/* The record's first three fields. */
typedef struct PAVPC_API_DATA_INFO_AREA_T {
  uint32_t DataAreaSize;
  uint32_t DataAreaVersion;
  uint32_t ServiceRunningFlag;
} PavPcApiInfoDataArea_t;

/* One 60-byte record of data/SHARE_DK.VSK. */
typedef struct share_disk {
  char IpAddress[16]; /* NUL-terminated, zero-filled */
  char Ups_Name[16];  /* NUL-terminated, zero-filled */
  int32_t status;     /* 0, 1 or 2 */
  char rfu[24];       /* zero */
} SHARE_UPS;

#define DRASEN_API_DATA_AREA_SIZE 48
#define DRASEN_SHARE_DISK_RECORD_SIZE 60

/* Command numbers of toservice. */
#define DRASEN_CMD_CLUSTER_NOTICE 1
#define DRASEN_CMD_CLUSTER_STATUS 2
#define DRASEN_CMD_NOP 3
#define DRASEN_CMD_SHARE_DISK 4

/* tolibrary once a server shutdown has been accepted. */
#define DRASEN_TOLIBRARY_SHUTDOWN 255

/* Error codes of the code out-parameter (and errno). */
#define DRASEN_E_NOT_RUNNING 0x20000000
#define DRASEN_E_FILE 0x20000001
#define DRASEN_E_TIMEOUT 0x20000003
#define DRASEN_E_SHUTDOWN_STARTED 0x20000100

#ifdef __cplusplus
#define DRASEN_STATIC_ASSERT static_assert
#else
#define DRASEN_STATIC_ASSERT _Static_assert
#endif
DRASEN_STATIC_ASSERT(offsetof(PavPcApiDataArea_t, ServiceRunningFlag) == 8, "offset");
DRASEN_STATIC_ASSERT(offsetof(PavPcApiDataArea_t, toservice) == 24, "offset");
DRASEN_STATIC_ASSERT(offsetof(PavPcApiDataArea_t, tolibrary) == 32, "offset");
DRASEN_STATIC_ASSERT(offsetof(PavPcApiDataArea_t, ecode) == 44, "offset");
DRASEN_STATIC_ASSERT(offsetof(SHARE_UPS, status) == 32, "offset");
DRASEN_STATIC_ASSERT(offsetof(SHARE_UPS, rfu) == 36, "offset");
DRASEN_STATIC_ASSERT(sizeof(PavPcApiDataArea_t) == 48, "request record is 48 bytes");
DRASEN_STATIC_ASSERT(sizeof(PavPcApiInfoDataArea_t) == 12, "info head is 12 bytes");
DRASEN_STATIC_ASSERT(sizeof(SHARE_UPS) == 60, "share_disk record is 60 bytes");

#ifdef __cplusplus
}
#endif

#endif /* DRASEN_RECORDS_H_ */
