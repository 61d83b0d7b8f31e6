// rig_demo - plays one road on the rig and prints its timeline as it
// happens: time since the start, which server decided what (its log), the
// messages between the servers, the card's commands and each recorded
// shutdown. The set is that of the road tests (roads_fixture.h). Nothing
// leaves the rig's namespaces: inside each sandbox `shutdown` and its
// siblings are a recorder.
//
//   rig_demo [road] [--logs DIR] [--quiet]
//     road: mains (default), short, schedule, console, local, master-lost
//     --logs DIR   copies every server's logs, the recorded shutdowns and
//                  the messages seen into DIR before the rig goes away
//   rig_demo --bench N [--rounds R]
//     the mains failure with N servers (R times): from the card's first
//     read past its wait to each fed server's recorded shutdown and to the
//     card's power-off command; one line of figures per round.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "roads_fixture.h"

namespace tarvex::rig::roads {
namespace {

// The SNMP port; the benchmark observes it and picks the master's card reads out of it.
constexpr uint16_t kSnmpPort = 161;

// g_t0 is the zero of every timeline line's time; g_quiet hides only the log-decision lines.
RigClock::time_point g_t0;
bool g_quiet = false;

void Say(const std::string& who, const std::string& what) {
  // Prints seconds since g_t0 in 7 characters with one decimal, the speaker padded to 6, then the
  // text. It flushes so that the timeline shows live even through a pipe.
  std::printf("%7.1f s  %-6s %s\n", Seconds(RigClock::now() - g_t0), who.c_str(), what.c_str());
  std::fflush(stdout);
}

std::string Hex(int v) {
  char text[16];
  // Pads to at least two hex digits: 5 gives 0x05, and 0xC0 stays 0xC0.
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(v));
  return text;
}

std::string StatusName(int s) {
  // Unknown codes fall back to their hex, so a status without a name still shows.
  switch (s) {
    case 0x02: return "running";
    case 0x03: return "shutdown pending";
    case 0x04: return "powering off";
    case 0x0D: return "power-fail down";
    case 0x0E: return "off after the power failure";
    case 0x0F: return "waiting for power-on";
    case 0x31: return "power-fail shutdown";
    case 0x32: return "shutdown ordered";
    case 0x35: return "rebooting";
    case 0x43: return "shutdown accepted";
    case 0xC0: return "master";
    case 0xC1: return "master stopped";
    default: return "status " + Hex(s);
  }
}

std::string RequestName(int sub) {
  switch (sub) {
    case 0x31: return "power-fail off request";
    case 0x32: return "power-off order";
    case 0x33: return "power-fail off request (old servers)";
    case 0xE1: return "console OFF command";
    case 0xE0: return "console reboot command";
    case 0xD0: return "group code";
    case 0x11: return "status check";
    default: return "request " + Hex(sub);
  }
}

// Log lines worth a line of the timeline.
const char* const kDecisions[] = {
    "CheckPowerOff [",       "-> onBattery",          "-> ON",
    "YRserver Action:",      "OffRequest[",           "OS Shutfdown Call Start",
    " V00: ",                "UPS Off ",              "UPS PowerFailOff",
    "UPS SleepOff",          "endjob(pow fail) ended", "EndJob: all job ended",
    "-> Master is me!",      "OFF Time comming!!",    "libdrasen request:",
    "->[PAVYR_M_OFF] received", "shutdown cmd:",       "Master is Changed!",
    "UPS Off cancel",        "I am Master or PowerFail Sub-Master. ready"};

// What the timeline has shown so far.
class Timeline {
 public:
  // Counters start at 0 for every server, so the first Poll replays all the logs and shutdowns
  // since the rig came up. There is one map of last-seen values per card.
  explicit Timeline(Rig& rig) : rig_(rig), log_lines_(rig.size(), 0), shutdowns_(rig.size(), 0) {
    for (int c = 0; c < rig.options().cards; ++c) cards_.emplace_back();
  }

  // Prints what is new; call it every few hundred milliseconds.
  void Poll() {
    // Each part keeps its own mark, so a Poll prints only what is new since the previous one.
    Frames();
    Logs();
    Shutdowns();
    Cards();
  }

 private:
  std::string NameOf(const std::string& address) const {
    // A server shows by its own name, card c as ups(c+1), either broadcast address as all, and
    // anything else as its bare address.
    if (RigServer* s = ServerAt(rig_, address)) return s->name();
    for (int c = 0; c < rig_.options().cards; ++c) {
      if (CardAddress(c) == address) return "ups" + std::to_string(c + 1);
    }
    if (address == kLimitedBroadcast || address == kSubnetBroadcast) return "all";
    return address;
  }

  void Frames() {
    // The mark moves past every frame read, message or not, so each frame is looked at once.
    for (const Frame& f : rig_.observer().Frames(nullptr, frame_mark_)) {
      frame_mark_ = f.seq + 1;
      if (!f.is_message) continue;
      const std::string from = NameOf(f.src), to = NameOf(f.dst);
      if (f.msg.type == PAVYR_SNMP_REQUEST_ACTION) {
        Say(from, "-> " + to + ": " + RequestName(f.msg.param) + " (type 90, sub-code " +
                      Hex(f.msg.param) + ", for " + f.msg.name + ")");
      } else if (f.msg.type == PAVYR_M_MASTER || f.msg.type < PAVYR_SNMP_REQUEST_ACTION) {
        // Status reports are repeated; show each server's changes only.
        int& last = status_[from];
        // A new sender's entry starts at 0, so its first report shows unless its code is 0. After
        // that, a report shows only when it differs from that sender's last.
        if (last != f.msg.type) {
          last = f.msg.type;
          Say(from, "-> " + to + ": reports " + StatusName(f.msg.type) + " (" + Hex(f.msg.type) + ")");
        }
      }
    }
  }

  void Logs() {
    for (size_t i = 0; i < rig_.size(); ++i) {
      RigServer& s = rig_.server(static_cast<int>(i));
      std::vector<std::string> lines;
      // The whole log is reread each poll. Only lines longer than 30 characters with '/' at index
      // 4 and '[' at index 20 are kept, and log_lines_ counts within this filtered list.
      std::istringstream in(s.Log());
      for (std::string line; std::getline(in, line);) {
        if (line.size() > 30 && line[4] == '/' && line[20] == '[') lines.push_back(line);
      }
      for (size_t n = log_lines_[i]; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        for (const char* d : kDecisions) {
          if (line.find(d) == std::string::npos) continue;
          // The first 30 characters are cut, then trailing spaces and carriage returns and leading
          // spaces are trimmed.
          std::string text = line.substr(30);
          while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
          while (!text.empty() && text.front() == ' ') text.erase(0, 1);
          if (!g_quiet) Say(s.name(), "decides: " + text);
          // A line matching several decision texts still gives one timeline line.
          break;
        }
      }
      // max keeps the count from going back if the log gets shorter, so no line index is shown
      // twice. Lines of a shorter log show again only past the old count.
      log_lines_[i] = std::max(log_lines_[i], lines.size());
    }
  }

  void Shutdowns() {
    for (size_t i = 0; i < rig_.size(); ++i) {
      RigServer& s = rig_.server(static_cast<int>(i));
      // Calls are printed from the count already seen onward, in the order recorded.
      const std::vector<std::string> calls = s.ShutdownCommands();
      for (size_t n = shutdowns_[i]; n < calls.size(); ++n) {
        Say(s.name(), "RECORDED SHUTDOWN: `" + calls[n] + "` (the recorder ran instead)");
      }
      shutdowns_[i] = calls.size();
    }
  }

  void Cards() {
    static const std::pair<const std::string*, const char*> kObjects[] = {
        {&kConserveBattery, "power-fail off (upsBasicControlConserveBattery)"},
        {&kUpsOff, "switch off (upsAdvControlUpsOff)"},
        {&kUpsSleep, "sleep (upsAdvControlUpsSleep)"},
        {&kTurnOn, "switch on (upsAdvControlTurnOnUPS)"}};
    for (int c = 0; c < rig_.options().cards; ++c) {
      for (const auto& [oid, what] : kObjects) {
        const int64_t v = CardNumber(rig_.card(c), *oid);
        int64_t& last = cards_[static_cast<size_t>(c)][*oid];
        // A fresh entry is seeded with 1, the same resting value Commanded tests against, so a
        // card at rest prints nothing.
        if (last == 0) last = 1;
        // Only positive readings that differ from the last one print and move the mark; readings
        // of 0 or less are ignored.
        if (v > 0 && v != last) {
          last = v;
          std::string text = "CARD COMMAND: " + std::string(what) + " = " + std::to_string(v);
          const int64_t sleep = CardNumber(rig_.card(c), kSleepTime);
          // Shown divided by 100 with a negative reading left out; for example, 6000 prints as 60
          // s.
          if (sleep >= 0) text += ", sleep time " + std::to_string(sleep / 100) + " s";
          Say("ups" + std::to_string(c + 1), text);
        }
      }
    }
  }

  Rig& rig_;
  size_t frame_mark_ = 0;
  std::map<std::string, int> status_;
  std::vector<size_t> log_lines_;
  std::vector<size_t> shutdowns_;
  std::vector<std::map<std::string, int64_t>> cards_;
};

// Polls the timeline until done() or the time-out; false on time-out.
bool Follow(Timeline& t, const std::function<bool()>& done, int timeout_s) {
  // After done() holds, one more Poll catches what arrived alongside it, and a final Poll also
  // runs on time-out.
  const auto end = RigClock::now() + seconds(timeout_s);
  while (RigClock::now() < end) {
    t.Poll();
    if (done()) {
      t.Poll();
      return true;
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
  t.Poll();
  return false;
}

bool AllDown(Rig& rig, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    // A server counts as down once it has at least one recorded shutdown command.
    if (rig.server(n).ShutdownCommands().empty()) return false;
  }
  return true;
}

bool Commanded(Rig& rig, int card) {
  RigCard& c = rig.card(card);
  // A card counts as commanded once any of the three off objects has left its resting value 1;
  // kTurnOn is not looked at.
  return CardNumber(c, kConserveBattery) != 1 || CardNumber(c, kUpsOff) != 1 ||
         CardNumber(c, kUpsSleep) != 1;
}

void SaveLogs(Rig& rig, const std::string& dir) {
  std::filesystem::create_directories(dir);
  for (size_t i = 0; i < rig.size(); ++i) {
    RigServer& s = rig.server(static_cast<int>(i));
    const std::string d = dir + "/" + s.name();
    std::filesystem::create_directories(d);
    for (const char* f : {"tarvexd.log", "orvjob.log", "orvudp.log", "data/yr_e_net_d.vsk"}) {
      // A copy error, such as a log not written yet, is held in ec and ignored, so a missing file
      // skips only itself.
      std::error_code ec;
      std::filesystem::copy_file(s.Path(f), d + "/" + std::filesystem::path(f).filename().string(),
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    std::ofstream(d + "/shutdown.record") << Joined(s.ShutdownCommands());
    std::ofstream sys(d + "/syslog.txt");
    for (const test::SyslogLine& l : s.syslog()->Lines(0, 0)) sys << l.raw << "\n";
  }
  std::ofstream(dir + "/messages.txt") << rig.observer().Dump(0, 100000);
}

std::string Names(Rig& rig) {
  std::string text;
  for (size_t i = 0; i < rig.size(); ++i) {
    RigServer& s = rig.server(static_cast<int>(i));
    // The index alone picks the label: servers 0 and 1 are control terminals, later ones linked.
    text += (i ? ", " : "") + s.name() + " " + s.address() +
            (i < 2 ? " (control terminal)" : " (linked terminal)");
  }
  return text;
}

int RunRoad(const std::string& road, const std::string& logs) {
  g_t0 = RigClock::now();
  RoadShape shape;
  // Both roads give srvc a second card of its own.
  if (road == "local" || road == "master-lost") shape.own_card_for_c = true;
  if (road == "schedule") {
    // minute is the current time rounded down to the whole minute. Server i gets OFF at this
    // minute and the next, and ON a day later 10, 20 or 30 minutes past it, so srva's ON is the
    // earliest.
    const time_t now = time(nullptr), minute = now - now % 60;
    for (int i = 0; i < 3; ++i) {
      char off[64], off2[64], on[64];
      struct tm t {};
      const time_t m2 = minute + 60, on_at = minute + 86400 + 600 * (i + 1);
      localtime_r(&minute, &t);
      std::strftime(off, sizeof off, "OFF=%Y/%m/%d-%H:%M\n", &t);
      localtime_r(&m2, &t);
      std::strftime(off2, sizeof off2, "OFF=%Y/%m/%d-%H:%M\n", &t);
      localtime_r(&on_at, &t);
      std::strftime(on, sizeof on, "ON=%Y/%m/%d-%H:%M\n", &t);
      // One config and one file list are pushed per server, in server order.
      shape.config.push_back({{"CondExpr", "TIM"}, {"P0x", "080000000000000000"}});
      shape.files.push_back({{"data/schedule.vsk", std::string(off) + off2 + on}});
    }
  }
  // Only the third server gets PavHuxSw=1, and its environment is set just below.
  if (road == "local") shape.config = {{}, {}, {{"PavHuxSw", "1"}}};
  RigOptions options = RoadOptions(shape);
  if (road == "local") options.servers[2].env = {std::string("TARVEX_CLUSTER_LIB=") + HUX_STANDIN_PATH};
  Say("rig", "starting " + std::to_string(options.servers.size()) + " servers in sandboxes of their own on bridge 10.77.0.0/24, " +
                 std::to_string(options.cards) + " simulated card(s)");
  Rig rig(options);
  if (!rig.ok()) {
    std::fprintf(stderr, "rig: %s\n", rig.error().c_str());
    return 2;
  }
  Say("rig", Names(rig));
  Say("rig", shape.own_card_for_c ? "ups1 " + CardAddress(0) + " feeds srva and srvb, ups2 " +
                                        CardAddress(1) + " feeds srvc"
                                  : "ups1 " + CardAddress(0) + " feeds all three");
  Timeline t(rig);
  if (!rig.StartAll()) {
    std::fprintf(stderr, "daemons: %s\n", rig.error().c_str());
    return 2;
  }
  Say("rig", "every tarvexd reached its main loop");
  const std::vector<std::string> all = {"srva", "srvb", "srvc"};
  bool ok = true;
  // Every road except schedule waits up to 60 s for srva to settle before it starts.
  if (road != "schedule") {
    ok = Follow(t, [&] { return WaitSettled(rig, rig.server("srva"), 100); }, 60);
    if (!ok) Say("rig", "no master within 60 s");
  }
  // master-lost fails the second card, which feeds srvc only; every other road fails ups1.
  Mains mains(rig.card(road == "master-lost" ? 1 : 0));
  // Without a master the road is skipped and ok stays false.
  if (!ok) {
  } else if (road == "mains") {
    Say("mains", "FAILS at ups1: upsBasicOutputStatus 3 (on battery), battery time growing; the "
                 "set counts it as a power failure " + std::to_string(kFailureCounts) + " s on");
    mains.Fail();
    ok = Follow(t, [&] { return AllDown(rig, all) && Commanded(rig, 0); }, 150);
  } else if (road == "short") {
    Say("mains", "FAILS at ups1 (on battery), for less than the wait");
    mains.Fail();
    // Stays on battery for kPowerFailWait less 6 seconds, short of the wait, then watches 20 s
    // more. ok needs both no card command and no recorded shutdown.
    Follow(t, [] { return false; }, kPowerFailWait - 6);
    Say("mains", "RETURNS at ups1 (on line)");
    mains.Return();
    Follow(t, [] { return false; }, 20);
    ok = !Commanded(rig, 0);
    for (const std::string& n : all) ok = ok && rig.server(n).ShutdownCommands().empty();
    Say("rig", ok ? "nobody shut down, the card got no command" : "UNEXPECTED shutdown or command");
  } else if (road == "schedule") {
    Say("rig", "every server holds an OFF time that has come and ON times tomorrow (srva's the earliest)");
    ok = Follow(t, [&] { return AllDown(rig, all) && Commanded(rig, 0); }, 170);
  } else if (road == "console") {
    for (const std::string& n : all) {
      Say("console", "tarvexd -downrequest ShutdownOff " + rig.server(n).address() + " " + n + " ...");
      // Each server is sent the console order from the bridge namespace.
      rig.BridgeExec({test::TarvexdPath(), "-downrequest", "ShutdownOff", rig.server(n).address(), n,
                      kCode});
    }
    ok = Follow(t, [&] { return AllDown(rig, all) && Commanded(rig, 0); }, 170);
  } else if (road == "local") {
    Say("srvc", "a local program calls PavYrClusterShutDown(2) (libdrasen)");
    rig.server("srvc").Exec({ROADS_CLIENT_PATH, "2"});
    ok = Follow(t, [&] { return AllDown(rig, {"srvc"}) && Commanded(rig, 1); }, 150);
  } else if (road == "master-lost") {
    Say("mains", "FAILS at ups2 (feeds srvc only)");
    const size_t mark = rig.observer().Mark();
    mains.Fail();
    // Waits for a power-fail off request seen after the failure, then kills srva, the master, and
    // checks that srvc's shutdown and the card command still follow.
    ok = Follow(t, [&] { return rig.observer().Count(Request(PAVYR_M_POWER_FAIL_OFF), mark) > 0; }, 60);
    if (ok) {
      rig.server("srva").Kill();
      Say("srva", "KILLED (the master)");
      ok = Follow(t, [&] { return AllDown(rig, {"srvc"}) && Commanded(rig, 1); }, 170);
    }
  } else {
    std::fprintf(stderr, "unknown road %s\n", road.c_str());
    return 2;
  }
  // Stops the card's battery clock, then polls 2 s more so that the last events print.
  mains.StopClock();
  Follow(t, [] { return false; }, 2);
  Say("rig", ok ? "road complete" : "road did NOT complete in time");
  if (!logs.empty()) {
    SaveLogs(rig, logs);
    Say("rig", "logs of every server (tarvexd.log, orvjob.log, syslog.txt, shutdown.record) and "
               "every message seen (messages.txt) kept in " + logs);
  }
  Say("rig", "removing the sandboxes, the bridge and the cards");
  // Returns 0 when complete, 1 when not, and 2 on setup errors; the rig goes away as it leaves
  // scope.
  return ok ? 0 : 1;
}

// ---- the benchmark ------------------------------------------------------------

int Bench(int servers, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    RoadShape shape;
    shape.servers = servers;
    RigOptions options = RoadOptions(shape);
    // Each round builds a fresh rig that observes only the two listed ports, with syslog capture
    // off.
    options.observe_ports = {6000, kSnmpPort};
    options.syslog = false;
    Rig rig(options);
    if (!rig.ok() || !rig.StartAll(180000)) {
      std::fprintf(stderr, "rig: %s\n", rig.error().c_str());
      return 2;
    }
    RigServer& master = rig.server("srva");
    if (!WaitSettled(rig, master, 120000)) {
      std::fprintf(stderr, "no settled master\n");
      return 2;
    }
    Mains mains(rig.card(0));
    mains.Fail();
    std::vector<std::string> names;
    for (int i = 0; i < servers; ++i) names.push_back(ServerName(i));
    RigClock::time_point t_card{};
    // The callback stamps t_card the first time it sees the card commanded and reports whether it
    // has.
    const auto at = WaitShutdowns(rig, names, 300000, [&] {
      if (t_card == RigClock::time_point{} && Commanded(rig, 0)) t_card = RigClock::now();
      return t_card != RigClock::time_point{};
    });
    mains.StopClock();
    // The read that decided: the master's last read of the card's output
    // status before its first power-fail request (the first read whose
    // battery time was past the wait).
    static const uint8_t kStatusOid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x3E,
                                         0x01, 0x01, 0x01, 0x04, 0x01, 0x01, 0x00};
    // With a zero wait this takes a power-fail request already seen, if any.
    const auto request = rig.observer().WaitFor(Request(PAVYR_M_POWER_FAIL_OFF), seconds(0));
    std::optional<Frame> read;
    // Matches frames from the master to port 161 that hold the status OID bytes, from the failure
    // up to the request; the loop keeps the last one matched.
    for (const Frame& f : rig.observer().Frames([&](const Frame& f) {
           return f.dport == kSnmpPort && f.src == master.address() &&
                  f.time >= mains.failed_at() && request && f.time <= request->time &&
                  std::search(f.payload.begin(), f.payload.end(), std::begin(kStatusOid),
                              std::end(kStatusOid)) != f.payload.end();
         })) {
      read = f;
    }
    // Any missing piece ends the benchmark with 1, unlike the setup errors' 2.
    if (!read || !request || t_card == RigClock::time_point{}) {
      std::fprintf(stderr, "round %d: road incomplete\n", r + 1);
      return 1;
    }
    std::vector<double> down;
    // A server without a shutdown time gives -1, which sorts first and then shows as the minimum.
    for (const auto& a : at) down.push_back(a ? Seconds(*a - read->time) : -1);
    std::vector<double> sorted = down;
    std::sort(sorted.begin(), sorted.end());
    // The median is the middle element of the sorted list, the upper one for an even count: 4
    // servers pick index 2. down[0] belongs to ServerName(0) and is printed as the master's.
    std::printf("servers %2d round %d: failure->read past wait %.1f s; read->first 0x31 %.1f s; "
                "read->shutdowns min %.1f median %.1f max %.1f s (master %.1f s); read->card "
                "power-off %.1f s\n",
                servers, r + 1, Seconds(read->time - mains.failed_at()),
                Seconds(request->time - read->time), sorted.front(),
                sorted[sorted.size() / 2], sorted.back(), down[0], Seconds(t_card - read->time));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace tarvex::rig::roads

int main(int argc, char** argv) {
  using namespace tarvex::rig::roads;
  // The defaults are the mains road, no copy of the logs, and no benchmark.
  std::string road = "mains", logs;
  int bench = 0, rounds = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--logs" && i + 1 < argc) {
      logs = argv[++i];
    } else if (a == "--bench" && i + 1 < argc) {
      // atoi gives 0 for a non-number, which leaves the road mode in force.
      bench = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (a == "--quiet") {
      g_quiet = true;
    } else if (!a.empty() && a[0] != '-') {
      road = a;
    } else {
      std::fprintf(stderr, "usage: rig_demo [mains|short|schedule|console|local|master-lost] "
                           "[--logs DIR] [--quiet] | --bench N [--rounds R]\n");
      return 2;
    }
  }
  // --bench takes precedence over a road name given as well.
  if (bench > 0) return Bench(bench, rounds);
  return RunRoad(road, logs);
}
