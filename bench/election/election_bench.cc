// election_bench - how long a linked set is without a master, on the rig.
//
//   election_bench --servers N [--control K] [--reps R] [--back-sleep S]
//
// A set of N real daemons (the first K control terminals, default 2, the
// rest linked terminals, one simulated card) on the rig's bridge. The first
// server is the master; it starts with SleepTime S (default 20 s, above one
// report period, so it hears the master in office before its first cycle),
// every other server with 1 s. Each repetition:
//   1. kills the master (SIGKILL) and times the first 192 of the next
//      control terminal from the kill and from the last time it heard the
//      dead master (a report, or an answer about the master's own record;
//      the silence limit of 50 s runs from there);
//   2. starts the old master again at once and times, from the start
//      command, its first take-over request (194), its first 192 and the
//      moment the set has settled on it (no other server's latest report
//      is 192, every linked terminal's last three polls went to it).
// Prints one line per repetition and min/median/max of each figure. Needs
// root (namespaces) and snmpsim; not a test (bench/election/run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "election_watch.h"
#include "rig.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

using election::ActionDataRequest;
using election::MasterReportFrom;
using election::SetShape;
using std::chrono::seconds;

struct Settings {
  int servers = 3;
  int control = 2;
  int reps = 3;
  int back_sleep = 20;
};

struct Figures {
  double kill_to_192 = 0;      // the kill to the next master's first 192
  double silence_to_192 = 0;   // the next master last heard the dead one -> that 192
  double back_to_194 = 0;      // the restart command to its first take-over request
  double back_to_192 = 0;      // ... to its first 192
  double back_to_settled = 0;  // ... to the set settled on it
  double overlap = 0;          // seconds two servers announced 192 after the return
};

std::string Name(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "srv%02d", i);
  return name;
}

RigOptions Options(const Settings& s) {
  RigOptions o;
  o.cards = 1;
  o.syslog = false;
  for (int i = 0; i < s.servers; ++i) {
    const std::string sleep = i == 0 ? std::to_string(s.back_sleep) : "1";
    o.servers.push_back({Name(i), i < s.control ? kControl : kLinked, {{"SleepTime", sleep}}});
  }
  return o;
}

SetShape Shape(Rig& rig, const Settings& s) {
  SetShape shape;
  for (int i = 0; i < s.servers; ++i) {
    (i < s.control ? shape.capable : shape.linked).push_back(rig.server(i).address());
  }
  return shape;
}

bool Repetition(Rig& rig, const Settings& s, Figures* out) {
  Observer& obs = rig.observer();
  RigServer& a = rig.server(0);
  RigServer& b = rig.server(1);
  const size_t kill_mark = obs.Mark();
  const auto t_kill = RigClock::now();
  if (a.Kill() < 1 || !test::WaitFor([&] { return a.DaemonPids().empty(); }, 10000)) {
    std::fprintf(stderr, "the master did not die\n");
    return false;
  }
  const auto last_a = election::LastHeard(obs, a.address(), a.name(), b.address());
  if (!last_a) return false;
  const auto b192 = obs.WaitFor(MasterReportFrom(b.address()), seconds(180), kill_mark);
  if (!b192) {
    std::fprintf(stderr, "no new master within 180 s\n%s", obs.Dump(kill_mark, 60).c_str());
    return false;
  }
  out->kill_to_192 = Seconds(b192->time - t_kill);
  out->silence_to_192 = Seconds(b192->time - last_a->time);

  const size_t back_mark = obs.Mark();
  const auto t_back = RigClock::now();
  if (!a.Restart(120000)) {
    std::fprintf(stderr, "the master did not start again\n");
    return false;
  }
  const auto timeout = seconds(s.back_sleep + s.servers + 120);
  const auto a192 = obs.WaitFor(MasterReportFrom(a.address()), timeout, back_mark);
  if (!a192) {
    std::fprintf(stderr, "the old master did not take over\n%s", obs.Dump(back_mark, 60).c_str());
    return false;
  }
  const auto ask = obs.WaitFor(ActionDataRequest(a.address(), b.address()), seconds(1), back_mark);
  out->back_to_194 = ask && ask->time < a192->time ? Seconds(ask->time - t_back) : -1;
  out->back_to_192 = Seconds(a192->time - t_back);
  const auto settled =
      election::WaitSettled(obs, Shape(rig, s), a.address(), back_mark, seconds(120));
  if (!settled) {
    std::fprintf(stderr, "the set did not settle\n%s", obs.Dump(back_mark, 80).c_str());
    return false;
  }
  out->back_to_settled = Seconds(*settled - t_back);
  out->overlap = election::DoubleMasterSeconds(obs, a.address(), back_mark);
  return true;
}

void Summary(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  const double median =
      v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("  %-44s min %6.1f  median %6.1f  max %6.1f  (n=%zu)\n", what, v.front(), median,
              v.back(), v.size());
}

int Run(const Settings& s) {
  Rig rig(Options(s));
  if (!rig.ok()) {
    std::fprintf(stderr, "rig: %s\n", rig.error().c_str());
    return 1;
  }
  const auto t0 = RigClock::now();
  if (!rig.StartAll(180000)) {
    std::fprintf(stderr, "start: %s\n", rig.error().c_str());
    return 1;
  }
  const auto settled = election::WaitSettled(rig.observer(), Shape(rig, s), rig.server(0).address(),
                                             0, seconds(s.back_sleep + s.servers + 180));
  if (!settled) {
    std::fprintf(stderr, "the set did not settle after the start\n%s",
                 rig.observer().Dump(0, 80).c_str());
    return 1;
  }
  std::printf("servers %d (control %d), back-sleep %d s: settled on %s %.1f s after the start\n",
              s.servers, s.control, s.back_sleep, Name(0).c_str(), Seconds(*settled - t0));
  std::fflush(stdout);
  std::vector<Figures> all;
  for (int r = 0; r < s.reps; ++r) {
    Figures f;
    if (!Repetition(rig, s, &f)) return 1;
    all.push_back(f);
    std::printf(
        "  rep %d: kill->192 %.1f s (silence %.1f s); back->194 %.1f s, ->192 %.1f s, "
        "->settled %.1f s; two masters %.1f s\n",
        r + 1, f.kill_to_192, f.silence_to_192, f.back_to_194, f.back_to_192, f.back_to_settled,
        f.overlap);
    std::fflush(stdout);
  }
  auto pick = [&](double Figures::*m) {
    std::vector<double> v;
    for (const Figures& f : all) v.push_back(f.*m);
    return v;
  };
  std::printf("servers %d summary:\n", s.servers);
  Summary("master killed -> new master's first 192 (s)", pick(&Figures::kill_to_192));
  Summary("dead master last heard -> new master's 192 (s)", pick(&Figures::silence_to_192));
  Summary("old master started -> first take-over 194 (s)", pick(&Figures::back_to_194));
  Summary("old master started -> its first 192 (s)", pick(&Figures::back_to_192));
  Summary("old master started -> set settled (s)", pick(&Figures::back_to_settled));
  Summary("two 192 senders after the return (s)", pick(&Figures::overlap));
  return 0;
}

}  // namespace
}  // namespace tarvex::rig

int main(int argc, char** argv) {
  tarvex::rig::Settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--servers") == 0) {
      s.servers = v;
    } else if (std::strcmp(argv[i], "--control") == 0) {
      s.control = v;
    } else if (std::strcmp(argv[i], "--reps") == 0) {
      s.reps = v;
    } else if (std::strcmp(argv[i], "--back-sleep") == 0) {
      s.back_sleep = v;
    } else {
      std::fprintf(stderr, "usage: %s --servers N [--control K] [--reps R] [--back-sleep S]\n",
                   argv[0]);
      return 2;
    }
  }
  if (s.servers < 2 || s.servers > 89 || s.control < 2 || s.control > s.servers || s.reps < 1) {
    std::fprintf(stderr, "election_bench: 2..89 servers, 2..N control terminals, 1+ repetitions\n");
    return 2;
  }
  return tarvex::rig::Run(s);
}
