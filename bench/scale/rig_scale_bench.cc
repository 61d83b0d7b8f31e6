// A linked set at scale in the rig: N daemons, C snmpsim cards, one group.
//
//   rig_scale_bench <servers> <cards> [idle window in seconds, default 120]
//
// Server 0 is the only control terminal (the master), the others linked
// terminals; every server is fed by the group's UPS units (the rig's
// default tree). The observer on the bridge stamps every message on the
// set's port and every SNMP request to a card. Printed:
//   - start-up: until every daemon reached its main loop, and until the
//     master is ready;
//   - idle window: per daemon CPU ms/min (all threads, schedstat),
//     wake-ups/s (context switches of all threads), PSS and peak RSS
//     (VmHWM), as median / max and total over the daemons;
//   - the worker's 2-second cycle: the master reads a quarter of the cards
//     per cycle, so the time between the starts of two reads of a card is
//     four cycles (8 s); its spread (min, median, p95, max over all cards)
//     over the window; and per server the time between two of its status
//     reports on the wire (min, median, p95, max over all servers);
//   - power failure: every card goes on battery at once (a minute into
//     the failure already, past every wait); the time from there to each
//     fed server's shutdown (its sandbox's recorder of `shutdown`), median,
//     p95 and max, and how many of them got there within 5 minutes.
// Not a test and not run by ctest: bench/scale/run.sh builds and runs it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rig.h"
#include "temp_root.h"

namespace {

using namespace tarvex;
using namespace tarvex::rig;

const std::string kOutputStatus = cardsim::UpsOid(".4.1.1.0");
const std::string kTimeOnBattery = cardsim::UpsOid(".2.1.2.0");
const std::string kInputVoltage = cardsim::UpsOid(".3.2.1.0");
const std::string kFailCause = cardsim::UpsOid(".3.2.5.0");
constexpr int kOnBattery = 3;


double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t at = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::string Spread(const std::vector<double>& v) {
  char text[160];
  snprintf(text, sizeof text, "min %.2f median %.2f p95 %.2f max %.2f (n=%zu)", Quantile(v, 0),
           Quantile(v, 0.5), Quantile(v, 0.95), Quantile(v, 1), v.size());
  return text;
}

long Field(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size());
}

// One daemon's counters, summed over its processes and their threads.
struct Usage {
  long switches = 0;
  long long run_ns = 0;
  long pss_kb = 0;
  long hwm_kb = 0;
};

Usage Sample(RigServer& s) {
  Usage u;
  for (pid_t pid : s.DaemonPids()) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> tasks;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(proc + "/task", ec)) {
      tasks.push_back(e.path().filename().string());
    }
    for (const std::string& t : tasks) {
      const std::string st = test::ReadFile(proc + "/task/" + t + "/status");
      u.switches += Field(st, "\nvoluntary_ctxt_switches:") + Field(st, "\nnonvoluntary_ctxt_switches:");
      u.run_ns += std::atoll(test::ReadFile(proc + "/task/" + t + "/schedstat").c_str());
    }
    u.pss_kb += Field(test::ReadFile(proc + "/smaps_rollup"), "\nPss:");
    u.hwm_kb += Field(test::ReadFile(proc + "/status"), "\nVmHWM:");
  }
  return u;
}

bool IsSnmpRequest(const Frame& f) { return f.dport == 161; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <servers> <cards> [idle seconds]\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int c = std::atoi(argv[2]);
  const int window = argc > 3 ? std::atoi(argv[3]) : 120;
  if (n < 1 || n > 130 || c < 1 || c > 130) {
    fprintf(stderr, "servers 1..130, cards 1..130\n");
    return 2;
  }
  RigOptions o;
  for (int i = 0; i < n; ++i) {
    char name[16];
    snprintf(name, sizeof name, "s%03d", i);
    o.servers.push_back({name, i == 0 ? kControl : kLinked, {{"TraceMode", "OFF"}}, {}, {}, {}});
  }
  o.cards = c;
  o.syslog = false;
  o.observe_ports = {6000, 161};
  {
    test::TreeBuilder t = DefaultTree(o);
    o.tree = t.Ini();
  }
  const auto t_rig = RigClock::now();
  Rig rig(o);
  if (!rig.ok()) {
    fprintf(stderr, "rig: %s\n", rig.error().c_str());
    return 1;
  }
  const double bring_up = Seconds(RigClock::now() - t_rig);
  const auto t_start = RigClock::now();
  if (!rig.StartAll(600000)) {
    fprintf(stderr, "start: %s\n", rig.error().c_str());
    return 1;
  }
  const double all_running = Seconds(RigClock::now() - t_start);
  RigServer& master = rig.server(0);
  if (!master.WaitForLog(" I am Master or PowerFail Sub-Master. ready...", 600000)) {
    fprintf(stderr, "no master:\n%s\n", master.Log().c_str());
    return 1;
  }
  const double master_ready = Seconds(RigClock::now() - t_start);
  printf("%d daemons, %d cards: rig up %.1f s, all daemons in their main loop %.1f s, master ready %.1f s\n",
         n, c, bring_up, all_running, master_ready);
  fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(30));

  // ---- idle window ----
  std::vector<Usage> before;
  for (int i = 0; i < n; ++i) before.push_back(Sample(rig.server(i)));
  const size_t mark = rig.observer().Mark();
  const auto w0 = RigClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  const double w = Seconds(RigClock::now() - w0);
  std::vector<double> cpu, wake, pss, hwm;
  double cpu_total = 0, pss_total = 0;
  for (int i = 0; i < n; ++i) {
    const Usage a = Sample(rig.server(i));
    cpu.push_back(static_cast<double>(a.run_ns - before[static_cast<size_t>(i)].run_ns) / 1e6 * 60 / w);
    wake.push_back(static_cast<double>(a.switches - before[static_cast<size_t>(i)].switches) / w);
    pss.push_back(static_cast<double>(a.pss_kb));
    hwm.push_back(static_cast<double>(a.hwm_kb));
    cpu_total += cpu.back();
    pss_total += pss.back();
  }
  const size_t end_mark = rig.observer().Mark();
  printf("idle %.0f s, per daemon:\n", w);
  printf("  CPU ms/min   %s, all daemons %.1f\n", Spread(cpu).c_str(), cpu_total);
  printf("  wake-ups/s   %s\n", Spread(wake).c_str());
  printf("  PSS kB       %s, all daemons %.0f\n", Spread(pss).c_str(), pss_total);
  printf("  peak RSS kB  %s\n", Spread(hwm).c_str());

  // Reads of each card by the master: bursts of requests less than 1 s apart.
  std::map<std::string, std::vector<RigClock::time_point>> requests;
  std::map<std::string, std::map<int32_t, std::vector<RigClock::time_point>>> reports;
  size_t snmp_requests = 0, messages = 0;
  for (const Frame& f : rig.observer().Frames(nullptr, mark)) {
    if (f.seq >= end_mark) break;
    if (IsSnmpRequest(f)) {
      requests[f.dst].push_back(f.time);
      ++snmp_requests;
    } else if (f.is_message && f.dport == 6000) {
      reports[f.src][f.msg.type].push_back(f.time);
      ++messages;
    }
  }
  std::vector<double> read_gaps;
  for (auto& [card, times] : requests) {
    std::vector<RigClock::time_point> starts = {times.front()};
    for (size_t k = 1; k < times.size(); ++k) {
      if (Seconds(times[k] - times[k - 1]) >= 1.0) starts.push_back(times[k]);
    }
    for (size_t k = 1; k < starts.size(); ++k) read_gaps.push_back(Seconds(starts[k] - starts[k - 1]));
  }
  printf("  cards read: %zu of %d, %.1f SNMP requests/min in all\n", requests.size(), c,
         static_cast<double>(snmp_requests) * 60 / w);
  printf("  time between two reads of a card (4 worker cycles, nominal 8 s): %s\n",
         Spread(read_gaps).c_str());
  // Each server's most frequent message kind: the time between two of them.
  std::vector<double> report_gaps;
  std::map<int32_t, int> kinds;
  for (auto& [src, by_type] : reports) {
    const std::vector<RigClock::time_point>* most = nullptr;
    int32_t type = 0;
    for (auto& [t, times] : by_type) {
      if (most == nullptr || times.size() > most->size()) most = &times, type = t;
    }
    ++kinds[type];
    for (size_t k = 1; k < most->size(); ++k) report_gaps.push_back(Seconds((*most)[k] - (*most)[k - 1]));
  }
  printf("  messages on the set's port: %.1f/min; %zu servers sent; each server's most frequent kind",
         static_cast<double>(messages) * 60 / w, reports.size());
  for (auto& [t, count] : kinds) printf(" 0x%02x(x%d)", static_cast<unsigned>(t), count);
  printf(", time between two: %s\n", Spread(report_gaps).c_str());
  fflush(stdout);

  // ---- power failure ----
  const auto t_fail = RigClock::now();
  for (int k = 0; k < c; ++k) {
    RigCard& card = rig.card(k);
    if (!card.SetNumber(kInputVoltage, 0) || !card.SetNumber(kFailCause, 3) ||
        !card.SetNumber(kTimeOnBattery, 6000) || !card.SetNumber(kOutputStatus, kOnBattery)) {
      fprintf(stderr, "card %d: set failed\n", k);
    }
  }
  const double flip_took = Seconds(RigClock::now() - t_fail);
  std::vector<double> down(static_cast<size_t>(n), -1);
  int done = 0;
  while (done < n && Seconds(RigClock::now() - t_fail) < 300) {
    for (int i = 0; i < n; ++i) {
      if (down[static_cast<size_t>(i)] >= 0) continue;
      if (!rig.server(i).ShutdownCommands().empty()) {
        down[static_cast<size_t>(i)] = Seconds(RigClock::now() - t_fail);
        ++done;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<double> got;
  for (double d : down) {
    if (d >= 0) got.push_back(d);
  }
  printf("power failure (all %d cards set in %.2f s): %d of %d servers shut down within 300 s; "
         "seconds from the failure: %s\n",
         c, flip_took, done, n, Spread(got).c_str());
  if (done < n) {
    for (int i = 0; i < n; ++i) {
      if (down[static_cast<size_t>(i)] < 0) printf("  no shutdown: %s\n", rig.server(i).name().c_str());
    }
  }
  return done == n ? 0 : 3;
}
