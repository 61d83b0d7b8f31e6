// roads_fixture.h - the linked set the end-to-end roads run on, and what
// they look at: three servers (control terminals srva and srvb, linked
// terminal srvc; more for the benchmark), one card "ups1" feeding them all
// and, where a road needs it, a second card "ups2" feeding only srvc (srvc
// then sits in a sub-group of its own with ups2, fed by ups2 alone).
// Every server runs its shutdown jobs, which leave marker files in its
// install root, and names its syslog events by their catalogue keys, so a
// road can count "[YR_SLOG_SNMP_PFAIL]" lines.
// Owns: nothing beyond what its objects hold (Mains: one thread).
// Threads: the test's; Mains keeps its battery clock on a thread of its own.
// Errors: helpers return false / empty on failure; tests assert on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "card_value.h"
#include "rig.h"
#include "road_helpers.h"
#include "tree_names.h"
#include "wait_and_count.h"

namespace tarvex::rig::roads {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Card objects the roads read and write.
inline const std::string kOutputStatus = cardsim::UpsOid(".4.1.1.0");     // upsBasicOutputStatus
inline const std::string kTimeOnBattery = cardsim::UpsOid(".2.1.2.0");    // ticks
inline const std::string kInputVoltage = cardsim::UpsOid(".3.2.1.0");
inline const std::string kFailCause = cardsim::UpsOid(".3.2.5.0");
inline const std::string kConserveBattery = cardsim::UpsOid(".6.1.1.0");  // 2: power-fail off
inline const std::string kUpsOff = cardsim::UpsOid(".6.2.1.0");           // 2 or 3: off
inline const std::string kUpsSleep = cardsim::UpsOid(".6.2.3.0");         // 2 or 3: sleep
inline const std::string kTurnOn = cardsim::UpsOid(".6.2.6.0");
inline const std::string kSleepTime = cardsim::UpsOid(".5.2.11.0");       // ticks
inline const std::string kShutoffDelay = cardsim::UpsOid(".5.2.10.0");    // ticks
inline const std::string kLowBatteryRunTime = cardsim::UpsOid(".5.2.8.0");
constexpr int kOnLine = 2;
constexpr int kOnBattery = 3;

constexpr char kCode[] = "rigCode";
constexpr char kGroup[] = "RigGroup";
constexpr char kSubGroup[] = "RigSub";
// The tree's PowerFailWatchTime of the cards: a master-capable server adds
// 10 s, and the battery time must pass that by AdjustTimePP (5 s), so the
// set counts a failure 20 s after it began.
constexpr int kPowerFailWatch = 5;
constexpr int kPowerFailWait = kPowerFailWatch + 10;
constexpr int kFailureCounts = kPowerFailWait + 5;

// The marker files the job files leave in each install root.
constexpr char kPowerFailJobMarker[] = "pfjob.done";
constexpr char kNormalJobMarker[] = "endjob.done";

// Server i of the set: srva, srvb, srvc, then srv03, srv04...
inline std::string ServerName(int i) {
  if (i < 3) return std::string("srv") + static_cast<char>('a' + i);
  char name[16];
  std::snprintf(name, sizeof name, "srv%02d", i);
  return name;
}

struct RoadShape {
  int servers = 3;          // srva and srvb control terminals, the rest linked
  bool own_card_for_c = false;  // ups2 feeds srvc alone (srvc in a sub-group)
  // The sub-group's folder name. A name that begins with the power-unit
  // folder's name puts ups2 under the main group's power-unit prefix too:
  // the main group's servers are then fed by ups1 and ups2, srvc by ups2.
  std::string sub_group = kSubGroup;
  // config.vsk [Vesk] keys added per server (index), e.g. a schedule.
  std::vector<Keys> config;
  // Further files per server (index): path relative to the root, content.
  std::vector<Keys> files;
};

// The syslog catalogue with every key's text replaced by the key in
// brackets, so a road counts events by their keys.
inline std::string KeyCatalogue() {
  std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/data/yr_utf8.msg");
  std::string out = "[EventMsg]\n", line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '[' || eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    out += key + "=[" + key + "]\n";
  }
  return out;
}

inline Keys GroupSettings(const std::string& name) {
  return {{"name", name},   {"type", "99"},     {"SendIp", kLimitedBroadcast},
          {"Port", "6000"}, {"Security", kCode}, {"Communtiy", "quendy"}};
}

inline Keys CardKeys(const std::string& name, int card) {
  // AutoReturn 0: a power-fail switch-off that returns with the mains.
  return {{"name", name},
          {"IpAddress", CardAddress(card)},
          {"type", "0"},
          {"message", name},
          {"PowerFailWatchTime", std::to_string(kPowerFailWatch)},
          {"AutoReturn", "0"}};
}

// One group: the control terminals, the linked terminals and ups1; with
// own_card_for_c, srvc and ups2 in a sub-group folder of it.
inline std::string RoadTree(const RoadShape& shape) {
  using linked::kFolderLinked;
  using linked::kFolderPowerUnits;
  using linked::kNetworkSection;
  test::TreeBuilder t;
  t.SetRootKey("report_wait", "1");
  test::TreeGroup& g = t.AddGroup(kGroup);
  const Keys settings = GroupSettings(kGroup);
  g.settings.assign(settings.begin() + 2, settings.end());
  bool has_linked = false;
  for (int i = 0; i < shape.servers; ++i) {
    if (shape.own_card_for_c && i == 2) continue;
    has_linked = has_linked || i >= 2;
    g.leaves.push_back({ServerName(i), ServerAddress(i), i < 2 ? kControl : kLinked, 0, {}});
  }
  Keys ups1 = CardKeys("ups1", 0);
  g.leaves.push_back({"ups1", CardAddress(0), 0, 0, Keys(ups1.begin() + 4, ups1.end())});
  if (shape.own_card_for_c) {
    // Item00 is the settings node, then one item per kind folder.
    char item[8];
    std::snprintf(item, sizeof item, "Item%02d", has_linked ? 4 : 3);
    const std::string& name = shape.sub_group;
    const std::string sub = std::string(kNetworkSection) + "\\" + kGroup + "\\" + name;
    g.folder_keys = {{item, sub}};
    const std::string sub_linked = sub + "\\" + kFolderLinked;
    const std::string sub_power = sub + "\\" + kFolderPowerUnits;
    t.extra[sub] = {{"GroupName", name},
                    {"Item00", sub + "\\" + name},
                    {"Item01", sub_linked},
                    {"Item02", sub_power}};
    t.extra[sub + "\\" + name] = GroupSettings(name);
    t.extra[sub_linked] = {{"GroupName", name}, {"Item00", sub_linked + "\\srvc"}};
    t.extra[sub_linked + "\\srvc"] = {{"name", "srvc"},
                                      {"IpAddress", ServerAddress(2)},
                                      {"type", "2"},
                                      {"message", "srvc"}};
    t.extra[sub_power] = {{"GroupName", name}, {"Item00", sub_power + "\\ups2"}};
    t.extra[sub_power + "\\ups2"] = CardKeys("ups2", 1);
  }
  return t.Ini();
}

inline RigOptions RoadOptions(const RoadShape& shape) {
  RigOptions o;
  o.code = kCode;
  o.group = kGroup;
  o.cards = shape.own_card_for_c ? 2 : 1;
  const std::string catalogue = KeyCatalogue();
  for (int i = 0; i < shape.servers; ++i) {
    ServerSpec s;
    s.name = ServerName(i);
    s.role = i < 2 ? kControl : kLinked;
    // Both job files run (DownJob 3), each leaving its marker; a minute
    // is the shortest job time-out. SleepTime 1: the worker starts at once.
    s.config = {{"SleepTime", "1"}, {"DownJob", "3"}, {"DownJobTm", "1"}, {"DownJobTm2", "1"}};
    if (static_cast<size_t>(i) < shape.config.size()) {
      for (const auto& kv : shape.config[static_cast<size_t>(i)]) s.config.push_back(kv);
    }
    s.files = {{"data/yr_euc.msg", catalogue},
               {"data/yr_utf8.msg", catalogue},
               {"data/downjob.vsk", std::string("touch $TARVEX_ROOT/") + kNormalJobMarker + "\n"},
               {"data/downjob2.vsk",
                std::string("touch $TARVEX_ROOT/") + kPowerFailJobMarker + "\n"}};
    if (static_cast<size_t>(i) < shape.files.size()) {
      for (const auto& kv : shape.files[static_cast<size_t>(i)]) s.files.push_back(kv);
    }
    o.servers.push_back(s);
  }
  o.tree = RoadTree(shape);
  return o;
}

// ---- the mains at a card ----------------------------------------------------------

// Plays the mains at one card: Fail() puts it on battery and a clock thread
// keeps upsBasicBatteryTimeOnBattery growing (one update a second, from
// 2 s, the least a daemon takes as on battery);
// Return() puts it back on line with the battery time 0.
class Mains {
 public:
  explicit Mains(RigCard& card) : card_(card) {}
  ~Mains() { StopClock(); }
  Mains(const Mains&) = delete;
  Mains& operator=(const Mains&) = delete;

  bool Fail() {
    StopClock();
    failed_at_ = RigClock::now();
    bool ok = card_.SetNumber(kInputVoltage, 0) && card_.SetNumber(kFailCause, 3) &&
              card_.SetNumber(kTimeOnBattery, 200) && card_.SetNumber(kOutputStatus, kOnBattery);
    stop_ = false;
    clock_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(milliseconds(1000));
        if (stop_) break;
        const auto on_battery = std::chrono::duration_cast<milliseconds>(RigClock::now() -
                                                                         failed_at_);
        card_.SetNumber(kTimeOnBattery, 200 + on_battery.count() / 10);
      }
    });
    return ok;
  }
  bool Return() {
    StopClock();
    return card_.SetNumber(kInputVoltage, 230) && card_.SetNumber(kFailCause, 1) &&
           card_.SetNumber(kTimeOnBattery, 0) && card_.SetNumber(kOutputStatus, kOnLine);
  }
  // Stops the battery clock (the output left as it is).
  void StopClock() {
    stop_ = true;
    if (clock_.joinable()) clock_.join();
  }
  RigClock::time_point failed_at() const { return failed_at_; }

 private:
  RigCard& card_;
  std::atomic<bool> stop_{true};
  std::thread clock_;
  RigClock::time_point failed_at_{};
};

// ---- what a road looks at ------------------------------------------------------------


inline int64_t CardNumber(RigCard& card, const std::string& oid) {
  const std::optional<cardsim::Value> v = card.Get(oid);
  return v.has_value() ? v->number : -1;
}

// No switch-off, sleep or power-fail off has reached the card.
inline bool Untouched(RigCard& card) {
  return CardNumber(card, kUpsOff) == 1 && CardNumber(card, kUpsSleep) == 1 &&
         CardNumber(card, kConserveBattery) == 1;
}

// The server shut down exactly once and ran the shutdown jobs of its road
// (the power-fail ones or the normal ones), not the other road's.
inline void ExpectShutDownOnce(RigServer& s, bool power_fail) {
  EXPECT_EQ(s.ShutdownCommands(), std::vector<std::string>{"shutdown -h now"}) << s.name();
  EXPECT_EQ(s.Exists(kPowerFailJobMarker), power_fail) << s.name();
  EXPECT_EQ(s.Exists(kNormalJobMarker), !power_fail) << s.name();
}

// A type-90 request with the given sub-code (any sub-code with -1).
inline FramePredicate Request(int sub_code) {
  return [sub_code](const Frame& f) {
    return f.is_message && f.msg.type == PAVYR_SNMP_REQUEST_ACTION &&
           (sub_code < 0 || f.msg.param == sub_code);
  };
}
inline FramePredicate To(const std::string& address) {
  return [address](const Frame& f) { return f.dst == address; };
}

// Syslog messages of one server that hold `what` (e.g. "[YR_SLOG_SNMP_PFAIL]").
inline int SyslogCount(RigServer& s, const std::string& what) {
  int n = 0;
  for (const test::SyslogLine& l : s.syslog()->Lines(0, 0)) {
    n += l.message.find(what) != std::string::npos ? 1 : 0;
  }
  return n;
}

// The last `max` lines of a ring log, without the main loop's condition
// trace of every pass.
inline std::string LogTail(const RigServer& s, size_t max = 60) {
  return TraceFreeTail(s.Log(), max);
}

inline std::string Explain(Rig& rig, size_t mark = 0) {
  std::string text;
  for (size_t i = 0; i < rig.size(); ++i) {
    RigServer& s = rig.server(static_cast<int>(i));
    text += "---- " + s.name() + " log (" + std::to_string(s.ShutdownCommands().size()) +
            " shutdowns):\n" + LogTail(s, 40);
  }
  std::string requests;
  for (const Frame& f : rig.observer().Frames(Request(-1), mark)) requests += f.Describe() + "\n";
  return text + "---- type-90 messages:\n" + requests;
}

// The master announced on the wire: its address ("" when none in time).
// At start-up a control terminal may announce itself before it hears one
// with a lower index, which then wins the election: the first announcement
// only counts once no lower control terminal announced within the time.
inline std::string WaitMaster(Rig& rig, int timeout_s = 60) {
  const auto deadline = RigClock::now() + seconds(timeout_s);
  const auto f = rig.observer().WaitFor(MessageOfType(PAVYR_M_MASTER), seconds(timeout_s));
  if (!f) return std::string();
  for (size_t i = 0; i < rig.size(); ++i) {
    RigServer& s = rig.server(static_cast<int>(i));
    if (s.address() == f->src) break;
    if (s.role() != kControl) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - RigClock::now());
    if (left.count() <= 0) break;
    const auto g = rig.observer().WaitFor(
        And(MessageOfType(PAVYR_M_MASTER), MessageFrom(s.address())), left);
    if (g) return g->src;
  }
  return f->src;
}

// Waits until the master has named itself and every other server names it
// as its master (at start-up two control terminals may both announce for a
// moment, and a listener keeps the one it heard first until the next
// report corrects it).
inline bool WaitSettled(Rig& rig, RigServer& master, int timeout_ms = 60000) {
  if (!master.WaitForLog(" I am Master or PowerFail Sub-Master. ready...", timeout_ms)) return false;
  return test::WaitFor(
      [&] {
        for (size_t i = 0; i < rig.size(); ++i) {
          RigServer& s = rig.server(static_cast<int>(i));
          if (&s == &master) continue;
          const std::string log = s.Log();
          const size_t at = log.rfind("Master is ");
          if (at == std::string::npos) return false;
          const size_t eol = log.find('\n', at);
          if (log.substr(at, eol - at).find("[" + master.name() + "]") == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      timeout_ms, 200);
}

inline RigServer* ServerAt(Rig& rig, const std::string& address) {
  for (size_t i = 0; i < rig.size(); ++i) {
    if (rig.server(static_cast<int>(i)).address() == address) return &rig.server(static_cast<int>(i));
  }
  return nullptr;
}

// Starts every daemon of the set and waits until its master has settled:
// the master, or nullptr with what went wrong in *why.
inline RigServer* StartSettled(Rig& rig, std::string* why) {
  if (!rig.ok() || !rig.StartAll()) {
    *why = rig.error();
    return nullptr;
  }
  RigServer* master = ServerAt(rig, WaitMaster(rig));
  if (master == nullptr) {
    *why = rig.observer().Dump();
    return nullptr;
  }
  if (!WaitSettled(rig, *master)) {
    *why = Explain(rig);
    return nullptr;
  }
  return master;
}

// The first time each listed server had a recorded shutdown, waiting up to
// timeout_ms for all; entries stay empty for those that never did.
inline std::vector<std::optional<RigClock::time_point>> WaitShutdowns(
    Rig& rig, const std::vector<std::string>& names, int timeout_ms,
    const std::function<bool()>& also = nullptr) {
  std::vector<std::optional<RigClock::time_point>> at(names.size());
  test::WaitFor(
      [&] {
        bool all = true;
        for (size_t i = 0; i < names.size(); ++i) {
          if (!at[i] && !rig.server(names[i]).ShutdownCommands().empty()) at[i] = RigClock::now();
          all = all && at[i].has_value();
        }
        const bool more = !also || also();  // asked every pass: it may note times
        return all && more;
      },
      timeout_ms, 100);
  return at;
}

inline std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace tarvex::rig::roads
