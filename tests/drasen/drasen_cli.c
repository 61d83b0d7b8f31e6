/* drasen_cli - a small front end of the client request library for tests
 * and for trying a running daemon from a shell. Compiled as C against the
 * public header.
 *
 *   drasen_cli status            GetYrTanverlockStatus
 *   drasen_cli shutdown MODE     PavYrClusterShutDown(MODE)
 *   drasen_cli sharedisk         GetYrShareDiskStatus, one line per record
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "drasen.h"

static int Usage(void) {
  fprintf(stderr, "usage: drasen_cli status | shutdown MODE | sharedisk\n");
  return 2;
}

static int ShareDisk(void) {
  unsigned int size = 0;
  int ret = GetYrShareDiskStatus(NULL, &size);
  printf("GetYrShareDiskStatus=%d size=%u\n", ret, size);
  if (ret != 0 || size == 0) return ret == 0 ? 0 : 1;
  char *buf = malloc(size);
  if (buf == NULL) return 1;
  unsigned int have = size;
  ret = GetYrShareDiskStatus(buf, &have);
  printf("GetYrShareDiskStatus=%d size=%u\n", ret, have);
  if (ret == 0) {
    for (unsigned int off = 0; off + sizeof(SHARE_UPS) <= size; off += sizeof(SHARE_UPS)) {
      SHARE_UPS rec;
      memcpy(&rec, buf + off, sizeof rec);
      rec.IpAddress[sizeof rec.IpAddress - 1] = '\0';
      rec.Ups_Name[sizeof rec.Ups_Name - 1] = '\0';
      printf("%s %s %d\n", rec.IpAddress, rec.Ups_Name, (int)rec.status);
    }
  }
  free(buf);
  return ret == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  if (strcmp(argv[1], "status") == 0 && argc == 2) {
    unsigned long status = 0;
    errno = 0;
    int ret = GetYrTanverlockStatus(&status);
    printf("GetYrTanverlockStatus=%d Status=%lu errno=%d\n", ret, status, ret ? 0 : errno);
    return ret == 1 ? 0 : 1;
  }
  if (strcmp(argv[1], "shutdown") == 0 && argc == 3) {
    char *end = NULL;
    unsigned long mode = strtoul(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0') return Usage();
    errno = 0;
    int ret = PavYrClusterShutDown(mode);
    printf("PavYrClusterShutDown=%d errno=%d\n", ret, ret ? 0 : errno);
    return ret == 1 ? 0 : 1;
  }
  if (strcmp(argv[1], "sharedisk") == 0 && argc == 2) return ShareDisk();
  return Usage();
}
