// The stop reset runs on the signal thread while the main loop may be in
// the middle of a serve pass: after the reset the file must say "not
// running", whatever the pass had read before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "reqfile_test_util.h"
#include "request_file.h"
#include "request_serve.h"
#include "temp_root.h"

namespace {

using tarvex::daemon::ClusterNoticeFlags;
using tarvex::daemon::ServeHooks;
using tarvex::daemon::ServeView;

const ServeHooks kHooks{
    [] { return ServeView{}; },
    [](const ClusterNoticeFlags&, uint32_t) { return true; },
    [](const char*) {},
    [] { return true; },
    [] { return 0; },
};

void PostCommandWords(const std::string& path, uint32_t command) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  const uint32_t words[3] = {command, 0, 0};  // toservice, senddata, tolibrary
  if (pwrite(fd, words, sizeof words, 24) != static_cast<ssize_t>(sizeof words)) {
    ADD_FAILURE() << "post failed";
  }
  close(fd);
}

TEST(RequestFileStop, ResetWinsOverAConcurrentServePass) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    tarvex::test::TempRoot root;
    const std::string path = ApiShareFilePath();
    tarvex::daemon::ResetServeState();
    ASSERT_EQ(StartApiShareMem(), 1);
    MarkApiServiceRunning();
    std::atomic<bool> done{false};
    std::thread main_loop([&] {
      while (!done.load()) {
        // A client keeps posting (only its own words); the main loop keeps
        // serving.
        PostCommandWords(path, 3);
        tarvex::daemon::ServeApiRequestWith(kHooks);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(EndApiShareMem(), 1);
    done.store(true);
    main_loop.join();
    // The client's last post may stand, but no answer and no "running".
    const PavPcApiDataArea_t rec = reqfile_test::ReadRecord(path);
    EXPECT_EQ(rec.ServiceRunningFlag, 0u);
    EXPECT_EQ(rec.tolibrary, 0u);
  }
}

}  // namespace
