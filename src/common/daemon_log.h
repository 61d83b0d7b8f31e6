// daemon_log.h - the daemon's three ring logs and their switches.
// Owns: the main log tarvexd.log, the job log orvjob.log and the UDP log
//       orvudp.log under the install root; the globals below.
// Threads: any daemon thread may log. The main log is serialised by
//          `logmutex` unless the log level is above 9; the job and UDP
//          logs take no lock. The switches are atomics because shutdown
//          job threads flip LogRecordCancel while other threads log.
// Errors: a file that can be neither updated nor created loses the record;
//         the writers return 1 when a record was written, else 0.
//
// Start-up (the command-line entry) sets g_LogFileSize, clears
// LogRecordCancel and initialises logmutex before the first record; the
// static initialiser makes the mutex usable even before that.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// N of all three logs (records wrap at 111 x N bytes).
extern std::atomic<int32_t> g_LogFileSize;
// Above 9 the main log is written without logmutex.
extern std::atomic<int32_t> g_LogRecordLevel;
// 1 switches the main log off (the job and UDP logs go on).
extern std::atomic<int32_t> LogRecordCancel;
// The main log's mutex, taken with plain pthread_mutex_lock.
extern pthread_mutex_t logmutex;

extern "C" {
// Main log; honours LogRecordCancel and the log level.
int VeskLocalLog(const char* msg, int value);
// Main log without logmutex.
int VeskLocalLog_NoExclusion(const char* msg, int value);
// Job log: start-up and shutdown jobs, -downrequest, received files.
int VeskLocalLogJobWork(const char* msg, int value);
// UDP log: console UDP and cluster packet threads.
int VeskLocalLogUdpWork(const char* msg, int value);
}

namespace tarvex::daemon {

// Formats one line (cut at 511 characters) into the given ring-log writer.
using LogWriter = int (*)(const char*, int);
void LogLine(LogWriter writer, int value, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The main log tarvexd.log.
void Logf(int value, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The job log orvjob.log: jobs, -downrequest, received files.
void LogJob(int value, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The UDP log orvudp.log: console UDP and cluster packet threads.
void LogUdp(int value, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tarvex::daemon

namespace tarvex {

inline constexpr int32_t kDefaultLogFileSize = 8000;

// The size setting from the config.vsk [Vesk] LogSize text: hexadecimal;
// missing ("<default>" or NULL), unreadable or below 8000 gives 8000; a
// value so large that the header could outgrow its eight digits is cut to
// the largest size that keeps it within them.
int32_t LogFileSizeFromText(const char* value);

}  // namespace tarvex
