// request_file.cc - creation, locking, reading and writing of DrasenMemory,
// its reset at stop, and the serve step of the main loop.
#include "request_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "clock.h"
#include "file_lock.h"
#include "install_root.h"
#include "request_serve.h"
#include "vesk_log.h"

std::atomic<PavPcApiDataArea_t*> drasen{nullptr};

namespace {

using tarvex::LogF;

static_assert(std::endian::native == std::endian::little,
              "the request record is read and written as its bytes in memory");

constexpr int kCreateAttempts = 12;
constexpr int kOpenAttempts = 7;
constexpr int kIoAttempts = 12;
constexpr int kLockRetries = 60;
constexpr mode_t kRequestFileMode = 0644;
// The stop's reset waits this long for a client that holds the file's lock
// for a moment (its own write), well within the stop command's patience.
constexpr int kStopLockTries = 50;
constexpr uint32_t kStopLockPauseMs = 100;

void LogLockLine(const char* line, int) { VeskLocalLog(line, 0); }

// The main loop must not stall: 61 requests without a pause. A client that
// holds the lock longer costs one line per pass, naming it.
constexpr tarvex::FileLockPolicy kPassLockPolicy{kLockRetries + 1, 0, true, LogLockLine, true};
constexpr tarvex::FileLockPolicy kStopLockPolicy{kStopLockTries, kStopLockPauseMs, true,
                                                 LogLockLine, true};

// fcntl locks do not separate the threads of one process: the stop reset
// (on the signal thread) and the main loop's serve pass exclude each other
// here, and no pass runs after the reset, so a pass that read the record
// before the stop cannot write "running" back over it.
std::mutex g_file_mu;
bool g_stopped = false;  // guarded by g_file_mu
// The descriptor the mapping was made from, kept so the serve step can tell
// with fstat whether the mapped file is still the request file and still
// whole, without opening its path. Guarded by g_file_mu; -1 when none.
int g_watch_fd = -1;

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Whole-record transfer at offset 0 with the daemon's retries; true when
// all 48 bytes moved. With `retry_short` false a transfer that ends early
// without an error is final: a file shorter than the record cannot grow
// while this pass holds the write lock, and waiting for it would stretch
// the main loop's one-second pass to twelve.
template <typename Io>
bool TransferRecord(int fd, Io io, bool retry_short) {
  for (int attempt = 0; attempt < kIoAttempts; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    if (lseek(fd, 0, SEEK_SET) != 0) continue;
    const ssize_t n = io();
    if (n == static_cast<ssize_t>(sizeof(PavPcApiDataArea_t))) {
      lseek(fd, 0, SEEK_SET);
      return true;
    }
    if (n >= 0 && !retry_short) {
      errno = ENODATA;  // for the log line: the record is not all there
      return false;
    }
  }
  return false;
}

// Open failures that the next second cannot cure (a read-only file
// system, a directory in the file's place, no permission): retrying them
// would only stretch every main-loop pass to seven seconds, and with it
// the waits the loop counts in passes.
bool OpenErrorLasts(int err) {
  switch (err) {
    case EROFS: case EACCES: case EPERM: case EISDIR: case ENOTDIR: case ENOENT: case ELOOP:
    case ENAMETOOLONG:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ApiShareFilePath() { return tarvex::InstallPath("DrasenMemory"); }
std::string ShareDiskFilePath() { return tarvex::DataPath("SHARE_DK.VSK"); }

int getlock(int fd, int type) {
  static_assert(F_RDLCK == 0 && F_WRLCK == 1 && F_UNLCK == 2);
  return tarvex::LockWholeFile(fd, type, kPassLockPolicy);
}

namespace {

// OpenApiShareFile with the write lock taken under `policy`.
int OpenLocked(int* fd, const tarvex::FileLockPolicy& policy) {
  *fd = -1;
  const std::string path = ApiShareFilePath();
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    *fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kRequestFileMode);
    if (*fd >= 0 || OpenErrorLasts(errno)) break;
  }
  if (*fd < 0) {
    LogF(0, "OpenApiShareFile:open err:%s", std::strerror(errno));
    return 0;
  }
  if (tarvex::LockWholeFile(*fd, F_WRLCK, policy) != 1) {
    CloseFd(fd);
    LogF(0, "OpenApiShareFile:another process accessing...");
    return 0;
  }
  return 1;
}

// The last resort of the stop: "not running" through the daemon's own
// mapping, when the file the mapping was made from is still the request
// file and whole (a shorter file would fault). Called with g_file_mu held.
void MarkStoppedThroughMapping() {
  PavPcApiDataArea_t* rec = drasen.load();
  if (rec == nullptr || g_watch_fd < 0) return;
  struct stat st {};
  if (fstat(g_watch_fd, &st) != 0 || st.st_nlink == 0 ||
      st.st_size < static_cast<off_t>(sizeof *rec)) {
    return;
  }
  std::atomic_ref<uint32_t>(rec->ServiceRunningFlag).store(0, std::memory_order_release);
  msync(rec, sizeof *rec, MS_ASYNC);
}

}  // namespace

int OpenApiShareFile(int* fd) { return OpenLocked(fd, kPassLockPolicy); }

int ReadApiShareFile(int* fd, PavPcApiDataArea_t* rec) {
  if (*fd < 0) return -1;
  const int d = *fd;
  if (TransferRecord(d, [&] { return read(d, rec, sizeof *rec); }, false)) return 1;
  const int err = errno;
  CloseFd(fd);
  LogF(0, "ReadApiShareFile:read err:%s", std::strerror(err));
  return -1;
}

int WriteApiShareFile(int* fd, const PavPcApiDataArea_t* rec) {
  if (*fd < 0) return 0;
  const int d = *fd;
  if (TransferRecord(d, [&] { return write(d, rec, sizeof *rec); }, true)) return 1;
  const int err = errno;
  CloseFd(fd);
  LogF(0, "WriteApiShareFile:write err:%s", std::strerror(err));
  return 0;
}

int CloseApiShareFile(int* fd) {
  if (*fd < 0) return 1;
  if (getlock(*fd, F_UNLCK) != 1) {
    CloseFd(fd);
    LogF(0, "CloseApiShareFile:another process accessing...");
    return 0;
  }
  CloseFd(fd);
  return 1;
}

int StartApiShareMem() {
  const std::string path = ApiShareFilePath();
  int fd = -1;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kRequestFileMode);
    if (fd >= 0) break;
  }
  if (fd < 0) {
    LogF(0, "open err:%s", std::strerror(errno));
    return 0;
  }
  // Clients of any user read the file: 0644 whatever the umask made of it.
  fchmod(fd, kRequestFileMode);
  const PavPcApiDataArea_t zero{};
  if (pwrite(fd, &zero, sizeof zero, 0) != static_cast<ssize_t>(sizeof zero)) {
    LogF(0, "write err:%s", std::strerror(errno));
  }
  lseek(fd, 0, SEEK_SET);
  struct stat st {};
  const int stat_result = stat(path.c_str(), &st);
  LogF(0, "stat=%d st_dev=%d  st_ino=%d  st_size=%d", stat_result, static_cast<int>(st.st_dev),
       static_cast<int>(st.st_ino), static_cast<int>(st.st_size));
  void* map = mmap(nullptr, sizeof(PavPcApiDataArea_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    LogF(0, "mmap err:%s", std::strerror(errno));
    close(fd);
    return 0;
  }
  auto* rec = static_cast<PavPcApiDataArea_t*>(map);
  rec->DataAreaSize = DRASEN_API_DATA_AREA_SIZE;
  rec->DataAreaVersion = 0;
  rec->ServiceRunningFlag = 1;
  std::lock_guard<std::mutex> lock(g_file_mu);
  g_stopped = false;
  // The mapping stays; its descriptor is kept only to watch the file.
  if (g_watch_fd >= 0) close(g_watch_fd);
  g_watch_fd = fd;
  drasen.store(rec);
  return 1;
}

void MarkApiServiceRunning() {
  PavPcApiDataArea_t* rec = drasen.load();
  if (rec != nullptr) rec->ServiceRunningFlag = 2;
}

int EndApiShareMem() {
  LogF(0, "EndApiShareMem start...");
  std::lock_guard<std::mutex> lock(g_file_mu);
  g_stopped = true;
  PavPcApiDataArea_t rec{};
  rec.DataAreaSize = DRASEN_API_DATA_AREA_SIZE;
  int fd = -1;
  bool written = false;
  // A client holds the lock only for its own write: wait for it a while.
  if (OpenLocked(&fd, kStopLockPolicy) == 1) {
    written = WriteApiShareFile(&fd, &rec) == 1;
    CloseApiShareFile(&fd);
  }
  // Clients must not go on posting to a daemon that is gone.
  if (!written) MarkStoppedThroughMapping();
  drasen.store(nullptr);  // the mapping itself is left in place
  if (g_watch_fd >= 0) close(g_watch_fd);
  g_watch_fd = -1;
  LogF(0, "EndApiShareMem end...");
  return 1;
}

// ---------------------------------------------------------------------------
// The serve step.

namespace tarvex::daemon {
namespace {

// A shared-disk request waiting for the worker: the main loop keeps
// deciding every second instead of sleeping until the worker is ready.
struct PendingShareDisk {
  bool active = false;
  int64_t deadline_ms = 0;
};
// Main loop only.
PendingShareDisk g_pending;
// Set once a server shutdown was answered: every later answer says so too.
bool g_shutdown_answered = false;
// An answer written and not yet taken (the client clears toservice when it
// takes it): since when it waits. Main loop only.
struct UntakenAnswer {
  bool active = false;
  int64_t since_ms = 0;
};
UntakenAnswer g_untaken;

// The command words of the record as the mapping shows them. Clients
// write the file, and the mapping sees their writes through the page cache
// at once, so an idle pass needs neither the file's path nor its lock.
struct MappedWords {
  bool usable = false;  // false: the file must be read as a pass always did
  uint32_t toservice = 0;
  uint32_t tolibrary = 0;
};

// Not usable when there is no mapping, or its file was removed (the path
// may name a new file now) or cut short (reading the mapping would fault).
// Called with g_file_mu held.
MappedWords LookAtMapping() {
  PavPcApiDataArea_t* rec = drasen.load();
  if (rec == nullptr || g_watch_fd < 0) return {};
  struct stat st {};
  if (fstat(g_watch_fd, &st) != 0 || st.st_nlink == 0 ||
      st.st_size < static_cast<off_t>(sizeof *rec)) {
    return {};
  }
  // Another process writes these words; a torn look only moves the
  // command to the next pass, which reads the file under its lock.
  MappedWords w;
  w.usable = true;
  w.toservice = std::atomic_ref<uint32_t>(rec->toservice).load(std::memory_order_acquire);
  w.tolibrary = std::atomic_ref<uint32_t>(rec->tolibrary).load(std::memory_order_acquire);
  return w;
}

// Decides the shared-disk outcome of this pass: 0/5/6 to answer now, or -1
// to keep the request pending.
int ShareDiskOutcome(const ServeHooks& hooks) {
  const int64_t now = tarvex::MonotonicMs();
  if (!g_pending.active) g_pending = {true, now + kShareDiskWaitMs};
  if (hooks.share_disk_ready()) {
    const int written = hooks.write_share_disk();
    // Busy: the request keeps its place and its deadline.
    if (written == kShareDiskLater) return -1;
    g_pending.active = false;
    return written;
  }
  if (now < g_pending.deadline_ms) return -1;
  g_pending.active = false;
  LogF(0, "netItem.CheckCounter 60 ERROR");
  return 6;
}

bool Answered(uint32_t toservice, uint32_t tolibrary) {
  return toservice != 0 && tolibrary != 0;
}

// Follows an answer that waits to be taken; true once it has waited
// kUntakenAnswerMs (its client is gone: the slot must be freed).
bool UntakenTooLong(uint32_t toservice, uint32_t tolibrary) {
  if (!Answered(toservice, tolibrary)) {
    g_untaken.active = false;
    return false;
  }
  const int64_t now = tarvex::MonotonicMs();
  // Also an answer this process did not write (a record left as it was).
  if (!g_untaken.active) g_untaken = {true, now};
  return now - g_untaken.since_ms >= kUntakenAnswerMs;
}

// Frees the slot of an answer nobody took: the client's own clearing
// (toservice and senddata), done for it, with the file's lock held. The
// answer words stay, 255 included.
void ClearUntakenAnswer(int* fd, PavPcApiDataArea_t rec) {
  LogF(static_cast<int32_t>(rec.senddata), "answer not taken in %d s: request slot freed(%u)",
       static_cast<int>(kUntakenAnswerMs / 1000), rec.toservice);
  rec.toservice = 0;
  rec.senddata = 0;
  WriteApiShareFile(fd, &rec);
  g_untaken.active = false;
}

}  // namespace

void ResetServeState() {
  std::lock_guard<std::mutex> lock(g_file_mu);
  g_pending = {};
  g_shutdown_answered = false;
  g_untaken = {};
  g_stopped = false;
}

void ServeApiRequestWith(const ServeHooks& hooks) {
  std::lock_guard<std::mutex> lock(g_file_mu);
  if (g_stopped) return;
  // Nothing posted: the pass ends here, without opening the file.
  const MappedWords mapped = LookAtMapping();
  if (mapped.usable && !CommandPending(mapped.toservice, mapped.tolibrary)) {
    if (mapped.toservice != DRASEN_CMD_SHARE_DISK) g_pending.active = false;
    if (!UntakenTooLong(mapped.toservice, mapped.tolibrary)) return;
  }
  int fd = -1;
  if (OpenApiShareFile(&fd) != 1) return;
  PavPcApiDataArea_t rec{};
  if (ReadApiShareFile(&fd, &rec) != 1) return;  // closed by the read
  if (!CommandPending(rec)) {
    if (rec.toservice != DRASEN_CMD_SHARE_DISK) g_pending.active = false;
    if (UntakenTooLong(rec.toservice, rec.tolibrary)) ClearUntakenAnswer(&fd, rec);
    CloseApiShareFile(&fd);
    return;
  }
  int share_disk_code = 0;
  if (rec.toservice == DRASEN_CMD_SHARE_DISK) {
    share_disk_code = ShareDiskOutcome(hooks);
    if (share_disk_code < 0) {
      CloseApiShareFile(&fd);
      return;
    }
  } else {
    g_pending.active = false;
  }
  const ServeView view = hooks.view();
  CommandAnswer answer = AnswerCommand(rec, view, share_disk_code);
  // Only what the command wrote: the other flags may have changed since the
  // view was taken. Stored first, so that a command whose flags cannot be
  // stored yet is served again, whole, at the next pass.
  if (answer.flags_set != 0 && !hooks.apply_flags(answer.flags, answer.flags_set)) {
    CloseApiShareFile(&fd);
    return;
  }
  for (const ServeEvent& e : answer.events) {
    if (e.kind == ServeEvent::kLog) {
      VeskLocalLog(e.text.c_str(), e.value);
    } else {
      hooks.syslog(e.text.c_str());
    }
  }
  if (answer.record.tolibrary == DRASEN_TOLIBRARY_SHUTDOWN) g_shutdown_answered = true;
  if (g_shutdown_answered) answer.record.tolibrary = DRASEN_TOLIBRARY_SHUTDOWN;
  if (WriteApiShareFile(&fd, &answer.record) == 1) g_untaken = {true, tarvex::MonotonicMs()};
  CloseApiShareFile(&fd);
}

}  // namespace tarvex::daemon

void ServeApiRequest() { tarvex::daemon::ServeApiRequestWith(tarvex::daemon::DaemonServeHooks()); }
