// daemon_log.cc - the daemon's ring-log writers over the shared record
// format; see daemon_log.h for the locks and switches.
#include "daemon_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "install_root.h"
#include "ring_log.h"

std::atomic<int32_t> g_LogFileSize{tarvex::kDefaultLogFileSize};
std::atomic<int32_t> g_LogRecordLevel{0};
std::atomic<int32_t> LogRecordCancel{0};
pthread_mutex_t logmutex = PTHREAD_MUTEX_INITIALIZER;

namespace tarvex {
namespace {

constexpr int32_t kUnlockedLevel = 9;  // above this the main log takes no lock

int WriteDaemonRecord(const char* file, const char* msg, int value) {
  const int32_t size = g_LogFileSize.load(std::memory_order_relaxed);
  const uint32_t n = size > 0 ? static_cast<uint32_t>(size) : 0u;
  return RingLogWrite(InstallPath(file), n, RingLogFormat{}, msg, static_cast<uint32_t>(value))
             ? 1
             : 0;
}

// The job and UDP logs are written by several threads at once (job runners,
// the two console UDP threads, the cluster packet threads). Two unlocked
// writers read the same header and write into the same slot, so one record
// is lost; a lock per file keeps every record.
std::mutex g_job_log_mu;
std::mutex g_udp_log_mu;

bool MainLogCancelled() { return LogRecordCancel.load(std::memory_order_relaxed) == 1; }

}  // namespace

int32_t LogFileSizeFromText(const char* value) {
  if (value == nullptr || strcmp(value, "<default>") == 0) return kDefaultLogFileSize;
  errno = 0;
  char* end = nullptr;
  long long n = strtoll(value, &end, 16);
  const uint32_t cap = ClampRingSize(UINT32_MAX);
  if (end == value) return kDefaultLogFileSize;
  if (errno == ERANGE) return n > 0 ? static_cast<int32_t>(cap) : kDefaultLogFileSize;
  if (n < kDefaultLogFileSize) return kDefaultLogFileSize;
  return n > static_cast<long long>(cap) ? static_cast<int32_t>(cap) : static_cast<int32_t>(n);
}

}  // namespace tarvex

extern "C" int VeskLocalLog(const char* msg, int value) {
  if (tarvex::MainLogCancelled()) return 0;
  if (g_LogRecordLevel.load(std::memory_order_relaxed) > tarvex::kUnlockedLevel) {
    return VeskLocalLog_NoExclusion(msg, value);
  }
  pthread_mutex_lock(&logmutex);
  int written = tarvex::WriteDaemonRecord("tarvexd.log", msg, value);
  pthread_mutex_unlock(&logmutex);
  return written;
}

extern "C" int VeskLocalLog_NoExclusion(const char* msg, int value) {
  if (tarvex::MainLogCancelled()) return 0;
  return tarvex::WriteDaemonRecord("tarvexd.log", msg, value);
}

extern "C" int VeskLocalLogJobWork(const char* msg, int value) {
  std::lock_guard<std::mutex> lock(tarvex::g_job_log_mu);
  return tarvex::WriteDaemonRecord("orvjob.log", msg, value);
}

extern "C" int VeskLocalLogUdpWork(const char* msg, int value) {
  std::lock_guard<std::mutex> lock(tarvex::g_udp_log_mu);
  return tarvex::WriteDaemonRecord("orvudp.log", msg, value);
}

namespace tarvex::daemon {
namespace {

void VLogLine(LogWriter writer, int value, const char* format, va_list ap) {
  char line[512];
  vsnprintf(line, sizeof line, format, ap);
  writer(line, value);
}

}  // namespace

void LogLine(LogWriter writer, int value, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VLogLine(writer, value, format, ap);
  va_end(ap);
}

#define TARVEX_LOG_SHORTHAND(name, writer)          \
  void name(int value, const char* format, ...) {   \
    va_list ap;                                     \
    va_start(ap, format);                           \
    VLogLine(writer, value, format, ap);            \
    va_end(ap);                                     \
  }
TARVEX_LOG_SHORTHAND(Logf, VeskLocalLog)
TARVEX_LOG_SHORTHAND(LogJob, VeskLocalLogJobWork)
TARVEX_LOG_SHORTHAND(LogUdp, VeskLocalLogUdpWork)
#undef TARVEX_LOG_SHORTHAND

}  // namespace tarvex::daemon
