// rig.h - the multi-server rig: real tarvexd daemons, each in a sandbox of
// its own (network, host name, PID view, mount namespace, install root and a
// recorder in place of `shutdown`), on a bridge that lives in a network
// namespace of its own, with simulated UPS cards, an observer of every
// 56-byte message on the wire and an injector of crafted ones.
// Owns: a directory /tmp/tarvex-rig-<pid>-XXXXXX, the bridge namespace (a
//       sandbox holding the main bridge "br0" and the partition bridge
//       "br1"), one sandbox per server, one snmpsimd per card, the
//       observer's thread and the injector's socket. All of it goes away
//       when the Rig does, also when a test fails or asserts; and since
//       every sandbox watches a lifeline pipe of this process, also when
//       the test process is killed (the next rig of any test removes the
//       leftover directory).
// Threads: use a Rig from the test's thread; the observer's queries may be
//          called from any thread.
// Errors: ok() is false (error() says why) when anything of the bring-up
//         failed; tests ASSERT_TRUE(rig.ok()) << rig.error().
//
// The network (every rig has its own, so rigs of parallel tests never meet):
//   10.77.0.0/24 on br0; 10.77.0.1 the bridge namespace (gateway of every
//   sandbox), 10.77.0.2 the injector, server i at ServerAddress(i) =
//   10.77.0.(11 + i), card i at CardAddress(i) = 10.77.0.(201 + i) port 161
//   (cards 54 and above, for sets as large as a full one, at 10.77.1.(i - 53),
//   local addresses of the bridge namespace reached through the gateway),
//   further devices a test runs (SpawnInBridge) at DeviceAddress(i) =
//   10.77.0.(101 + i).
//   Each sandbox's eth0 has a default route through the bridge, so a send
//   to 255.255.255.255 (or 10.77.0.255) reaches every server on br0 and
//   comes back to the sender's own sockets, as on a real LAN: a daemon
//   hears its own broadcast status reports. The bridge namespace does not
//   forward: a server moved to br1 reaches only the servers on br1.
//
// Using it (a three-server set with one card):
//
//   Rig rig({.servers = {{"srva", kControl}, {"srvb", kControl}, {"srvc", kLinked}},
//            .cards = 1});
//   ASSERT_TRUE(rig.ok()) << rig.error();
//   ASSERT_TRUE(rig.StartAll()) << rig.server("srva").Log();
//   // A master announcement on the wire within 30 s:
//   auto f = rig.observer().WaitFor(MessageOfType(PAVYR_M_MASTER), 30s);
//   ASSERT_TRUE(f) << rig.observer().Dump();
//   EXPECT_EQ(f->src, rig.server("srva").address());
//   // Cut srva off, see what the others do, then heal:
//   size_t mark = rig.observer().Mark();
//   ASSERT_TRUE(rig.server("srva").Partition());
//   ... rig.observer().WaitFor(..., 30s, mark) ...
//   ASSERT_TRUE(rig.server("srva").Heal());
//   // Power fails: the card goes on battery, the set shuts down.
//   ASSERT_TRUE(rig.card(0).SetNumber(cardsim::UpsOid(".4.1.1.0"), 3));
//   EXPECT_TRUE(test::WaitFor([&] { return !rig.server("srvc").ShutdownCommands().empty(); },
//                             60000));
//   // Faults on one daemon: Pause()/Resume() (SIGSTOP/SIGCONT), Kill(),
//   // Restart(); on its network: SetLoss(in %, out %), Partition()/Heal().
//
// The tree every server reads is RigOptions::tree, or DefaultTree(options)
// (one group holding the servers and the cards) when empty; a test that
// needs other keys edits DefaultTree's builder and passes its Ini().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "card_value.h"
#include "process_runner.h"
#include "rig_card.h"
#include "rig_injector.h"
#include "rig_observer.h"
#include "rig_process.h"
#include "syslog_capture.h"
#include "tree_builder.h"
#include "wait_and_count.h"

namespace tarvex::rig {

using test::Keys;
using namespace std::chrono_literals;

// The tree leaf type of a server (what the tree makes of it).
enum ServerRole { kNotInTree = -1, kControl = 1, kLinked = 2 };

struct ServerSpec {
  std::string name;               // host name, and the leaf name in the tree
  ServerRole role = kControl;
  Keys config;                    // config.vsk [Vesk]: added to / replacing the defaults
  Keys snmp;                      // snmp.vsk [SNMP]: added to / replacing the defaults
  Keys files;                     // further files: path relative to the root, content
  std::vector<std::string> env;   // "NAME=value" for the daemon's environment
};

struct RigOptions {
  std::vector<ServerSpec> servers;
  int cards = 0;
  // Per card (index as cards): objects replacing or adding to the standard ones.
  std::vector<std::vector<cardsim::CardObject>> card_objects;
  // Every card answers through a relay that can hold or drop requests
  // (RigCard::SetRelayFaults); prompt until a test says otherwise.
  bool card_relays = false;
  std::string tree;                 // yr_e_net.ini of every server; "" = DefaultTree
  std::string group = "RigGroup";   // the default tree's group, its code and community
  std::string code = "rigCode";
  std::string community = "quendy";
  std::string send_ip = "255.255.255.255";
  uint16_t port = 6000;             // SendPort of every server and the tree's Port
  bool ups_library = true;          // the built libvelkor.so in every install root
  bool yrl_edition = true;          // data/.Ordemix.vsk (the linked-set edition)
  bool syslog = true;               // a SyslogCapture per server
  std::vector<uint16_t> observe_ports;  // ports the observer keeps; empty = {port}
};

std::string ServerAddress(int index);
std::string CardAddress(int index);
std::string DeviceAddress(int index);
inline constexpr char kGatewayAddress[] = "10.77.0.1";
inline constexpr char kInjectorAddress[] = "10.77.0.2";
inline constexpr char kSubnetBroadcast[] = "10.77.0.255";
inline constexpr char kLimitedBroadcast[] = "255.255.255.255";
// The line a daemon logs once it reaches its main loop.
inline constexpr char kMainLoopLine[] = "local(main) pid = ";

// The tree the rig writes when RigOptions::tree is empty: root key
// report_wait=1, one group (Port, SendIp, Security and community from the
// options) with the servers that have a role and the cards as UPS leaves
// "ups1", "ups2"... at CardAddress(i).
test::TreeBuilder DefaultTree(const RigOptions& options);
// The same group with the given leaves in place of the plain card leaves,
// for a set whose UPS or storage leaves carry keys of their own.
test::TreeBuilder DefaultTree(const RigOptions& options,
                              const std::vector<test::TreeLeaf>& card_leaves);

class Rig;

// One server of the rig: its sandbox, install root and daemon.
class RigServer {
 public:
  RigServer(const Rig& rig, int index, ServerSpec spec, std::string dir);
  ~RigServer();
  RigServer(const RigServer&) = delete;
  RigServer& operator=(const RigServer&) = delete;

  const std::string& name() const { return spec_.name; }
  int index() const { return index_; }
  ServerRole role() const { return spec_.role; }
  const std::string& address() const { return address_; }
  const std::string& root() const { return root_; }  // install root (TARVEX_ROOT)
  const std::string& sandbox_dir() const { return sandbox_dir_; }

  // ---- the daemon ----
  // tarvexd -start (returns once the starting process left); WaitRunning
  // waits for this start's main-loop line (earlier runs' lines don't count).
  bool Start();
  bool WaitRunning(int timeout_ms = 60000) const;
  // tarvexd -stop: the daemon ends by its own stop steps.
  bool Stop();
  // Kill (SIGKILL) what runs, start again and wait for the main loop.
  bool Restart(int timeout_ms = 60000);
  // Sends `sig` to every tarvexd process of this sandbox; how many got it.
  int Signal(int sig) const;
  int Kill() const { return Signal(SIGKILL); }
  int Pause() const { return Signal(SIGSTOP); }
  int Resume() const { return Signal(SIGCONT); }
  std::vector<pid_t> DaemonPids() const;

  // ---- files ----
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }
  std::string Read(std::string_view rel) const;
  void Write(std::string_view rel, std::string_view content) const;
  bool Exists(std::string_view rel) const;
  std::string Log() const { return Read("tarvexd.log"); }
  bool WaitForText(std::string_view rel, const std::string& what, int timeout_ms) const;
  bool WaitForLog(const std::string& what, int timeout_ms) const {
    return WaitForText("tarvexd.log", what, timeout_ms);
  }
  // What the sandbox's `shutdown`/`systemctl`/`reboot`/`poweroff`/`halt`
  // recorder got, one "<name> <args>" per call, oldest first.
  std::vector<std::string> ShutdownCommands() const;
  // The server's syslog lines (nullptr when the rig has syslog off).
  test::SyslogCapture* syslog() const { return syslog_.get(); }

  // ---- commands inside the sandbox ----
  test::RunResult Exec(const std::vector<std::string>& argv, int timeout_ms = 60000) const;
  test::RunResult Shell(const std::string& script, int timeout_ms = 60000) const;
  // A program left running in the background; output to `output` ("" =
  // none); ended when the returned object goes away.
  BackgroundProcess Spawn(const std::vector<std::string>& argv,
                          const std::string& output = "") const;

  // ---- network faults ----
  // Moves the server's link to the partition bridge and back.
  bool Partition();
  bool Heal();
  bool partitioned() const { return partitioned_; }
  // Drops the given share (0-100 %) of IPv4 packets inside the sandbox,
  // at random (nftables numgen): `in_percent` of what arrives from other
  // hosts (the server's own looped-back broadcasts are spared), and
  // `out_percent` of what leaves by eth0 (after the loop-back copy is taken,
  // so the server still hears itself). 0/0 = ClearLoss.
  bool SetLoss(int in_percent, int out_percent = 0);
  bool ClearLoss() { return SetLoss(0, 0); }

 private:
  friend class Rig;
  bool PrepareRoot(const RigOptions& options);
  bool StartSandbox(int lifeline_fd, std::string* error);
  void StopSandbox();
  bool MoveLink(const char* bridge);
  pid_t HolderPid() const;

  const Rig& rig_;
  int index_;
  ServerSpec spec_;
  std::string dir_, root_, sandbox_dir_, address_;
  std::unique_ptr<test::SyslogCapture> syslog_;
  int runs_before_start_ = 0;
  bool partitioned_ = false;
  bool sandbox_up_ = false;
};

class Rig {
 public:
  explicit Rig(RigOptions options);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const RigOptions& options() const { return options_; }
  const std::string& dir() const { return dir_; }

  // Starts every daemon (in parallel) and waits until each reached its main
  // loop; false (with the failing server's log in error()) otherwise.
  bool StartAll(int timeout_ms = 60000);
  // tarvexd -stop in every sandbox (in parallel); true once no daemon runs.
  bool StopAll(int timeout_ms = 20000);

  size_t size() const { return servers_.size(); }
  RigServer& server(int index) { return *servers_.at(static_cast<size_t>(index)); }
  RigServer& server(std::string_view name);
  RigCard& card(int index) { return *cards_.at(static_cast<size_t>(index)); }
  Observer& observer() { return *observer_; }
  Injector& injector() { return *injector_; }
  // A further injector at `address` of the subnet (given to the main
  // bridge if new), e.g. a tree leaf that no sandbox plays; nullptr when
  // the address or the socket could not be set up.
  std::unique_ptr<Injector> AddInjector(const std::string& address, uint16_t source_port = 0);
  // Gives `address` of the subnet to the main bridge (if it has not got it).
  bool AddBridgeAddress(const std::string& address);
  // A program run in the bridge namespace that binds `address` (given to
  // the main bridge first), as the cards run there: a stand-in for an
  // outside device (a storage controller...) that every server reaches
  // over the bridge. Output to `output` ("" = none); ok() false when the
  // address or the program could not be set up. Let it go before the rig.
  BackgroundProcess SpawnInBridge(const std::string& address, const std::vector<std::string>& argv,
                                  const std::string& output = "");

  // Partition several servers at once (they share the partition bridge)
  // and heal every partitioned one.
  bool Partition(const std::vector<std::string>& names);
  bool Heal();

  // The bridge namespace: its sandbox (for commands there) and its network
  // namespace file (for RunInNetns).
  const std::string& bridge_sandbox_dir() const { return bridge_dir_; }
  const std::string& bridge_netns() const { return bridge_netns_; }
  test::RunResult BridgeExec(const std::vector<std::string>& argv) const;

  // Removes directories of rigs whose process is gone (their namespaces and
  // processes ended with them). Called by every Rig on construction.
  static void RemoveLeftovers();

 private:
  bool Fail(const std::string& what);
  bool StartBridge();
  bool StartCards();
  bool StartServers();
  void TearDown();

  RigOptions options_;
  std::string dir_, bridge_dir_, bridge_netns_;
  Lifeline lifeline_;
  bool bridge_up_ = false;
  std::vector<std::unique_ptr<RigServer>> servers_;
  std::vector<std::unique_ptr<RigCard>> cards_;
  std::unique_ptr<Observer> observer_;
  std::unique_ptr<Injector> injector_;
  bool ok_ = false;
  std::string error_;
};

}  // namespace tarvex::rig
