// win32_helpers.cc - Win32-named platform services over Linux and glibc.
#include "win32_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clock.h"

namespace {

// Names made by GetTempFileName are at most this long (with the NUL), the
// size callers give their name buffers.
constexpr size_t kTempNameMax = 260;
// An exclusive create that keeps meeting existing names gives up after this
// many names: a directory full of leftovers must not hang the caller.
constexpr unsigned kTempNameTries = 4096;

int OpenFlagsForAccess(DWORD access) {
  const bool read = (access & GENERIC_READ) != 0;
  const bool write = (access & GENERIC_WRITE) != 0;
  if (read && write) return O_RDWR;
  if (write) return O_WRONLY;
  return O_RDONLY;
}

// Writes "<dir>/<pfx3><value>.TMP" into out; false when it does not fit.
bool MakeTempName(const char* dir, const char* prefix, unsigned value, char* out) {
  const int n = snprintf(out, kTempNameMax, "%s/%.3s%4.4x%s", dir, prefix, value, ".TMP");
  return n > 0 && static_cast<size_t>(n) < kTempNameMax;
}

}  // namespace

extern "C" {

int pav_strlen(const char* text) { return text == nullptr ? 0 : static_cast<int>(strlen(text)); }

void InitCfgParameterName(void) {}

void* GlobalAlloc(DWORD /*flags*/, size_t size) { return malloc(size); }

int GlobalFree(void* block) {
  free(block);
  return 0;
}

unsigned long _beginthread(void* (*start)(void*), unsigned /*stack_size*/, void* arg) {
  if (start == nullptr) return 0;
  pthread_t tid;
  if (pthread_create(&tid, nullptr, start, arg) != 0) return 0;
  pthread_detach(tid);
  return static_cast<unsigned long>(tid);
}

int CloseHandle(int handle) { return close(handle); }

DWORD GetTickCount(void) {
  const int64_t up = tarvex::UptimeSeconds();
  if (up < 0) return 0;
  return static_cast<DWORD>(static_cast<uint64_t>(up) * 1000u);
}

int CreateFile(const char* path, DWORD access, DWORD /*share*/, void* /*security*/,
               DWORD disposition, DWORD attributes, int /*template_handle*/) {
  if (path == nullptr) return -1;
  const int flags = OpenFlagsForAccess(access) | O_CLOEXEC;
  const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
  switch (disposition) {
    case CREATE_NEW:
      return open(path, flags | O_CREAT | O_EXCL, mode);
    case CREATE_ALWAYS:
      return open(path, flags | O_CREAT | O_TRUNC, mode);
    case OPEN_EXISTING:
      return open(path, flags);
    case OPEN_ALWAYS: {
      const int fd = open(path, flags);
      if (fd >= 0) return fd;
      return open(path, flags | O_CREAT, mode);
    }
    case TRUNCATE_EXISTING:
      return -1;
    default:
      return open(path, flags);
  }
}

int WriteFile(int handle, const void* data, DWORD count, DWORD* written, OVERLAPPED* position) {
  if (written != nullptr) *written = 0;
  if (position != nullptr && lseek(handle, static_cast<off_t>(position->Offset), SEEK_SET) < 0) {
    return 0;
  }
  ssize_t n;
  do {
    n = write(handle, data, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return 0;
  if (written != nullptr) *written = static_cast<DWORD>(n);
  return 1;
}

unsigned GetTempFileName(const char* dir, const char* prefix, unsigned number, char* out) {
  if (dir == nullptr || out == nullptr) return 0;
  if (prefix == nullptr) prefix = "";
  if (number != 0) return MakeTempName(dir, prefix, number, out) ? number : 0;

  unsigned value = GetTickCount();
  for (unsigned tries = 0; tries < kTempNameTries; ++tries, ++value) {
    // 0 is the failure result, so it is never handed out as a name.
    if (value == 0) value = 1;
    if (!MakeTempName(dir, prefix, value, out)) return 0;
    const int fd = CreateFile(out, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, 0);
    if (fd >= 0) {
      close(fd);
      return value;
    }
    // Only a taken name is worth another number; a missing or read-only
    // directory fails the same way for every name.
    if (errno != EEXIST) return 0;
  }
  return 0;
}

DWORD GetModuleFileName(void* module, char* out, DWORD size) {
  if (module != nullptr || out == nullptr || size == 0) return 0;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/%d/exe", static_cast<int>(getpid()));
  char path[4095];
  const ssize_t n = readlink(proc, path, sizeof path - 1);
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  path[n] = '\0';
  const DWORD len = static_cast<DWORD>(n);
  if (len < size) {
    memcpy(out, path, len + 1);
    return len;
  }
  memcpy(out, path, size - 1);
  out[size - 1] = '\0';
  return size - 1;
}

DWORD GetTempPath(DWORD size, char* out) {
  char dir[256];
  GetModuleFileName(nullptr, dir, sizeof dir);
  char* slash = strrchr(dir, '/');
  if (slash != nullptr) {
    slash[1] = '\0';
  } else {
    strcpy(dir, "/");
  }
  if (out == nullptr || size <= strlen(dir)) return 0;
  memcpy(out, dir, strlen(dir) + 1);
  return 1;
}

}  // extern "C"
