// cards_fixture.h - a large linked set whose UPS cards misbehave, and what
// its election looks like meanwhile. Shared by the card fault roads and the
// card liveness benchmark.
//
// The set: 16 servers, srv01 and srv02 control terminals, srv03..srv16
// linked terminals, and 16 cards, each feeding every server (the rig's
// default tree: one group). Only the control terminals load the UPS
// library: each reads a quarter of the cards per two-second cycle (card k
// when the cycle's phase is k mod 4), so cards 0, 4, 8 and 12 (ups1, ups5,
// ups9, ups13) are read in the same cycles, and probes one card per cycle
// for the card information. Every worker starts after SleepTime 1 s;
// srv01, the lowest index, is the master.
// Threads: the test's own; the observer is read from it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "election_watch.h"
#include "faults_fixture.h"
#include "rig.h"
#include "road_helpers.h"
#include "snmp_codec.h"
#include "wait_and_count.h"

namespace tarvex::rig::cards {

inline constexpr int kServers = 16;
inline constexpr int kControlTerminals = 2;
inline constexpr int kCards = 16;
// One quarter of the read order.
inline const std::vector<int> kOneQuarter = {0, 4, 8, 12};
// A master-capable server takes a master that has not been heard this long
// as stopped.
inline constexpr double kCapableSilenceSeconds = 50;

inline std::string ServerName(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "srv%02d", i + 1);
  return name;
}

inline RigOptions LargeSet() {
  RigOptions o;
  o.cards = kCards;
  for (int i = 0; i < kServers; ++i) {
    ServerSpec s{ServerName(i), i < kControlTerminals ? kControl : kLinked, {}, {}, {}, {}};
    s.config = {{"SleepTime", "1"}};
    o.servers.push_back(s);
  }
  return o;
}

// The set with one card of its own for srv03, srv04 and srv05: the group
// folder holds srv01, srv02, srv06..srv16 and cards 0..14, each feeding
// those servers; a sub-group holds srv03..srv05 and card 15 (ups16, the
// last item of the read order), with the short wait of the fault roads
// (PowerFailWatchTime 5) and its power-fail off (AutoReturn 0).
inline constexpr int kOwnCard = 15;
inline const std::vector<std::string> kOwnCardServers = {"srv03", "srv04", "srv05"};

inline RigOptions SplitSet() {
  RigOptions o = LargeSet();
  const std::string group = "RigGroup";
  test::TreeBuilder t;
  t.SetRootKey("report_wait", "1");
  test::TreeGroup& g = t.AddGroup(group);
  const Keys settings = faults::GroupKeys(group);
  g.settings.assign(settings.begin() + 2, settings.end());
  const auto own = [](const std::string& name) {
    return std::find(kOwnCardServers.begin(), kOwnCardServers.end(), name) !=
           kOwnCardServers.end();
  };
  for (int i = 0; i < kServers; ++i) {
    if (own(ServerName(i))) continue;
    g.leaves.push_back({ServerName(i), ServerAddress(i), o.servers[i].role, 0, {}});
  }
  for (int c = 0; c < kCards; ++c) {
    if (c == kOwnCard) continue;
    g.leaves.push_back({"ups" + std::to_string(c + 1), CardAddress(c), 0, 0, {}});
  }
  // Settings node and the three kind folders come first.
  const std::string sub = std::string(linked::kNetworkSection) + "\\" + group + "\\OwnCard";
  g.folder_keys.push_back({faults::ItemKey(4), sub});
  const std::string terminals = sub + "\\" + linked::kFolderLinked;
  const std::string power = sub + "\\" + linked::kFolderPowerUnits;
  t.extra[sub] = {{"GroupName", "OwnCard"},
                  {"Item00", sub + "\\OwnCard"},
                  {"Item01", terminals},
                  {"Item02", power}};
  t.extra[sub + "\\OwnCard"] = faults::GroupKeys("OwnCard");
  Keys folder = {{"GroupName", "OwnCard"}};
  for (size_t i = 0; i < kOwnCardServers.size(); ++i) {
    const std::string& name = kOwnCardServers[i];
    const int index = std::stoi(name.substr(3)) - 1;
    folder.push_back({faults::ItemKey(static_cast<int>(i)), terminals + "\\" + name});
    t.extra[terminals + "\\" + name] = {{"name", name},
                                      {"IpAddress", ServerAddress(index)},
                                      {"type", "2"},
                                      {"message", name + " msg"}};
  }
  t.extra[terminals] = folder;
  const std::string ups = "ups" + std::to_string(kOwnCard + 1);
  t.extra[power] = {{"GroupName", "OwnCard"}, {"Item00", power + "\\" + ups}};
  t.extra[power + "\\" + ups] = {{"name", ups},
                                  {"IpAddress", CardAddress(kOwnCard)},
                                  {"type", "0"},
                                  {"message", ups},
                                  {"PowerFailWatchTime", "5"},
                                  {"AutoReturn", "0"}};
  o.tree = t.Ini();
  return o;
}

inline election::SetShape Shape(Rig& rig) {
  election::SetShape set;
  for (int i = 0; i < static_cast<int>(rig.size()); ++i) {
    (i < kControlTerminals ? set.capable : set.linked).push_back(rig.server(i).address());
  }
  return set;
}

// The last `max` records of a daemon's main ring log in the order written
// (the log wraps: its header holds the offset of the next record), without
// the once-a-second condition trace.
inline std::string RingLogTail(const RigServer& s, size_t max = 80) {
  const std::string text = s.Log();
  constexpr size_t kHeader = 9;
  size_t next = text.size() > kHeader ? std::strtoul(text.c_str(), nullptr, 10) : 0;
  if (next < kHeader || next > text.size()) next = kHeader;
  const std::string ordered = text.substr(next) + text.substr(kHeader, next - kHeader);
  return TraceFreeTail(ordered, max);
}

// Takes what the daemons sent to syslog so far. A capture's socket holds
// only a few datagrams (net.unix.max_dgram_qlen, 10 by default), and a
// daemon whose syslog() finds it full waits: long roads that raise events
// empty the captures as they go.
inline void DrainSyslogs(Rig& rig) {
  for (int i = 0; i < static_cast<int>(rig.size()); ++i) {
    if (rig.server(i).syslog() != nullptr) rig.server(i).syslog()->Lines(0, 0);
  }
}

// Waits `seconds`, emptying the syslog captures every second.
inline void SleepDraining(Rig& rig, double seconds) {
  const auto end = RigClock::now() + std::chrono::duration<double>(seconds);
  while (RigClock::now() < end) {
    DrainSyslogs(rig);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// election::WaitSettled, emptying the syslog captures while it waits.
inline bool WaitSettled(Rig& rig, const std::string& master, size_t since, double seconds) {
  const auto end = RigClock::now() + std::chrono::duration<double>(seconds);
  while (!election::SettledOn(rig.observer(), Shape(rig), master, since)) {
    if (RigClock::now() >= end) return false;
    DrainSyslogs(rig);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

// Starts every daemon and waits until the set has settled on srv01; false,
// with what the control terminals logged, when it does not.
inline bool StartSettled(Rig& rig, std::string* why) {
  if (!rig.ok() || !rig.StartAll()) {
    *why = rig.error();
    return false;
  }
  if (WaitSettled(rig, rig.server(0).address(), 0, 120)) return true;
  *why = "the set did not settle on srv01\n" + rig.observer().Dump(0, 100);
  for (int i = 0; i < kControlTerminals; ++i) {
    *why += "---- " + rig.server(i).name() + " log:\n" + RingLogTail(rig.server(i), 60);
  }
  return false;
}

// Every server's status file holds `master` as 192.
inline bool AllShowMaster(Rig& rig, const std::string& master, std::string* who = nullptr) {
  for (int i = 0; i < static_cast<int>(rig.size()); ++i) {
    const std::string file = rig.server(i).Read("data/yr_e_net_d.vsk");
    if (IniValue(file, rig.server(master).address(), "RunFlag") != "192") {
      if (who != nullptr) *who = rig.server(i).name();
      return false;
    }
  }
  return true;
}

// Waits up to `ms` until every server's status file holds `master` as
// 192, emptying the syslog captures meanwhile.
inline bool WaitAllShowMaster(Rig& rig, const std::string& master, int ms) {
  return test::WaitFor(
      [&] {
        DrainSyslogs(rig);
        return AllShowMaster(rig, master);
      },
      ms, 500);
}

// The 192 announcements of servers other than `master` from `since` on.
inline std::vector<Frame> OtherMasterClaims(const Observer& obs, const std::string& master,
                                            size_t since) {
  return obs.Frames(
      [&](const Frame& f) { return election::MasterReport()(f) && f.src != master; }, since);
}

// The longest time between two status reports of `address` from `since` on
// (and from the last one to now); the first gap counts from the last
// report before `since`.
inline double LongestReportGap(const Observer& obs, const std::string& address, size_t since) {
  const std::vector<Frame> r = obs.Frames(election::StatusReportFrom(address));
  double worst = 0;
  for (size_t i = 1; i < r.size(); ++i) {
    if (r[i].seq >= since) worst = std::max(worst, Seconds(r[i].time - r[i - 1].time));
  }
  if (!r.empty()) worst = std::max(worst, Seconds(RigClock::now() - r.back().time));
  return worst;
}

// Watches the set for `seconds`: true while `master` is never unheard for
// as long as its peers' silence limit, no other server claims 192 and every
// status file shows `master` as 192 (checked every 2 s). `why` tells the
// first thing that went wrong.
inline bool MasterHolds(Rig& rig, const std::string& master, double seconds, std::string* why) {
  const std::string address = rig.server(master).address();
  const size_t mark = rig.observer().Mark();
  const auto start = RigClock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (RigClock::now() < end) {
    const std::vector<Frame> claims = OtherMasterClaims(rig.observer(), address, mark);
    const std::string at = " after " + std::to_string(Seconds(RigClock::now() - start)) + " s";
    const double gap = LongestReportGap(rig.observer(), address, mark);
    if (gap >= kCapableSilenceSeconds) {
      *why = master + " unheard for " + std::to_string(gap) + " s" + at;
      return false;
    }
    if (!claims.empty()) {
      *why = "a claim of 192 while " + master + " lives" + at + ": " + claims[0].Describe();
      return false;
    }
    std::string who;
    if (!AllShowMaster(rig, master, &who)) {
      *why = who + "'s status file does not show " + master + " as master" + at;
      return false;
    }
    DrainSyslogs(rig);
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  return true;
}

// The reads `server` made of the cards at `cards` from `since` on (the
// observer must keep port 161): each run of its requests to one card that
// one call of a status reader or one probe made (they begin with the output
// state and the system description), retransmissions included, from the
// first request to the last answer (or to one time-out interval, 1 s, after
// a last request left unanswered).
struct CardRead {
  std::string card;
  std::string first_oid;   // of the first request: tells a status read from a probe
  std::string second_oid;  // of the next request ("" when none)
  RigClock::time_point start, end;
  double seconds() const { return Seconds(end - start); }
};

inline std::vector<CardRead> CardReads(const Observer& obs, const std::string& server,
                                       const std::vector<std::string>& cards, size_t since) {
  const auto is_card = [&](const std::string& a) {
    return std::find(cards.begin(), cards.end(), a) != cards.end();
  };
  const std::vector<Frame> f = obs.Frames(
      [&](const Frame& x) {
        return (x.src == server && x.dport == 161) || (x.dst == server && x.sport == 161);
      },
      since);
  std::vector<CardRead> reads;
  std::string current;  // the card of the open run, "" when the last request went elsewhere
  bool answered = false;
  int64_t last_id = -1;
  for (const Frame& x : f) {
    if (x.src == server) {
      cardsim::Message m;
      const std::string wire(x.payload.begin(), x.payload.end());
      const bool known = cardsim::DecodeMessage(wire, &m) && !m.binds.empty();
      const std::string oid = known ? m.binds[0].oid : "";
      // Each reader's call and each probe begins with its own first object.
      const bool first = known && m.request_id != last_id &&
                         (oid == cardsim::UpsOid(".11.1.1.0") || oid == "1.3.6.1.2.1.1.1.0");
      last_id = known ? m.request_id : -1;
      if (x.dst != current || first) {
        if (!current.empty() && !answered) reads.back().end += std::chrono::seconds(1);
        current = is_card(x.dst) ? x.dst : "";
        if (!current.empty()) reads.push_back({current, oid, "", x.time, x.time});
      } else if (!current.empty() && reads.back().second_oid.empty() &&
                 oid != reads.back().first_oid) {
        reads.back().second_oid = oid;
      }
      if (!current.empty()) reads.back().end = x.time;
      answered = false;
    } else if (!current.empty() && x.src == current) {
      reads.back().end = x.time;
      answered = true;
    }
  }
  if (!current.empty() && !answered) reads.back().end += std::chrono::seconds(1);
  return reads;
}

}  // namespace tarvex::rig::cards
