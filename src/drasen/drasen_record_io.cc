// drasen_record_io.cc - reads, writes and locks of the request record.
#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "drasen_internal.h"
#include "file_lock.h"
#include "install_root.h"

// The record moves through read and write as raw bytes, so its layout in the file is the host's.
// The build stops on a big-endian host.
static_assert(std::endian::native == std::endian::little,
              "the request record is read and written as its bytes in memory");

namespace drasen {
namespace {

// Typed as ssize_t so it compares directly with what read and write return. A short transfer
// counts as a failed attempt.
constexpr ssize_t kRecordSize = sizeof(PavPcApiDataArea_t);

// Moves the whole record at offset 0, up to 12 attempts 1 s apart.
template <typename Io>
bool TransferRecord(int fd, Io io) {
  // Each attempt seeks to 0 first, so a partial earlier transfer never shifts the next one. 12
  // attempts take up to 11 one-second sleeps.
  for (int attempt = 0; attempt < kIoAttempts; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    if (lseek(fd, 0, SEEK_SET) != 0) continue;
    if (io() == kRecordSize) {
      // Rewinds after success, leaving the descriptor at the record's start for the next read or
      // write on it.
      lseek(fd, 0, SEEK_SET);
      return true;
    }
  }
  return false;
}

bool ReadRecord(int fd, PavPcApiDataArea_t* rec) {
  return TransferRecord(fd, [&] { return read(fd, rec, sizeof *rec); });
}
bool WriteRecord(int fd, const PavPcApiDataArea_t* rec) {
  return TransferRecord(fd, [&] { return write(fd, rec, sizeof *rec); });
}

// Takes a whole-file lock of `type`, up to 21 requests 1 s apart. False
// (logged) when every request failed.
bool LockWithWaits(int fd, int type) {
  // Each request is one getlock call, run under getlock's own retry policy. The 21 requests add up
  // to 20 sleeps of this loop on top of those.
  for (int request = 0; request < kLockRequests; ++request) {
    if (request > 0) tarvex::SleepSeconds(1);
    if (getlock(fd, type) == 1) return true;
  }
  LogF(0, "another process accessing...");
  return false;
}

// An open, write-locked request file, unlocked and closed on scope exit.
class LockedFile {
 public:
  // A failed open or lock leaves fd_ at -1. Callers test that through fd(), and it makes the
  // destructor do nothing.
  LockedFile() {
    fd_ = OpenRequestFile();
    if (fd_ < 0) return;
    if (!LockWithWaits(fd_, F_WRLCK)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LockedFile() {
    if (fd_ < 0) return;
    getlock(fd_, F_UNLCK);
    close(fd_);
  }
  // Copies are deleted because two owners would each unlock and close the same descriptor.
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

// snprintf cuts a longer path to fit size, still terminated when size is above 0.
const char* RequestFilePath(char* buf, unsigned size) {
  std::snprintf(buf, size, "%s", tarvex::InstallPath("DrasenMemory").c_str());
  return buf;
}

const char* ShareDiskPath(char* buf, unsigned size) {
  std::snprintf(buf, size, "%s", tarvex::DataPath("SHARE_DK.VSK").c_str());
  return buf;
}

// O_CLOEXEC keeps the descriptor from passing to programs this process starts. The errno logged
// after the last attempt is that attempt's error.
int OpenRequestFile() {
  char path[512];
  RequestFilePath(path, sizeof path);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  LogF(0, "open err:%s", std::strerror(errno));
  return -1;
}

// LockedFile holds the write lock across the read and the write. For other lock holders, looking
// at the slot and posting are therefore one step.
PostOutcome PostCommand(uint32_t type, uint32_t mode, PavPcApiDataArea_t* rec) {
  LockedFile file;
  if (file.fd() < 0) return PostOutcome::kFailed;
  if (!ReadRecord(file.fd(), rec)) return PostOutcome::kFailed;
  // Shutdown is tested before busy, so a pending command cannot hide an answered shutdown.
  if (rec->tolibrary == DRASEN_TOLIBRARY_SHUTDOWN) return PostOutcome::kShutdownStarted;
  if (rec->toservice != 0) return PostOutcome::kBusy;
  rec->toservice = type;
  rec->senddata = mode;
  // The answer words are zeroed so that a tolibrary left from an earlier command is not read as
  // this command's answer.
  rec->tolibrary = 0;
  rec->recvdata = 0;
  rec->ecode = 0;
  LogF(0, "write: toservice=%u  senddata=%u", rec->toservice, rec->senddata);
  if (!WriteRecord(file.fd(), rec)) {
    LogF(0, "write err:%s", std::strerror(errno));
    // On kWriteFailed, *rec holds the posted values even though the write did not complete. The
    // request step then clears the slot.
    return PostOutcome::kWriteFailed;
  }
  return PostOutcome::kPosted;
}

bool TakeAnswerAndClear(PavPcApiDataArea_t* rec) {
  LockedFile file;
  if (file.fd() < 0) return false;
  if (!ReadRecord(file.fd(), rec)) return false;
  // Only the copy is cleared, so *rec keeps the answer. The file keeps tolibrary, recvdata and
  // ecode and loses just toservice and senddata.
  PavPcApiDataArea_t cleared = *rec;
  ShareMemClean(&cleared);
  return WriteRecord(file.fd(), &cleared);
}

}  // namespace drasen

using drasen::LogF;

DRASEN_EXPORT int getlock(int fd, int type) {
  // A client waits: 61 requests 1 s apart.
  static constexpr tarvex::FileLockPolicy kPolicy{
      drasen::kLockRetries + 1, 1000, false, [](const char* line, int) { LogF(0, "%s", line); }};
  return tarvex::LockWholeFile(fd, type, kPolicy);
}

DRASEN_EXPORT int ReadApiShareFile(PavPcApiDataArea_t* share_file) {
  if (share_file == nullptr) return -1;
  const int fd = drasen::OpenRequestFile();
  // Returns 0 when the file cannot be opened, and -1 for a null record or a failed read. The read
  // takes no lock.
  if (fd < 0) return 0;
  if (!drasen::ReadRecord(fd, share_file)) {
    LogF(0, "read err:%s", std::strerror(errno));
    close(fd);
    return -1;
  }
  close(fd);
  return 1;
}

DRASEN_EXPORT int WriteApiShareFile(PavPcApiDataArea_t* share_file) {
  if (share_file == nullptr) return -1;
  const int fd = drasen::OpenRequestFile();
  if (fd < 0) return 0;
  // A shared lock: it keeps the daemon's write lock (its serve pass) out
  // while the record is written.
  if (!drasen::LockWithWaits(fd, F_RDLCK)) {
    close(fd);
    return 0;
  }
  if (!drasen::WriteRecord(fd, share_file)) {
    // errno is saved before unlock and close, so the logged error is the write's.
    const int err = errno;
    getlock(fd, F_UNLCK);
    close(fd);
    LogF(0, "write err:%s", std::strerror(err));
    return -1;
  }
  // A failed unlock is reported as 0 even though the record was written.
  if (getlock(fd, F_UNLCK) != 1) {
    close(fd);
    LogF(0, "another process accessing...");
    return 0;
  }
  close(fd);
  return 1;
}

DRASEN_EXPORT void ShareMemClean(PavPcApiDataArea_t* mem) {
  if (mem == nullptr) return;
  // Only the command words are zeroed, which frees the slot; the answer words are left as they
  // are.
  mem->toservice = 0;
  mem->senddata = 0;
}

DRASEN_EXPORT int ShareMemClean2(int fd, PavPcApiDataArea_t* data) {
  if (data == nullptr) return -1;
  ShareMemClean(data);
  ssize_t n = -1;
  for (int attempt = 0; attempt < drasen::kIoAttempts; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    // pwrite at offset 0 leaves the descriptor's offset alone. The caller keeps ownership of fd,
    // which is not closed here.
    n = pwrite(fd, data, sizeof *data, 0);
    if (n == static_cast<ssize_t>(sizeof *data)) break;
  }
  // Returns the last attempt's byte count: a full write gives the record's size, a failure -1 or a
  // short count.
  return static_cast<int>(n);
}
