// The syslog capture: the child's syslog lines arrive, the machine's own
// /dev and mount table stay as they were, and a stuck child is bounded.
#include "syslog_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "temp_root.h"

namespace {

using tarvex::test::ReadFile;
using tarvex::test::SyslogCapture;

// Encodes /dev/log as device, inode and mode joined by colons, or "absent" when lstat fails, so
// the node being replaced, created or removed changes the string; lstat looks at a symlink itself,
// not at its target.
std::string DevLogState() {
  struct stat st;
  if (lstat("/dev/log", &st) != 0) return "absent";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_mode);
}

TEST(SyslogCapture, ChildLinesArriveAndTheMachineIsUntouched) {
  const std::string dev_log_before = DevLogState();
  // Taken before the capture exists, so a mount left behind after its scope ends makes the final
  // comparison differ.
  const std::string mounts_before = ReadFile("/proc/self/mountinfo");
  {
    SyslogCapture capture;
    int rc = capture.RunInChild([] {
      int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);  // the usual nodes still work
      if (fd < 0 || write(fd, "x", 1) != 1) return 3;
      close(fd);
      syslog(LOG_USER | LOG_ERR, "%s", "plain line");
      syslog(LOG_DAEMON | LOG_WARNING, "%s\n", "second: with colon");
      return 0;
    });
    ASSERT_EQ(rc, 0);
    auto lines = capture.Lines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(lines[0].message, "plain line");
    EXPECT_EQ(lines[1].priority, LOG_DAEMON | LOG_WARNING);
    // The newline in the format comes back as part of the message, and the colon inside the text
    // does not split it.
    EXPECT_EQ(lines[1].message, "second: with colon\n");
  }
  EXPECT_EQ(DevLogState(), dev_log_before);
  EXPECT_EQ(ReadFile("/proc/self/mountinfo"), mounts_before);
}

// The child never returns, so only the 200 deadline ends it and RunInChild gives kTimedOut; the
// next run on the same object, with no deadline, still passes the child's return value 5 through.
TEST(SyslogCapture, StuckChildIsKilledAtItsDeadline) {
  SyslogCapture capture;
  EXPECT_EQ(capture.RunInChild([] {
    for (;;) pause();
    return 0;
  }, 200),
            SyslogCapture::kTimedOut);
  EXPECT_EQ(capture.RunInChild([] { return 5; }), 5);
}

}  // namespace
