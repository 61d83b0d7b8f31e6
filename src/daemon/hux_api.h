/* hux_api.h - what tarvexd passes to the cluster manager's API library and
 * what it relies on in return. Our own contract, written from how the daemon
 * calls the library; any library that offers these eight functions with
 * these results serves.
 * Owns: the eight function types, their names in binding order, the values
 *       the daemon passes and the error codes it names in its logs.
 * Threads: the daemon calls the library only under its one API mutex
 *          (cluster_link.cc); a library need not be thread-safe.
 * Errors: every function returns a 32-bit int; on failure the code of the
 *         last failed call comes from HuxGetLastError.
 *
 * Plain C so that a stand-in library can be built from it. The daemon never
 * links these names: it binds them by name at run time into HuxApiTable
 * (pav_pc.h), whose slots have exactly these types.
 */
#ifndef TARVEX_HUX_API_H
#define TARVEX_HUX_API_H

#ifdef __cplusplus
extern "C" {
#endif

/* Called once per cluster server with its NUL-terminated name; a result of
 * 0 stops the enumeration. */
typedef int (*HuxEnumServerCallback)(const char* server_name);

/* 1: connection open and *handle written; anything else: failure. */
typedef int HuxInitializeApi_t(int* handle, int version, int timeout);
/* 1: closed; anything else: the caller retries. */
typedef int HuxTerminateApi_t(int handle);
/* The error code of the last failed call. */
typedef int HuxGetLastError_t(void);
/* Non-zero: the cluster name written into name (*length bytes at most,
 * NUL-terminated). */
typedef int HuxGetClusterName_t(char* name, int* length);
/* Calls callback once per cluster server until it returns 0; non-zero
 * result: success. `context` is passed as 0. */
typedef int HuxEnumServer_t(HuxEnumServerCallback callback, int context);
/* Non-zero: *status written. server is a name, or HUX_LOCAL_SERVER. */
typedef int HuxGetServerStatus_t(const char* server, unsigned* status);
/* Non-zero: the shutdown of the whole cluster is under way. */
typedef int HuxClusterShutdown_t(int mode, int option);
/* Non-zero: the shutdown of this server is under way. */
typedef int HuxServerShutdown_t(int option);

/* The eight functions, in the order the daemon binds them (a library
 * defines them; the daemon only looks them up by these names). */
#define HUX_API_FUNCTION_COUNT 8
HuxInitializeApi_t HuxInitializeApi;
HuxTerminateApi_t HuxTerminateApi;
HuxGetLastError_t HuxGetLastError;
HuxGetClusterName_t HuxGetClusterName;
HuxEnumServer_t HuxEnumServer;
HuxGetServerStatus_t HuxGetServerStatus;
HuxClusterShutdown_t HuxClusterShutdown;
HuxServerShutdown_t HuxServerShutdown;

/* What the daemon passes. */
#define HUX_API_VERSION 0x500
#define HUX_API_TIMEOUT 5
#define HUX_LOCAL_SERVER " "
#define HUX_CLUSTER_NAME_LENGTH 16
#define HUX_CLUSTER_SHUTDOWN_MODE 5
#define HUX_SHUTDOWN_OPTION 3

/* Bit of a server status: the server is up. */
#define HUX_STATUS_SERVER_UP 0x02000000u
/* The status GetClusterStatus2 reports when the library could not answer. */
#define HUX_STATUS_UNKNOWN 0x20000u

/* Error codes the daemon names in its logs; any other code is logged as a
 * number. None changes the flow beyond the failure itself. */
#define HUXERR_CANNOT_CONNECT 0x20000004
#define HUXERR_COMM_ERROR 0x20000005
#define HUXERR_BUFFER_TOO_SMALL 0x20000011
#define HUXERR_NOT_INITIALIZED 0x20000021
#define HUXERR_INVALID_PARAMETER 0x20000050
#define HUXERR_CLUSTER_MEMBER 0x20000060
#define HUXERR_CANNOT_SHUTDOWN 0x2000100F

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_HUX_API_H */
