// cards_bench - the master's liveness in a large set while some of its UPS
// cards fall silent or answer slowly, on the rig.
//
//   cards_bench [--window S] [--cases "0 1 2 4 slow"]
//
// The set of tests/rig/cards_fixture.h: 16 servers (srv01 and srv02 control
// terminals, srv03..srv16 linked terminals) and 16 cards, each feeding every
// server; srv01 is the master. The daemons and the UPS library are those of
// the build in TARVEX_BUILD_DIR. The cases run one after the other in the
// same set, each for S seconds (default 300):
//   0, 1, 2, 4   that many cards of one quarter of the read order silent
//                (cards 0, 4, 8, 12 in turn): every request to them dropped;
//   slow         cards 0, 4, 8 and 12 hold each answer 0.8 s, one answer at
//                a time.
// After each case the cards answer again and the set settles on srv01 (a
// claim of 192 that unseated it is undone by srv01's lower index) before
// the next one. Per case one line:
//   RESULT <case> <gap> <claims> <median> <max>
// gap: srv01's longest time between two of its status reports; claims: 192
// announcements by other servers; median, max: the time between the
// starts of two status reads srv01 made of the same answering card (the
// worker reads each card every fourth 2-second cycle: 8 s nominal).
// Needs root (namespaces) and snmpsim; not a test (bench/cards/run.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cards_fixture.h"

namespace tarvex::rig::cards {
namespace {

struct Figures {
  double gap = 0;
  size_t claims = 0;
  double interval_median = 0;
  double interval_max = 0;
};

std::vector<int> Affected(const std::string& name) {
  const int n = name == "slow" ? 4 : std::atoi(name.c_str());
  return std::vector<int>(kOneQuarter.begin(), kOneQuarter.begin() + std::min(n, 4));
}

bool Misbehave(Rig& rig, const std::string& name, bool on) {
  bool ok = true;
  for (int c : Affected(name)) {
    ok = (name == "slow" ? rig.card(c).SetAnswerDelay(on ? 800 : 0) : rig.card(c).Silence(on)) &&
         ok;
  }
  return ok;
}

Figures Measure(Rig& rig, const std::string& name, size_t since) {
  const Observer& obs = rig.observer();
  const std::string master = rig.server(0).address();
  Figures f;
  f.gap = LongestReportGap(obs, master, since);
  f.claims = OtherMasterClaims(obs, master, since).size();
  const std::vector<int> affected = Affected(name);
  std::vector<std::string> answering;
  for (int c = 0; c < kCards; ++c) {
    if (std::find(affected.begin(), affected.end(), c) == affected.end()) {
      answering.push_back(rig.card(c).address());
    }
  }
  const std::string output_state = cardsim::UpsOid(".11.1.1.0");
  const std::string temperature = cardsim::UpsOid(".2.2.2.0");
  std::map<std::string, std::vector<RigClock::time_point>> starts;
  for (const CardRead& r : CardReads(obs, master, answering, since)) {
    if (r.first_oid == output_state && r.second_oid == temperature) {
      starts[r.card].push_back(r.start);
    }
  }
  std::vector<double> intervals;
  for (const auto& [card, at] : starts) {
    for (size_t i = 1; i < at.size(); ++i) intervals.push_back(Seconds(at[i] - at[i - 1]));
  }
  if (!intervals.empty()) {
    std::sort(intervals.begin(), intervals.end());
    f.interval_median = intervals[intervals.size() / 2];
    f.interval_max = intervals.back();
  }
  return f;
}

int Run(int window, const std::vector<std::string>& cases) {
  RigOptions o = LargeSet();
  o.observe_ports = {6000, 161};
  Rig rig(o);
  if (!rig.ok()) {
    std::fprintf(stderr, "rig: %s\n", rig.error().c_str());
    return 1;
  }
  if (!rig.StartAll()) {
    std::fprintf(stderr, "start: %s\n", rig.error().c_str());
    return 1;
  }
  const std::string master = rig.server(0).address();
  size_t settle_from = 0;
  for (const std::string& name : cases) {
    if (!WaitSettled(rig, master, settle_from, 240)) {
      std::fprintf(stderr, "the set did not settle on srv01 before case %s\n", name.c_str());
      return 1;
    }
    // The cards' link errors of the previous case are over by now.
    SleepDraining(rig, 20);
    const size_t mark = rig.observer().Mark();
    if (!Misbehave(rig, name, true)) {
      std::fprintf(stderr, "case %s: the cards did not change\n", name.c_str());
      return 1;
    }
    SleepDraining(rig, window);
    const Figures f = Measure(rig, name, mark);
    settle_from = rig.observer().Mark();
    Misbehave(rig, name, false);
    std::printf("RESULT %s %.1f %zu %.2f %.2f\n", name.c_str(), f.gap, f.claims,
                f.interval_median, f.interval_max);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace tarvex::rig::cards

int main(int argc, char** argv) {
  int window = 300;
  std::string cases = "0 1 2 4 slow";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--window") == 0) window = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--cases") == 0) cases = argv[i + 1];
  }
  std::vector<std::string> list;
  std::istringstream in(cases);
  for (std::string c; in >> c;) list.push_back(c);
  return tarvex::rig::cards::Run(window, list);
}
