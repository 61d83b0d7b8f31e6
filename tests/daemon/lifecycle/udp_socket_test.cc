// The socket-with-retries helper: how many attempts it makes, what it logs
// for each failure, when it pauses, and that a refused descriptor is closed.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "udp_socket.h"
#include "virtual_clock.h"

namespace {

using tarvex::UniqueFd;
using tarvex::daemon::OpenWithRetries;
using tarvex::daemon::SocketRetry;

// One logger call: the message text and the value passed with it, which is errno in these cases.
struct Line {
  std::string text;
  int value;
};
std::vector<Line> g_lines;

// The logger handed to the retry policy. It records every line and returns 1.
int Capture(const char* msg, int value) {
  g_lines.push_back({msg, value});
  return 1;
}

// Counts the entries of /proc/self/fd, skipping . and .., so a descriptor left open shows as a
// change in the count.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

// The retry and final formats with %s replaced by the text for EMFILE, as the helper is expected
// to log them.
const std::string kEmfile = std::string("x error(") + strerror(EMFILE) + ") retry...";
const std::string kEmfileOver = std::string("x error(") + strerror(EMFILE) + ") over...";

TEST(SocketRetry, AttemptsLinesAndPausesFollowThePolicy) {
  struct Case {
    const char* name;
    int tries;
    bool pause_after_last;
    const char* over_text;
    int failing_opens;    // opens that fail before one succeeds
    int refusals;         // then descriptors prepare refuses
    bool want_fd;
    int want_failed;
    int64_t want_slept_ms;
    std::vector<std::string> want_lines;
  };
  const Case cases[] = {
      {"first attempt", 3, false, nullptr, 0, 0, true, 0, 0, {}},
      {"two failures then a socket", 5, false, nullptr, 2, 0, true, 2, 2000, {kEmfile, kEmfile}},
      {"last failure has its own text, no pause", 3, false, "x error(%s) over...", 9, 0, false, 3,
       2000, {kEmfile, kEmfile, kEmfileOver}},
      {"client: pause after the last too", 3, true, nullptr, 9, 0, false, 3, 3000,
       {kEmfile, kEmfile, kEmfile}},
      {"refusals count, prepare logs them itself", 4, false, nullptr, 1, 2, true, 3, 3000,
       {kEmfile}},
      {"refused to the end", 2, false, "x error(%s) over...", 0, 5, false, 2, 1000, {}},
      {"one try per round", 1, true, nullptr, 9, 0, false, 1, 1000, {kEmfile}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_lines.clear();
    tarvex::test::VirtualClock clock;
    const int before = OpenDescriptors();
    int opens = 0;
    int prepared = 0;
    // The fields are, in order: attempts, pause, pause after the last attempt, logger, retry
    // format and final format. From the expected sleeps, each pause adds 1000 ms.
    const SocketRetry r{c.tries, 1, c.pause_after_last, Capture, "x error(%s) retry...",
                        c.over_text};
    int failed = -1;
    UniqueFd fd = OpenWithRetries(
        r,
        [&] {
          // The first failing_opens calls fail with EMFILE. Later calls open /dev/null, so a real
          // descriptor exists to be accepted or closed.
          if (opens++ < c.failing_opens) {
            errno = EMFILE;
            return -1;
          }
          return open("/dev/null", O_RDONLY | O_CLOEXEC);
        },
        [&](int) { return prepared++ >= c.refusals; }, &failed);
    EXPECT_EQ(fd.valid(), c.want_fd);
    EXPECT_EQ(failed, c.want_failed);
    // Each attempt calls open once, so opens equals failures plus refusals plus the one success,
    // capped at tries. For example, 1 + 2 + 1 = 4 with 4 tries.
    EXPECT_EQ(opens, std::min(c.tries, c.failing_opens + c.refusals + 1));
    EXPECT_EQ(clock.slept_ms(), c.want_slept_ms);
    std::vector<std::string> texts;
    for (const Line& l : g_lines) {
      texts.push_back(l.text);
      EXPECT_EQ(l.value, EMFILE);
    }
    EXPECT_EQ(texts, c.want_lines);
    EXPECT_EQ(OpenDescriptors() - before, c.want_fd ? 1 : 0);  // refused ones are closed
  }
}

TEST(SocketRetry, UdpSocketIsCloseOnExec) {
  // Uses the default policy. The returned descriptor must carry FD_CLOEXEC.
  UniqueFd fd = tarvex::daemon::OpenUdpSocket(SocketRetry{});
  ASSERT_TRUE(fd.valid());
  EXPECT_NE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
}

}  // namespace
