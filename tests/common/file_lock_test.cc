// The whole-file lock behind each deliverable's getlock: the policies the
// three deliverables pass, against a file another process holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_lock.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace {

using tarvex::FileLockPolicy;
using tarvex::LockWholeFile;

// One line that LockWholeFile reported through its callback, with the errno it carried.
struct Line {
  std::string text;
  int err;
};
// The capture is global because FileLockPolicy takes a plain function pointer; each test clears it
// before it calls LockWholeFile.
std::vector<Line> g_lines;
void Capture(const char* line, int err) { g_lines.push_back({line, err}); }

// Another process holding a write lock on `path` until destruction.
class Holder {
 public:
  // fcntl locks belong to a process, and a process never conflicts with its own lock, so the
  // holder is a forked child. The parent blocks on the pipe until the child has taken the lock.
  explicit Holder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(path.c_str(), O_RDWR);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      fcntl(fd, F_SETLK, &l);
      (void)!write(ready[1], "x", 1);
      // The child keeps the lock while it sleeps; its exit in the destructor frees the lock.
      pause();
      _exit(0);
    }
    char x;
    (void)!read(ready[0], &x, 1);
    close(ready[0]);
    close(ready[1]);
  }
  // Kill and reap, so no child or lock is left over for the next test.
  ~Holder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

std::string Reason(int err) { return strerror(err); }

TEST(FileLock, FreeFileIsLockedAndReleasedAtOnce) {
  tarvex::test::TempRoot root;
  const std::string path = root.DataPath("lockfile");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  tarvex::test::VirtualClock clock;
  g_lines.clear();
  // The lock is granted at once, so there are no lines and no virtual sleep. Read, write and
  // unlock on the same descriptor each return 1.
  const FileLockPolicy p{5, 1000, true, Capture};
  EXPECT_EQ(LockWholeFile(fd, F_WRLCK, p), 1);
  EXPECT_EQ(LockWholeFile(fd, F_UNLCK, p), 1);
  EXPECT_EQ(LockWholeFile(fd, F_RDLCK, p), 1);
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(clock.slept_ms(), 0);
  close(fd);
}

TEST(FileLock, PoliciesOfTheThreeDeliverablesAgainstAHeldFile) {
  tarvex::test::TempRoot root;
  const std::string path = root.DataPath("lockfile");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Holder holder(path);
  ASSERT_GT(holder.pid(), 0);
  const std::string child = std::to_string(holder.pid());
  struct Case {
    const char* name;
    FileLockPolicy policy;
    int type;
    int64_t want_slept_ms;
    std::string want_pid;  // in every line
  };
  // With 4 tries 1000 ms apart the virtual clock records 3000 ms: a pause comes between tries but
  // none after the last. With 0 ms no time passes. Only the policy whose third field is true shows
  // the holder's pid; the others print "0".
  const Case cases[] = {
      {"daemon: no pause, own pid", {4, 0, false, Capture}, F_WRLCK, 0, "0"},
      {"client library: 1 s apart", {4, 1000, false, Capture}, F_RDLCK, 3000, "0"},
      {"UPS library: 1 s apart, the holder named", {4, 1000, true, Capture}, F_WRLCK, 3000, child},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarvex::test::VirtualClock clock;
    g_lines.clear();
    // A lock never granted returns 0. The first refusal writes no line, the next three write
    // "already locked", and the last adds a "retry over" line.
    EXPECT_EQ(LockWholeFile(fd, c.type, c.policy), 0);
    EXPECT_EQ(clock.slept_ms(), c.want_slept_ms);
    ASSERT_EQ(g_lines.size(), 4u);  // no line for the first refusal
    const int err = g_lines.back().err;
    EXPECT_TRUE(err == EAGAIN || err == EACCES) << err;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(g_lines[i].text, "already locked(pid=" + c.want_pid + "):" + Reason(err));
    }
    const std::string type = c.type == F_RDLCK ? "F_RDLCK" : "F_WRLCK";
    EXPECT_EQ(g_lines[3].text,
              "fcntl retry over(" + type + ")-p(" + c.want_pid + "):" + Reason(err));
  }
  close(fd);
}

TEST(FileLock, RefusedUnlockIsLoggedOnlyWhenTheHolderIsAsked) {
  // A closed descriptor refuses even the unlock (EBADF); nobody holds it.
  for (bool ask : {false, true}) {
    SCOPED_TRACE(ask);
    g_lines.clear();
    // Here the third field is false and true in turn, and both give the one "retry over" line with
    // EBADF and pid 0, because no holder is found.
    EXPECT_EQ(LockWholeFile(-1, F_UNLCK, FileLockPolicy{3, 0, ask, Capture}), 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "fcntl retry over(F_UNLCK)-p(0):" + Reason(EBADF));
    EXPECT_EQ(g_lines[0].err, EBADF);
  }
}

}  // namespace
