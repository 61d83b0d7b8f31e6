// election_watch.h - what the election of a linked set looks like on the
// rig's wire: the status reports every server broadcasts (192 from the
// master), the action-data requests (194) the other servers send to the
// master they follow, and when a set has settled on one master. Shared by
// the election rig tests and the election benchmark.
// Threads: the helpers only read the observer (any thread).
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net_item_message.h"
#include "rig_observer.h"

namespace tarvex::rig::election {

// A status report: the broadcast of a server's own RunFlag (the type field),
// as against a request, an answer or one of the IPMI exchanges.
inline bool IsStatusReport(const Frame& f) {
  if (!f.is_message || !f.broadcast()) return false;
  const int32_t t = f.msg.type;
  return t != PAVYR_SNMP_REQUEST_ACTION && t != PAVYR_SNMP_REQUEST_OK &&
         !(t >= PAVYR_SNMP_REQUEST_ACTION_DATA && t <= PAVYR_IPMI_REQUEST_MAC_ANS_2) &&
         t != PAVYR_REQUEST_KEYFDDATA && t != PAVYR_REQUEST_INFO_SECOND;
}

inline FramePredicate StatusReportFrom(const std::string& address) {
  return [address](const Frame& f) { return f.src == address && IsStatusReport(f); };
}

inline FramePredicate MasterReport() {
  return [](const Frame& f) { return IsStatusReport(f) && f.msg.type == PAVYR_M_MASTER; };
}

inline FramePredicate MasterReportFrom(const std::string& address) {
  return [address](const Frame& f) {
    return f.src == address && IsStatusReport(f) && f.msg.type == PAVYR_M_MASTER;
  };
}

// An action-data request (194) from `from` to `to` ("" = to anyone).
inline FramePredicate ActionDataRequest(const std::string& from, const std::string& to = "") {
  return [from, to](const Frame& f) {
    return f.is_message && f.msg.type == PAVYR_SNMP_REQUEST_ACTION_DATA && f.src == from &&
           (to.empty() || f.dst == to);
  };
}


// The last status report of `address` seen so far (from `since` on).
inline std::optional<Frame> LastReport(const Observer& obs, const std::string& address,
                                       size_t since = 0) {
  std::vector<Frame> f = obs.Frames(StatusReportFrom(address), since);
  if (f.empty()) return std::nullopt;
  return f.back();
}

// The last frame from `speaker` (address, name) that makes `listener` take
// the speaker as alive: a status report, or an answer (202) to one of the
// listener's polls of the speaker's own record (the master's answers about
// itself restart the silence count as its reports do). Only frames seen on
// `segment` (-1: any).
inline std::optional<Frame> LastHeard(const Observer& obs, const std::string& speaker,
                                      const std::string& speaker_name, const std::string& listener,
                                      int segment = -1) {
  const std::vector<Frame> f = obs.Frames([&](const Frame& x) {
    if (x.src != speaker || (segment >= 0 && x.segment != segment)) return false;
    if (IsStatusReport(x)) return true;
    return x.is_message && x.msg.type == PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2 && x.dst == listener &&
           speaker_name == x.msg.name;
  });
  if (f.empty()) return std::nullopt;
  return f.back();
}

// The set has settled on `master`: it announced 192 from `since` on, no
// other master-capable server's latest report is 192, and each linked
// terminal's last `polls` action-data requests went to the master. (A
// terminal that knows no master sends each poll to every master-capable
// server at once, so two polls in a row to one server mean it follows it.)
struct SetShape {
  std::vector<std::string> capable;  // addresses of the master-capable servers
  std::vector<std::string> linked;   // addresses of the others
};

inline bool SettledOn(const Observer& obs, const SetShape& set, const std::string& master,
                      size_t since, size_t polls = 2) {
  if (obs.Count(MasterReportFrom(master), since) == 0) return false;
  // The latest report of every other master-capable server, in one pass.
  const std::vector<Frame> reports = obs.Frames([&](const Frame& f) {
    return f.src != master && IsStatusReport(f) &&
           std::find(set.capable.begin(), set.capable.end(), f.src) != set.capable.end();
  });
  std::vector<std::string> still_master;
  for (const Frame& f : reports) {
    const auto at = std::find(still_master.begin(), still_master.end(), f.src);
    if (f.msg.type == PAVYR_M_MASTER && at == still_master.end()) still_master.push_back(f.src);
    if (f.msg.type != PAVYR_M_MASTER && at != still_master.end()) still_master.erase(at);
  }
  if (!still_master.empty()) return false;
  const std::vector<Frame> asks = obs.Frames(
      [&](const Frame& f) {
        return f.is_message && f.msg.type == PAVYR_SNMP_REQUEST_ACTION_DATA &&
               std::find(set.linked.begin(), set.linked.end(), f.src) != set.linked.end();
      },
      since);
  for (const std::string& terminal : set.linked) {
    size_t seen = 0;
    for (auto it = asks.rbegin(); it != asks.rend() && seen < polls; ++it) {
      if (it->src != terminal) continue;
      if (it->dst != master) return false;
      ++seen;
    }
    if (seen < polls) return false;
  }
  return true;
}

// Waits (polling the observer) until the set has settled on `master`; the
// time it was first seen settled.
inline std::optional<RigClock::time_point> WaitSettled(const Observer& obs, const SetShape& set,
                                                       const std::string& master, size_t since,
                                                       std::chrono::milliseconds timeout,
                                                       size_t polls = 2) {
  const auto end = RigClock::now() + timeout;
  while (true) {
    if (SettledOn(obs, set, master, since, polls)) return RigClock::now();
    if (RigClock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// How long another server went on announcing 192 after `master`'s first 192
// from `since` on: 0 when none did (the hand-over took one exchange at
// most), negative values count as 0.
inline double DoubleMasterSeconds(const Observer& obs, const std::string& master, size_t since) {
  const std::vector<Frame> all = obs.Frames(MasterReport(), since);
  const auto first =
      std::find_if(all.begin(), all.end(), [&](const Frame& f) { return f.src == master; });
  if (first == all.end()) return 0;
  double worst = 0;
  for (const Frame& f : all) {
    if (f.src != master) worst = std::max(worst, Seconds(f.time - first->time));
  }
  return worst;
}

// Every address that announced 192 from `since` on, in order of first
// announcement.
inline std::vector<std::string> MasterSenders(const Observer& obs, size_t since) {
  std::vector<std::string> out;
  for (const Frame& f : obs.Frames(MasterReport(), since)) {
    if (std::find(out.begin(), out.end(), f.src) == out.end()) out.push_back(f.src);
  }
  return out;
}

}  // namespace tarvex::rig::election
