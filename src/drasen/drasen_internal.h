// drasen_internal.h - what the units of the client request library share.
// Owns: the process-wide request mutex (one request of this process at a
//       time: fcntl locks do not separate the threads of one process).
// Threads: any caller thread; every request runs under RequestMutex().
// Errors: none here.
#pragma once

// The library defines VeskLocalLog with the shared layer's signature
// (vesk_log.h); the public header's declaration is for outside callers.
#define DRASEN_BUILDING_LIBRARY 1

#include <cstdint>
#include <mutex>

#include "drasen.h"

#define DRASEN_EXPORT extern "C" __attribute__((visibility("default")))

namespace drasen {

inline constexpr int kOpenAttempts = 12;
inline constexpr int kIoAttempts = 12;
inline constexpr int kLockRequests = 21;
inline constexpr int kLockRetries = 60;
inline constexpr int kBusyWaits = 31;

std::mutex& RequestMutex();

// printf-style line into the daemon's ring log.
void LogF(int32_t value, const char* format, ...) __attribute__((format(printf, 2, 3)));

// <root>/DrasenMemory and <root>/data/SHARE_DK.VSK.
const char* RequestFilePath(char* buf, unsigned size);
const char* ShareDiskPath(char* buf, unsigned size);

// Opens the request file read-write (no creation: the daemon owns it), up to
// 12 attempts 1 s apart; logs "open err:%s" after the last. -1 on failure.
int OpenRequestFile();

// What a locked post found.
enum class PostOutcome {
  kPosted,
  kBusy,             // another command is pending
  kShutdownStarted,  // tolibrary is 255
  kFailed,           // open, lock or read failed: nothing was written
  kWriteFailed,      // the post itself could not be written
};

// Under a write lock: re-reads the record, and when the slot is free and no
// server shutdown was answered posts the command (clearing tolibrary,
// recvdata and ecode). *rec receives the record as re-read (and posted).
PostOutcome PostCommand(uint32_t type, uint32_t mode, PavPcApiDataArea_t* rec);

// Under a write lock: re-reads the record into *rec (the answer, read while
// the daemon cannot be writing), clears toservice and senddata, writes it
// back. True when written.
bool TakeAnswerAndClear(PavPcApiDataArea_t* rec);

}  // namespace drasen
