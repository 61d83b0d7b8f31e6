// The built daemon in a sandbox (the sandbox's recorder stands in for the
// shutdown command): a cluster notice through the request file carries it
// through its shutdown jobs into the OS shutdown, and a schedule OFF line
// makes it a pending server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "process_runner.h"
#include "temp_root.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

std::string Record(const Sandbox& sb) {
  return sb.Shell("cat \"$(dirname \"$(dirname \"$(command -v shutdown)\")\")/shutdown.record\" "
                  "2>/dev/null")
      .out;
}

class ClusterLibraryEnv {
 public:
  ClusterLibraryEnv() { setenv("TARVEX_CLUSTER_LIB", HUX_STANDIN_PATH, 1); }
  ~ClusterLibraryEnv() { unsetenv("TARVEX_CLUSTER_LIB"); }
};

TEST(DaemonShutdown, ClusterNoticeCarriesTheDaemonIntoTheOsShutdown) {
  TempRoot root;
  root.Write("data/config.vsk",
             "[Vesk]\nSendPort=6000\nPavHuxSw=1\nDownJob=1\nDownJobTm=1\n"
             "[Hux]\nPort=4000\nSendAddress=127.0.0.1\n");
  root.Write("data/downjob.vsk", "touch " + root.Path("job-ran") + "\n");
  root.Write("hux_standin.ini", "cluster_name=CL\nservers=node-o\nhandle=0x77\n");
  root.Write("PludShutdownRequest", "left by the console\n");
  ClusterLibraryEnv env;
  Sandbox sb(root.path(), "node-o");
  ASSERT_TRUE(sb.ok());
  // The console's broadcast address must be reachable on the sandbox's loopback.
  ASSERT_EQ(sb.Shell("ip route add 255.255.255.255/32 dev lo").rc, 0);

  ASSERT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", " Hux Communication : OK [CL]", 30000))
      << root.Read("tarvexd.log");
  RunResult notice = sb.Exec({DRASEN_CLI_PATH, "shutdown", "2"});
  EXPECT_EQ(notice.rc, 0) << notice.out << notice.err;

  ASSERT_TRUE(WaitForText(root, "tarvexd.log", "wait for SIGTERM....", 60000))
      << root.Read("tarvexd.log");
  EXPECT_TRUE(root.Exists("job-ran"));
  EXPECT_FALSE(root.Exists("PludShutdownRequest"));
  EXPECT_EQ(Record(sb), "shutdown -h now\n");
  const std::string log = root.Read("tarvexd.log");
  EXPECT_EQ(CountOf(log, "OS Shutfdown Call Start!"), 1);
  const std::string udp = root.Read("orvudp.log");
  EXPECT_EQ(CountOf(udp, "WEX RunFlag [0x4]"), 3) << udp;

  // The sequence runs once; the daemon then only waits for the system's end.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(CountOf(root.Read("tarvexd.log"), "OS Shutfdown Call Start!"), 1);
  EXPECT_EQ(Record(sb), "shutdown -h now\n");
}

TEST(DaemonShutdown, ScheduleOffLineMakesTheServerPending) {
  TempRoot root;
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\nCondExpr=TIM\n");
  // The current local minute counts as reached (a minute ahead would only
  // make the test wait for it); keep clear of a minute's end.
  time_t now = time(nullptr);
  struct tm lt {};
  localtime_r(&now, &lt);
  if (lt.tm_sec > 50) {
    std::this_thread::sleep_for(std::chrono::seconds(61 - lt.tm_sec));
    now = time(nullptr);
    localtime_r(&now, &lt);
  }
  char line[64];
  snprintf(line, sizeof line, "OFF=%04d/%02d/%02d-%02d:%02d\n", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min);
  root.Write("data/schedule.vsk", line);
  Sandbox sb(root.path(), "node-s");
  ASSERT_TRUE(sb.ok());

  ASSERT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", "OFF Time comming!!", 30000))
      << root.Read("tarvexd.log");
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", "]->[0x3]", 10000))
      << root.Read("tarvexd.log");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(CountOf(root.Read("tarvexd.log"), "OS Shutfdown Call Start!"), 0)
      << "pending until a master orders the power-off";
  EXPECT_EQ(sb.Tarvexd({"-stop"}).rc, 0);
  EXPECT_EQ(Record(sb), "");
}

}  // namespace
}  // namespace tarvex::test
