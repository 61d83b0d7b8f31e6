// rig.cc - bring-up and tear-down of the rig, and its bridge namespace.
#include "rig.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "temp_root.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

// Each rig directory is this prefix, the creating process's pid and a mkdtemp suffix, so
// RemoveLeftovers can read the owner's pid right after the prefix.
constexpr char kRigDirPrefix[] = "tarvex-rig-";
constexpr int kStepTimeoutMs = 20000;

// Signal 0 only probes. EPERM means the process exists under another user, so it counts as alive.
// A pid of 0 or below, as strtol gives for a name with no digits after the prefix, counts as dead.
bool ProcessAlive(long pid) { return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// Runs fn(i) for i in [0, n) on n threads and waits for all.
template <typename Fn>
void InParallel(size_t n, Fn fn) {
  std::vector<std::thread> threads;
  // All threads share one fn by reference, so fn must accept concurrent calls, each with its own
  // i. With n == 0 no thread starts.
  for (size_t i = 0; i < n; ++i) threads.emplace_back([&fn, i] { fn(i); });
  // Joining every thread before returning keeps the locals that fn captured by reference, such as
  // the per-index result vectors, alive for the whole run.
  for (std::thread& t : threads) t.join();
}

}  // namespace

std::string ServerAddress(int index) { return "10.77.0." + std::to_string(11 + index); }
std::string CardAddress(int index) {
  constexpr int kOnFirstSubnet = 54;  // .201 .. .254
  if (index < kOnFirstSubnet) return "10.77.0." + std::to_string(201 + index);
  return "10.77.1." + std::to_string(index - kOnFirstSubnet + 1);
}
// Device 0 is 10.77.0.101.
std::string DeviceAddress(int index) { return "10.77.0." + std::to_string(101 + index); }

test::TreeBuilder DefaultTree(const RigOptions& options) {
  std::vector<test::TreeLeaf> cards;
  for (int c = 0; c < options.cards; ++c) {
    cards.push_back({"ups" + std::to_string(c + 1), CardAddress(c), 0, 0, {}});
  }
  return DefaultTree(options, cards);
}

test::TreeBuilder DefaultTree(const RigOptions& options,
                              const std::vector<test::TreeLeaf>& card_leaves) {
  test::TreeBuilder t;
  t.SetRootKey("report_wait", "1");
  test::TreeGroup& g = t.AddGroup(options.group);
  g.settings = {{"SendIp", options.send_ip},
                {"Port", std::to_string(options.port)},
                {"Security", options.code},
                {"Communtiy", options.community}};
  // i also counts servers left out of the tree, so a leaf's address always equals ServerAddress of
  // its position in options.servers: with {a (kNotInTree), b}, b still gets 10.77.0.12.
  for (size_t i = 0; i < options.servers.size(); ++i) {
    const ServerSpec& s = options.servers[i];
    if (s.role == kNotInTree) continue;
    g.leaves.push_back({s.name, ServerAddress(static_cast<int>(i)), s.role, 0, {}});
  }
  // Card leaves follow the server leaves in the one group.
  g.leaves.insert(g.leaves.end(), card_leaves.begin(), card_leaves.end());
  return t;
}

void Rig::RemoveLeftovers() {
  DIR* tmp = opendir("/tmp");
  if (tmp == nullptr) return;
  std::vector<std::string> stale;
  // sizeof counts the terminating NUL, hence the minus one.
  const size_t prefix_len = sizeof kRigDirPrefix - 1;
  while (dirent* e = readdir(tmp)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix_len, kRigDirPrefix) != 0) continue;
    // strtol stops at the '-' before the mkdtemp suffix, leaving just the pid.
    const long pid = std::strtol(name.c_str() + prefix_len, nullptr, 10);
    if (!ProcessAlive(pid)) stale.push_back("/tmp/" + name);
  }
  closedir(tmp);
  // Removal happens only after closedir, so the directory stream is not changed while it is being
  // read. A failing removal is ignored.
  for (const std::string& d : stale) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

Rig::Rig(RigOptions options) : options_(std::move(options)) {
  // With no ports given, the observer keeps the rig's own port.
  if (options_.observe_ports.empty()) options_.observe_ports = {options_.port};
  // This runs before the rig's own directory exists, so only other processes' directories can be
  // removed.
  RemoveLeftovers();
  std::string tmpl = "/tmp/" + std::string(kRigDirPrefix) + std::to_string(getpid()) + "-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place inside tmpl's buffer. On failure dir_ stays empty, which
  // TearDown checks before removing anything.
  if (mkdtemp(tmpl.data()) == nullptr) {
    Fail("cannot make the rig directory");
    return;
  }
  dir_ = tmpl;
  // snmpsimd runs as nobody and must reach its card directory.
  chmod(dir_.c_str(), 0755);
  if (!lifeline_.ok()) {
    Fail("cannot make the lifeline pipe");
    return;
  }
  // Short-circuit: a failed bridge skips the cards and servers, and whatever was built is undone
  // by the destructor's TearDown.
  ok_ = StartBridge() && StartCards() && StartServers();
  // Cards are waited on only after every start, so their start-up overlaps the servers' sandbox
  // start-up. The loop ends at the first silent card.
  for (size_t c = 0; ok_ && c < cards_.size(); ++c) {
    if (!cards_[c]->WaitReady()) ok_ = Fail("card " + std::to_string(c) + " does not answer");
  }
}

Rig::~Rig() { TearDown(); }

// Messages pile up joined by "; ". Returning false lets callers write `return Fail(...)` or `all =
// Fail(...)`.
bool Rig::Fail(const std::string& what) {
  if (!error_.empty()) error_ += "; ";
  error_ += what;
  ok_ = false;
  return false;
}

test::RunResult Rig::BridgeExec(const std::vector<std::string>& argv) const {
  return test::SandboxExec(bridge_dir_, argv, false, kStepTimeoutMs);
}

bool Rig::StartBridge() {
  bridge_dir_ = dir_ + "/bridge";
  const std::string root = dir_ + "/bridge-root";
  std::filesystem::create_directories(bridge_dir_);
  std::filesystem::create_directories(root);
  const pid_t pid = SpawnProgram({"/bin/bash", test::SandboxScript(), "start", "--dir", bridge_dir_,
                                  "--root", root, "--hostname", "rig-bridge",
                                  "--no-init-layout", "--lifeline", std::to_string(kPassedFd)},
                                 dir_ + "/bridge-start.log", lifeline_.read_fd());
  // The start log doubles as the error text when the script fails or times out.
  if (pid < 0 || WaitChild(pid, kStepTimeoutMs) != 0) {
    return Fail("bridge namespace: " + test::ReadFile(dir_ + "/bridge-start.log"));
  }
  // Set only after a successful start, so TearDown runs the stop script only for a bridge that
  // came up.
  bridge_up_ = true;
  const std::string holder = test::ReadFile(bridge_dir_ + "/pid");
  bridge_netns_ = "/proc/" + std::to_string(std::atoi(holder.c_str())) + "/ns/net";

  // Each bridge has a MAC address of its own: one that follows its ports
  // (the lowest of theirs) changes when a partition moves a port away, and
  // every server's ARP entry for the gateway, the cards and the devices
  // then names a MAC nobody answers to until it expires.
  std::string script =
      "set -e; ip link add br0 address 02:00:0a:4d:ff:00 type bridge;"
      " ip link add br1 address 02:00:0a:4d:ff:01 type bridge;"
      " ip addr add " + std::string(kGatewayAddress) + "/24 dev br0;"
      " ip addr add " + std::string(kInjectorAddress) + "/24 dev br0;";
  // Every card address is made a local address of br0, so the card simulators running in the
  // bridge namespace can bind it.
  for (int c = 0; c < options_.cards; ++c) script += " ip addr add " + CardAddress(c) + "/24 dev br0;";
  script += " ip link set br0 up; ip link set br1 up";
  const test::RunResult r = BridgeExec({"/bin/sh", "-c", script});
  // The script's `set -e` makes the first failing ip command end it, so rc reports that failure.
  if (r.rc != 0) return Fail("bridges: " + r.err);

  // Watching br1 as well keeps partitioned servers' traffic visible.
  observer_ = std::make_unique<Observer>(
      bridge_netns_, std::vector<std::string>{"br0", "br1"},
      std::set<uint16_t>(options_.observe_ports.begin(), options_.observe_ports.end()));
  if (!observer_->ok()) return Fail("observer sockets");
  injector_ = std::make_unique<Injector>(bridge_netns_, kInjectorAddress);
  if (!injector_->ok()) return Fail("injector socket");
  return true;
}

bool Rig::StartCards() {
  for (int c = 0; c < options_.cards; ++c) {
    const auto i = static_cast<size_t>(c);
    const std::vector<cardsim::CardObject> none;
    // Cards past the end of card_objects get no extra objects.
    const auto& extra = i < options_.card_objects.size() ? options_.card_objects[i] : none;
    cards_.push_back(std::make_unique<RigCard>(bridge_dir_, bridge_netns_,
                                               dir_ + "/card" + std::to_string(c), CardAddress(c),
                                               options_.community, extra,
                                               options_.card_relays));
    if (!cards_.back()->Start()) return Fail("card " + std::to_string(c) + " did not start");
  }
  return true;
}

bool Rig::StartServers() {
  std::set<std::string> names;
  for (size_t i = 0; i < options_.servers.size(); ++i) {
    const ServerSpec& spec = options_.servers[i];
    // Each name becomes a directory and a lookup key for server(name). Servers made before a bad
    // one stay in servers_ and are torn down with the rig.
    if (spec.name.empty() || !names.insert(spec.name).second) {
      return Fail("server names must be given and differ: [" + spec.name + "]");
    }
    servers_.push_back(std::make_unique<RigServer>(*this, static_cast<int>(i), spec,
                                                   dir_ + "/" + spec.name));
    if (!servers_.back()->PrepareRoot(options_)) return Fail("install root of " + spec.name);
  }
  std::vector<std::string> errors(servers_.size());
  // Each thread writes only its own errors[i]; Fail, which changes error_, runs afterwards on this
  // thread.
  InParallel(servers_.size(), [&](size_t i) {
    servers_[i]->StartSandbox(lifeline_.read_fd(), &errors[i]);
  });
  bool all = true;
  for (size_t i = 0; i < errors.size(); ++i) {
    // Every failing server is reported, not only the first.
    if (!errors[i].empty()) all = Fail(servers_[i]->name() + ": " + errors[i]);
  }
  return all;
}

bool Rig::StartAll(int timeout_ms) {
  std::vector<char> started(servers_.size(), 0);
  InParallel(servers_.size(), [&](size_t i) {
    // WaitRunning is reached only if Start succeeded.
    started[i] = servers_[i]->Start() && servers_[i]->WaitRunning(timeout_ms);
  });
  bool all = true;
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (!started[i]) all = Fail(servers_[i]->name() + " did not start:\n" + servers_[i]->Log());
  }
  return all;
}

bool Rig::StopAll(int timeout_ms) {
  std::vector<char> stopped(servers_.size(), 0);
  InParallel(servers_.size(), [&](size_t i) {
    RigServer& s = *servers_[i];
    // Stop counts as done only once no daemon pid is left in the sandbox.
    stopped[i] = s.Stop() && test::WaitFor([&] { return s.DaemonPids().empty(); }, timeout_ms);
  });
  bool all = true;
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (!stopped[i]) all = Fail(servers_[i]->name() + " did not stop");
  }
  return all;
}

RigServer& Rig::server(std::string_view name) {
  for (auto& s : servers_) {
    if (s->name() == name) return *s;
  }
  // An unknown name ends the process, since a reference must be returned.
  std::fprintf(stderr, "rig: no server named %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

bool Rig::AddBridgeAddress(const std::string& address) {
  const test::RunResult shown = BridgeExec({"ip", "-4", "-o", "addr", "show", "dev", "br0"});
  return shown.out.find(" " + address + "/") != std::string::npos ||
         BridgeExec({"ip", "addr", "add", address + "/24", "dev", "br0"}).rc == 0;
}

BackgroundProcess Rig::SpawnInBridge(const std::string& address,
                                     const std::vector<std::string>& argv,
                                     const std::string& output) {
  // The default-made BackgroundProcess is the "could not be set up" result.
  if (!AddBridgeAddress(address)) return {};
  return BackgroundProcess(bridge_dir_, argv, output);
}

std::unique_ptr<Injector> Rig::AddInjector(const std::string& address, uint16_t source_port) {
  if (!AddBridgeAddress(address)) return nullptr;
  auto injector = std::make_unique<Injector>(bridge_netns_, address, source_port);
  if (!injector->ok()) return nullptr;
  return injector;
}

bool Rig::Partition(const std::vector<std::string>& names) {
  bool all = true;
  // The call comes before `&& all`, so later servers are still partitioned after one fails.
  for (const std::string& n : names) all = server(n).Partition() && all;
  return all;
}

bool Rig::Heal() {
  bool all = true;
  for (auto& s : servers_) {
    // The same order as above keeps healing the rest after a failure.
    if (s->partitioned()) all = s->Heal() && all;
  }
  return all;
}

void Rig::TearDown() {
  observer_.reset();
  injector_.reset();
  // Servers first (their veths live in the bridge namespace), then the
  // cards, then the bridge namespace itself.
  InParallel(servers_.size(), [&](size_t i) { servers_[i]->StopSandbox(); });
  servers_.clear();
  InParallel(cards_.size(), [&](size_t i) { cards_[i]->Stop(); });
  cards_.clear();
  if (bridge_up_) {
    test::RunProgram({"/bin/bash", test::SandboxScript(), "stop", "--dir", bridge_dir_});
    bridge_up_ = false;
  }
  // Cutting the lifeline last also ends any sandbox whose explicit stop did not take.
  lifeline_.Cut();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace tarvex::rig
