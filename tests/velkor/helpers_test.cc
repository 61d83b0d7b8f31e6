// The library's own small exports: Sleep and the whole-file lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "velkor.h"
#include "velkor_env.h"
#include "virtual_clock.h"

namespace velkor {
namespace {

using test::VelkorEnv;

// Sleep rounds a request of a second or more down to whole seconds, and passes shorter ones
// through unchanged. For example, 2500 ms sleeps 2000 ms, 1999 ms sleeps 1000 ms, and 999 ms
// sleeps 999 ms.
TEST(LibraryHelpers, SleepDropsTheRemainderOfWholeSeconds) {
  tarvex::test::VirtualClock clock;
  const struct {
    DWORD ms;
    int64_t slept;
  } cases[] = {{0, 0}, {999, 999}, {1000, 1000}, {1999, 1000}, {2500, 2000}};
  for (const auto& c : cases) {
    const int64_t before = clock.slept_ms();
    Sleep(c.ms);
    EXPECT_EQ(clock.slept_ms() - before, c.slept) << c.ms;
  }
}

// On a file nobody else holds, both taking a write lock and releasing it succeed at once with 1.
TEST(LibraryHelpers, GetlockTakesAFreeFileAndGivesUpOnAHeldOne) {
  VelkorEnv env;
  const std::string path = env.root().DataPath("lockfile");
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(getlock(fd, F_WRLCK), 1);
  EXPECT_EQ(getlock(fd, F_UNLCK), 1);

  // Another process holds the file: the first request and 60 retries a
  // second apart (virtual), each retry naming the holder.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  // The zeroed flock covers the whole file. The child holds that write lock, signals through the
  // pipe, then waits until it is killed.
  if (child == 0) {
    const int cfd = open(path.c_str(), O_RDWR);
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    fcntl(cfd, F_SETLK, &l);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char x;
  // Blocking on the pipe byte makes sure the child holds the lock before getlock tries.
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  {
    // The clock is scoped here so that only the retry pauses are counted.
    tarvex::test::VirtualClock clock;
    EXPECT_EQ(getlock(fd, F_RDLCK), 0);
    EXPECT_EQ(clock.slept_ms(), 60 * 1000);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  close(fd);
  const std::string held = "already locked(pid=" + std::to_string(child) + ")";
  int held_lines = 0;
  // rfind with position 0 matches only messages that begin with the holder text.
  for (const std::string& m : env.LogMessages()) held_lines += m.rfind(held, 0) == 0;
  EXPECT_EQ(held_lines, 60);
  EXPECT_TRUE(env.Logged("fcntl retry over(F_RDLCK)-p(" + std::to_string(child) + ")"));
}

}  // namespace
}  // namespace velkor
