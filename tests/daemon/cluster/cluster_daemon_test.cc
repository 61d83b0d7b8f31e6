// The daemon with the cluster linkage switched on, in a sandbox with its
// own network: it binds the stand-in library, connects, enumerates, learns
// the cluster name, sends and receives cluster packets, and releases and
// unloads the library when it is stopped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>

#include "process_runner.h"
#include "temp_root.h"
#include "wait_and_count.h"

namespace {

using tarvex::test::RunResult;
using tarvex::test::Sandbox;
using tarvex::test::TempRoot;
using tarvex::test::CountOf;
using tarvex::test::WaitForText;

// A 48-byte cluster packet sent to the daemon's cluster port in the sandbox.
std::string SendPacket(const char* cluster, const char* server, int status) {
  return std::string("python3 -c \"import socket,struct;s=socket.socket(socket.AF_INET,"
                     "socket.SOCK_DGRAM);s.sendto(struct.pack('<16s16si12x',b'") +
         cluster + "',b'" + server + "'," + std::to_string(status) +
         "),('127.0.0.1',4000))\"";
}

class ClusterLibraryEnv {
 public:
  ClusterLibraryEnv() { setenv("TARVEX_CLUSTER_LIB", HUX_STANDIN_PATH, 1); }
  ~ClusterLibraryEnv() { unsetenv("TARVEX_CLUSTER_LIB"); }
};

TEST(ClusterDaemon, BindsConnectsExchangesPacketsAndReleasesAtStop) {
  TempRoot root;
  root.Write("data/config.vsk",
             "[Vesk]\nSendPort=6000\nPavHuxSw=1\n[Hux]\nPort=4000\nSendAddress=127.0.0.1\n");
  root.Write("hux_standin.ini", "cluster_name=CL\nservers=node-c,peer\nhandle=0x77\n");
  ClusterLibraryEnv env;
  Sandbox sb(root.path(), "node-c");
  ASSERT_TRUE(sb.ok());

  ASSERT_EQ(sb.Tarvexd({"-start"}, true).rc, 0);
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", "Hux link : GO!", 30000))
      << root.Read("tarvexd.log");
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", " Hux Communication : OK [CL]", 10000))
      << root.Read("tarvexd.log");
  std::string log = root.Read("tarvexd.log");
  EXPECT_EQ(CountOf(log, "LinkHuxLib start... "), 1);
  EXPECT_EQ(CountOf(log, "LinkHuxLib end : timelag=6"), 1);
  EXPECT_EQ(CountOf(log, "GetClusterServerName2 : [node-c]"), 1);
  EXPECT_EQ(CountOf(log, "GetClusterServerName2 : [peer]"), 1);

  // Idle with the cluster up: this server sends "running" (after "normal"
  // when its first packet left before the connection); another server's
  // packet is taken into the table.
  ASSERT_TRUE(WaitForText(root, "orvudp.log", ")->(0x2)", 15000))
      << root.Read("orvudp.log");
  ASSERT_EQ(sb.Shell(SendPacket("CL", "peer", 3)).rc, 0);
  ASSERT_TRUE(WaitForText(root, "tarvexd.log", "peer [1] status change 0 -> 3", 5000))
      << root.Read("tarvexd.log");
  ASSERT_EQ(sb.Shell(SendPacket("OTHER", "peer", 5)).rc, 0);

  RunResult stop = sb.Tarvexd({"-stop"});
  EXPECT_EQ(stop.rc, 0);
  log = root.Read("tarvexd.log");
  EXPECT_EQ(CountOf(log, "status change 3 -> 5"), 0);
  EXPECT_EQ(CountOf(log, "HuxAPI Terminate...(0x77)"), 1);
  EXPECT_EQ(CountOf(log, "HuxApiTerm end... "), 1);
  EXPECT_EQ(CountOf(log, "HuxAPI close...("), 1);
  const std::string journal = root.Read("hux_standin.journal");
  EXPECT_EQ(CountOf(journal, "HuxInitializeApi(0x500,5) -> 1"), 1);
  EXPECT_EQ(CountOf(journal, "HuxEnumServer(0) -> 1 offered=2"), 1);
  EXPECT_EQ(CountOf(journal, "HuxGetClusterName(16) -> 1"), 1);
  EXPECT_EQ(CountOf(journal, "HuxTerminateApi(0x77) -> 1"), 1);
}

}  // namespace
