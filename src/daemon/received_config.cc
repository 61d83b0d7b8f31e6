// received_config.cc - installation of received configuration files.
#include "received_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "daemon_log.h"
#include "install_root.h"
#include "unique_fd.h"

namespace tarvex::daemon {
namespace {

// Set only by SetRcvFileOps; null means the defaults. The pointed-to table is not copied, so it
// must outlive its use.
std::atomic<const RcvFileOps*> g_ops{nullptr};

const RcvFileOps& Ops() {
  // The defaults are built once, on the first call.
  static const RcvFileOps kDefaults = DefaultRcvFileOps();
  const RcvFileOps* ops = g_ops.load();
  return ops != nullptr ? *ops : kDefaults;
}


// Any stat failure, not only ENOENT, counts as missing.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Adapts IniBatch::Apply to the plain function pointer of RcvFileOps.
bool WriteConfig(const IniBatch& batch, const char* path) { return batch.Apply(path); }

// Not logged: a directory that cannot be made fails the backup copy into
// it, and that failure is logged.
void MakeBackupDir(const std::string& dir) { mkdir(dir.c_str(), 0770); }

bool Copy(const std::string& from, const std::string& to) {
  // errno is saved first because the log calls may change it.
  if (Ops().copy(from.c_str(), to.c_str()) == 0) return true;
  const int err = errno;
  LogJob(err, "file copy err %s -> %s :%s", from.c_str(), to.c_str(), strerror(err));
  Logf(err, "file copy err %s -> %s :%s", from.c_str(), to.c_str(), strerror(err));
  LogJob(err, "copy err :%s", strerror(err));
  return false;
}

bool Move(const std::string& from, const std::string& to) {
  if (Ops().rename(from.c_str(), to.c_str()) == 0) return true;
  const int err = errno;
  LogJob(err, "file mv err %s -> %s :%s", from.c_str(), to.c_str(), strerror(err));
  return false;
}

// A missing file is nothing to delete.
bool Delete(const std::string& path) {
  // errno is consulted only when unlink failed, thanks to the short-circuit.
  if (Ops().unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  const int err = errno;
  LogJob(err, "file delete err %s :%d", path.c_str(), err);
  return false;
}

// The backup of a working file: a second name for it, or a copy where a
// link cannot be made. The working file itself is never moved away.
bool Backup(const std::string& working, const std::string& backup) {
  // link fails when the name exists or lies on another file system; InstallOne removes the old
  // backup first.
  if (Ops().link(working.c_str(), backup.c_str()) == 0) return true;
  return Copy(working, backup);
}

// Backs up config.vsk, collects each merge key from config.cfg into one batch, writes the batch,
// and removes config.cfg only after that write succeeded.
void MergeConfig(const std::string& rcv_dir, const std::string& backup_dir) {
  const std::string received = rcv_dir + "/config.cfg";
  const std::string config = DataPath("config.vsk");
  MakeBackupDir(backup_dir);
  if (Exists(config)) {
    const std::string backup = backup_dir + "/config.vsk";
    if (Copy(config, backup)) LogJob(0, "waitpid end :%s", backup.c_str());
  }
  IniBatch batch;
  for (const RcvMergeKey& k : kRcvMergeKeys) {
    char value[INI_VALUE_SIZE] = {};
    ReadConfigFileEx2("RCVDATA/config.cfg", k.section, k.key, value);
    // An absent key reads as INI_DEFAULT_MARKER and is left out of the batch, except CondExpr,
    // which is cleared; the log shows the marker in that case.
    const bool present = strcmp(value, INI_DEFAULT_MARKER) != 0;
    if (present) {
      batch.Set(k.section, k.key, value);
    } else if (strcmp(k.key, "CondExpr") == 0) {
      batch.Set(k.section, k.key, "");
    }
    LogJob(0, "%s %s=%s", k.section, k.key, value);
  }
  if (!Ops().write_config(batch, config.c_str())) {
    // The received keys stay in RCVDATA for the next install.
    LogJob(errno, "file mv err %s -> %s :%s", received.c_str(), config.c_str(),
           strerror(errno));
    return;
  }
  // A failed delete is logged by Delete, and the same keys are merged again at the next install.
  Delete(received);
}

void InstallOne(const std::string& rcv_dir, const std::string& backup_dir,
                const RcvFilePair& pair) {
  const std::string received = rcv_dir + "/" + pair.received;
  // Nothing received: the working file and its backup stay untouched.
  if (!Exists(received)) return;
  const std::string working = DataPath(pair.working);
  LogJob(0, "[conv]%s start", working.c_str());
  MakeBackupDir(backup_dir);
  const std::string backup = backup_dir + "/" + pair.working;
  // Keeps one generation and frees the name for the link.
  Delete(backup);
  if (Exists(working)) Backup(working, backup);
  // The move runs even when the backup failed; rename replaces the working file in one step, so
  // its path always names the old file or the new one.
  if (Exists(received)) Move(received, working);
}

}  // namespace

int CopyRegularFile(const char* from, const char* to) {
  tarvex::UniqueFd in_owner(open(from, O_RDONLY | O_CLOEXEC));
  const int in = in_owner.get();
  if (in < 0) return -1;
  struct stat st {};
  // Only regular sources are copied: a directory gives EISDIR, anything else EINVAL, and errno is
  // set after the close so the close cannot change it.
  if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    in_owner.reset();
    errno = err;
    return -1;
  }
  // The temporary file sits beside the target, so the final rename stays on one file system; a
  // leftover .tmp is truncated.
  const std::string tmp = std::string(to) + ".tmp";
  tarvex::UniqueFd out_owner(
      open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  const int out = out_owner.get();
  if (out < 0) {
    const int err = errno;
    in_owner.reset();
    errno = err;
    return -1;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n && ok;) {
      const ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that returns 0 counts as failure, so the loop cannot spin.
      if (w <= 0) ok = false;
      else done += w;
    }
    if (!ok) break;
  }
  // errno is captured before the closes, which may overwrite it.
  int err = ok ? 0 : errno;
  in_owner.reset();
  // The result of close matters here (a full disk may show only now).
  if (close(out_owner.release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  // The target is replaced only after the data was written and closed without error.
  if (ok && rename(tmp.c_str(), to) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    // On any failure the temporary file is removed and the target keeps its old content.
    unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

RcvFileOps DefaultRcvFileOps() {
  // Initialiser order must match the field order of RcvFileOps.
  return RcvFileOps{::link, ::rename, ::unlink, CopyRegularFile, WriteConfig};
}

void SetRcvFileOps(const RcvFileOps* ops) { g_ops.store(ops); }

}  // namespace tarvex::daemon

// Merges config.cfg first, then installs the pairs in table order; failures only log, so the
// result is always 1.
int GetRcvDataFile() {
  using namespace tarvex::daemon;
  LogJob(0, "GetRcvDataFile start");
  const std::string rcv_dir = tarvex::DataPath("RCVDATA");
  const std::string backup_dir = rcv_dir + "/ORGBKDATA";
  if (Exists(rcv_dir + "/config.cfg")) MergeConfig(rcv_dir, backup_dir);
  for (const RcvFilePair& pair : kRcvFilePairs) InstallOne(rcv_dir, backup_dir, pair);
  LogJob(0, "GetRcvDataFile end");
  return 1;
}
