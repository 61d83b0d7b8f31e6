// Tests of the daemon-only helpers: sleeps, file copy, the command runner.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "install_root.h"
#include "main_helpers.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex {
namespace {

// Below 1000 the asked time is slept as is, from 1000 up it is rounded down to whole seconds, e.g.
// 1999 sleeps 1000 and 2500 sleeps 2000; Sleep returns 0 each time.
TEST(Sleep, WholeSecondsFromOneSecondUp) {
  const struct {
    DWORD asked;
    int64_t slept;
  } cases[] = {{0, 0}, {1, 1}, {999, 999}, {1000, 1000}, {1999, 1000}, {2500, 2000}, {60000, 60000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    // A fresh clock per case, so slept_ms counts only this one call.
    test::VirtualClock clock;
    EXPECT_EQ(Sleep(c.asked), 0);
    EXPECT_EQ(clock.slept_ms(), c.slept);
  }
}

TEST(FileHelpers, CopyFileReportsWhatHappened) {
  test::TempRoot root;
  const std::string src = root.DataPath("src.vsk");
  const std::string dst = root.DataPath("dst.vsk");
  root.Write("data/src.vsk", std::string(70000, 'x') + "end");  // more than one buffer

  // The third argument decides about an existing destination: 0 replaces it and returns 1, 1
  // leaves it as it was and returns 0, as the following lines check.
  EXPECT_EQ(CopyFile(src.c_str(), dst.c_str(), 0), 1);
  EXPECT_EQ(root.Read("data/dst.vsk"), root.Read("data/src.vsk"));

  root.Write("data/dst.vsk", "keep");
  EXPECT_EQ(CopyFile(src.c_str(), dst.c_str(), 1), 0);  // must not overwrite
  EXPECT_EQ(root.Read("data/dst.vsk"), "keep");
  EXPECT_EQ(CopyFile(src.c_str(), dst.c_str(), 0), 1);  // overwrites
  EXPECT_EQ(root.Read("data/dst.vsk"), root.Read("data/src.vsk"));

  // A missing source and a destination in a missing directory both give 0.
  EXPECT_EQ(CopyFile(root.DataPath("none").c_str(), dst.c_str(), 0), 0);
  EXPECT_EQ(CopyFile(src.c_str(), root.DataPath("nodir/dst").c_str(), 0), 0);
  // Onto itself: refused, the file keeps its bytes.
  EXPECT_EQ(CopyFile(src.c_str(), src.c_str(), 0), 0);
  EXPECT_EQ(root.Read("data/src.vsk").size(), 70003u);
  // Names with shell characters are plain names.
  const std::string odd = root.DataPath("a b;touch x.vsk");
  EXPECT_EQ(CopyFile(src.c_str(), odd.c_str(), 0), 1);
  EXPECT_FALSE(root.Exists("x.vsk"));
  EXPECT_FALSE(root.Exists("data/x.vsk"));

  // 1 while the file is there, 0 once it is gone.
  EXPECT_EQ(DeleteFile(odd.c_str(), 0), 1);
  EXPECT_EQ(DeleteFile(odd.c_str(), 0), 0);
}

TEST(FileHelpers, DataPathNameIsBounded) {
  test::TempRoot root;
  char out[512];
  // With room the data directory is copied whole and 1 returned; with 8 bytes the call returns 0,
  // writes only a terminator at out[0] and leaves out[1] as the 'Q' fill.
  EXPECT_EQ(GetReg_VeskDataPathName(out, sizeof out), 1);
  EXPECT_EQ(std::string(out), DataDir());
  char small[8];
  memset(small, 'Q', sizeof small);
  EXPECT_EQ(GetReg_VeskDataPathName(small, sizeof small), 0);
  EXPECT_EQ(small[0], '\0');
  EXPECT_EQ(small[1], 'Q');

  int buf[4] = {1, 2, 3, 4};
  int copy[4];
  EXPECT_EQ(CopyMemory(copy, buf, sizeof buf), copy);
  EXPECT_EQ(copy[3], 4);
  EXPECT_EQ(ZeroMemory(copy, sizeof copy), copy);
  EXPECT_EQ(copy[3], 0);
  errno = ENOENT;
  // Both error getters read errno.
  EXPECT_EQ(GetLastError(), ENOENT);
  EXPECT_EQ(WSAGetLastError(), ENOENT);
}

TEST(RunCommand3, SynchronousResults) {
  test::TempRoot root;
  const std::string marker = root.DataPath("ran");
  const struct {
    const char* name;
    const char* command;
    std::string parameters;
    int result;
    int status;
  } cases[] = {
      {"exit code stored", "exit", "3", 0, 3},
      {"success", "true", "", 0, 0},
      {"program not found", "/nonexistent/prog", "-x", 5, 0},
      {"killed by a signal", "kill", "-KILL $$", 5, 128 + SIGKILL},
      {"parameters reach the shell", "test", "-d " + root.DataPath(""), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    // The result is 0 whenever the shell ran the command to an exit, with its code in status, e.g.
    // 3 for "exit 3"; it is 5 for a missing program (status 0) or a signal death (status 128 plus
    // the signal, 137 for SIGKILL).
    EXPECT_EQ(RunCommand3(c.command, c.parameters.c_str(), 0, &status), c.result);
    EXPECT_EQ(status, c.status);
  }
  // Too long a text is refused rather than cut into another command.
  const std::string params = "ran; true " + std::string(250, 'x');
  int status = -1;
  // The whole line is over 250 characters; had it been cut, "touch" on the marker could still run,
  // so the missing marker shows the line was refused with 5.
  EXPECT_EQ(RunCommand3("touch", (marker + " " + params).c_str(), 0, &status), 5);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Null parameters and a null status pointer are accepted.
  EXPECT_EQ(RunCommand3("true", nullptr, 0, nullptr), 0);
}

// The daemon blocks SIGTERM in every thread; a command that inherited the
// mask could not be stopped the usual way.
TEST(RunCommand3, ChildStartsWithAnEmptySignalMask) {
  test::TempRoot root;
  sigset_t block;
  sigset_t old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  // Blocked in this thread before the call so the child would inherit the mask unless the runner
  // clears it; status 143 (128 plus SIGTERM) shows the shell died from its own kill.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  int status = -1;
  const int rc = RunCommand3("kill", "-TERM $$; exit 0", 0, &status);
  // Restored at once so later tests do not run with SIGTERM and SIGINT blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(rc, 5);
  EXPECT_EQ(status, 128 + SIGTERM);
}

TEST(RunCommand3, AsynchronousRunsInTheBackground) {
  test::TempRoot root;
  const std::string marker = root.DataPath("async");
  int status = -1;
  // In background mode the call returns 0 and status 0 at once; the marker is then polled for at
  // most 500 times 10 ms.
  EXPECT_EQ(RunCommand3("echo", ("done > " + marker).c_str(), 1, &status), 0);
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 500 && test::ReadFile(marker) != "done\n"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(test::ReadFile(marker), "done\n");
  // Wait for the runner to log its end before the root goes away.
  for (int i = 0; i < 200 && test::ReadFile(root.Path("tarvexd.log")).find("system() ret:0") ==
                                 std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace tarvex
