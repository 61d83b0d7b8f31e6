// request_file_fuzz.cc - libFuzzer harness of the request file DrasenMemory
// as the daemon's serve step finds it.
//
// The request file is made and mapped as at start-up. Input: one selector
// byte (the daemon's cluster view, the shared-disk writer's readiness and
// result), then up to four steps: an operation byte and a length byte,
// then that many bytes (0-96) that replace the file's contents, as a client
// or anything else with write access to the file may leave them: written in
// place, truncated to that length, or put in a new file renamed over the
// old one. Each step ends with one serve pass.
// After every pass: a whole record whose command was pending before the
// pass is answered (tolibrary 1 or 255) unless a shared-disk request still
// waits for the worker; the client's fields are never changed; a file
// shorter than a record is left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "drasen_records.h"
#include "fuzz_support.h"
#include "pav_pc.h"
#include "request_file.h"
#include "request_serve.h"

namespace {

using namespace tarvex::daemon;

constexpr size_t kMaxSteps = 4;
constexpr size_t kMaxFile = 96;

uint8_t g_selector = 0;

ServeView View() {
  ServeView v;
  v.cluster_linked = (g_selector & 1) != 0;
  v.cluster_switch = (g_selector >> 1) & 1;
  v.flags.ClusterNotice = (g_selector >> 2) & 1;
  v.flags.ClusterAccepted = (g_selector >> 3) & 1;
  return v;
}
// A refused daemon mutex leaves the command unanswered for the next pass.
bool ApplyFlags(const ClusterNoticeFlags&, uint32_t) { return (g_selector & 0x40) == 0; }
void Syslog(const char*) {}
bool ShareDiskReady() { return (g_selector & 0x10) != 0; }
int WriteShareDisk() { return (g_selector & 0x20) != 0 ? 5 : 0; }

const ServeHooks kHooks{View, ApplyFlags, Syslog, ShareDiskReady, WriteShareDisk};

void WriteFile(const std::string& path, const uint8_t* data, size_t len, int how) {
  if (how == 2) {
    // A new file renamed over the request file (another inode).
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    if (len > 0 && write(fd, data, len) != static_cast<ssize_t>(len)) abort();
    close(fd);
    if (rename(tmp.c_str(), path.c_str()) != 0) abort();
    return;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  if (len > 0 && pwrite(fd, data, len, 0) != static_cast<ssize_t>(len)) abort();
  if (how == 1 && ftruncate(fd, static_cast<off_t>(len)) != 0) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  StartCommonShareMem();
  if (StartApiShareMem() != 1) abort();
  MarkApiServiceRunning();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  g_selector = data[0];
  ResetServeState();
  const std::string path = ApiShareFilePath();
  size_t at = 1;
  for (size_t n = 0; n < kMaxSteps && at + 2 <= size; ++n) {
    const uint8_t op = data[at];
    const size_t len = std::min<size_t>(data[at + 1] % (kMaxFile + 1), size - at - 2);
    const uint8_t* bytes = data + at + 2;
    at += 2 + len;
    WriteFile(path, bytes, len, op % 3);
    const std::string before = tarvex::fuzz::ReadFileOrEmpty(path);
    ServeApiRequestWith(kHooks);
    const std::string after = tarvex::fuzz::ReadFileOrEmpty(path);
    if (before.size() < sizeof(PavPcApiDataArea_t)) {
      if (after != before) abort();
      continue;
    }
    if (after.size() != before.size()) abort();
    PavPcApiDataArea_t in, out;
    std::memcpy(&in, before.data(), sizeof in);
    std::memcpy(&out, after.data(), sizeof out);
    if (out.toservice != in.toservice || out.senddata != in.senddata) abort();
    if (!CommandPending(in)) {
      if (after != before) abort();
      continue;
    }
    const bool waits = in.toservice == DRASEN_CMD_SHARE_DISK && !ShareDiskReady();
    const bool refused = !ApplyFlags({}, 0) && AnswerCommand(in, View(), 0).flags_set != 0;
    if (waits || refused) {
      if (after != before) abort();
    } else if (out.tolibrary != 1 && out.tolibrary != DRASEN_TOLIBRARY_SHUTDOWN) {
      abort();
    }
    if (after.compare(sizeof out, std::string::npos, before, sizeof in, std::string::npos) != 0) {
      abort();  // bytes after the record are not the daemon's
    }
  }
  return 0;
}
