// drasen_mapped.cc - the request through a shared mapping of the request
// file (ShareMemOpen, ShareMemClean, ApiToLocalService). Exported for
// programs that use it; the library's own calls go through reads and writes.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "drasen_internal.h"

namespace drasen {
namespace {

// The mapping covers exactly one record. ShareMemOpen refuses any file shorter than this, and
// every munmap uses this same length.
constexpr size_t kMapSize = sizeof(PavPcApiDataArea_t);
// One budget serves both the wait for the daemon to run and the wait for a free slot. If the first
// wait used 4 sleeps, at most 7 remain for the second.
constexpr int kWaitBudget = 11;   // one-second sleeps for both waits
// The answer poll adds 2 per one-second sleep, so the count runs 0, 2, …, 58. That is 30 looks,
// about 30 seconds.
constexpr int kPollLimit = 60;    // counted 2 per one-second poll

// The record's words as another process writes them.
volatile PavPcApiDataArea_t* Words(caddr_t region) {
  // Volatile makes every field access a fresh load or store of the shared pages, so words the
  // daemon changes are seen on the next look.
  return reinterpret_cast<volatile PavPcApiDataArea_t*>(region);
}

// Posts under the write lock after looking at the slot again. 1 posted,
// 0 the slot is taken or a shutdown was answered, -1 the file failed.
int PostMapped(volatile PavPcApiDataArea_t* m, uint32_t type, uint32_t mode) {
  // The fcntl lock needs a descriptor, so one is opened just for this post; the mapping itself
  // holds none.
  const int fd = OpenRequestFile();
  if (fd < 0) return -1;
  if (getlock(fd, F_WRLCK) != 1) {
    close(fd);
    return -1;
  }
  int posted = 0;
  // The slot and the shutdown answer are looked at again under the lock. A taken slot or an
  // answered shutdown leaves every word untouched and returns 0.
  if (m->toservice == 0 && m->tolibrary != DRASEN_TOLIBRARY_SHUTDOWN) {
    // The answer words are cleared too: a stale tolibrary would pass for
    // the daemon's answer to this command.
    m->tolibrary = 0;
    m->recvdata = 0;
    m->ecode = 0;
    m->senddata = mode;
    m->toservice = type;
    posted = 1;
  }
  getlock(fd, F_UNLCK);
  close(fd);
  return posted;
}

// Frees the slot by zeroing toservice and senddata; the answer words stay as the daemon left them.
// The words are written even when the open or the lock fails, and the lock is released only if it
// was taken.
void ClearMapped(volatile PavPcApiDataArea_t* m) {
  const int fd = OpenRequestFile();
  const bool locked = fd >= 0 && getlock(fd, F_WRLCK) == 1;
  m->toservice = 0;
  m->senddata = 0;
  if (locked) getlock(fd, F_UNLCK);
  if (fd >= 0) close(fd);
}

// The whole mapped request: wait for the daemon, post, poll for the answer, copy it out and free
// the slot. Returns the record's result, or -1 with *code set.
int Mapped(int type, unsigned long mode, unsigned long* recieve_data, int* code) {
  LogF(0, "ApiToLocalService start...");
  caddr_t region = nullptr;
  if (ShareMemOpen(&region, code) != 1) return -1;
  volatile PavPcApiDataArea_t* m = Words(region);
  bool posted = false;
  // Every failure goes through here. After a post it also frees the slot, so an unanswered command
  // does not block the next caller. The region is unmapped on every failure.
  auto fail = [&](int value, const char* text) {
    *code = value;
    LogF(value, "%s", text);
    if (posted) ClearMapped(m);
    munmap(region, kMapSize);
    return -1;
  };

  int budget = kWaitBudget;
  // ServiceRunningFlag values of 0 and 1 count as not running. The loop sleeps one second per look
  // until the flag rises or the budget ends.
  while (m->ServiceRunningFlag <= 1) {
    if (budget-- <= 0) return fail(DRASEN_E_NOT_RUNNING, "service not running...");
    tarvex::SleepSeconds(1);
  }
  if (m->tolibrary == DRASEN_TOLIBRARY_SHUTDOWN) {
    return fail(DRASEN_E_SHUTDOWN_STARTED, "already shutdown started...");
  }
  for (;;) {
    // Only a slot that looks free is worth the lock. PostMapped looks again under it, since
    // another client may post in between.
    if (m->toservice == 0) {
      const int r = PostMapped(m, static_cast<uint32_t>(type), static_cast<uint32_t>(mode));
      if (r < 0) return fail(DRASEN_E_FILE, "service already running with another lib...");
      if (r == 1) break;
      // A 0 from PostMapped may mean a shutdown was answered. That ends the request at once rather
      // than spending the budget.
      if (m->tolibrary == DRASEN_TOLIBRARY_SHUTDOWN) {
        return fail(DRASEN_E_SHUTDOWN_STARTED, "already shutdown started...");
      }
    }
    if (budget-- <= 0) return fail(DRASEN_E_FILE, "service already running with another lib...");
    tarvex::SleepSeconds(1);
  }
  posted = true;
  // Writes the posted words back to the file before the answer wait starts.
  msync(region, kMapSize, MS_SYNC);

  bool answered = false;
  for (int count = 0; count < kPollLimit; count += 2) {
    if (m->tolibrary != 0) {
      answered = true;
      break;
    }
    tarvex::SleepSeconds(1);
  }
  if (!answered) return fail(DRASEN_E_TIMEOUT, "service process time out...");

  PavPcApiDataArea_t answer;
  // One copy of the record is taken, so the logged and returned fields all come from the same
  // moment. Separate loads could each catch words the daemon is still changing.
  std::memcpy(&answer, const_cast<const PavPcApiDataArea_t*>(m), sizeof answer);
  if (recieve_data != nullptr) *recieve_data = answer.recvdata;
  *code = answer.ecode;
  LogF(answer.ecode, "DATA1: size=%u ver=%x stat=%u tosrv=%u sdata=%u", answer.DataAreaSize,
       answer.DataAreaVersion, answer.ServiceRunningFlag, answer.toservice, answer.senddata);
  LogF(answer.ecode, "DATA2: tolib=%u res=%d rdata=%u ecode=%d", answer.tolibrary, answer.result,
       answer.recvdata, answer.ecode);
  // The slot is freed only after the answer is copied. The three syncs that follow, with
  // one-second sleeps between them, take about 2 seconds before the region is unmapped.
  ClearMapped(m);
  for (int i = 0; i < 3; ++i) {
    msync(region, kMapSize, MS_SYNC);
    if (i < 2) tarvex::SleepSeconds(1);
  }
  munmap(region, kMapSize);
  LogF(0, "ApiToLocalService end...");
  return answer.result;
}

}  // namespace
}  // namespace drasen

using drasen::LogF;

DRASEN_EXPORT int ShareMemOpen(caddr_t* region, int* code) {
  int local_code = 0;
  // A null code is replaced by a local, so every failure path can store into it.
  if (code == nullptr) code = &local_code;
  if (region == nullptr) {
    *code = DRASEN_E_FILE;
    return 0;
  }
  char path[512];
  drasen::RequestFilePath(path, sizeof path);
  int fd = -1;
  for (int attempt = 0; attempt < drasen::kOpenAttempts; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    fd = open(path, O_RDWR | O_CLOEXEC);
    // Every attempt is logged with its descriptor and error text. An open that succeeds on the
    // third try leaves three lines.
    LogF(0, "open %s = %d:%s", path, fd, fd < 0 ? std::strerror(errno) : "Success");
    if (fd >= 0) break;
  }
  if (fd < 0) {
    *code = DRASEN_E_FILE;
    return 0;
  }
  struct stat st {};
  fstat(fd, &st);
  LogF(0, "st_dev=%d  st_ino=%d  st_size=%d", static_cast<int>(st.st_dev),
       static_cast<int>(st.st_ino), static_cast<int>(st.st_size));
  // A shorter file could not back the whole record, so it is refused before mapping.
  if (st.st_size < static_cast<off_t>(drasen::kMapSize)) {
    LogF(static_cast<int32_t>(st.st_size), "size rrr:");
    close(fd);
    *code = DRASEN_E_FILE;
    return 0;
  }
  void* map = MAP_FAILED;
  for (int attempt = 0; attempt < drasen::kOpenAttempts && map == MAP_FAILED; ++attempt) {
    if (attempt > 0) tarvex::SleepSeconds(1);
    map = mmap(nullptr, drasen::kMapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // errno is saved before close, which may change it, so the log shows the mmap error.
  const int err = errno;
  close(fd);  // the mapping keeps the file
  if (map == MAP_FAILED) {
    LogF(0, "mmap err:%s", std::strerror(err));
    *code = DRASEN_E_FILE;
    return 0;
  }
  *region = static_cast<caddr_t>(map);
  return 1;
}

DRASEN_EXPORT int ApiToLocalService(int type, unsigned long mode, unsigned long* recieve_data,
                                    int* code) {
  int local_code = 0;
  if (code == nullptr) code = &local_code;
  // Held for the whole request, so threads of this process post one at a time. ApiToLocalService2
  // takes this same mutex.
  std::lock_guard<std::mutex> lock(drasen::RequestMutex());
  return drasen::Mapped(type, mode, recieve_data, code);
}
