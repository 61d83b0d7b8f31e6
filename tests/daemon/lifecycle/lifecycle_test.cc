// The daemon's life in a sandbox of its own (network, host name, process
// view, mount namespace): start, duplicate start, status, message receipt,
// stop, and a stop signal while its threads log heavily.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drasen_records.h"
#include "process_runner.h"
#include "temp_root.h"
#include "wait_and_count.h"

namespace {

using tarvex::test::RunResult;
using tarvex::test::Sandbox;
using tarvex::test::TempRoot;
using tarvex::test::CountOf;
using tarvex::test::WaitFor;
using tarvex::test::WaitForLog;

int32_t ServiceRunningFlag(const TempRoot& root) {
  const std::string bytes = root.Read("DrasenMemory");
  if (bytes.size() < sizeof(PavPcApiDataArea_t)) return -1;
  PavPcApiDataArea_t rec;
  memcpy(&rec, bytes.data(), sizeof rec);
  return rec.ServiceRunningFlag;
}

// A root for the YR_M edition (no UPS library build) with the console port
// configured; the daemon comes up to its main loop without a linked set.
// With the trace bit of snmp.vsk DEBUG the dispatcher writes one line for
// each message it is handed (a message from an unknown sender is otherwise
// dropped without a line).
void PrepareRoot(const TempRoot& root) {
  root.Write("data/config.vsk", "[Vesk]\nSendPort=6000\n");
  root.Write("data/snmp.vsk", "[SNMP]\nDEBUG=1\n");
}

constexpr char kDispatched[] = "YRserverRCVControl start...";

// Sends `count` datagrams of `size` bytes to 127.0.0.1:6000 inside the sandbox.
std::string SendDatagrams(int count, int size, char fill) {
  return "python3 -c \"import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
         "[s.sendto(b'" + std::string(1, fill) + "'*" + std::to_string(size) +
         ",('127.0.0.1',6000)) for _ in range(" + std::to_string(count) + ")]\"";
}

TEST(DaemonLifecycle, StartDuplicateStatusReceiveStop) {
  TempRoot root;
  PrepareRoot(root);
  Sandbox sb(root.path(), "node-a.example.com");
  ASSERT_TRUE(sb.ok());

  RunResult status = sb.Tarvexd({"-status"});
  EXPECT_EQ(status.rc, 3);
  EXPECT_EQ(status.out, "tarvexd installed\ntarvexd not running!\n");

  RunResult start = sb.Tarvexd({"-start"}, true);
  EXPECT_EQ(start.rc, 0);
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 30000)) << root.Read("tarvexd.log");
  std::string log = root.Read("tarvexd.log");
  EXPECT_NE(log.find("tarvexd arg(1)=start"), std::string::npos);
  EXPECT_NE(log.find("############### tarvexd start!! Ver03.434 #################"),
            std::string::npos);
  EXPECT_NE(log.find(" CName=node-a   hname=node-a.example.com"), std::string::npos);
  EXPECT_NE(log.find("YR_M  [1][Linux][CD-ROM]"), std::string::npos);
  EXPECT_EQ(ServiceRunningFlag(root), 2);

  // A second start sees the daemon three times and leaves it alone.
  RunResult again = sb.Tarvexd({"-start"}, true);
  EXPECT_EQ(again.rc, 0);
  log = root.Read("tarvexd.log");
  EXPECT_NE(log.find("tarvexd duplicate start action ? check again."), std::string::npos);
  EXPECT_NE(log.find("tarvexd already started..."), std::string::npos);
  EXPECT_EQ(CountOf(log, "############### tarvexd start!!"), 1);

  status = sb.Tarvexd({"-status"});
  EXPECT_EQ(status.rc, 0);
  EXPECT_EQ(status.out, "tarvexd installed\ntarvexd running!\n");

  // Only whole 56-byte messages reach the dispatcher; a short datagram
  // after a whole one is dropped, not replayed.
  const int before = CountOf(root.Read("tarvexd.log"), kDispatched);
  ASSERT_EQ(sb.Shell(SendDatagrams(1, 56, 'A')).rc, 0);
  ASSERT_TRUE(WaitFor([&] { return CountOf(root.Read("tarvexd.log"), kDispatched) == before + 1; }));
  ASSERT_EQ(sb.Shell(SendDatagrams(3, 20, 'B')).rc, 0);
  ASSERT_EQ(sb.Shell(SendDatagrams(1, 56, 'C')).rc, 0);
  ASSERT_TRUE(WaitFor([&] { return CountOf(root.Read("tarvexd.log"), kDispatched) >= before + 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(CountOf(root.Read("tarvexd.log"), kDispatched), before + 2);

  RunResult stop = sb.Tarvexd({"-stop"});
  EXPECT_EQ(stop.rc, 0);
  // The port is free the moment -stop returns.
  RunResult bind = sb.Shell(
      "python3 -c \"import socket;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);"
      "s.bind(('0.0.0.0',6000))\"");
  EXPECT_EQ(bind.rc, 0) << bind.err;
  status = sb.Tarvexd({"-status"});
  EXPECT_EQ(status.rc, 3);
  EXPECT_EQ(ServiceRunningFlag(root), 0);
  log = root.Read("tarvexd.log");
  EXPECT_NE(log.find("end...:signal SIGTERM("), std::string::npos);
  EXPECT_NE(log.find("EndApiShareMem"), std::string::npos);
}

TEST(DaemonLifecycle, StatusWithoutInitLayoutIsUnreadable) {
  TempRoot root;
  Sandbox sb(root.path(), "node-s", false);
  ASSERT_TRUE(sb.ok());
  RunResult status = sb.Tarvexd({"-status"});
  EXPECT_EQ(status.rc, 1);
  EXPECT_EQ(status.out, "Unable open inittab file, unable to get install status\n");
}

TEST(DaemonLifecycle, TermWhileThreadsLogHeavilyEndsWithinTwoSeconds) {
  TempRoot root;
  PrepareRoot(root);
  Sandbox sb(root.path(), "node-t");
  ASSERT_TRUE(sb.ok());
  ASSERT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForLog(root, "local(main) pid = ", 30000));
  // A flood of messages: the receiver thread logs each one while the
  // signal arrives. Time from SIGTERM to the process being gone, measured
  // inside the sandbox.
  const std::string script =
      SendDatagrams(200000, 56, 'F') + " & sleep 0.5; pid=$(pidof tarvexd); "
      "t0=$(date +%s%N); kill -TERM $pid; "
      "while [ -d /proc/$pid ] && ! grep -q '^State:.*Z' /proc/$pid/status 2>/dev/null; do "
      "  if [ $(( ($(date +%s%N) - t0) / 1000000 )) -gt 5000 ]; then echo timeout; exit 1; fi; "
      "  sleep 0.01; done; "
      "echo $(( ($(date +%s%N) - t0) / 1000000 )); kill %1 2>/dev/null; wait";
  RunResult r = sb.Shell(script, 30000);
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  const int ms = std::stoi(r.out);
  EXPECT_LT(ms, 2000);
  const std::string log = root.Read("tarvexd.log");
  EXPECT_GT(CountOf(log, kDispatched), 10);
  EXPECT_NE(log.find("end...:signal SIGTERM("), std::string::npos);
}

}  // namespace
