// A non-master server's power-off inside a sandbox: what goes to the
// console, to the UPS and to the operating system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <syslog.h>

#include "net_item_message.h"
#include "event_log.h"
#include "os_shutdown.h"
#include "pav_pc.h"
#include "process_runner.h"
#include "syslog_capture.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex::test {
namespace {

std::string PeerPath() {
  const char* dir = getenv("TARVEX_BUILD_DIR");
  return std::string(dir != nullptr ? dir : TARVEX_BUILD_TREE) + "/tests/daemon/osdown/osdown_sandbox_peer";
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(OsShutdownSandbox, NonMasterPowerOff) {
  TempRoot root;
  root.Write("PludShutdownRequest", "From-Plud To-YR : ShutdownRequest\n");
  Sandbox sb(root.path(), "osdown-sb");
  ASSERT_TRUE(sb.ok());

  RunResult r = sb.Exec({PeerPath(), "16000", "1800000000"});
  ASSERT_EQ(r.rc, 0) << r.err;

  std::istringstream lines(r.out);
  std::string line;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<uint8_t>> reports;
  std::string ups_calls, stop_calls;
  while (std::getline(lines, line)) {
    if (line.rfind("frame ", 0) == 0) frames.push_back(FromHex(line.substr(6)));
    if (line.rfind("status ", 0) == 0) reports.push_back(FromHex(line.substr(7)));
    if (line.rfind("ups_calls=", 0) == 0) ups_calls = line.substr(10);
    if (line.rfind("stop_calls=", 0) == 0) stop_calls = line.substr(11);
  }
  ASSERT_EQ(frames.size(), 3u) << r.out;
  for (const auto& f : frames) {
    ASSERT_EQ(f.size(), kNetItemMessageSize);
    NetItemMessage msg;
    ASSERT_TRUE(DecodeNetItemMessage(f.data(), f.size(), &msg));
    EXPECT_EQ(msg.type, 4);
    EXPECT_EQ(msg.param, 0);
    EXPECT_EQ(GetOnTime(msg), 1800000000);
  }
  EXPECT_EQ(ups_calls, "0") << "nothing may reach a UPS from a non-master";
  EXPECT_EQ(stop_calls, "1");
  EXPECT_FALSE(root.Exists("PludShutdownRequest"));

  // The sandbox's recorder stands first in PATH; its record lies beside it.
  RunResult rec =
      sb.Shell("cat \"$(dirname \"$(dirname \"$(command -v shutdown)\")\")/shutdown.record\"");
  EXPECT_EQ(rec.out, "shutdown -h now\n");

  // The final status is announced to the set: this server's report of 4
  // with its own index (no ON time: no power schedule).
  ASSERT_EQ(reports.size(), 1u) << r.out;
  NetItemMessage report;
  ASSERT_TRUE(DecodeNetItemMessage(reports[0].data(), reports[0].size(), &report));
  EXPECT_STREQ(report.code, "grp");
  EXPECT_STREQ(report.name, "self");
  EXPECT_EQ(report.type, 4);
  EXPECT_EQ(report.param, 1);
  EXPECT_EQ(GetOnTime(report), 0);

  const std::string log = root.Read("tarvexd.log");
  EXPECT_NE(log.find("[shutdown -h now] Call...."), std::string::npos);
}

// The runner of the shutdown command: the administrator's line through the
// shell, as the shell reads it; its exit status comes back, a command the
// shell cannot find is 127, one ended by a signal and an empty line are -1.
TEST(ShutdownCommandRunner, RunsTheLineThroughTheShell) {
  TempRoot root;
  root.Write("bin/rec",
             "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$(dirname \"$0\")/record\"\nexit $1\n");
  ASSERT_EQ(chmod(root.Path("bin/rec").c_str(), 0755), 0);
  const std::string rec = root.Path("bin/rec");
  EXPECT_EQ(daemon::RunShellCommand((rec + " 0 a && " + rec + " 3 'b c'").c_str()), 3);
  EXPECT_EQ(root.Read("bin/record"), "0|a|3|b c|");
  EXPECT_EQ(daemon::RunShellCommand(root.Path("bin/missing").c_str()), 127);
  EXPECT_EQ(daemon::RunShellCommand("kill -KILL $$"), -1);
  EXPECT_EQ(daemon::RunShellCommand(""), -1);
}

// A shutdown command that fails is reported to syslog as a fatal service
// error naming the shutdown.
TEST(ShutdownCommandRunner, FailureGoesToSyslog) {
  SyslogCapture capture;
  TempRoot root;
  const int rc = capture.RunInChild([] {
    StartCommonShareMem();
    FillGuardArea(pavyr);
    snprintf(YR_SLOG_SERVICE_FATAL_ERR, kSlogTextSize, "service error");
    daemon::OsShutdownOps ops = daemon::DefaultOsShutdownOps();
    ops.run_command = [](const char*) { return 2; };
    ops.sync_disks = [] {};
    daemon::SetOsShutdownOps(&ops);
    VirtualClock clock;
    daemon::ShutdownStepCommand(daemon::kStatePowerOff);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const auto lines = capture.Lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "service error(shutdown)\n");
  EXPECT_EQ(lines[0].priority, LOG_DAEMON | LOG_WARNING);
}

}  // namespace
}  // namespace tarvex::test
