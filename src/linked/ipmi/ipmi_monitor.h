// ipmi_monitor.h - the IPMI monitor: once a second it learns the IPMI
// identity of this server and of the linked servers through the outside
// IPMI library, follows their chassis power and ACPI states, powers a
// server off over ICMB when its power-off countdown ends, and wakes servers
// at their power-on time by Wake-on-LAN and chassis power-on.
// Owns: its own pass state (settings, scan cursor, once-only error marks);
//       the library binding through LinkIpmiLib.
// Threads: one thread, YrServerIPMIMonitor, started by start-up in an IPMI
//          linkage mode. Its read-modify-writes of netItem and netItem_a
//          take mymutex (sites kIpmiDiscovery, kIpmiStatusScan,
//          kIpmiPowerControl); no library call and no send is made with the
//          mutex held.
// Errors: library errors are logged (each kind once until a success) and
//         the next pass tries again; nothing is returned.
//
// Every outside effect goes through the linked seams (library entries,
// binding, Wake-on-LAN, syslog, sends) and the clock seam, so a test drives
// passes one by one on a virtual clock against a fake library.
#pragma once

#include <atomic>
#include <cstdint>

#include "ipmi_api.h"
#include "ipmi_rules.h"

namespace tarvex::linked {

class IpmiMonitor {
 public:
  // Logs the start, sets IpmiMonitorStep 1 and reads the settings.
  void Start();
  // One pass. False once the daemon is stopping (the library is released
  // then); the caller sleeps from then on.
  bool Pass();

  const IpmiSettings& settings() const { return settings_; }
  void set_settings(const IpmiSettings& s) { settings_ = s; }

 private:
  struct ScanPlan;
  // Local discovery (pass step 3).
  void Discover();
  bool DiscoverOnce(int own, uint8_t own_box);
  void AfterFailedDiscovery(bool in_set, uint8_t own_box);
  // Phase 1: the status of one server.
  void ScanOne();
  void LookUpServer(const ScanPlan& plan);
  void ReadServer(const ScanPlan& plan);
  // Phase 2: countdowns and wake-ups of every server.
  void PowerControl();
  void Progress(int phase, int step);

  IpmiSettings settings_;
  int last_scanned_ = kMaxServers - 1;
  bool error_logged_ = false;      // some discovery error was logged since the last success
  bool link_logged_ = false;
  bool map_logged_ = false;
  bool check_logged_ = false;
  bool read_logged_ = false;
};

// The thread's work: Start, passes until the daemon stops, then 100 s
// sleeps. `stop` ends it (tests); nullptr: never.
void RunIpmiMonitor(const std::atomic<bool>* stop);

// Reads the record of the library into the set's form (unit + 1).
void StoreIpmiIdentity(NetItemIpmi& a, const YrIpmiInfo& info);
YrIpmiInfo StoredIpmiInfo(const NetItemIpmi& a);

}  // namespace tarvex::linked
