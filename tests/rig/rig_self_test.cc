// The rig itself, without daemons: sandboxes on a bridge of their own that
// behaves like a LAN (broadcasts reach everybody and loop back to the
// sender), an observer that sees broadcast and unicast frames, partition
// and heal, nftables loss, snmpsim cards reachable from every sandbox, and
// nothing left behind, not even by a killed test process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "rig.h"
#include "temp_root.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

constexpr uint16_t kProbePort = 6100;

RigOptions ThreeServers(int cards = 0) {
  RigOptions o{.servers = {{"srva", kControl}, {"srvb", kControl}, {"srvc", kLinked}},
               .cards = cards};
  o.observe_ports = {6000, kProbePort};
  return o;
}

// A listener on kProbePort in one server, ready once it printed "ready".
struct Listener {
  std::string out;
  BackgroundProcess proc;
};

Listener Listen(Rig& rig, RigServer& s, int quiet_ms, int max = 0) {
  Listener l;
  l.out = rig.dir() + "/listen-" + s.name() + "-" + std::to_string(rig.observer().Mark()) + ".out";
  std::vector<std::string> argv = {RIG_UDP_PROBE, "listen", std::to_string(kProbePort),
                                   std::to_string(quiet_ms)};
  if (max > 0) argv.push_back(std::to_string(max));
  l.proc = s.Spawn(argv, l.out);
  EXPECT_TRUE(l.proc.ok());
  EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(l.out).find("ready") == 0; }, 5000))
      << s.name();
  return l;
}

// Ends the listener (it stops by itself after its quiet time) and returns
// what it heard.
std::string Heard(Listener& l) {
  EXPECT_GE(l.proc.Wait(10000), 0);
  return test::ReadFile(l.out);
}

test::RunResult Send(RigServer& from, const std::string& to, int count, const std::string& text) {
  return from.Exec({RIG_UDP_PROBE, "send", to, std::to_string(kProbePort), std::to_string(count),
                    text});
}

bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

TEST(RigNetwork, ThreeSandboxesComeUpOnABridgeOfTheirOwn) {
  const auto t0 = std::chrono::steady_clock::now();
  Rig rig(ThreeServers());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
  ASSERT_TRUE(rig.ok()) << rig.error();
  RecordProperty("bring_up_ms", static_cast<int>(ms));
  std::printf("rig bring-up with 3 sandboxes: %lld ms\n", static_cast<long long>(ms));
  EXPECT_LT(ms, 10000);  // about 1.5 s on an idle machine

  for (int i = 0; i < 3; ++i) {
    RigServer& s = rig.server(i);
    test::RunResult host = s.Exec({"hostname"});
    EXPECT_EQ(host.out, s.name() + "\n");
    test::RunResult addr = s.Exec({"ip", "-4", "-o", "addr", "show", "dev", "eth0"});
    EXPECT_TRUE(Has(addr.out, s.address() + "/24")) << addr.out;
    test::RunResult route = s.Exec({"ip", "route", "show", "default"});
    EXPECT_TRUE(Has(route.out, std::string("default via ") + kGatewayAddress)) << route.out;
    // The install root is the sandbox's TARVEX_ROOT and holds the tree.
    test::RunResult env = s.Exec({"/bin/sh", "-c", "echo $TARVEX_ROOT"});
    EXPECT_EQ(env.out, s.root() + "\n");
    EXPECT_TRUE(Has(s.Read("data/yr_e_net.ini"), "IpAddress=" + s.address()));
    EXPECT_TRUE(Has(s.Read("data/config.vsk"), "SendPort=6000"));
  }
  // The bridges live in the rig's namespace, not in this one.
  struct stat own, bridge;
  ASSERT_EQ(stat("/proc/self/ns/net", &own), 0);
  ASSERT_EQ(stat(rig.bridge_netns().c_str(), &bridge), 0);
  EXPECT_NE(own.st_ino, bridge.st_ino);
  test::RunResult links = rig.BridgeExec({"ip", "-o", "link", "show", "type", "bridge"});
  EXPECT_TRUE(Has(links.out, "br0") && Has(links.out, "br1")) << links.out;
}

TEST(RigNetwork, BroadcastReachesEveryServerAndLoopsBackToTheSender) {
  Rig rig(ThreeServers());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigServer& a = rig.server("srva");
  for (const char* to : {kLimitedBroadcast, kSubnetBroadcast}) {
    std::vector<Listener> ls;
    for (int i = 0; i < 3; ++i) ls.push_back(Listen(rig, rig.server(i), 3000, 1));
    ASSERT_EQ(Send(a, to, 1, "hello").rc, 0);
    // srva's own listener hears it too: a host hears its own broadcasts.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(Has(Heard(ls[static_cast<size_t>(i)]), "from " + a.address() + ":"))
          << "to " << to << " at " << rig.server(i).name();
    }
  }
  // And the very socket that sent it gets it back.
  test::RunResult echo = a.Exec({RIG_UDP_PROBE, "echo", "6101", "3000", "myself"});
  EXPECT_TRUE(Has(echo.out, "from " + a.address() + ":6101 6 myself")) << echo.out << echo.err;
}

TEST(RigObserver, SeesUnicastAndBroadcastFramesWithTheirAddresses) {
  Rig rig(ThreeServers());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  Observer& obs = rig.observer();

  // A unicast between two sandboxes: the bridge only forwards it.
  ASSERT_EQ(Send(a, b.address(), 1, "direct").rc, 0);
  auto uni = obs.WaitFor([&](const Frame& f) { return f.src == a.address() && f.dst == b.address(); },
                         5s);
  ASSERT_TRUE(uni) << obs.Dump();
  EXPECT_EQ(uni->dport, kProbePort);
  EXPECT_EQ(std::string(uni->payload.begin(), uni->payload.end()), "direct-0");
  EXPECT_FALSE(uni->is_message);
  EXPECT_FALSE(uni->broadcast());

  // The injector's messages, decoded: one broadcast, one to srvb.
  const size_t mark = obs.Mark();
  NetItemMessage m = MakeNetItemMessage("rigCode", "observer", PAVYR_M_MASTER, 7);
  ASSERT_TRUE(rig.injector().Send(m, kLimitedBroadcast));
  m.type = PAVYR_REQUEST_INFO;
  ASSERT_TRUE(rig.injector().Send(m, b.address()));
  auto seen = obs.WaitForCount(MessageFromName("observer"), 2, 5s, mark);
  ASSERT_EQ(seen.size(), 2u) << obs.Dump();
  EXPECT_EQ(seen[0].src, kInjectorAddress);
  EXPECT_EQ(seen[0].dst, kLimitedBroadcast);
  EXPECT_TRUE(seen[0].broadcast());
  EXPECT_EQ(seen[0].msg.type, PAVYR_M_MASTER);
  EXPECT_EQ(seen[0].msg.param, 7);
  EXPECT_STREQ(seen[0].msg.code, "rigCode");
  EXPECT_EQ(seen[1].dst, b.address());
  EXPECT_EQ(seen[1].dport, 6000);
  EXPECT_EQ(seen[1].msg.type, PAVYR_REQUEST_INFO);
  EXPECT_LE(seen[0].time, seen[1].time);
  // Each was seen once, not once per bridge port.
  EXPECT_EQ(obs.Count(MessageFromName("observer"), mark), 2u);
  // A second injector speaks for a peer no sandbox plays, from port 6000.
  std::unique_ptr<Injector> ghost = rig.AddInjector("10.77.0.99", 6000);
  ASSERT_NE(ghost, nullptr);
  ASSERT_TRUE(ghost->Send(MakeNetItemMessage("rigCode", "ghost", kRunFlagNormal, 0),
                          kSubnetBroadcast));
  auto g = obs.WaitFor(MessageFromName("ghost"), 5s, mark);
  ASSERT_TRUE(g) << obs.Dump();
  EXPECT_EQ(g->src, "10.77.0.99");
  EXPECT_EQ(g->sport, 6000);
  EXPECT_EQ(g->dst, kSubnetBroadcast);
  // Ports outside the watched set are not kept.
  ASSERT_EQ(a.Exec({RIG_UDP_PROBE, "send", b.address(), "7000", "1", "elsewhere"}).rc, 0);
  EXPECT_FALSE(obs.WaitFor([](const Frame& f) { return f.dport == 7000; }, 300ms));
}

TEST(RigFaults, PartitionCutsAServerOffAndHealBringsItBack) {
  Rig rig(ThreeServers());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  RigServer& c = rig.server("srvc");

  ASSERT_TRUE(b.Partition());
  {
    Listener lb = Listen(rig, b, 800);
    Listener lc = Listen(rig, c, 3000, 1);
    ASSERT_EQ(Send(a, kLimitedBroadcast, 1, "cut").rc, 0);
    ASSERT_EQ(Send(a, b.address(), 1, "cut-unicast").rc, 0);
    EXPECT_TRUE(Has(Heard(lc), "from " + a.address()));
    EXPECT_FALSE(Has(Heard(lb), "cut")) << "srvb heard srva across the partition";
  }
  {
    // srvb still hears itself; the others don't hear it. Its frame shows
    // on the partition bridge.
    Listener la = Listen(rig, a, 800);
    Listener lb = Listen(rig, b, 3000, 1);
    const size_t mark = rig.observer().Mark();
    ASSERT_EQ(Send(b, kLimitedBroadcast, 1, "alone").rc, 0);
    EXPECT_TRUE(Has(Heard(lb), "from " + b.address()));
    EXPECT_FALSE(Has(Heard(la), "alone"));
    auto f = rig.observer().WaitFor([&](const Frame& fr) { return fr.src == b.address(); }, 3s, mark);
    ASSERT_TRUE(f) << rig.observer().Dump();
    EXPECT_EQ(f->segment, 1);
  }
  ASSERT_TRUE(rig.Heal());
  EXPECT_FALSE(b.partitioned());
  Listener lb = Listen(rig, b, 3000, 1);
  ASSERT_EQ(Send(a, kLimitedBroadcast, 1, "healed").rc, 0);
  EXPECT_TRUE(Has(Heard(lb), "healed"));
}

// Loss is random: 400 datagrams at 30 % lose 120 on average, 9 the standard
// deviation; the bounds are more than 6 deviations away.
TEST(RigFaults, NftLossDropsAboutTheConfiguredShare) {
  Rig rig(ThreeServers());
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");

  ASSERT_TRUE(b.SetLoss(30));
  Listener lb = Listen(rig, b, 1000);
  ASSERT_EQ(Send(a, b.address(), 400, "lossy").rc, 0);
  const int got = test::CountOf(Heard(lb), "from " + a.address());
  RecordProperty("received_of_400", got);
  EXPECT_GT(got, 225);
  EXPECT_LT(got, 335);
  // The observer on the bridge saw all 400 leave srva.
  EXPECT_EQ(rig.observer()
                .WaitForCount([&](const Frame& f) { return f.dst == b.address(); }, 400, 3s)
                .size(),
            400u);

  // Outgoing loss of everything: nobody hears srva, but srva hears itself.
  ASSERT_TRUE(b.ClearLoss());
  ASSERT_TRUE(a.SetLoss(0, 100));
  {
    Listener la = Listen(rig, a, 3000, 1);
    Listener lb2 = Listen(rig, b, 800);
    ASSERT_EQ(Send(a, kLimitedBroadcast, 1, "muted").rc, 0);
    EXPECT_TRUE(Has(Heard(la), "muted"));
    EXPECT_FALSE(Has(Heard(lb2), "muted"));
  }
  ASSERT_TRUE(a.ClearLoss());
  Listener lb3 = Listen(rig, b, 3000, 1);
  ASSERT_EQ(Send(a, kLimitedBroadcast, 1, "clear").rc, 0);
  EXPECT_TRUE(Has(Heard(lb3), "clear"));
}

TEST(RigCards, SimulatedCardAnswersEverySandboxAndTakesNewValues) {
  Rig rig(ThreeServers(1));
  ASSERT_TRUE(rig.ok()) << rig.error();
  RigCard& card = rig.card(0);
  EXPECT_EQ(card.address(), CardAddress(0));
  const auto snmpget = [&](RigServer& s, const std::string& oid) {
    return s.Exec({"/usr/bin/snmpget", "-v1", "-c", card.community(), "-t", "1", "-r", "2", "-On",
                   card.address(), oid});
  };
  for (int i = 0; i < 3; ++i) {
    test::RunResult r = snmpget(rig.server(i), "1.3.6.1.2.1.1.1.0");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "Simulated UPS network card")) << r.out;
  }
  // A writable object through write-cache, a read-only one through the
  // data file; both show to the servers.
  const std::string output_status = cardsim::UpsOid(".4.1.1.0");
  const std::string battery_temp = cardsim::UpsOid(".2.2.2.0");
  ASSERT_TRUE(card.SetNumber(output_status, 3));
  ASSERT_TRUE(card.SetNumber(battery_temp, 41));
  test::RunResult r = snmpget(rig.server("srvc"), output_status);
  EXPECT_TRUE(Has(r.out, "INTEGER: 3")) << r.out << r.err;
  r = snmpget(rig.server("srvb"), battery_temp);
  EXPECT_TRUE(Has(r.out, "Gauge32: 41")) << r.out << r.err;
  // Stopped, the card is silent; started again it answers.
  card.Stop();
  EXPECT_NE(snmpget(rig.server("srva"), "1.3.6.1.2.1.1.1.0").rc, 0);
  ASSERT_TRUE(card.Start());
  ASSERT_TRUE(card.WaitReady());
  EXPECT_EQ(snmpget(rig.server("srva"), "1.3.6.1.2.1.1.1.0").rc, 0);
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0; }

std::vector<pid_t> SandboxHolders(Rig& rig) {
  std::vector<pid_t> pids;
  for (size_t i = 0; i < rig.size(); ++i) {
    pids.push_back(std::atoi(test::ReadFile(rig.server(static_cast<int>(i)).sandbox_dir() + "/pid").c_str()));
  }
  pids.push_back(std::atoi(test::ReadFile(rig.bridge_sandbox_dir() + "/pid").c_str()));
  return pids;
}

TEST(RigCleanup, NothingIsLeftWhenTheRigGoesAway) {
  std::vector<pid_t> holders;
  std::string dir;
  {
    Rig rig(ThreeServers(1));
    ASSERT_TRUE(rig.ok()) << rig.error();
    holders = SandboxHolders(rig);
    dir = rig.dir();
    for (pid_t p : holders) ASSERT_GT(p, 0);
  }
  for (pid_t p : holders) EXPECT_TRUE(Gone(p)) << p;
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0) << dir;
}

// A test process killed outright: its sandboxes end with it, and the next
// rig removes its directory.
TEST(RigCleanup, KilledTestProcessLeavesNothingRunning) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    Rig rig(ThreeServers(1));
    std::string line = rig.ok() ? rig.dir() : "failed";
    for (pid_t p : SandboxHolders(rig)) line += " " + std::to_string(p);
    line += "\n";
    if (write(report[1], line.data(), line.size()) < 0) _exit(1);
    pause();
    _exit(0);
  }
  close(report[1]);
  std::string line;
  char buf[512];
  ssize_t n;
  while (line.find('\n') == std::string::npos && (n = read(report[0], buf, sizeof buf)) > 0) {
    line.append(buf, static_cast<size_t>(n));
  }
  close(report[0]);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_NE(line.rfind("failed", 0), 0u) << line;
  std::istringstream in(line);
  std::string dir;
  in >> dir;
  std::vector<pid_t> holders;
  for (long p; in >> p;) holders.push_back(static_cast<pid_t>(p));
  ASSERT_EQ(holders.size(), 4u) << line;
  for (pid_t p : holders) {
    EXPECT_TRUE(test::WaitFor([&] { return Gone(p); }, 5000)) << "sandbox " << p << " outlived";
  }
  // The cards' agents run as another user and may still be ending when the
  // sandbox holders are gone; a removal that met them is tried again.
  struct stat st;
  EXPECT_TRUE(test::WaitFor(
      [&] {
        Rig::RemoveLeftovers();
        return stat(dir.c_str(), &st) != 0;
      },
      10000))
      << dir;
}

}  // namespace
}  // namespace tarvex::rig
