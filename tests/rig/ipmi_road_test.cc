// Road of a power return in the IPMI linkage: a mains failure has powered
// the fed servers off, then the card comes back on line. The master raises
// the power-on requests (each server waits for power-on, IPMI state 15) and
// its IPMI monitor wakes the servers one after the other: four Wake-on-LAN
// magic packets, one a second, then chassis power-on through the IPMI
// library, the second server of the same unit only WakeOnWait seconds after
// the first.
//
// The set: srva, the only control terminal and so the master, is fed by no
// UPS and outlives the failure; srvb and srvc, linked terminals in a
// sub-group of their own, are fed by the rig's card "ups1". All three sit in
// rack 1, unit (box) 1, slots 1, 2 and 3, with their MAC and ICMB address in
// the tree. Every install root holds the linked-set edition and the IPMI
// library stand-in, so every daemon runs in IPMI linkage mode 1. The
// stand-in answers from a chassis table in each root (the server's own
// chassis is its "local" line) and journals every call.
//
// Powering off, as the rig models it: a sandbox's `shutdown` only records
// the command, so after its recorded shutdown a fed server's daemon would
// run on. A server that really halted falls silent and its chassis reports
// power off (ACPI soft-off) to the controller. So, as soon as a fed server
// has recorded its shutdown, the test kills its daemon (SIGKILL: the power
// is gone, no stop step runs) and marks its chassis off in the tables. The
// master then sees it silent and off, as it would see a powered-off server.
// Powering on is modelled the same way round: once the master's chassis
// command has turned a chassis on (the stand-in rewrites the master's
// table), the test starts that server's daemon again, as its OS would boot,
// and the master takes the server back.
//
// Short settings: SleepTime 1 (the worker starts at once), UnitPowWait 3
// (first wake-up 3 s after the request), WakeOnWait 4 (slots of one unit 4 s
// apart), and the card reports a battery time past the wait at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "card_value.h"
#include "rig.h"
#include "road_helpers.h"
#include "tree_names.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr uint16_t kWakeOnLanPort = 4005;
constexpr size_t kMagicPacketSize = 102;
constexpr int kUnitPowWait = 3;
constexpr int kWakeOnWait = 4;
constexpr char kCode[] = "rigCode";
constexpr char kGroup[] = "RigGroup";
constexpr char kSubGroup[] = "RigSub";

const std::string kOutputStatus = cardsim::UpsOid(".4.1.1.0");   // upsBasicOutputStatus
const std::string kTimeOnBattery = cardsim::UpsOid(".2.1.2.0");  // ticks
const std::string kInputVoltage = cardsim::UpsOid(".3.2.1.0");
const std::string kConserveBattery = cardsim::UpsOid(".6.1.1.0");  // 2: power-fail off
constexpr int kStatusOnLine = 2;
constexpr int kStatusOnBattery = 3;
constexpr int kStatusSleepingUntilPowerReturn = 11;

// One server's chassis: its place in the rack, its controller's answers,
// and the Wake-on-LAN destinations 0-3 its tree keys give.
struct Chassis {
  const char* name;
  int index;  // rig server index
  int slot;
  unsigned icmb;
  const char* mac;
  const char* second_ip;  // IP[1] / SubNetMask[1] in the tree, or nullptr
  const char* second_mask;
  const char* wake_to[4];
};
// srvb has a second address (a subnet the bridge does not carry: its
// directed broadcast leaves by the gateway); srvc has none, so its slots 1
// and 2 fall back to the limited broadcast.
constexpr Chassis kChassis[] = {
    {"srva", 0, 1, 0x0101, "02-00-0a-4d-00-0b", nullptr, nullptr, {}},
    {"srvb", 1, 2, 0x0102, "02-00-0a-4d-00-0c", "10.78.3.12", "255.255.0.0",
     {"10.77.0.255", "10.78.255.255", "255.255.255.255", "255.255.255.255"}},
    {"srvc", 2, 3, 0x0103, "02-00-0a-4d-00-0d", nullptr, nullptr,
     {"10.77.0.255", "255.255.255.255", "255.255.255.255", "255.255.255.255"}},
};

const Chassis& ChassisOf(const std::string& name) {
  for (const Chassis& c : kChassis) {
    if (name == c.name) return c;
  }
  std::abort();
}

// Power and ACPI state of every chassis, as the test plays it.
struct Power {
  bool on = true;
  int acpi = 0;  // 0 working, 5 soft-off
};
using PowerTable = std::map<std::string, Power>;

// The stand-in's chassis table as `self` sees it: its own chassis is the
// local one. Units are the library's (the set's box numbers minus one).
std::string ChassisTable(const std::string& self, const PowerTable& power) {
  std::string text = "# rack 1, unit 1: the rig's three servers\n";
  for (const Chassis& c : kChassis) {
    const Power& p = power.at(c.name);
    char line[200];
    std::snprintf(line, sizeof line, "%s icmb=0x%04x unit=0 slot=%d mac=%s power=%d acpi=%d\n",
                  self == c.name ? "local" : "chassis", c.icmb, c.slot, c.mac, p.on ? 1 : 0,
                  p.acpi);
    text += line;
  }
  return text;
}

// Replaces a server's chassis table at once (the stand-in reads it at every
// call, so it must never see half a file).
void WriteTable(RigServer& s, const PowerTable& power) {
  const std::string path = s.Path("yripmi_state.txt");
  {
    std::ofstream out(path + ".new", std::ios::trunc);
    out << ChassisTable(s.name(), power);
  }
  std::filesystem::rename(path + ".new", path);
}

Keys ServerKeys(const Chassis& c) {
  char icmb[8];
  std::snprintf(icmb, sizeof icmb, "%04x", c.icmb);
  Keys keys = {{"rack", "1"},
               {"BoxID", "1"},
               {"SlotID", std::to_string(c.slot)},
               {"Mac", c.mac},
               {"ICMBaddr", icmb},
               {"SubNetMask[0]", "255.255.255.0"}};
  if (c.second_ip != nullptr) {
    keys.emplace_back("IP[1]", c.second_ip);
    keys.emplace_back("SubNetMask[1]", c.second_mask);
  }
  return keys;
}

Keys GroupSettings(const std::string& name) {
  return {{"name", name},      {"type", "99"},         {"SendIp", kLimitedBroadcast},
          {"Port", "6000"},    {"Security", kCode},    {"Communtiy", "quendy"}};
}

// srva alone in the group folder; srvb, srvc and ups1 in a sub-group folder
// of it, so ups1 feeds those two and not the master.
std::string RoadTree() {
  using linked::kFolderLinked;
  using linked::kFolderPowerUnits;
  using linked::kNetworkSection;
  test::TreeBuilder t;
  t.SetRootKey("report_wait", "1");
  t.SetRootKey("UnitPowWait", std::to_string(kUnitPowWait));
  t.SetRootKey("WakeOnWait", std::to_string(kWakeOnWait));
  test::TreeGroup& g = t.AddGroup(kGroup);
  const Keys settings = GroupSettings(kGroup);
  g.settings.assign(settings.begin() + 2, settings.end());
  g.leaves.push_back({"srva", ServerAddress(0), kControl, 0, ServerKeys(kChassis[0])});
  // Item00 is the settings node, Item01 the control folder.
  const std::string sub = std::string(kNetworkSection) + "\\" + kGroup + "\\" + kSubGroup;
  g.folder_keys = {{"Item02", sub}};
  const std::string linked = sub + "\\" + kFolderLinked;
  const std::string power = sub + "\\" + kFolderPowerUnits;
  t.extra[sub] = {{"GroupName", kSubGroup},
                  {"Item00", sub + "\\" + kSubGroup},
                  {"Item01", linked},
                  {"Item02", power}};
  t.extra[sub + "\\" + kSubGroup] = GroupSettings(kSubGroup);
  t.extra[linked] = {{"GroupName", kSubGroup},
                     {"Item00", linked + "\\srvb"},
                     {"Item01", linked + "\\srvc"}};
  for (const Chassis& c : {kChassis[1], kChassis[2]}) {
    Keys leaf = {{"name", c.name},
                 {"IpAddress", ServerAddress(c.index)},
                 {"type", "2"},
                 {"message", std::string(c.name) + " msg"}};
    for (const auto& kv : ServerKeys(c)) leaf.push_back(kv);
    t.extra[linked + "\\" + c.name] = leaf;
  }
  t.extra[power] = {{"GroupName", kSubGroup}, {"Item00", power + "\\ups1"}};
  // A short wait, and a power-fail switch-off that returns with the mains.
  t.extra[power + "\\ups1"] = {{"name", "ups1"},       {"IpAddress", CardAddress(0)},
                               {"type", "0"},          {"message", "ups1"},
                               {"PowerFailWatchTime", "5"}, {"AutoReturn", "0"}};
  return t.Ini();
}

// The power-on and power-off events carry their key's name as text, so the
// syslog lines tell which one fired.
std::string Catalogue() {
  return "[EventMsg]\nYR_SLOG_POWER_ON=[POWER_ON]\nYR_SLOG_POWER_OFF=[POWER_OFF]\n";
}

RigOptions RoadOptions() {
  RigOptions o;
  o.code = kCode;
  o.cards = 1;
  o.observe_ports = {6000, kWakeOnLanPort};
  for (const Chassis& c : kChassis) {
    ServerSpec s;
    s.name = c.name;
    s.role = c.index == 0 ? kControl : kLinked;
    // No shutdown jobs: a fed server goes from its power-fail order
    // straight to its OS shutdown.
    s.config = {{"SleepTime", "1"}};
    s.files = {{"data/yr_euc.msg", Catalogue()}, {"data/yr_utf8.msg", Catalogue()}};
    o.servers.push_back(s);
  }
  o.tree = RoadTree();
  return o;
}

// ---- what the road leaves behind -------------------------------------------

std::vector<uint8_t> MagicPacket(const std::string& mac) {
  unsigned b[6] = {};
  std::sscanf(mac.c_str(), "%x-%x-%x-%x-%x-%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]);
  std::vector<uint8_t> p(6, 0xFF);
  for (int i = 0; i < 16; ++i) {
    for (unsigned x : b) p.push_back(static_cast<uint8_t>(x));
  }
  return p;
}

FramePredicate AnyWakeOnLan() {
  return [](const Frame& f) { return f.dport == kWakeOnLanPort; };
}

FramePredicate WakeOnLanFor(const Chassis& c) {
  return [p = MagicPacket(c.mac)](const Frame& f) {
    return f.dport == kWakeOnLanPort && f.payload == p;
  };
}

// Every line of a stand-in journal with the time the test first saw it.
class JournalWatch {
 public:
  struct Line {
    RigClock::time_point time;
    std::string text;
  };
  explicit JournalWatch(std::string path) : path_(std::move(path)) {
    reader_ = std::thread([this] {
      while (!stop_) {
        Poll();
        std::this_thread::sleep_for(milliseconds(50));
      }
    });
  }
  ~JournalWatch() {
    stop_ = true;
    reader_.join();
  }
  std::vector<Line> Lines(const std::string& part = "") const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Line> out;
    for (const Line& l : lines_) {
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  std::optional<Line> WaitFor(const std::string& part, int timeout_ms) const {
    std::optional<Line> found;
    test::WaitFor(
        [&] {
          const auto l = Lines(part);
          if (!l.empty()) found = l.front();
          return found.has_value();
        },
        timeout_ms);
    return found;
  }

 private:
  void Poll() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto now = RigClock::now();
    size_t start = 0;
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines_.push_back({now, chunk.substr(start, nl - start)});
    }
    offset_ += start;
  }

  std::string path_;
  size_t offset_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  std::thread reader_;
};

std::string ChassisOn(const Chassis& c) {
  char text[96];
  std::snprintf(text, sizeof text, "YR_ChassisControl power_on=1 what=1 icmb=0x%04x -> 0", c.icmb);
  return text;
}

// The IPMI state of a server in the master's status file ("IPMIaction"
// c:(action)a:(state-counter-time)); -1 when not there.
int IpmiState(const RigServer& master, const Chassis& c) {
  const std::string v =
      IniValue(master.Read("data/yr_e_net_d.vsk"), ServerAddress(c.index), "IPMIaction");
  const size_t at = v.find("a:(");
  return at == std::string::npos ? -1 : std::atoi(v.c_str() + at + 3);
}

// The master's log line of a power-on request for a server the failure
// powered off (RunFlag 14, off after the power failure; its Ontime holds
// the power-fail marker, so the request names a power-fail reboot).
std::string PowerOnRequest(const Chassis& c) {
  return " (" + std::to_string(c.index) + ")(" + c.name + ") [14]->PowerFail-reboot request!";
}

// The last `max` lines of a ring log that are not the main loop's
// once-a-second condition trace.
std::string LogTail(const RigServer& s, size_t max) { return TraceFreeTail(s.Log(), max); }

std::string Explain(Rig& rig, size_t mark) {
  RigServer& a = rig.server("srva");
  // The journal without the status reads of every pass.
  std::string journal;
  const std::string text = a.Read("yripmi.journal");
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start + 1);
    if (line.find("YR_read_status") == std::string::npos &&
        line.find("YR_GetChassisStatus") == std::string::npos) {
      journal += line;
    }
  }
  return "master log:\n" + LogTail(a, 150) + "\nmaster's chassis calls:\n" + journal +
         "\nbridge:\n" + rig.observer().Dump(mark, 80);
}

TEST(IpmiRoad, CardBackOnLineWakesEachPoweredOffServerInTurn) {
  const auto t_start = RigClock::now();
  Rig rig(RoadOptions());
  ASSERT_TRUE(rig.ok()) << rig.error();
  PowerTable power = {{"srva", {}}, {"srvb", {}}, {"srvc", {}}};
  for (const Chassis& c : kChassis) {
    RigServer& s = rig.server(c.name);
    std::filesystem::copy_file(YRIPMI_STANDIN_PATH, s.Path("libyripmi.so"));
    WriteTable(s, power);
  }
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  // The only control terminal is the master from its worker's first cycle
  // (by its own announcement heard back, or by taking over).
  ASSERT_TRUE(a.WaitForLog(" I am Master or PowerFail Sub-Master. ready...", 30000)) << a.Log();
  // Linkage mode 1 on every server, and the master knows its own controller.
  for (const Chassis& c : kChassis) {
    EXPECT_TRUE(rig.server(c.name).WaitForLog("Start YrServerIPMIMonitor...[1]", 1000)) << c.name;
  }
  ASSERT_NE(a.Log().find(" IPMI read LocalStatus: OK!"), std::string::npos) << a.Log();
  JournalWatch journal(a.Path("yripmi.journal"));

  // ---- the mains failure ----------------------------------------------------
  // The card goes on battery, a minute into the failure already: past the
  // master's wait, so it acts on its next read.
  ASSERT_TRUE(rig.card(0).SetNumber(kInputVoltage, 0));
  ASSERT_TRUE(rig.card(0).SetNumber(kTimeOnBattery, 6000));
  ASSERT_TRUE(rig.card(0).SetNumber(kOutputStatus, kStatusOnBattery));
  // Each fed server shuts down; once it has, its power is gone.
  std::map<std::string, bool> off;
  const bool all_off = test::WaitFor(
      [&] {
        for (const char* name : {"srvb", "srvc"}) {
          RigServer& s = rig.server(name);
          if (off[name] || s.ShutdownCommands().empty()) continue;
          s.Kill();
          if (!test::WaitFor([&] { return s.DaemonPids().empty(); }, 5000)) return false;
          power[name] = {false, 5};
          for (const Chassis& c : kChassis) WriteTable(rig.server(c.name), power);
          off[name] = true;
        }
        return off["srvb"] && off["srvc"];
      },
      120000, 100);
  ASSERT_TRUE(all_off) << Explain(rig, 0);
  EXPECT_TRUE(a.ShutdownCommands().empty()) << "the master is fed by no UPS";
  // The master switches the card off until mains returns; the card's output
  // goes to sleep.
  ASSERT_TRUE(test::WaitFor(
      [&] {
        const auto v = rig.card(0).Get(kConserveBattery);
        return v && v->number == 2;
      },
      60000, 200))
      << Explain(rig, 0);
  // Its output off until mains returns, the UPS no longer runs on battery.
  // (The master watches its switch-off: until it has seen the output off
  // it counts the UPS as supplying nothing, and would hold the wake-ups
  // back until that watch's deadline.)
  ASSERT_TRUE(rig.card(0).SetNumber(kTimeOnBattery, 0));
  ASSERT_TRUE(rig.card(0).SetNumber(kOutputStatus, kStatusSleepingUntilPowerReturn));
  ASSERT_TRUE(a.WaitForLog("-> PowerFailSleep", 30000)) << Explain(rig, 0);
  // The master has seen both chassis go off.
  for (const char* name : {"srvb", "srvc"}) {
    const std::string line = " IPMI (" + std::to_string(ChassisOf(name).index) + ":" + name +
                             ") POWER-OFF!";
    EXPECT_TRUE(a.WaitForLog(line, 15000)) << line << "\n" << Explain(rig, 0);
  }
  EXPECT_EQ(rig.observer().Count(AnyWakeOnLan()), 0u) << "nobody is woken during the failure";
  EXPECT_TRUE(journal.Lines("power_on=1").empty());

  // ---- the card comes back on line --------------------------------------------
  const size_t mark = rig.observer().Mark();
  const auto t_return = RigClock::now();
  ASSERT_TRUE(rig.card(0).SetNumber(kInputVoltage, 230));
  ASSERT_TRUE(rig.card(0).SetNumber(kOutputStatus, kStatusOnLine));

  // The master raises a power-on request for each fed server: it waits for
  // power-on (IPMI state 15), in its log and its status file.
  for (const char* name : {"srvb", "srvc"}) {
    const Chassis& c = ChassisOf(name);
    EXPECT_TRUE(a.WaitForLog(PowerOnRequest(c), 30000))
        << PowerOnRequest(c) << "\n" << Explain(rig, mark);
    EXPECT_TRUE(test::WaitFor([&] { return IpmiState(a, c) == 15; }, 10000))
        << name << ": " << IpmiState(a, c);
  }

  // The monitor wakes srvb, then srvc: four magic packets each ...
  const Chassis& b = ChassisOf("srvb");
  const Chassis& c = ChassisOf("srvc");
  const auto wol_b = rig.observer().WaitForCount(WakeOnLanFor(b), 4, seconds(40), mark);
  const auto wol_c = rig.observer().WaitForCount(WakeOnLanFor(c), 4, seconds(40), mark);
  ASSERT_GE(wol_b.size(), 4u) << Explain(rig, mark);
  ASSERT_GE(wol_c.size(), 4u) << Explain(rig, mark);
  // ... then chassis power-on over ICMB, srvb's before srvc's.
  const auto on_b = journal.WaitFor(ChassisOn(b), 20000);
  const auto on_c = journal.WaitFor(ChassisOn(c), 20000);
  ASSERT_TRUE(on_b && on_c) << Explain(rig, mark);

  // Every magic packet left the master, 102 bytes to port 4005.
  for (const Frame& f : rig.observer().Frames(AnyWakeOnLan(), mark)) {
    EXPECT_EQ(f.src, a.address()) << f.Describe();
    EXPECT_EQ(f.payload.size(), kMagicPacketSize) << f.Describe();
    const bool known = WakeOnLanFor(b)(f) || WakeOnLanFor(c)(f);
    EXPECT_TRUE(known) << "a magic packet for another MAC: " << f.Describe();
  }
  // Each server: its destinations 0-3 in turn, a second apart, then the
  // chassis command at step 4.
  for (const Chassis* x : {&b, &c}) {
    const std::vector<Frame>& f = x == &b ? wol_b : wol_c;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(f[i].dst, x->wake_to[i]) << x->name << " step " << i << ": " << f[i].Describe();
      if (i == 0) continue;
      const double gap = Seconds(f[i].time - f[i - 1].time);
      EXPECT_GT(gap, 0.5) << f[i].Describe();
      EXPECT_LT(gap, 2.5) << f[i].Describe();
    }
  }
  const double b_chassis_after_wol = Seconds(on_b->time - wol_b[0].time);
  const double c_chassis_after_wol = Seconds(on_c->time - wol_c[0].time);
  EXPECT_GT(b_chassis_after_wol, 3.5);
  EXPECT_LT(b_chassis_after_wol, 7.0);
  EXPECT_GT(c_chassis_after_wol, 3.5);
  EXPECT_LT(c_chassis_after_wol, 7.0);
  // In order: srvc, in the same unit, waits WakeOnWait seconds (whole
  // seconds of the wall clock, so a little under in real time) after srvb.
  const double c_after_b = Seconds(wol_c[0].time - wol_b[0].time);
  EXPECT_GT(c_after_b, kWakeOnWait - 1.0);
  EXPECT_LT(c_after_b, kWakeOnWait + 3.0);
  EXPECT_LT(on_b->time, on_c->time);
  EXPECT_NE(a.Log().find("....Wake wait(2:r1-u1-s3)"), std::string::npos) << Explain(rig, mark);
  // The first wake-up came UnitPowWait seconds after the request (the card
  // is read every fourth two-second cycle, so the request itself may come
  // that much later).
  const double first_after_return = Seconds(wol_b[0].time - t_return);
  EXPECT_GT(first_after_return, kUnitPowWait - 1.0);
  EXPECT_LT(first_after_return, kUnitPowWait + 15.0);
  // The stand-in's chassis are on again in the master's table.
  const std::string table = a.Read("yripmi_state.txt");
  EXPECT_NE(table.find("icmb=0x0102 unit=0 slot=2 mac=02-00-0a-4d-00-0c power=1 acpi=0"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("icmb=0x0103 unit=0 slot=3 mac=02-00-0a-4d-00-0d power=1 acpi=0"),
            std::string::npos)
      << table;
  // One power-on event per server, naming both ways of waking it.
  ASSERT_NE(a.syslog(), nullptr);
  for (const char* name : {"srvb", "srvc"}) {
    const std::string server = " Server(" + std::string(name) + "):[IP=" +
                               ServerAddress(ChassisOf(name).index) + "] ";
    int events = 0;
    for (const test::SyslogLine& l : a.syslog()->Lines(0, 0)) {
      if (l.message.find("[POWER_ON](" + server + " [ LAN,ICMB ])") == 0) ++events;
    }
    EXPECT_EQ(events, 1) << name;
  }

  // No second wake-up cycle: the monitor saw each chassis on. Past the time
  // the next cycle would have begun (16 steps after the first), still four
  // packets and at most the four chassis steps each.
  std::this_thread::sleep_until(wol_c[0].time + seconds(18));
  EXPECT_EQ(rig.observer().Count(WakeOnLanFor(b), mark), 4u) << Explain(rig, mark);
  EXPECT_EQ(rig.observer().Count(WakeOnLanFor(c), mark), 4u) << Explain(rig, mark);
  for (const Chassis* x : {&b, &c}) {
    const size_t n = journal.Lines(ChassisOn(*x)).size();
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 4u) << x->name;
    EXPECT_EQ(IpmiState(a, *x), 15) << x->name << ": still waiting until it is heard from";
  }

  // ---- the servers boot ----------------------------------------------------------
  // Their OS has come up by now and so do their daemons: the master hears
  // them and ends their wait for power-on.
  power["srvb"] = power["srvc"] = {true, 0};
  for (const char* name : {"srvb", "srvc"}) {
    WriteTable(rig.server(name), power);
    ASSERT_TRUE(rig.server(name).Start()) << name;
  }
  for (const Chassis* x : {&b, &c}) {
    ASSERT_TRUE(rig.server(x->name).WaitRunning()) << rig.server(x->name).Log();
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const int state = IpmiState(a, *x);
          return state == 1 || state == 2;
        },
        20000))
        << x->name << ": " << IpmiState(a, *x);
    EXPECT_EQ(IniValue(a.Read("data/yr_e_net_d.vsk"), ServerAddress(x->index), "Ontime"), "0");
  }
  EXPECT_EQ(rig.observer().Count(AnyWakeOnLan(), mark), 8u) << Explain(rig, mark);
  EXPECT_TRUE(journal.Lines("power_on=0").empty()) << "no chassis was powered off by command";
  std::printf("IPMI road: return to first wake-up %.1f s, srvc after srvb %.1f s, whole road %.0f s\n",
              first_after_return, c_after_b, Seconds(RigClock::now() - t_start));
}

}  // namespace
}  // namespace tarvex::rig
