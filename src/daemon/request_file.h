// request_file.h - the daemon's side of the request file DrasenMemory and
// the writer of the shared-disk status file data/SHARE_DK.VSK.
// Owns: the shared mapping `drasen` of the request file (set by
//       StartApiShareMem, cleared by EndApiShareMem), the descriptor it was
//       made from (kept to watch the file) and the state of a shared-disk
//       request that is still waiting for the worker.
// Threads: StartApiShareMem and MarkApiServiceRunning from start-up,
//          ServeApiRequest from the main loop only, EndApiShareMem from the
//          stop path of the main thread. Clients reach the file from other
//          processes; the whole-file fcntl write lock held from open to close
//          of each serve pass that finds a command orders them. A pass looks
//          at the mapping first and opens the file only when a command is
//          posted (or the mapping cannot be trusted).
// Errors: int results as listed; never throws. A pass that cannot open,
//         lock or read the file serves nothing and the next pass retries.
//
// Descriptors: a closed descriptor is -1 (never 0, which a daemon without
// standard streams may legitimately get from open). Every function that
// closes one sets it to -1, so nothing is closed twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "drasen_records.h"

// The shared mapping of the request file; nullptr before creation and after
// the stop reset.
extern std::atomic<PavPcApiDataArea_t*> drasen;

// Start-up: creates DrasenMemory (mode 0644), zeroes it, maps it and writes
// DataAreaSize 48 and ServiceRunningFlag 1 (starting). 1 done, 0 failed.
int StartApiShareMem();
// Start-up complete: ServiceRunningFlag := 2 (running) through the mapping.
// Does nothing when the file was never mapped.
void MarkApiServiceRunning();
// Stop: rewrites the record as 48 zero bytes with DataAreaSize 48 (so
// ServiceRunningFlag is 0, not running) and forgets the mapping. Waits up
// to about 5 s for a client that holds the file's lock; when the record
// still cannot be rewritten, ServiceRunningFlag := 0 is written through the
// mapping alone (the client's own fields stay). Always 1.
int EndApiShareMem();

// Opens the request file (created 0644 if missing) and takes a whole-file
// write lock. 1 done (descriptor in *fd), 0 failed (*fd is -1). An open
// is retried (7 tries 1 s apart) unless its error cannot pass in that time
// (read-only file system, no permission, a directory in the file's place).
int OpenApiShareFile(int* fd);
// Reads the record from offset 0. 1 done, -1 failed (file closed, *fd -1).
// Read errors are retried (12 tries 1 s apart); a file shorter than the
// record fails at once, since nothing can lengthen it under the lock.
int ReadApiShareFile(int* fd, PavPcApiDataArea_t* rec);
// Writes the record at offset 0. 1 done, 0 failed (file closed, *fd -1).
int WriteApiShareFile(int* fd, const PavPcApiDataArea_t* rec);
// Releases the lock and closes. 1 done (also when *fd is already -1),
// 0 when the unlock failed (the file is closed anyway). *fd becomes -1.
int CloseApiShareFile(int* fd);
// Whole-file F_SETLK of type 0 (read), 1 (write) or 2 (unlock), retried
// immediately up to 60 more times. 1 done, 0 failed; the failure is logged
// once, with the pid of the process that holds the lock.
int getlock(int fd, int type);

// One serve step of the main loop: takes at most one pending command from
// the request file and answers it; with nothing posted it only looks at the
// mapping (no open, lock or read of the file). An answer that nobody takes
// within kUntakenAnswerMs is cleared (toservice, senddata), logged once. A shared-disk request whose
// linked set is not ready yet stays pending (unanswered, the loop goes on)
// until the worker's counter is reached or its deadline passes; see
// kShareDiskWaitMs.
void ServeApiRequest();

// Writes data/SHARE_DK.VSK from the netItem table. 0 done, 5 file error,
// 6 the worker has not yet run long enough (checked once, no waiting:
// ServeApiRequest does the waiting across passes).
int GetShareDisk();

// How long a shared-disk request may wait for the worker's counter: 121
// tests 2 s apart.
inline constexpr int64_t kShareDiskWaitMs = 240 * 1000;

// How long an answer may wait to be taken before the serve step frees the
// slot for the next client (its client died between posting and taking:
// nothing else ever clears toservice, and every later request would wait
// 31 s and fail). It must outlast a live client's slowest road from the
// answer to its clearing of the slot, or the slot is freed under it: a
// second client may then post there, and the first one takes the second
// one's answer as its own, or clears its unanswered command. That road, in
// the client's one-second waits: the poll's sleep (1), the poll's read (11
// open and 11 read retries), then the take under the write lock: 11 open
// retries, 21 lock requests each of up to 61 tries (20 + 21 x 60), 11 read
// and 11 write retries = 1,336 s. The bound adds a minute for the calls
// themselves.
inline constexpr int64_t kUntakenAnswerMs = 1400 * 1000;

// Path helpers (under the install root).
std::string ApiShareFilePath();   // <root>/DrasenMemory
std::string ShareDiskFilePath();  // <root>/data/SHARE_DK.VSK
