// The road of a local program's request, end to end: the built daemon in a
// sandbox with the stand-in cluster API library; notices written into the
// request file move it from 64 through 66 and 67 to the normal shutdown jobs
// (one marker file per job) and the OS shutdown, whose command the
// sandbox's recorder takes instead of the real one.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "drasen_records.h"
#include "process_runner.h"
#include "syslog_capture.h"
#include "temp_root.h"
#include "wait_and_count.h"

namespace {

using tarvex::test::Sandbox;
using tarvex::test::SyslogCapture;
using tarvex::test::TempRoot;
using tarvex::test::WaitForText;

// The catalogue texts the road sends, each named after its key.
constexpr const char* kCatalogueKeys[] = {
    "YR_SLOG_START_SERVICE",     "YR_SLOG_CL_CONNECT",     "YR_SLOG_CL_SHUTDOWN_START",
    "YR_SLOG_CL_SHUTDOWN_C_END", "YR_SLOG_SRV_SHUTDOWN",   "YR_SLOG_ENDJOB_END",
    "YR_SLOG_CL_CONNECT_ERR",    "YR_SLOG_ENDJOB_START_TIMEOUT",
};

// Posts a cluster notice the way a client does (whole-file write lock,
// tolibrary cleared) and waits for the daemon's answer.
bool PostClusterNotice(const std::string& path, uint32_t mode, PavPcApiDataArea_t* answer) {
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  bool ok = fcntl(fd, F_SETLKW, &lock) == 0;
  PavPcApiDataArea_t rec{};
  ok = ok && pread(fd, &rec, sizeof rec, 0) == static_cast<ssize_t>(sizeof rec);
  rec.toservice = DRASEN_CMD_CLUSTER_NOTICE;
  rec.senddata = mode;
  rec.tolibrary = 0;
  rec.result = 0;
  ok = ok && pwrite(fd, &rec, sizeof rec, 0) == static_cast<ssize_t>(sizeof rec);
  lock.l_type = F_UNLCK;
  fcntl(fd, F_SETLK, &lock);
  for (int waited = 0; ok && waited < 10000; waited += 50) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (pread(fd, answer, sizeof *answer, 0) == static_cast<ssize_t>(sizeof *answer) &&
        answer->tolibrary != 0) {
      close(fd);
      return true;
    }
  }
  close(fd);
  return false;
}

// Each text found after the one before it.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
    at = found + line.size();
  }
}

TEST(ClusterRoad, RequestFileNoticesLeadThroughTheJobsToTheOsShutdown) {
  TempRoot root;
  root.Write("data/config.vsk",
             "[Vesk]\nSendPort=6000\nPavHuxSw=1\nDownJob=1\nDownJobTm=1\n"
             "[Hux]\nPort=4000\nSendAddress=127.0.0.1\n");
  root.Write("data/timelag.hux", "5\n");
  root.Write("data/downjob.vsk",
             "touch " + root.Path("job1") + "\ntouch " + root.Path("job2") + "\n");
  root.Write("hux_standin.ini", "cluster_name=CL\nservers=node-c\nhandle=0x77\n");
  std::string catalogue = "[EventMsg]\n";
  for (const char* key : kCatalogueKeys) catalogue += std::string(key) + "=" + (key + 8) + "\n";
  root.Write("data/yr_euc.msg", catalogue);
  root.Write("data/yr_utf8.msg", catalogue);
  SyslogCapture capture;
  setenv("TARVEX_CLUSTER_LIB", HUX_STANDIN_PATH, 1);
  Sandbox sb(root.path(), "node-c");
  ASSERT_TRUE(sb.ok());
  ASSERT_TRUE(sb.RouteSyslog(capture.socket_path(), root.Path("devsave")));
  ASSERT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  unsetenv("TARVEX_CLUSTER_LIB");
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", "CheckPowerOff [0x1]->[0x40]", 30000))
      << root.Read("tarvexd.log");

  const std::string request = root.Path("DrasenMemory");
  PavPcApiDataArea_t answer{};
  ASSERT_TRUE(PostClusterNotice(request, 0, &answer));  // shutdown start notice
  EXPECT_EQ(answer.result, 1);
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", "CheckPowerOff [0x40]->[0x42]", 5000));
  ASSERT_TRUE(PostClusterNotice(request, 1, &answer));  // cluster shutdown
  EXPECT_EQ(answer.result, 1);
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", "wait for SIGTERM....", 30000)) << root.Read("tarvexd.log");

  EXPECT_TRUE(root.Exists("job1"));
  EXPECT_TRUE(root.Exists("job2"));
  ExpectInOrder(root.Read("tarvexd.log"),
                {"Hux link : GO!", " Hux Communication : OK [CL]", "CheckPowerOff [0x1]->[0x40]",
                 "libdrasen shutdown startup... ", "CheckPowerOff [0x40]->[0x42]",
                 "CheckPowerOff [0x42]->[0x43]", "YrCommonShutdownStart2...START",
                 "YrCommonShutdownStart3...END", "CheckPowerOff [0x43]->[0x4]",
                 "OS Shutfdown Call Start!", "[shutdown -h now] Call...."});
  ExpectInOrder(root.Read("orvjob.log"),
                {"endjob start...", "EndJob(normal): start...[", "EndJob: Job[touch " + root.Path("job1"),
                 "EndJob: Job[touch " + root.Path("job2"), "EndJob: all job ended..."});
  // The notice was taken as accepted: the cluster manager is not asked again.
  EXPECT_EQ(root.Read("hux_standin.journal").find("Shutdown("), std::string::npos);
  const auto record =
      sb.Shell("cat \"$(dirname \"$(dirname \"$(command -v shutdown)\")\")/shutdown.record\"");
  EXPECT_EQ(record.out, "shutdown -h now\n");

  std::string sent;
  for (const auto& line : capture.Lines()) sent += line.message + "|";
  ExpectInOrder(sent, {"START_SERVICE\n|", "CL_CONNECT\n|", "CL_SHUTDOWN_START\n|",
                       "CL_SHUTDOWN_C_END\n|", "SRV_SHUTDOWN(job started)\n|", "ENDJOB_END\n|"});
  EXPECT_EQ(sent.find("CL_CONNECT_ERR"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("ENDJOB_START_TIMEOUT"), std::string::npos) << sent;
}

}  // namespace
