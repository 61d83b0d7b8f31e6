// The shared library's front end against the built daemon in a sandbox:
// the status of a running tarvexd, a refused notice without the cluster
// linkage, and the service phase the record shows after -stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "drasen_records.h"
#include "process_runner.h"
#include "ring_check.h"
#include "temp_root.h"

namespace {

using tarvex::test::RunResult;
using tarvex::test::Sandbox;
using tarvex::test::TempRoot;

// Returns the ServiceRunningFlag from the record at the start of DrasenMemory, or -1 when fewer
// bytes than one record are read, so a short file never matches a wanted flag.
int32_t RunningFlag(const TempRoot& root) {
  const std::string bytes = root.Read("DrasenMemory");
  if (bytes.size() < sizeof(PavPcApiDataArea_t)) return -1;
  PavPcApiDataArea_t rec;
  std::memcpy(&rec, bytes.data(), sizeof rec);
  return static_cast<int32_t>(rec.ServiceRunningFlag);
}

// Polls every 50 ms; a 30000 ms timeout allows at most 600 reads before it gives up with false.
bool WaitForFlag(const TempRoot& root, int32_t flag, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 50) {
    if (RunningFlag(root) == flag) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(DrasenDaemon, FrontEndTalksToASandboxedDaemon) {
  TempRoot root;
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\n");
  Sandbox sb(root.path(), "drasen-node");
  ASSERT_TRUE(sb.ok());
  ASSERT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  // The record must reach 2, the same value the status call below expects to see reported as
  // Status.
  ASSERT_TRUE(WaitForFlag(root, 2, 30000)) << root.Read("tarvexd.log");

  RunResult status = sb.Exec({DRASEN_CLI_PATH, "status"});
  EXPECT_EQ(status.out, "GetYrTanverlockStatus=1 Status=2 errno=0\n");
  RunResult notice = sb.Exec({DRASEN_CLI_PATH, "shutdown", "0"});
  // Without cluster linkage in the config, the notice is refused: the call returns 0 with errno 1.
  EXPECT_EQ(notice.out, "PavYrClusterShutDown=0 errno=1\n");

  EXPECT_EQ(sb.Tarvexd({"-stop"}).rc, 0);
  // This is read once, with no polling, so the record must already show 0 when -stop returns.
  EXPECT_EQ(RunningFlag(root), 0);

  const std::string log = root.Read("tarvexd.log");
  EXPECT_NE(log.find(" TOLVEX/YR status : TANVERLOCK not support..."), std::string::npos);
  // The library and the daemon write into one ring log; the check needs a valid header, aligned
  // records, none bad, and more than ten records from each side.
  const drasen_test::RingCheck ring = drasen_test::CheckRing(log);
  EXPECT_TRUE(ring.header_ok);
  EXPECT_TRUE(ring.aligned);
  EXPECT_EQ(ring.bad_records, 0);
  EXPECT_GT(ring.drasen_records, 10);
  EXPECT_GT(ring.daemon_records, 10);
}

}  // namespace
