// road_helpers.h - small pieces several rig roads share: reading one value
// of a daemon's INI-style files, the tail of a log, the storage leaf of a
// tree and a line of the power schedule.
// Owns: nothing. Threads: the caller's.
// Errors: IniValue returns "" for a missing section or key.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "rig.h"

namespace tarvex::rig {

// The value of `key` in the section `section` of an INI text (a status file
// names its sections by address), "" when not there.
inline std::string IniValue(const std::string& file, const std::string& section,
                            const std::string& key) {
  const std::string head = "[" + section + "]\n";
  const size_t at = file.find(head);
  if (at == std::string::npos) return "";
  const size_t end = file.find("\n[", at + head.size());
  // From the section's header line on, so the first key matches as well.
  const std::string body = file.substr(at + head.size() - 1, end - at - head.size() + 1);
  const size_t k = body.find("\n" + key + "=");
  if (k == std::string::npos) return "";
  const size_t from = k + key.size() + 2;
  const size_t eol = body.find('\n', from);
  return body.substr(from, eol == std::string::npos ? std::string::npos : eol - from);
}

// The last `max` lines of a log text without the main loop's
// once-a-second condition traces, for a failing road's message.
inline std::string TraceFreeTail(const std::string& text, size_t max) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    if (line.find("CheckCondition(") == std::string::npos &&
        line.find("Check(Ctrl:") == std::string::npos) {
      lines.push_back(line);
    }
  }
  std::string out;
  for (size_t i = lines.size() > max ? lines.size() - max : 0; i < lines.size(); ++i) {
    out += lines[i] + "\n";
  }
  return out;
}

// A storage device's UPS leaf (type 3) at card `card`: a short power-fail
// wait, no return of its own, switched back on by the master.
inline test::TreeLeaf StorageLeaf(const std::string& name, int card, int warm_up) {
  return {name, CardAddress(card), 3, 0,
          {{"PowerFailWatchTime", "5"},
           {"AutoReturn", "0"},
           {"AutoReturnSw", "1"},
           {"WarmUpNumber", std::to_string(warm_up)},
           {"WarmUpTime", "0"}}};
}

// A power schedule line ("OFF=2026/12/13-17:05") for the local minute
// that `minute` falls in.
inline std::string ScheduleLine(const char* what, time_t minute) {
  struct tm t {};
  localtime_r(&minute, &t);
  char line[64];
  std::snprintf(line, sizeof line, "%s=%04d/%02d/%02d-%02d:%02d\n", what, t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
  return line;
}

}  // namespace tarvex::rig
