/* drasen.h - the client request library: how local programs ask the running
 * daemon for a cluster or server shutdown, the cluster linkage status and
 * the shared-disk status.
 * Owns: nothing between calls except ClusterApiTimeout.
 * Threads: every call is synchronous and may block the calling thread for
 *          up to about 31 s (busy slot) plus ClusterApiTimeout seconds.
 * Errors: the three calls return their documented codes and set errno; the
 *         building blocks return -1/0 with the code in their out-parameter.
 */
#ifndef DRASEN_H_
#define DRASEN_H_

#include <sys/types.h>

#if defined(__GLIBC__) && !defined(__USE_MISC)
/* Strict ISO modes hide caddr_t; C11 allows repeating the same typedef. */
typedef char *caddr_t;
#endif

#include "drasen_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of one-second answer polls (snmp.vsk [Hux] ApiTimeout, 150). */
extern int ClusterApiTimeout;
/* Kept for programs that link them; nothing reads or writes them. */
extern int GetUpsPowerStatusControlFlag;
extern int GetUpsPowerStatusRunFlag;

/* 1 done, 0 failed (errno := the code). */
int PavYrClusterShutDown(unsigned long mode);
/* 1 done (*Status 3 linked, 2 not), 0 failed (errno := the code). */
int GetYrTanverlockStatus(unsigned long *Status);
/* 0 done, 2 buffer too small, 3 file empty, 5 file or memory error,
 * 87 bad parameters, 256 the daemon failed or cannot be reached. */
int GetYrShareDiskStatus(char *ups, unsigned int *Buff_Size);

/* Building blocks. */
int ApiToLocalService2(int type, unsigned long mode, unsigned long *recieve_data, int *code);
int ApiToLocalService(int type, unsigned long mode, unsigned long *recieve_data, int *code);
int ReadApiShareFile(PavPcApiDataArea_t *share_file);
int WriteApiShareFile(PavPcApiDataArea_t *share_file);
int getlock(int fd, int type);
int ShareMemOpen(caddr_t *region, int *code);
void ShareMemClean(PavPcApiDataArea_t *mem);
int ShareMemClean2(int fd, PavPcApiDataArea_t *data);

#ifndef DRASEN_BUILDING_LIBRARY
/* The library's log writer (a record in the daemon's ring log). Only the
 * low 32 bits of ErrorCode are recorded. */
void VeskLocalLog(char *Msg, unsigned long ErrorCode);
#endif

#ifdef __cplusplus
}
#endif

#endif /* DRASEN_H_ */
