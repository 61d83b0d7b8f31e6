// faults_fixture.h - the sets the fault roads run on, and what they look at.
//
// A fault set: one group; its folder holds the servers no UPS feeds (the
// first one, a control terminal, is the master from its first cycle), and
// each fed group is a sub-group folder of its own with its servers and one
// card, so a card feeds exactly the servers of its sub-group. A mains
// failure at a card is a battery run already past the card's short wait
// (PowerFailWatchTime 5), so the master acts at its next read of the card;
// with AutoReturn 0 the master's switch-off is the power-fail off, which
// the card shows as upsBasicControlConserveBattery = 2.
//
// Every daemon starts its worker after 1 s (SleepTime 1); the rest of the
// keys are the rig's.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "card_value.h"
#include "rig.h"
#include "road_helpers.h"
#include "tree_names.h"
#include "wait_and_count.h"

namespace tarvex::rig::faults {

const std::string kOutputStatus = cardsim::UpsOid(".4.1.1.0");
const std::string kTimeOnBattery = cardsim::UpsOid(".2.1.2.0");
const std::string kInputVoltage = cardsim::UpsOid(".3.2.1.0");
const std::string kConserveBattery = cardsim::UpsOid(".6.1.1.0");
constexpr int kOnBattery = 3;
constexpr int kPowerFailOff = 2;  // upsBasicControlConserveBattery's command
constexpr char kMasterReady[] = " I am Master or PowerFail Sub-Master. ready...";
constexpr char kStopLine[] = "end...:signal SIGTERM(";

struct FedGroup {
  std::string name;
  int card;
  std::vector<std::string> servers;
};

struct FaultSetSpec {
  std::vector<ServerSpec> servers;    // rig order = index order
  std::vector<std::string> unfed;     // in the group folder, no UPS
  std::vector<FedGroup> fed;          // a sub-group and its card each
  int cards = 1;
};

inline Keys GroupKeys(const std::string& name) {
  return {{"name", name},   {"type", "99"},           {"SendIp", kLimitedBroadcast},
          {"Port", "6000"}, {"Security", "rigCode"}, {"Communtiy", "quendy"}};
}

inline std::string ItemKey(int n) {
  return std::string(n < 10 ? "Item0" : "Item") + std::to_string(n);
}

inline std::string FaultTree(const FaultSetSpec& spec) {
  using linked::kFolderLinked;
  using linked::kFolderPowerUnits;
  using linked::kNetworkSection;
  const std::string group = "RigGroup";
  const auto index_of = [&](const std::string& name) {
    for (size_t i = 0; i < spec.servers.size(); ++i) {
      if (spec.servers[i].name == name) return static_cast<int>(i);
    }
    return -1;
  };
  const auto role_of = [&](const std::string& name) {
    return static_cast<int>(spec.servers[static_cast<size_t>(index_of(name))].role);
  };
  test::TreeBuilder t;
  t.SetRootKey("report_wait", "1");
  test::TreeGroup& g = t.AddGroup(group);
  const Keys settings = GroupKeys(group);
  g.settings.assign(settings.begin() + 2, settings.end());
  for (const std::string& name : spec.unfed) {
    g.leaves.push_back({name, ServerAddress(index_of(name)), role_of(name), 0, {}});
  }
  // Item00 is the settings node, then one kind folder per role of the
  // unfed servers; the sub-groups follow.
  std::set<int> roles;
  for (const std::string& name : spec.unfed) roles.insert(role_of(name));
  int item = static_cast<int>(roles.size());
  for (const FedGroup& f : spec.fed) {
    const std::string sub = std::string(kNetworkSection) + "\\" + group + "\\" + f.name;
    g.folder_keys.push_back({ItemKey(++item), sub});
    const std::string linked = sub + "\\" + kFolderLinked;
    const std::string power = sub + "\\" + kFolderPowerUnits;
    t.extra[sub] = {{"GroupName", f.name},
                    {"Item00", sub + "\\" + f.name},
                    {"Item01", linked},
                    {"Item02", power}};
    t.extra[sub + "\\" + f.name] = GroupKeys(f.name);
    Keys folder = {{"GroupName", f.name}};
    for (size_t i = 0; i < f.servers.size(); ++i) {
      folder.push_back({ItemKey(static_cast<int>(i)), linked + "\\" + f.servers[i]});
      t.extra[linked + "\\" + f.servers[i]] = {{"name", f.servers[i]},
                                                {"IpAddress", ServerAddress(index_of(f.servers[i]))},
                                                {"type", std::to_string(role_of(f.servers[i]))},
                                                {"message", f.servers[i] + " msg"}};
    }
    t.extra[linked] = folder;
    const std::string ups = "ups" + std::to_string(f.card + 1);
    t.extra[power] = {{"GroupName", f.name}, {"Item00", power + "\\" + ups}};
    t.extra[power + "\\" + ups] = {{"name", ups},
                                   {"IpAddress", CardAddress(f.card)},
                                   {"type", "0"},
                                   {"message", ups},
                                   {"PowerFailWatchTime", "5"},
                                   {"AutoReturn", "0"}};
  }
  return t.Ini();
}

inline RigOptions FaultOptions(FaultSetSpec spec) {
  RigOptions o;
  for (ServerSpec& s : spec.servers) {
    bool has_sleep = false;
    for (const auto& kv : s.config) has_sleep = has_sleep || kv.first == "SleepTime";
    if (!has_sleep) s.config.push_back({"SleepTime", "1"});
  }
  o.tree = FaultTree(spec);
  o.servers = spec.servers;
  o.cards = spec.cards;
  return o;
}

// Wall-clock offsets of daemons (the platform clock's test seam: the file
// named by TARVEX_WALL_OFFSET_FILE holds seconds to add). The files live
// outside the rig (whose directory is made with it), in a directory of the
// test's own.
class OffsetFiles {
 public:
  OffsetFiles() {
    char dir[] = "/tmp/tarvex-faults-clock-XXXXXX";
    if (mkdtemp(dir) != nullptr) dir_ = dir;
  }
  ~OffsetFiles() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string Path(const std::string& server) const { return dir_ + "/" + server; }
  void Set(const std::string& server, const std::string& seconds) const {
    std::ofstream(Path(server) + ".new") << seconds << "\n";
    std::filesystem::rename(Path(server) + ".new", Path(server));
  }

 private:
  std::string dir_;
};

// The mains fails at card `c`: on battery a minute already.
inline bool MainsFails(Rig& rig, int c) {
  RigCard& card = rig.card(c);
  return card.SetNumber(kInputVoltage, 0) && card.SetNumber(kTimeOnBattery, 6000) &&
         card.SetNumber(kOutputStatus, kOnBattery);
}

// Waits until the master's status file shows every named server running
// (status 2): a server the master has not heard of yet counts as gone to
// it, so a fault road starts only once the master knows the whole set.
inline bool MasterKnows(Rig& rig, const std::string& master,
                        const std::vector<std::string>& servers, int timeout_ms = 40000) {
  return test::WaitFor(
      [&] {
        const std::string file = rig.server(master).Read("data/yr_e_net_d.vsk");
        for (const std::string& name : servers) {
          if (IniValue(file, rig.server(name).address(), "RunFlag") != "2") return false;
        }
        return true;
      },
      timeout_ms, 200);
}

// The line a server logs as it takes a power-fail order.
constexpr char kTookOrder[] = "Change My status [02] -> [31]";

// The master's power-fail off reached card `c`.
inline bool CardSwitchedOff(Rig& rig, int c) {
  const std::optional<cardsim::Value> v = rig.card(c).Get(kConserveBattery);
  return v.has_value() && v->number == kPowerFailOff;
}


// The last `max` lines of a daemon log without the once-a-second
// condition trace.
inline std::string LogTail(const RigServer& s, size_t max = 100, bool all = false) {
  std::vector<std::string> lines;
  const std::string text = s.Log();
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (all || (line.find("CheckCondition(") == std::string::npos &&
                line.find("Check(Ctrl:") == std::string::npos)) {
      lines.push_back(line);
    }
  }
  std::string out;
  for (size_t i = lines.size() > max ? lines.size() - max : 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

// For failure messages: every server's shutdown records and daemons, and
// the tail of the named servers' logs.
inline std::string Explain(Rig& rig, const std::vector<std::string>& logs = {"srva"}) {
  std::string text;
  for (size_t i = 0; i < rig.size(); ++i) {
    RigServer& s = rig.server(static_cast<int>(i));
    text += s.name() + ": " + std::to_string(s.ShutdownCommands().size()) + " shutdown(s), " +
            std::to_string(s.DaemonPids().size()) + " daemon(s)\n";
  }
  for (const std::string& name : logs) {
    text += "---- " + name + " log:\n" + LogTail(rig.server(name));
  }
  return text;
}

// Measured times, printed at the end of a test.
class Stopwatch {
 public:
  double Now() const { return Seconds(RigClock::now() - t0_); }
  void Lap(const std::string& what) {
    laps_ += what + " " + std::to_string(static_cast<int>(Now() * 10) / 10.0).substr(0, 5) + " s; ";
  }
  void Print(const char* test) const {
    std::printf("%s: %s whole %.1f s\n", test, laps_.c_str(), Now());
  }

 private:
  RigClock::time_point t0_ = RigClock::now();
  std::string laps_;
};

}  // namespace tarvex::rig::faults
