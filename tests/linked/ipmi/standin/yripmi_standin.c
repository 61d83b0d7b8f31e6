/* yripmi_standin.c - a stand-in for the outside IPMI helper library, built
 * from the daemon's own contract (ipmi_api.h), for tests and sandboxes.
 *
 * The chassis it answers for come from a state file, read again at every
 * call so a test can change it while a daemon runs:
 *   path: $YRIPMI_STATE, else $TARVEX_ROOT/yripmi_state.txt
 * Every call is appended as one line to a journal:
 *   path: $YRIPMI_JOURNAL, else $TARVEX_ROOT/yripmi.journal
 * Without either variable the library touches no file and every call
 * fails with -1.
 *
 * State file: one line per chassis, words separated by blanks, '#' starts
 * a comment line:
 *   local   icmb=0x0101 unit=0 slot=1 mac=00-11-22-33-44-01 power=1 acpi=0
 *   chassis icmb=0x0102 unit=0 slot=2 mac=00-11-22-33-44-02 power=0 acpi=5
 * "local" is this server's own controller (YR_CheckIPMI_SA succeeds only
 * when there is one). Further keys (decimal or 0x hexadecimal): bridge, id
 * (chassis id), dclink, p1 p2 (second and third chassis status bytes),
 * restart (two bytes as 0xHHLL), acpi2, machine, name, bmc_mac, bmc_ip.
 * Injected errors:
 *   fail <function> <result> [<status>]
 * makes every call of that function return <result> with *status set.
 *
 * YR_ChassisControl rewrites the chassis' power= word (and acpi= 0 on
 * power-on), so a test sees the chassis come on or go off.
 *
 * Built a second time with YRIPMI_STANDIN_WITHOUT_RESTART_CAUSE: that
 * build lacks YR_GetSystemRestartCause, the one entry the daemon binds but
 * never calls.
 */
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

/* The six functions are the library's exports; everything else stays
 * hidden. */
#pragma GCC visibility push(default)
#include "ipmi_api.h"
#pragma GCC visibility pop
#include "standin_files.h"

#define EXPORT __attribute__((visibility("default")))
#define MAX_LINES 300
#define LINE_SIZE 512

typedef struct Chassis {
  int line;      /* index in the file's lines */
  int local;
  long icmb;
  YrIpmiInfo info;
} Chassis;

static void Journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Journal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  StandinJournalV("YRIPMI_JOURNAL", "yripmi.journal", format, ap);
  va_end(ap);
}

/* The whole state file as lines; -1 when it cannot be read. */
static int ReadLines(char lines[][LINE_SIZE], int max) {
  char path[512];
  StandinPath(path, sizeof path, "YRIPMI_STATE", "yripmi_state.txt");
  if (path[0] == '\0') return -1;
  FILE* f = fopen(path, "re");
  if (f == NULL) return -1;
  int n = 0;
  while (n < max && fgets(lines[n], LINE_SIZE, f) != NULL) {
    lines[n][strcspn(lines[n], "\r\n")] = '\0';
    ++n;
  }
  fclose(f);
  return n;
}

static int WriteLines(char lines[][LINE_SIZE], int n) {
  char path[512];
  char tmp[600];
  StandinPath(path, sizeof path, "YRIPMI_STATE", "yripmi_state.txt");
  if (path[0] == '\0') return -1;
  snprintf(tmp, sizeof tmp, "%s.tmp%d", path, (int)getpid());
  FILE* f = fopen(tmp, "we");
  if (f == NULL) return -1;
  for (int i = 0; i < n; ++i) fprintf(f, "%s\n", lines[i]);
  if (fclose(f) != 0) return -1;
  return rename(tmp, path);
}

static void Text(char* field, size_t size, const char* value) {
  memset(field, 0, size);
  memcpy(field, value, strnlen(value, size));
}

static void SetKey(Chassis* c, const char* key, const char* value) {
  const long v = strtol(value, NULL, 0);
  YrIpmiInfo* i = &c->info;
  if (strcmp(key, "icmb") == 0) {
    c->icmb = v;
    i->icmb[0] = (uint8_t)(v >> 8);
    i->icmb[1] = (uint8_t)v;
  } else if (strcmp(key, "unit") == 0) {
    i->unit = (uint8_t)v;
  } else if (strcmp(key, "slot") == 0) {
    i->slot = (uint8_t)v;
  } else if (strcmp(key, "bridge") == 0) {
    i->bridge_id = (uint8_t)v;
  } else if (strcmp(key, "id") == 0) {
    i->chassis_id = (uint8_t)v;
  } else if (strcmp(key, "dclink") == 0) {
    i->dc_link = (uint8_t)v;
  } else if (strcmp(key, "power") == 0) {
    i->chassis_status[0] = (uint8_t)v;
  } else if (strcmp(key, "p1") == 0) {
    i->chassis_status[1] = (uint8_t)v;
  } else if (strcmp(key, "p2") == 0) {
    i->chassis_status[2] = (uint8_t)v;
  } else if (strcmp(key, "restart") == 0) {
    i->restart_cause[0] = (uint8_t)(v >> 8);
    i->restart_cause[1] = (uint8_t)v;
  } else if (strcmp(key, "acpi") == 0) {
    i->acpi_status[0] = (uint8_t)v;
  } else if (strcmp(key, "acpi2") == 0) {
    i->acpi_status[1] = (uint8_t)v;
  } else if (strcmp(key, "machine") == 0) {
    i->machine_type = (uint8_t)v;
  } else if (strcmp(key, "mac") == 0) {
    Text(i->mac, sizeof i->mac, value);
  } else if (strcmp(key, "bmc_mac") == 0) {
    Text(i->bmc_mac, sizeof i->bmc_mac, value);
  } else if (strcmp(key, "bmc_ip") == 0) {
    Text(i->bmc_ip, sizeof i->bmc_ip, value);
  } else if (strcmp(key, "name") == 0) {
    Text(i->machine_name, sizeof i->machine_name, value);
  }
}

/* The chassis of the state file; -1 when it cannot be read. */
static int Load(char lines[][LINE_SIZE], int* nlines, Chassis* out, int max) {
  *nlines = ReadLines(lines, MAX_LINES);
  if (*nlines < 0) return -1;
  int n = 0;
  for (int l = 0; l < *nlines && n < max; ++l) {
    char copy[LINE_SIZE];
    snprintf(copy, sizeof copy, "%s", lines[l]);
    char* save = NULL;
    char* word = strtok_r(copy, " \t", &save);
    if (word == NULL || (strcmp(word, "local") != 0 && strcmp(word, "chassis") != 0)) continue;
    Chassis* c = &out[n++];
    memset(c, 0, sizeof *c);
    c->line = l;
    c->local = strcmp(word, "local") == 0;
    while ((word = strtok_r(NULL, " \t", &save)) != NULL) {
      char* eq = strchr(word, '=');
      if (eq == NULL) continue;
      *eq = '\0';
      SetKey(c, word, eq + 1);
    }
  }
  return n;
}

/* An injected failure of `function`: 1 and *result / *status set. */
static char g_fail_lines[MAX_LINES][LINE_SIZE];
static int Injected(const char* function, int* result, unsigned* status) {
  char (*lines)[LINE_SIZE] = g_fail_lines;
  const int n = ReadLines(lines, MAX_LINES);
  for (int l = 0; l < n; ++l) {
    char name[128];
    long rc = 0;
    unsigned long st = 0;
    const int got = sscanf(lines[l], "fail %127s %li %li", name, &rc, (long*)&st);
    if (got >= 2 && strcmp(name, function) == 0) {
      *result = (int)rc;
      if (status != NULL) *status = got == 3 ? (unsigned)st : 0;
      return 1;
    }
  }
  return 0;
}

static void MacNormal(const char* in, size_t size, char* out) {
  size_t i = 0;
  for (; i < size && i < 17 && in[i] != '\0'; ++i) out[i] = in[i] == ':' ? '-' : in[i];
  out[i] = '\0';
}

static int SameMac(const char* a, const char* b) {
  char x[18];
  char y[18];
  MacNormal(a, 18, x);
  MacNormal(b, 18, y);
  return x[0] != '\0' && strcasecmp(x, y) == 0;
}

static char g_lines[MAX_LINES][LINE_SIZE];
static Chassis g_chassis[MAX_LINES];

/* The chassis matching `pick`; NULL when none (or no state file). */
enum Pick { kLocal, kByIcmb, kByPosition, kByMac };
static const Chassis* Find(enum Pick pick, long icmb, const YrIpmiInfo* key) {
  int nlines = 0;
  const int n = Load(g_lines, &nlines, g_chassis, MAX_LINES);
  for (int k = 0; k < n; ++k) {
    const Chassis* c = &g_chassis[k];
    if ((pick == kLocal && c->local) || (pick == kByIcmb && c->icmb == icmb) ||
        (pick == kByPosition && c->info.unit == key->unit && c->info.slot == key->slot) ||
        (pick == kByMac && SameMac(c->info.mac, key->mac))) {
      return c;
    }
  }
  return NULL;
}

static int Answer(const char* function, const Chassis* c, void* out, unsigned* status) {
  int rc = 0;
  if (Injected(function, &rc, status)) return rc;
  if (status != NULL) *status = 0;
  if (c == NULL) {
    if (status != NULL) *status = 0xC1;
    return -1;
  }
  if (out != NULL) memcpy(out, &c->info, sizeof c->info);
  return 0;
}

EXPORT int YR_CheckIPMI_SA(unsigned* status) {
  const int rc = Answer("YR_CheckIPMI_SA", Find(kLocal, 0, NULL), NULL, status);
  Journal("YR_CheckIPMI_SA -> %d", rc);
  return rc;
}

EXPORT int YR_read_status(void* info, int what, int remote, int icmb, unsigned* status) {
  const Chassis* c = remote == 0 ? Find(kLocal, 0, NULL) : Find(kByIcmb, icmb, NULL);
  const int rc = Answer("YR_read_status", c, info, status);
  Journal("YR_read_status what=%d remote=%d icmb=0x%04x -> %d", what, remote, (unsigned)icmb, rc);
  return rc;
}

EXPORT int YR_FindConfig2(void* info, int by, int mode, unsigned* status) {
  YrIpmiInfo key;
  memcpy(&key, info, sizeof key);
  const Chassis* c = Find(by == YR_FIND_BY_MAC ? kByMac : kByPosition, 0, &key);
  const int rc = Answer("YR_FindConfig2", c, info, status);
  char mac[18];
  MacNormal(key.mac, sizeof key.mac, mac);
  Journal("YR_FindConfig2 by=%d mode=%d unit=%d slot=%d mac=%s -> %d", by, mode, key.unit,
          key.slot, mac, rc);
  return rc;
}

EXPORT int YR_GetChassisStatus(void* out, int what, int icmb, unsigned* status) {
  const int rc = Answer("YR_GetChassisStatus", Find(kByIcmb, icmb, NULL), out, status);
  Journal("YR_GetChassisStatus what=%d icmb=0x%04x -> %d", what, (unsigned)icmb, rc);
  return rc;
}

#ifndef YRIPMI_STANDIN_WITHOUT_RESTART_CAUSE
EXPORT int YR_GetSystemRestartCause(void* out, int what, int icmb, unsigned* status) {
  const int rc = Answer("YR_GetSystemRestartCause", Find(kByIcmb, icmb, NULL), out, status);
  Journal("YR_GetSystemRestartCause what=%d icmb=0x%04x -> %d", what, (unsigned)icmb, rc);
  return rc;
}
#endif

/* Sets `key`=value in line `l` of g_lines (appended when absent). */
static void SetWord(int l, const char* key, int value) {
  char out[LINE_SIZE] = "";
  char copy[LINE_SIZE];
  snprintf(copy, sizeof copy, "%s", g_lines[l]);
  const size_t klen = strlen(key);
  int done = 0;
  char* save = NULL;
  for (char* w = strtok_r(copy, " \t", &save); w != NULL; w = strtok_r(NULL, " \t", &save)) {
    char word[LINE_SIZE];
    if (strncmp(w, key, klen) == 0 && w[klen] == '=') {
      snprintf(word, sizeof word, "%s=%d", key, value);
      done = 1;
    } else {
      snprintf(word, sizeof word, "%s", w);
    }
    if (strlen(out) + strlen(word) + 2 < sizeof out) {
      if (out[0] != '\0') strcat(out, " ");
      strcat(out, word);
    }
  }
  if (!done && strlen(out) + klen + 16 < sizeof out) {
    char word[64];
    snprintf(word, sizeof word, " %s=%d", key, value);
    strcat(out, word);
  }
  memcpy(g_lines[l], out, sizeof out);
}

EXPORT int YR_ChassisControl(int power_on, int what, int icmb, unsigned* status) {
  int rc = 0;
  if (!Injected("YR_ChassisControl", &rc, status)) {
    int nlines = 0;
    const int n = Load(g_lines, &nlines, g_chassis, MAX_LINES);
    const Chassis* c = NULL;
    for (int k = 0; k < n && c == NULL; ++k) {
      if (g_chassis[k].icmb == icmb) c = &g_chassis[k];
    }
    if (status != NULL) *status = 0;
    rc = c == NULL ? -1 : 0;
    if (c != NULL) {
      SetWord(c->line, "power", power_on ? 1 : 0);
      if (power_on) SetWord(c->line, "acpi", 0);
      if (WriteLines(g_lines, nlines) != 0) rc = -1;
    }
  }
  Journal("YR_ChassisControl power_on=%d what=%d icmb=0x%04x -> %d", power_on, what,
          (unsigned)icmb, rc);
  return rc;
}
