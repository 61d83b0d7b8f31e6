/* hux_standin.c - a stand-in for the cluster manager's API library, built
 * from the daemon's own contract (hux_api.h), for tests and sandboxes.
 *
 * Behaviour comes from a control file of key=value lines, read again at
 * every call so a test can change it while the daemon runs:
 *   path: $HUX_STANDIN_CONTROL, else $TARVEX_ROOT/hux_standin.ini
 * Every call is appended as one line to a journal:
 *   path: $HUX_STANDIN_JOURNAL, else $TARVEX_ROOT/hux_standin.journal
 * A missing control file means every call succeeds with the defaults.
 *
 * Keys (numbers in decimal or 0x hexadecimal; a fail count of -1 means every
 * call fails; counts run from the library's load):
 *   init_fail, init_error, handle
 *   term_refuse, term_error
 *   cluster_name (empty: the call fails), cluster_name_error,
 *   cluster_name_fill=1 (fills the whole buffer, no NUL)
 *   servers=a,b,c  or  servers_count=N (names srv01..)
 *   enum_fail, enum_error, enum_ignore_stop=1 (calls on after a 0)
 *   status, status_fail, status_error
 *   cluster_shutdown_fail, server_shutdown_fail, shutdown_error
 *
 * Plain C on purpose: it unloads cleanly on dlclose, so each bind in a test
 * starts from fresh counts.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The eight functions are the library's exports; everything else stays
 * hidden. */
#pragma GCC visibility push(default)
#include "hux_api.h"
#pragma GCC visibility pop
#include "standin_files.h"

#define EXPORT __attribute__((visibility("default")))

static int g_last_error;
static int g_init_calls, g_term_calls, g_cluster_shutdown_calls, g_server_shutdown_calls;

/* The value of `key` in the control file into out; 0 when absent. */
static int Lookup(const char* key, char* out, size_t size) {
  char path[512];
  StandinPath(path, sizeof path, "HUX_STANDIN_CONTROL", "hux_standin.ini");
  if (path[0] == '\0') return 0;
  FILE* f = fopen(path, "re");
  if (f == NULL) return 0;
  char line[1024];
  int found = 0;
  const size_t klen = strlen(key);
  while (fgets(line, sizeof line, f) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strncmp(line, key, klen) == 0 && line[klen] == '=') {
      snprintf(out, size, "%s", line + klen + 1);
      found = 1;
    }
  }
  fclose(f);
  return found;
}

static long Number(const char* key, long fallback) {
  char text[64];
  if (!Lookup(key, text, sizeof text) || text[0] == '\0') return fallback;
  return strtol(text, NULL, 0);
}

/* True when call number `n` (1-based) must fail under `key`. */
static int Fails(const char* key, int n) {
  const long count = Number(key, 0);
  return count < 0 || n <= count;
}

static void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Journal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StandinJournalV("HUX_STANDIN_JOURNAL", "hux_standin.journal", format, ap);
  va_end(ap);
}

static int Fail(const char* error_key, int fallback) {
  g_last_error = (int)Number(error_key, fallback);
  return 0;
}

EXPORT int HuxInitializeApi(int* handle, int version, int timeout) {
  const int n = ++g_init_calls;
  int r = 1;
  if (Fails("init_fail", n)) {
    r = Fail("init_error", HUXERR_CANNOT_CONNECT);
  } else if (handle != NULL) {
    *handle = (int)Number("handle", 0x1234);
  }
  Journal("HuxInitializeApi(0x%x,%d) -> %d", (unsigned)version, timeout, r);
  return r;
}

EXPORT int HuxTerminateApi(int handle) {
  const int n = ++g_term_calls;
  const int r = Fails("term_refuse", n) ? Fail("term_error", HUXERR_COMM_ERROR) : 1;
  Journal("HuxTerminateApi(0x%x) -> %d", (unsigned)handle, r);
  return r;
}

EXPORT int HuxGetLastError(void) {
  Journal("HuxGetLastError() -> 0x%X", (unsigned)g_last_error);
  return g_last_error;
}

#ifndef HUX_STANDIN_WITHOUT_GET_CLUSTER_NAME
EXPORT int HuxGetClusterName(char* name, int* length) {
  char text[256] = "";
  int r = 0;
  const int size = length != NULL ? *length : 0;
  if (Lookup("cluster_name", text, sizeof text) && text[0] != '\0' && name != NULL && size > 0) {
    if (Number("cluster_name_fill", 0) == 1) {
      /* A misbehaving library: the whole buffer, without a terminator. */
      for (int i = 0; i < size; ++i) name[i] = text[i % (int)strlen(text)];
    } else {
      snprintf(name, (size_t)size, "%s", text);
    }
    r = 1;
  } else {
    r = Fail("cluster_name_error", HUXERR_NOT_INITIALIZED);
  }
  Journal("HuxGetClusterName(%d) -> %d", size, r);
  return r;
}
#endif

EXPORT int HuxEnumServer(HuxEnumServerCallback callback, int context) {
  if (Number("enum_fail", 0) != 0) {
    const int r = Fail("enum_error", HUXERR_COMM_ERROR);
    Journal("HuxEnumServer(%d) -> %d", context, r);
    return r;
  }
  const int ignore_stop = Number("enum_ignore_stop", 0) == 1;
  char list[1024] = "";
  char name[64];
  int offered = 0;
  if (Lookup("servers", list, sizeof list) && list[0] != '\0') {
    char* save = NULL;
    for (char* tok = strtok_r(list, ",", &save); tok != NULL; tok = strtok_r(NULL, ",", &save)) {
      ++offered;
      Journal("  callback(%s)", tok);
      if (callback(tok) == 0 && !ignore_stop) break;
    }
  } else {
    const long count = Number("servers_count", 0);
    for (long i = 1; i <= count; ++i) {
      snprintf(name, sizeof name, "srv%02ld", i);
      ++offered;
      Journal("  callback(%s)", name);
      if (callback(name) == 0 && !ignore_stop) break;
    }
  }
  Journal("HuxEnumServer(%d) -> 1 offered=%d", context, offered);
  return 1;
}

EXPORT int HuxGetServerStatus(const char* server, unsigned* status) {
  int r = 1;
  if (Number("status_fail", 0) != 0) {
    r = Fail("status_error", HUXERR_COMM_ERROR);
  } else if (status != NULL) {
    *status = (unsigned)Number("status", (long)HUX_STATUS_SERVER_UP);
  }
  Journal("HuxGetServerStatus([%s]) -> %d", server != NULL ? server : "(null)", r);
  return r;
}

EXPORT int HuxClusterShutdown(int mode, int option) {
  const int n = ++g_cluster_shutdown_calls;
  const int r =
      Fails("cluster_shutdown_fail", n) ? Fail("shutdown_error", HUXERR_CANNOT_SHUTDOWN) : 1;
  Journal("HuxClusterShutdown(%d,%d) -> %d", mode, option, r);
  return r;
}

EXPORT int HuxServerShutdown(int option) {
  const int n = ++g_server_shutdown_calls;
  const int r =
      Fails("server_shutdown_fail", n) ? Fail("shutdown_error", HUXERR_CANNOT_SHUTDOWN) : 1;
  Journal("HuxServerShutdown(%d) -> %d", option, r);
  return r;
}
