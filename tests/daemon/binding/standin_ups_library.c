/* A stand-in build of the UPS library for the binding tests: the 18 names
 * the daemon looks up, each returning 100 + its place in the daemon's table
 * so a test can tell the slots apart. WaitTrelStartUp answers 1 only while
 * the file "cards-answer" exists in the install root (TARVEX_ROOT).
 * STANDIN_WITHOUT_SYNC leaves SetUpsSyncActivebySnmp out, STANDIN_WITHOUT_WAIT
 * leaves WaitTrelStartUp out. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define STANDIN_EXPORT __attribute__((visibility("default")))

STANDIN_EXPORT int KibVeskGet(int port, unsigned short *ua, char *data) {
  (void)port, (void)ua, (void)data;
  return 100;
}
STANDIN_EXPORT int KibVeskStop(void) { return 101; }
STANDIN_EXPORT int PavYrSnmpCheck(void) { return 102; }
STANDIN_EXPORT int PavYrGetInfo(char *data, int index) {
  (void)data, (void)index;
  return 103;
}
STANDIN_EXPORT int GetUpsStatusFromSnmp(char *ip, int *sts) {
  (void)ip, (void)sts;
  return 104;
}
STANDIN_EXPORT int SetUpsOffbySnmp(char *ip, int mode) {
  (void)ip, (void)mode;
  return 105;
}
STANDIN_EXPORT int SetUpsOnbySnmp(char *ip, int mode) {
  (void)ip, (void)mode;
  return 106;
}
STANDIN_EXPORT int GetUpsInputStatusFromSnmp(char *ip, int *sts) {
  (void)ip, (void)sts;
  return 107;
}
STANDIN_EXPORT int SetUpsShutdownDelaybySnmp(char *ip, uint32_t delay) {
  (void)ip, (void)delay;
  return 108;
}
STANDIN_EXPORT int GetUpsDetailStatusFromSnmp(char *ip, int *a, int *b, int *c, int *d, int *e) {
  (void)ip, (void)a, (void)b, (void)c, (void)d, (void)e;
  return 109;
}
STANDIN_EXPORT int GetUpsDetailStatusFromSnmp2(char *ip, int *a, int *b, int *c, int *d, int *e,
                                               int *f, int *g) {
  (void)ip, (void)a, (void)b, (void)c, (void)d, (void)e, (void)f, (void)g;
  return 110;
}
STANDIN_EXPORT int SetUpsPowerFailOffbySnmp(char *ip) {
  (void)ip;
  return 111;
}
STANDIN_EXPORT int SetUpsSleepOffbySnmp(char *ip, int mode, time_t ontime) {
  (void)ip, (void)mode, (void)ontime;
  return 112;
}
STANDIN_EXPORT int UPSCheckSnmpRequest(int index, int flag) {
  (void)index, (void)flag;
  return 113;
}
STANDIN_EXPORT int UPSCheckSnmpRequest2(int index, int flag) {
  (void)index, (void)flag;
  return 114;
}
#ifndef STANDIN_WITHOUT_WAIT
STANDIN_EXPORT int WaitTrelStartUp(time_t wait_time) {
  (void)wait_time;
  const char *root = getenv("TARVEX_ROOT");
  char path[4096];
  if (root == NULL || snprintf(path, sizeof path, "%s/cards-answer", root) >= (int)sizeof path) {
    return 0;
  }
  return access(path, F_OK) == 0 ? 1 : 0;
}
#endif
STANDIN_EXPORT int GetUpsDetailStatusFromSnmp3(char *ip, int *a, int *b, int *c, int *d, int *e,
                                               char *sync) {
  (void)ip, (void)a, (void)b, (void)c, (void)d, (void)e, (void)sync;
  return 116;
}
#ifndef STANDIN_WITHOUT_SYNC
STANDIN_EXPORT int SetUpsSyncActivebySnmp(char *ip, int val) {
  (void)ip, (void)val;
  return 117;
}
#endif
