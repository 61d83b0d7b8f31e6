// velkor_env.h - the UPS library's code started in-process for a test: a
// private install root with data/UPS and data/snmptrap, an snmp.vsk of the
// test's choosing, shortened SNMP time-outs, and the library's start and
// end around the test.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "temp_root.h"
#include "velkor_globals.h"

namespace velkor::test {

class VelkorEnv {
 public:
  // snmp_vsk: the [SNMP] lines (without the header); config_vsk: [Vesk] lines.
  explicit VelkorEnv(const std::string& snmp_vsk = "", const std::string& config_vsk = "",
                     int timeout_ms = 300) {
    root_.Write("data/UPS/.keep", "");
    root_.Write("data/snmptrap/.keep", "");
    if (!snmp_vsk.empty()) root_.Write("data/snmp.vsk", "[SNMP]\n" + snmp_vsk);
    if (!config_vsk.empty()) root_.Write("data/config.vsk", "[Vesk]\n" + config_vsk);
    setenv("TARVEX_SNMP_TIMEOUT_MS", std::to_string(timeout_ms).c_str(), 1);
    setenv("TARVEX_SNMP_RETRIES", "0", 1);
    velkor::LibInit();
  }
  ~VelkorEnv() {
    velkor::LibEnd();
    unsetenv("TARVEX_SNMP_TIMEOUT_MS");
    unsetenv("TARVEX_SNMP_RETRIES");
  }
  VelkorEnv(const VelkorEnv&) = delete;
  VelkorEnv& operator=(const VelkorEnv&) = delete;

  const tarvex::test::TempRoot& root() const { return root_; }
  // The messages (80-character fields, trailing blanks cut) of a ring log.
  std::vector<std::string> LogMessages(const std::string& rel = "data/velkor.log") const;
  // True when some message of the trace log contains `text`.
  bool Logged(const std::string& text) const;
  // The messages of a ring log under any install root.
  static std::vector<std::string> LogMessagesIn(const tarvex::test::TempRoot& root,
                                                const std::string& rel = "data/velkor.log");

 private:
  tarvex::test::TempRoot root_;
};

}  // namespace velkor::test
