// win32_helpers.h - the Win32-named platform services shared by tarvexd,
// libvelkor and libdrasen (each carries its own copy, compiled with the INI
// layer).
// Owns: nothing; every call works on what the caller passes.
// Threads: any thread; no shared state (GetTempFileName relies on O_EXCL to
//          keep two callers from getting the same name).
// Errors: as the Win32 originals report them here: -1 handles, 0 results,
//         details in errno. Nothing throws.
//
// A "handle" is a plain file descriptor. The libraries export these names
// (their version scripts list them); the daemon exports nothing.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifndef TARVEX_EXPORT
#define TARVEX_EXPORT __attribute__((visibility("default")))
#endif

typedef uint32_t DWORD;

// CreateFile access words.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
// CreateFile dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
// CreateFile attribute bit: the created file is read-only (mode 0444).
#define FILE_ATTRIBUTE_READONLY 0x1u

// Position record of WriteFile: only Offset (from the file start) is used.
typedef struct {
  DWORD Offset;
  DWORD OffsetHigh;  // ignored
} OVERLAPPED;

extern "C" {

TARVEX_EXPORT int pav_strlen(const char* text);
TARVEX_EXPORT void InitCfgParameterName(void);
TARVEX_EXPORT void* GlobalAlloc(DWORD flags, size_t size);
TARVEX_EXPORT int GlobalFree(void* block);
// Starts a detached thread running start(arg); the thread id, 0 on failure.
TARVEX_EXPORT unsigned long _beginthread(void* (*start)(void*), unsigned stack_size, void* arg);
TARVEX_EXPORT int CloseHandle(int handle);
// Uptime in whole seconds times 1000 (steps of 1000); 0 when unknown.
TARVEX_EXPORT DWORD GetTickCount(void);
// The descriptor, or -1. Disposition 5 (truncate-existing) always fails.
TARVEX_EXPORT int CreateFile(const char* path, DWORD access, DWORD share, void* security,
                             DWORD disposition, DWORD attributes, int template_handle);
// 1 written (*written = bytes), 0 failed (*written = 0).
TARVEX_EXPORT int WriteFile(int handle, const void* data, DWORD count, DWORD* written,
                            OVERLAPPED* position);
// out (260 bytes) := "<dir>/<pfx3><hex, 4+ digits>.TMP". With a non-zero
// number only the name is made and the number returned. With 0 the file is
// created empty and exclusively, counting on from the tick count while the
// name is taken (a bounded number of times); the value used, or 0 when no
// file could be made or the name would not fit.
TARVEX_EXPORT unsigned GetTempFileName(const char* dir, const char* prefix, unsigned number,
                                       char* out);
// Path of the running program (module must be NULL); its length, 0 on error.
TARVEX_EXPORT DWORD GetModuleFileName(void* module, char* out, DWORD size);
// Directory of the running program with a trailing '/'; 1 when it fits.
TARVEX_EXPORT DWORD GetTempPath(DWORD size, char* out);

}  // extern "C"
