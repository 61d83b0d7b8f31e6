// ups_monitor_events.cc - the UPS state machine's events with their
// latches, the values it keeps from each reading, and the requests that
// follow a power return.
#include <cstdarg>
#include <cstdio>

#include "event_log.h"
#include "net_item_message.h"
#include "text_format.h"
#include "ups_action.h"
#include "ups_group.h"
#include "ups_monitor_rules.h"

namespace tarvex::linked {
namespace {

// Latches and counters use 99 for fired. Any value above 98 counts as fired, so a counter that
// keeps rising past 99 still reads as fired.
constexpr int32_t kLatched = 99;        // an event latch that has fired
constexpr int32_t kLatchFired = 98;     // a latch or counter above this has fired
// Example: a count of 0, 1, 2 across three readings fires on the third and jumps to 99. Later
// readings only raise it, so it never fires again until RestoreOnLine zeroes it.
constexpr int32_t kBoostTrimEvents = 2; // the reading after this many fires the event
// Out-of-range readings raise tempCount from 0 up to 4. The next out-of-range reading fires once
// and sets 99, which neither branch changes again.
constexpr int32_t kTempReadingsBeforeEvent = 4;
constexpr unsigned kEventBatteryReplace = 1434;
// Used only for the trace line of a nearly empty battery on battery power.
constexpr int32_t kLowChargePercent = 5;
constexpr int32_t kLowChargeInputVolt = 50;

// Both bounds are exclusive, and an unread temperature is never in range.
bool TempInRange(const NetItemSnmp& u, int32_t temp) {
  return temp != kNoItem && temp > u.LowTemp && temp < u.HighTemp;
}

// A counter that fires on its third reading since the restore.
void CountTowardsEvent(int32_t& count, const char* catalogue, const NetItemSnmp& u,
                       UpsEffects& fx) {
  const int32_t before = count++;
  if (before != kBoostTrimEvents) return;
  Syslog(fx, catalogue, UpsText(u));
  count = kLatched;
}

// Fires only from 0, so the event is sent once until the latch is cleared.
void Latch(int32_t& latch, const char* catalogue, const std::string& detail, UpsEffects& fx) {
  if (latch != 0) return;
  Syslog(fx, catalogue, detail);
  latch = kLatched;
}

void RestoreOnLine(NetItemSnmp& u, const UpsReading& r, UpsEffects& fx) {
  const bool any_fired = u.pfailLatch > kLatchFired || u.boostCount > kLatchFired ||
                         u.trimCount > kLatchFired || u.bypassFailLatch > kLatchFired ||
                         u.errorLatch > kLatchFired || u.bypassLatch > kLatchFired ||
                         u.tempCount > kLatchFired;
  // All the failure latches are cleared together, and only while a read temperature lies in range.
  if (any_fired && TempInRange(u, r.temp)) {
    Syslog(fx, YR_SLOG_SNMP_PFAIL_RESTORE, UpsText(u));
    u.pfailLatch = u.boostCount = u.trimCount = u.bypassFailLatch = 0;
    u.errorLatch = u.bypassLatch = u.tempCount = 0;
  }
  // The parting restore needs an active output. It asks for the sync return only when the
  // configured group number is set, equals the one read, and the unit is not an enabled member.
  if (u.partingLatch <= kLatchFired || u.active != 1) return;
  Syslog(fx, YR_SLOG_PARTING_RESTORE, UpsText(u));
  u.partingLatch = 0;
  if (u.SCG_MGN != 0 && u.SCG_MGN == u.SCG_MGN_now && u.SCGonoff != kSyncMemberEnabled) {
    Say(fx, " [%s] return to SCG!", u.name);
    fx.sync_return = true;
  }
}

void KeepTemperature(NetItemSnmp& u, int32_t temp, UpsEffects& fx) {
  // An unread temperature, or one equal to the last in-range one, changes nothing. Only a new
  // in-range reading resets the count.
  if (temp == kNoItem || temp == u.lastTemp) return;
  if (TempInRange(u, temp)) {
    u.lastTemp = temp;
    u.tempCount = 0;
    return;
  }
  if (u.tempCount < kTempReadingsBeforeEvent) {
    ++u.tempCount;
    return;
  }
  if (u.tempCount != kTempReadingsBeforeEvent) return;
  char range[96];
  snprintf(range, sizeof range, " now:%d deg C  configuration range(%d - %d)", temp, u.LowTemp,
           u.HighTemp);
  char line[768];
  snprintf(line, sizeof line, "%s(%s %s )\n", YR_SLOG_SNMP_TEMP, UpsText(u).c_str(), range);
  fx.syslog.push_back(line);
  u.tempCount = kLatched;
}

void KeepBatteryNeeds(NetItemSnmp& u, const UpsReading& r, UpsEffects& fx) {
  // Only a detailed read that changed the indicator acts. The event and its latch follow only a
  // change to replacement needed.
  if (!r.detailed || r.battery_needs == u.batteryNeeds) return;
  u.batteryNeeds = r.battery_needs;
  u.batteryLatch = 0;
  if (r.battery_needs == kBatteryReplaceNotNeeded) {
    Say(fx, "noBatteryNeedsReplacing");
  } else if (r.battery_needs == kBatteryReplaceNeeded) {
    fx.events.emplace_back(kEventBatteryReplace, UpsText(u));
    u.batteryLatch = kLatched;
    Say(fx, "batteryNeedsReplacing UPS(%s):[IP=%s] ", u.name, u.IpAddress);
  } else {
    Say(fx, "batteryneeds no Status1 UPS(%s):[IP=%s] ", u.name, u.IpAddress);
  }
}

bool FedByUps(const NetItem& t, const NetItemServer& srv) {
  for (int j : FeedingItems(srv)) {
    if (IsUps(t.SnmpList[j])) return true;
  }
  return false;
}

bool WaitsForPowerOn(int32_t run_flag) {
  return run_flag == PAVYR_M_POWER_FAIL_OFF || run_flag == PAVYR_POWEROFF_REQUEST ||
         run_flag == kRunFlagOffAfterPowerFail || run_flag == kRunFlagPendingReboot ||
         run_flag == PAVYR_M_REBOOT;
}

}  // namespace

void Say(UpsEffects& fx, const char* format, ...) {
  va_list args;
  va_start(args, format);
  fx.log.push_back(VFormatText(format, args));
  va_end(args);
}

// snprintf cuts the line at 767 characters.
void Syslog(UpsEffects& fx, const char* catalogue, const std::string& detail) {
  char line[768];
  snprintf(line, sizeof line, "%s(%s)\n", catalogue, detail.c_str());
  fx.syslog.push_back(line);
}

std::string UpsText(const NetItemSnmp& u) {
  char text[128];
  snprintf(text, sizeof text, " UPS(%s):[IP=%s] ", u.name, u.IpAddress);
  return text;
}

void RaiseStatusEvents(NetItemSnmp& u, const UpsReading& r, UpsEffects& fx) {
  switch (u.status) {
    case kUpsStatusOnBattery:
      Latch(u.pfailLatch, YR_SLOG_SNMP_PFAIL, UpsText(u), fx);
      break;
    case kUpsStatusOnSmartBoost:
      CountTowardsEvent(u.boostCount, YR_SLOG_SNMP_PFAIL_L, u, fx);
      break;
    case kUpsStatusOnSmartTrim:
      CountTowardsEvent(u.trimCount, YR_SLOG_SNMP_PFAIL_U, u, fx);
      break;
    case kUpsStatusSoftwareBypass:
    case kUpsStatusSwitchedBypass:
      Latch(u.bypassLatch, YR_SLOG_SNMP_PFAIL_M, UpsText(u) + "(Bypass)", fx);
      break;
    case kUpsStatusHardwareFailureBypass:
      Latch(u.bypassFailLatch, YR_SLOG_SNMP_PFAIL_M, UpsText(u) + "(BypassFail)", fx);
      break;
    case kUpsStatusOnLine:
      RestoreOnLine(u, r, fx);
      break;
    default:
      break;
  }
}

void KeepReadings(NetItem& t, int k, const UpsReading& r, int32_t battrun,
                  const MonitorSettings& s, UpsEffects& fx) {
  NetItemSnmp& u = t.SnmpList[k];
  KeepTemperature(u, r.temp, fx);
  KeepBatteryNeeds(u, r, fx);
  if (battrun != u.Battrun) {
    u.Battrun = battrun;
    ++t.changeCounter;
  }
  if (s.TraceMode == 1 && u.status == kUpsStatusOnBattery && r.charge < kLowChargePercent &&
      r.involt < kLowChargeInputVolt) {
    Say(fx, " SNMP(%d)[%s] low charge(%d) in(%d) Battrun(%d)", k, u.name, r.charge, r.involt,
        battrun);
  }
  // While active, the on-time grows by the wall time since the last reading. Example: base 1000
  // and now 1010 add 10. When inactive it resets to 0.
  if (u.active == 1) {
    // The first pass counts nothing, and a wall clock set back never makes
    // the output's on-time shrink.
    if (u.onTimeBase != 0 && s.now > u.onTimeBase) {
      u.onTime += static_cast<int32_t>(s.now - u.onTimeBase);
    }
  } else {
    u.onTime = 0;
  }
  // The base moves on every reading, so an inactive stretch is never counted later.
  u.onTimeBase = static_cast<int32_t>(s.now);
}

void ReleaseWaitingServers(NetItem& t, const NetItemA& a, int k, const MonitorSettings& s) {
  for (int i : FedServers(t.SnmpList[k])) {
    NetItemServer& srv = t.ServerList[i];
    // Only servers left off by the power failure are set to wait for power on.
    if (srv.RunFlag != kRunFlagOffAfterPowerFail && srv.RunFlag != PAVYR_M_POWER_FAIL_OFF) continue;
    // In an IPMI linkage mode a server with an IPMI position is powered on
    // by the IPMI monitor, not by its UPS.
    if (s.everythingCon != 0 && a.Ipmi[i].BoxID != kIpmiNotSet) continue;
    srv.RunFlag = kRunFlagWaitPowerOn;
  }
}

void RaisePowerOnRequests(NetItem& t, NetItemA& a, int k, const MonitorSettings& s,
                          UpsEffects& fx) {
  const NetItemSnmp& u = t.SnmpList[k];
  const std::vector<int> servers = IsUps(u) ? FedServers(u) : DeviceUsers(u);
  for (int i : servers) {
    NetItemServer& srv = t.ServerList[i];
    NetItemIpmi& ipmi = a.Ipmi[i];
    // Skipped: a server without an IPMI position that has its own SNMP items or no MAC address.
    if (ipmi.BoxID == kIpmiNotSet && (srv.snmpCount > 0 || ipmi.Mac[0] == '\0')) continue;
    // A linked device does not power on a server that a UPS also feeds.
    if (IsDevice(u) && FedByUps(t, srv)) continue;
    const int32_t before = srv.RunFlag;
    // A pending power-off request turns into off-after-power-fail. The decision below still uses
    // the RunFlag from before that change.
    if (before == PAVYR_POWEROFF_REQUEST) srv.RunFlag = kRunFlagOffAfterPowerFail;
    if (!WaitsForPowerOn(before)) continue;
    // An Ontime set in the future (other than the mains-return mark) defers the request.
    if (srv.Ontime != 0 && srv.Ontime != kOntimeMainsReturn && srv.Ontime > s.now) continue;
    if (srv.Ontime == kOntimeMainsReturn) {
      Say(fx, " (%d)(%s) [%d]->PowerFail-reboot request!", i, srv.name, before);
    } else {
      Say(fx, " (%d)(%s) [%d]->ON request! (%ld)(%ld)", i, srv.name, before,
          static_cast<long>(srv.Ontime), static_cast<long>(s.now));
    }
    srv.Ontime = static_cast<int32_t>(s.now);
    ipmi.IpmiCounter = 0;
    ipmi.IpmiState = kIpmiStateWaitPowerOn;
  }
  // The table is counted as changed even when no server was touched.
  ++t.changeCounter;
}

}  // namespace tarvex::linked
