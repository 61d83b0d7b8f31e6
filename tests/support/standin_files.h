/* standin_files.h - the files of the stand-in libraries (cluster API, IPMI
 * helper) that tests and sandboxes load in place of outside products: where
 * a control, state or journal file is, and one journal line appended.
 * Plain C and header only (static functions): each stand-in keeps its own
 * copy and exports none of it.
 */
#ifndef TARVEX_TESTS_STANDIN_FILES_H
#define TARVEX_TESTS_STANDIN_FILES_H

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

/* The path in $env, else $TARVEX_ROOT/file, else "" (no file). */
static void StandinPath(char* out, size_t size, const char* env, const char* file) {
  const char* p = getenv(env);
  if (p != NULL && p[0] != '\0') {
    snprintf(out, size, "%s", p);
    return;
  }
  const char* root = getenv("TARVEX_ROOT");
  if (root != NULL && root[0] != '\0') {
    snprintf(out, size, "%s/%s", root, file);
    return;
  }
  out[0] = '\0';
}

/* Appends one line (cut to 510 characters) to the journal at the path of
 * StandinPath(env, file); nothing without a path. */
static void StandinJournalV(const char* env, const char* file, const char* format, va_list ap) {
  char path[512];
  StandinPath(path, sizeof path, env, file);
  if (path[0] == '\0') return;
  char line[512];
  int n = vsnprintf(line, sizeof line - 1, format, ap);
  if (n < 0) return;
  if ((size_t)n > sizeof line - 2) n = (int)(sizeof line - 2);
  line[n++] = '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t w = write(fd, line, (size_t)n);
  (void)w;
  close(fd);
}

#endif
