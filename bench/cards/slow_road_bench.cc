// slow_road_bench - the mains-failure road with a card that answers late,
// on the rig.
//
//   slow_road_bench [--holds "0 1 2 5"] [--limit S]
//
// The set of tests/rig/roads_fixture.h: srva (the master) and srvb control
// terminals, srvc a linked terminal, all fed by ups1, whose card answers
// through a relay. For each hold (seconds), in a fresh rig: the set
// settles with a prompt card, the card then holds each request that long
// before its agent sees it, and its mains fails for good. Per hold one line:
//   RESULT <hold> <last shutdown> <card off> <claims>
// last shutdown: seconds from the failure to the last of the three
// servers' recorded shutdowns; card off: to the card's power-fail off
// (upsBasicControlConserveBattery 2); "-" when it did not come within S
// seconds (default 300); claims: announcements of 192 by a server other
// than srva meanwhile. The daemons and the UPS library are those of the
// build in TARVEX_BUILD_DIR. Needs root (namespaces) and snmpsim; not a
// test (bench/cards/road.sh).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "roads_fixture.h"

namespace tarvex::rig::roads {
namespace {

const std::vector<std::string> kAll = {"srva", "srvb", "srvc"};

std::string Figure(const std::optional<RigClock::time_point>& at, RigClock::time_point from) {
  if (!at) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", Seconds(*at - from));
  return text;
}

bool Road(double hold_s, int limit_s) {
  RigOptions o = RoadOptions({});
  o.card_relays = true;
  Rig rig(o);
  // srva, the lowest index, ends as the master even when srvb's worker
  // started first and announced itself for a moment.
  RigServer* master = &rig.server("srva");
  if (!rig.ok() || !rig.StartAll() || !WaitSettled(rig, *master, 90000)) {
    std::fprintf(stderr, "hold %g s: the set did not settle: %s\n%s\n", hold_s,
                 rig.error().c_str(), Explain(rig).c_str());
    return false;
  }
  RigCard& card = rig.card(0);
  card.SetRelayFaults({.hold_ms = static_cast<int>(hold_s * 1000)});
  const size_t mark = rig.observer().Mark();
  Mains mains(card);
  if (!mains.Fail()) {
    std::fprintf(stderr, "hold %g s: the card did not go on battery\n", hold_s);
    return false;
  }
  std::optional<RigClock::time_point> off;
  const auto at = WaitShutdowns(rig, kAll, limit_s * 1000, [&] {
    if (!off && CardNumber(card, kConserveBattery) == 2) off = RigClock::now();
    return off.has_value();
  });
  mains.StopClock();
  std::optional<RigClock::time_point> last;
  if (std::all_of(at.begin(), at.end(), [](const auto& t) { return t.has_value(); })) {
    last = *std::max_element(at.begin(), at.end());
  }
  const size_t claims = rig.observer().Count(
      [&](const Frame& f) {
        return f.is_message && f.msg.type == PAVYR_M_MASTER && f.src != master->address();
      },
      mark);
  std::printf("RESULT %g %s %s %zu\n", hold_s, Figure(last, mains.failed_at()).c_str(),
              Figure(off, mains.failed_at()).c_str(), claims);
  std::fflush(stdout);
  return true;
}

}  // namespace
}  // namespace tarvex::rig::roads

int main(int argc, char** argv) {
  std::string holds = "0 1 2 5";
  int limit = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--holds") == 0) holds = argv[i + 1];
    if (std::strcmp(argv[i], "--limit") == 0) limit = std::atoi(argv[i + 1]);
  }
  std::istringstream in(holds);
  int status = 0;
  for (double h; in >> h;) {
    if (!tarvex::rig::roads::Road(h, limit)) status = 1;
  }
  return status;
}
