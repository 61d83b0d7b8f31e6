// The shared library itself, through its C front end, against the serve
// peer on the real clock (each request takes about one second).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_process.h"
#include "temp_root.h"

namespace {

using drasen_test::ServePeer;
using drasen_test::WaitChild;

// Runs the front end; its standard output, or "exit <n>" on failure.
std::string RunCli(std::vector<std::string> args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  static char name[] = "drasen_cli";
  argv.push_back(name);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, DRASEN_CLI_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return "spawn failed";
  }
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  const int status = WaitChild(pid, 30000);
  if (status == -1 || !WIFEXITED(status)) return "killed";
  if (WEXITSTATUS(status) != 0) text += "exit " + std::to_string(WEXITSTATUS(status));
  return text;
}

TEST(DrasenLibrary, FrontEndReportsTheRunningDaemon) {
  tarvex::test::TempRoot root;
  ServePeer peer(root.Path("DrasenMemory"), {"--linked", "--period-ms", "20"});
  ASSERT_TRUE(peer.ready());
  EXPECT_EQ(RunCli({"status"}), "GetYrTanverlockStatus=1 Status=3 errno=0\n");
  EXPECT_EQ(RunCli({"shutdown", "4"}), "PavYrClusterShutDown=0 errno=1\nexit 1");
  EXPECT_EQ(RunCli({"sharedisk"}),
            "GetYrShareDiskStatus=0 size=180\n"
            "GetYrShareDiskStatus=0 size=180\n"
            "10.0.0.11 disk1 2\n"
            "192.168.100.200 a-very-long-dev 1\n"
            "10.0.0.16 disk6 0\n");
  EXPECT_EQ(peer.Stop(), 0);
  // Stopped: the record says not running.
  EXPECT_EQ(ServePeer::RunningFlag(root.Path("DrasenMemory")), 0);
}

}  // namespace
