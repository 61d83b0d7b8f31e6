// ups_monitor.h - the UPS monitoring state machine: one status read of an
// SNMP item turned into its output status, pending action, battery time,
// event latches and the requests that follow a power return.
// Owns: the per-item working fields of NetItemSnmp that the state machine
//       keeps (status, action, actionSaved, actionTimer, errorSince, the
//       latches, onTime, the SCG values read) and the decision that changes
//       them; CheckNetItemSnmpStatus is its extern "C" shell.
// Threads: the worker calls CheckNetItemSnmpStatus without mymutex. Each
//          item's card is read without the lock (a read can block for
//          seconds); the reading is then decided and applied under mymutex
//          (site kUpsMonitor), and the log lines, syslog events and the one
//          UPS command a decision can ask for are emitted after the lock is
//          released.
// Errors: a card that does not answer is tolerated for SnmpErrorTime
//         seconds, then marked as a link error (action 99) with one syslog
//         event; nothing is returned.
//
// DecideUpsItem is the whole rule set over an explicit table, so a test
// drives it with one reading per row on a virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net_item.h"
#include "pav_pc.h"

namespace tarvex::linked {

// One read of a card, as the status readers answer it. Every integer is
// kNoItem (99999) until read.
struct UpsReading {
  int32_t result = 0;  // 1: the reader reported done
  int32_t status = kNoItem;
  int32_t involt = kNoItem;
  int32_t charge = kNoItem;
  int32_t battrun = kNoItem;
  int32_t temp = kNoItem;           // degrees; kNoItem = not read
  int32_t battery_needs = kNoItem;  // replacement indicator; kNoItem = not read
  int32_t cause = kNoItem;          // line-fail cause (9 self test)
  bool detailed = false;            // the detailed reader answered the indicator
  bool scg = false;                 // the sync-group values below were asked
  int32_t scg_mgn = 0;
  int32_t scg_onoff = 0;
  int32_t scg_psd = 0;
  int32_t scg_rbco = 0;
  int32_t scg_n = 0;
  char sync_sts[65] = {};
};

// What the state machine takes from outside the table.
struct MonitorSettings {
  int64_t now = 0;                // wall seconds
  int32_t everythingCon = 0;      // IPMI linkage mode
  int32_t TraceMode = 0;
  uint8_t DebugBits = 0;
  int32_t sleep_or_off = 360;     // Sleep_or_Off_actionTime
  int32_t adjust_pp = 5;          // AdjustTimePP
  int32_t adjust_mm = 0;          // AdjustTimeMM
};

// What a decision asks the apply step to emit, in order.
struct UpsEffects {
  std::vector<std::string> log;      // main-log lines
  std::vector<std::string> syslog;   // whole syslog lines ("%s(%s)\n" formed)
  std::vector<std::pair<unsigned, std::string>> events;  // VeskEventLog id, text
  bool sync_return = false;          // SetUpsSyncActivebySnmp(address, 1)
};

// The reading that stands for this server's own UPS when CPort is not 9:
// done, on line, charge 100, no battery time, 25 degrees, input not read.
UpsReading OwnUpsReading();

// The presets of the sync-group read: the configured group number and the
// values stored so far, so a failed read leaves defined values.
UpsReading ScgPresets(const NetItemSnmp& u);

// Reads item `u` through the bound readers: the detailed reader when bound
// (then the sync-group values when that reader is bound and the read was
// done), else the plain reader with 25 degrees. Every output is preset.
// `between`, when given, is called between the two readers.
UpsReading ReadUpsCard(const UpsEntryTable* ups, const NetItemSnmp& u,
                       const std::function<void()>& between = nullptr);

// Applies one reading of item k to the table: contact and link error, self
// test, battery time over, the transition table, the power-fail OFF watch,
// the events, temperature, battery replacement, Battrun and onTime, and
// the power-on requests after a power return. Returns what to emit.
UpsEffects DecideUpsItem(NetItem& t, NetItemA& a, int k, const UpsReading& r,
                         const MonitorSettings& s);

// One pass over this cycle's quarter of the items (CheckNetItemSnmpStatus).
// `between_reads`, when given, is called before each call of a reader and
// after the last, with mymutex free (the worker keeps its status report on
// time there).
void RunUpsMonitorPass(const std::function<void()>& between_reads = nullptr);

}  // namespace tarvex::linked
