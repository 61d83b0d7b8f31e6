// drasen_request.cc - one request through the request file, and the three
// calls outside programs make.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "clock.h"
#include "drasen_internal.h"
#include "inifile_io.h"

extern "C" {
// Overwritten from the configuration at the start of every request. A value a caller stores here
// lasts only until the next request.
__attribute__((visibility("default"))) int ClusterApiTimeout = 150;
__attribute__((visibility("default"))) int GetUpsPowerStatusControlFlag = 0;
__attribute__((visibility("default"))) int GetUpsPowerStatusRunFlag = 0;
}

namespace drasen {
namespace {

constexpr int kDefaultApiTimeout = 150;
// Counts retries of the whole request after a file error. The same counter then goes on into
// CopyShareDisk.
constexpr int kShareDiskRetries = 11;  // the one retry count of a share-disk call
// CopyShareDisk keeps retrying its open and its read while the shared counter is at most this.
constexpr int kShareDiskFileRetries = 10;

int ReadApiTimeout() {
  // Zero-filled, so strtol below always sees a terminated string.
  char value[INI_VALUE_SIZE + 6] = {};
  ReadConfigFileEx("snmp.vsk", "Hux", "ApiTimeout", value);
  // The marker means no value is set, giving 150. Any other text goes through strtol, so text with
  // no leading digits gives 0.
  if (std::strcmp(value, INI_DEFAULT_MARKER) == 0) return kDefaultApiTimeout;
  return static_cast<int>(std::strtol(value, nullptr, 10));
}

// Gives up a posted command: the slot is freed for the next caller.
void ClearSlot() {
  // Reads the record under the write lock and writes it back with toservice and senddata zeroed.
  // The record read is discarded.
  PavPcApiDataArea_t rec{};
  TakeAnswerAndClear(&rec);
}

// Sets *code, logs only when text is given, and returns -1, the failure result of every request
// path.
int Fail(int* code, int value, const char* text) {
  *code = value;
  if (text != nullptr) LogF(value, "%s", text);
  return -1;
}

// The request itself; the caller holds RequestMutex().
int Request(int type, unsigned long mode, unsigned long* recieve_data, int* code) {
  LogF(0, "ApiToLocalService2 start...type=%d  mode=%d", type, static_cast<int>(mode));
  // Read on every request, so a changed setting takes effect on the next call.
  ClusterApiTimeout = ReadApiTimeout();
  LogF(0, " ApiTimeout = %d ", ClusterApiTimeout);

  PavPcApiDataArea_t rec{};
  // This first look takes no lock; it only decides whether posting is worth trying.
  if (ReadApiShareFile(&rec) != 1) return Fail(code, DRASEN_E_SHUTDOWN_STARTED, nullptr);
  if (rec.tolibrary == DRASEN_TOLIBRARY_SHUTDOWN) {
    return Fail(code, DRASEN_E_SHUTDOWN_STARTED, "already shutdown started...");
  }

  // Wait for a free slot, then post under the write lock; another client
  // may have taken the slot between our look and our lock.
  bool posted = false;
  // waits counts one-second sleeps. The slot is tried at waits 0 through 31, so a slot busy
  // throughout gives 32 tries and 31 sleeps before the failure.
  for (int waits = 0; !posted; ++waits) {
    if (rec.toservice == 0) {
      switch (PostCommand(static_cast<uint32_t>(type), static_cast<uint32_t>(mode), &rec)) {
        case PostOutcome::kPosted:
          posted = true;
          // continue goes to the loop test, which ends the loop now that posted is true. The break
          // under kBusy only leaves the switch.
          continue;
        case PostOutcome::kShutdownStarted:
          return Fail(code, DRASEN_E_SHUTDOWN_STARTED, "already shutdown started...");
        case PostOutcome::kFailed:
          return Fail(code, DRASEN_E_FILE, nullptr);
        case PostOutcome::kWriteFailed:
          ClearSlot();  // its outcome does not change the result
          return Fail(code, DRASEN_E_FILE, nullptr);
        case PostOutcome::kBusy:
          break;
      }
    }
    if (waits >= kBusyWaits) {
      return Fail(code, DRASEN_E_FILE, "service already running with another lib...");
    }
    tarvex::SleepSeconds(1);
    // A fresh unlocked read gives the next look at the slot.
    if (ReadApiShareFile(&rec) != 1) {
      return Fail(code, DRASEN_E_FILE, "service already running with another lib...");
    }
  }

  bool answered = false;
  // One read per second, up to ClusterApiTimeout reads, so 150 gives about 150 seconds. A value of
  // 0 or less skips the loop, and the request ends as a time-out.
  for (int poll = 0; poll < ClusterApiTimeout; ++poll) {
    if (ReadApiShareFile(&rec) != 1) return Fail(code, DRASEN_E_FILE, nullptr);
    if (rec.tolibrary != 0) {
      answered = true;
      break;
    }
    tarvex::SleepSeconds(1);
  }
  // Either way the slot is cleared under the write lock; for an answer the
  // record read there (the daemon cannot be writing it) is the one used.
  if (!TakeAnswerAndClear(&rec)) return Fail(code, DRASEN_E_FILE, nullptr);
  // The time-out is reported only after the slot was freed, so an unanswered command does not keep
  // the slot from the next caller.
  if (!answered) return Fail(code, DRASEN_E_TIMEOUT, "service process time out...");
  if (recieve_data != nullptr) *recieve_data = rec.recvdata;
  *code = rec.ecode;
  LogF(rec.ecode, "DATA1: size=%u ver=%x stat=%u tosrv=%u sdata=%u", rec.DataAreaSize,
       rec.DataAreaVersion, rec.ServiceRunningFlag, rec.toservice, rec.senddata);
  LogF(rec.ecode, "DATA2: tolib=%u res=%d rdata=%u ecode=%d", rec.tolibrary, rec.result,
       rec.recvdata, rec.ecode);
  LogF(0, "ApiToLocalService2 end...");
  // The daemon's result is returned as it is. *code carries its ecode, which the exported calls
  // test for a service error.
  return rec.result;
}

// Copies the status file into the caller's buffer; n is the call's retry
// count, shared with the request step.
int CopyShareDisk(char* ups, unsigned int* Buff_Size, int n) {
  char path[512];
  ShareDiskPath(path, sizeof path);
  int fd = -1;
  // Opens are retried while n is at most 10. Starting at n 0 that gives up to 12 opens and 11
  // sleeps; starting at n 12 it gives one open.
  for (;;) {
    fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || n > kShareDiskFileRetries) break;
    ++n;
    tarvex::SleepSeconds(1);
  }
  if (fd < 0) {
    LogF(0, "open(SHARE_DK.VSK) err:%s", std::strerror(errno));
    // 5 is the error result for a failed open, fstat, allocation or read; 3 marks an empty file.
    return 5;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    LogF(0, "fstat ERROR");
    close(fd);
    return 5;
  }
  const auto size = static_cast<unsigned int>(st.st_size);
  if (size == 0) {
    LogF(0, "NOT_SHAREDISK==0 ERROR");
    close(fd);
    return 3;
  }
  LogF(static_cast<int32_t>(size), "DiskFileSize = %d", static_cast<int>(size));
  // A zero *Buff_Size is a size query: the file's size is stored and 0 returned, with nothing
  // copied.
  if (*Buff_Size == 0) {
    LogF(0, "*Buff_Size == 0");
    close(fd);
    *Buff_Size = size;
    return 0;
  }
  // A buffer that is too small gets the needed size and a result of 2. For example, a 512-byte
  // file and a 100-byte buffer set *Buff_Size to 512.
  if (*Buff_Size < size) {
    LogF(0, "DiskFileSize > *Buff_Size");
    close(fd);
    *Buff_Size = size;
    return 2;
  }
  // nothrow turns an allocation failure into a null pointer, reported as 5, rather than an
  // exception leaving an extern "C" call.
  std::unique_ptr<char[]> data(new (std::nothrow) char[size]);
  if (!data) {
    LogF(0, "DiskFpData == 0 ERROR");
    close(fd);
    return 5;
  }
  // Never more than the size checked against the caller's buffer.
  for (;;) {
    // Each try reads the whole file from offset 0. A short read retries on the same counter, so
    // retries already spent on the open leave fewer for the read.
    const ssize_t got = pread(fd, data.get(), size, 0);
    if (got == static_cast<ssize_t>(size)) break;
    if (n > kShareDiskFileRetries) {
      close(fd);
      LogF(0, "read(DiskFp) ERROR");
      return 5;
    }
    ++n;
    tarvex::SleepSeconds(1);
  }
  // On success *Buff_Size stays as the caller gave it.
  std::memcpy(ups, data.get(), size);
  close(fd);
  return 0;
}

}  // namespace

std::mutex& RequestMutex() {
  // A function-local static is built once, on first use, even when several threads call at once.
  // Both exported request calls lock this one mutex.
  static std::mutex mu;
  return mu;
}

}  // namespace drasen

using drasen::LogF;

DRASEN_EXPORT int ApiToLocalService2(int type, unsigned long mode, unsigned long* recieve_data,
                                     int* code) {
  int local_code = 0;
  if (code == nullptr) code = &local_code;
  // The lock covers the whole request, including its waits of up to minutes, so other threads of
  // this process wait here.
  std::lock_guard<std::mutex> lock(drasen::RequestMutex());
  return drasen::Request(type, mode, recieve_data, code);
}

DRASEN_EXPORT int PavYrClusterShutDown(unsigned long mode) {
  LogF(0, "PavYrClusterShutDown start... mode=%d", static_cast<int>(mode));
  unsigned long data = 0;
  int code = 0;
  const int result = ApiToLocalService2(DRASEN_CMD_CLUSTER_NOTICE, mode, &data, &code);
  // A -1 result and a non-zero service code both count as failure. errno then carries the code and
  // the call returns 0.
  if (result == -1 || code != 0) {
    LogF(code, "%s", result == -1 ? "PavYrClusterShutDown internal err..."
                                  : "PavYrClusterShutDown err(service)...");
    errno = code;
    return 0;
  }
  LogF(0, "PavYrClusterShutDown end...");
  return 1;
}

DRASEN_EXPORT int GetYrTanverlockStatus(unsigned long* Status) {
  LogF(0, "GetYrTanverlockStatus start...");
  int code = 0;
  // Status receives recvdata directly. It may be null, since the request skips a null receive
  // pointer.
  const int result = ApiToLocalService2(DRASEN_CMD_CLUSTER_STATUS, 0, Status, &code);
  if (result == -1 || code != 0) {
    LogF(code, "%s", result == -1 ? "GetYrTanverlockStatus internal err..."
                                  : "GetYrTanverlockStatus err(service)...");
    errno = code;
    return 0;
  }
  LogF(0, "GetYrTanverlockStatus end...");
  return 1;
}

DRASEN_EXPORT int GetYrShareDiskStatus(char* ups, unsigned int* Buff_Size) {
  LogF(0, "GetYrShareDiskStatus start...");
  // ups may be null only for a size query, when *Buff_Size is 0. Bad parameters return 87.
  if (Buff_Size == nullptr || (ups == nullptr && *Buff_Size != 0)) {
    LogF(0, "NOT_PARAMETER");
    return 87;
  }
  LogF(0, "GetYrShareDiskStatus request!");
  int n = 0;
  for (;;) {
    unsigned long data = 0;
    int code = 0;
    const int result = ApiToLocalService2(DRASEN_CMD_SHARE_DISK, 0, &data, &code);
    // Only a file error is retried, and only while n is at most 11. That allows up to 12 retries,
    // 13 requests in all, each with its own waits.
    if (result == -1 && code == DRASEN_E_FILE && n <= drasen::kShareDiskRetries) {
      ++n;
      continue;
    }
    if (result == -1) {
      LogF(code, "GetYrShareDiskStatus internal err...");
      errno = 256;
      // Any other failure, of the request or of the service, gives 256 both as errno and as the
      // result.
      return 256;
    }
    if (code != 0) {
      LogF(code, "GetYrShareDiskStatus err(service)...");
      errno = 256;
      return 256;
    }
    break;
  }
  LogF(0, "GetYrShareDiskStatus SUCCESS");
  // n goes on as the count of retries already used. After 12 retries the copy gets one open and
  // one read.
  return drasen::CopyShareDisk(ups, Buff_Size, n);
}
