// ups_monitor.cc - the decision of the UPS state machine for one reading:
// contact, self test, battery time over, the transition table and the
// power-fail OFF watch. Events and the after-effects are in
// ups_monitor_events.cc, the reads and the pass in ups_monitor_pass.cc.
#include "ups_monitor.h"

#include <cstring>

#include "event_log.h"
#include "linked_control.h"
#include "ups_action.h"
#include "ups_group.h"
#include "ups_monitor_rules.h"

namespace tarvex::linked {
namespace {

// A boost or trim status counts as on line only with an input of at least this many volts. An
// unread input (kNoItem) passes the test, so the status is believed; a reading of 5 V is only
// logged, and the stored status stays.
constexpr int32_t kBoostTrimMinVolt = 10;  // below: a boost/trim reading is not believed
// OnBatteryRow switches the status to on battery only at a battery time of 2 or more. A battrun of
// 1 leaves the old status, although the unit is marked active. A self test's battery time of 0
// never switches it.
constexpr int32_t kMinBatteryRun = 2;      // seconds on battery before it counts
// Example: with LowTransferVolt 180, an input below 170 during a self test is taken as a real
// failure, and its battery time stands.
constexpr int32_t kSelfTestMargin = 10;    // volts below LowTransferVolt

// What the transition table decided.
struct Transition {
  // DecideUpsItem stores `status` into the item and bumps changeCounter only when `changed` is
  // set. A returned flag also asks for the power-on requests when everythingCon is nonzero.
  bool changed = false;
  int32_t status = 0;      // the status to store when changed
  bool returned = false;   // mains power returned (on line from another status)
};

// The end of a watch, in the wall seconds of `now`. Example: now 1000, sleep_or_off 360,
// LowBatteryRunTime 60, ShutoffDelay 30 give 1450.
int32_t WatchDeadline(const NetItemSnmp& u, const MonitorSettings& s) {
  return static_cast<int32_t>(s.now + s.sleep_or_off + u.LowBatteryRunTime + u.ShutoffDelay);
}

// Runs only when the sync-group values were asked for. When any of the five read values differs,
// all five are logged as new<-old and stored together.
void StoreScg(NetItemSnmp& u, const UpsReading& r, UpsEffects& fx) {
  if (!r.scg) return;
  if (r.scg_mgn != u.SCG_MGN_now || r.scg_onoff != u.SCGonoff || r.scg_psd != u.SCG_PSD ||
      r.scg_rbco != u.SCG_RBCO || r.scg_n != u.SCGN) {
    Say(fx, " [%s]SCG [%d %d %d %d %d]<-[%d %d %d %d %d]", u.name, r.scg_mgn, r.scg_onoff,
        r.scg_psd, r.scg_rbco, r.scg_n, u.SCG_MGN_now, u.SCGonoff, u.SCG_PSD, u.SCG_RBCO, u.SCGN);
    u.SCG_MGN_now = r.scg_mgn;
    u.SCGonoff = r.scg_onoff;
    u.SCG_PSD = r.scg_psd;
    u.SCG_RBCO = r.scg_rbco;
    u.SCGN = r.scg_n;
  }
  // The sync status is compared over the buffer less its last byte. It is copied cut to that
  // length, so u.SyncSts always stays terminated.
  if (strncmp(r.sync_sts, u.SyncSts, sizeof u.SyncSts - 1) != 0) {
    Say(fx, " [%s] Dsts=[%s]", u.name, r.sync_sts);
    snprintf(u.SyncSts, sizeof u.SyncSts, "%.*s", static_cast<int>(sizeof u.SyncSts - 1),
             r.sync_sts);
  }
}

// Missing answer: false, and the item's handling ends. Contact: true.
bool Contact(NetItem& t, int k, const UpsReading& r, const MonitorSettings& s, UpsEffects& fx) {
  NetItemSnmp& u = t.SnmpList[k];
  // Cleared on every reading, so a missing answer leaves inputOk 0. WarmUpStart requires inputOk 1
  // before it switches a device on.
  u.inputOk = 0;
  // A reader that reported done counts as contact even with fields unread. Otherwise the answer is
  // missing when either the status or the battery time is unread.
  const bool missing = r.result != 1 && (r.status == kNoItem || r.battrun == kNoItem);
  if (!missing) {
    // An input voltage that was not read says nothing about mains power.
    if (r.involt != kNoItem && r.involt >= u.LowTransferVolt) u.inputOk = 1;
    // The input voltage is stored only from a done read, although inputOk may be set from any read
    // value.
    if (r.result == 1) u.involt = r.involt;
    u.contactTime = static_cast<int32_t>(s.now);
    if (u.errorSince != 0) {
      Say(fx, " (%d)[%s][%s] SNMP contact!", k, u.name, u.IpAddress);
      u.errorSince = 0;
      ++t.changeCounter;
    }
    return true;
  }
  // A not-monitored item's silence is ignored, and its error clock never starts.
  if (u.action == kActionNotMonitored) return false;
  if (u.errorSince == 0) u.errorSince = static_cast<int32_t>(s.now);
  const int64_t silent = s.now - u.errorSince;
  // Silence is tolerated up to SnmpErrorTime seconds inclusive. Example: errorSince 100 and
  // SnmpErrorTime 30: at now 130 nothing happens, and at 131 the link error is raised.
  if (silent <= t.SnmpErrorTime) return false;
  const NetItemStorageBlock& sb = t.StorageBlock;
  // A UPS that last reported off on a storage setup (Storage 1) gets ErrWaitTime seconds of
  // silence before a link error.
  if (IsUps(u) && u.status == kUpsStatusOff && sb.Storage == 1 && silent < sb.ErrWaitTime) {
    if (sb.debugmode > 0) {
      Say(fx, " (%d)[%s][%s] Zenthora SNMP Link error cancel[time=%ld]", k, u.name, u.IpAddress,
          static_cast<long>(silent));
    }
    return false;
  }
  // Once in link error, the log line, the counter and the syslog event are not repeated.
  if (u.action == kActionLinkError) return false;
  Say(fx, " (%d)[%s][%s] SNMP Link error!", k, u.name, u.IpAddress);
  ++t.changeCounter;
  // actionSaved is what DecideUpsItem puts back at the next contact. Wait-device-on and warm-up-on
  // keep their action instead of becoming link error.
  u.actionSaved = u.action;
  if (u.action != kActionWaitDeviceOn && u.action != kActionWarmUpOn) u.action = kActionLinkError;
  u.active = 0;
  // The status takes the reading's, which may be the unread kNoItem.
  u.status = r.status;
  // The syslog event fires once. RestoreOnLine counts 99 as fired and clears it back to 0.
  if (u.errorLatch == 0) {
    Syslog(fx, YR_SLOG_SNMP_ERROR, UpsText(u));
    u.errorLatch = 99;
  }
  return false;
}

// A self test on battery is not a power failure, unless the input is
// really gone. Returns the battery time to believe.
int32_t SelfTest(int k, const NetItemSnmp& u, const UpsReading& r, UpsEffects& fx) {
  // Only a reading on battery, with battery time, a self-test cause and a read input can be a self
  // test. Returning 0 keeps OnBatteryRow from switching status and keeps the battery-time-over
  // check quiet.
  if (r.status != kUpsStatusOnBattery || r.battrun <= 0 || r.cause != kFailCauseSelfTest ||
      r.involt == kNoItem) {
    return r.battrun;
  }
  if (r.involt < u.LowTransferVolt - kSelfTestMargin) {
    Say(fx, " (%d)[%s][%s] involt < LowTransferVolt ", k, u.name, u.IpAddress);
    return r.battrun;
  }
  Say(fx, " (%d)[%s][%s] self-test!!", k, u.name, u.IpAddress);
  return 0;
}

// Ends a watch and resets the on-time. A UPS goes to normal. A device goes to normal only from
// wait-device-on, and otherwise to device-restored so that the power-on step switches it on.
void TimeoutToNormal(int k, NetItemSnmp& u, const char* ups_line, UpsEffects& fx) {
  u.onTime = 0;
  if (IsUps(u)) {
    Say(fx, ups_line, k, u.name, u.action);
    u.action = kActionNormal;
  } else {
    u.action = (u.action == kActionWaitDeviceOn) ? kActionNormal : kActionDeviceRestored;
  }
}

// Mains power is back: the action the output was waiting in decides.
void PowerReturned(NetItem& t, NetItemA& a, int k, int32_t old, const MonitorSettings& s,
                   UpsEffects& fx) {
  NetItemSnmp& u = t.SnmpList[k];
  // Power-fail actions are only logged and kept. A recovery watch first frees the servers left off
  // by the failure. Wait-device-on turns into device-restored only on a storage setup (Storage 1),
  // and otherwise stays.
  switch (u.action) {
    case kActionPowerFail:
    case kActionPowerFailWatch:
    case kActionPowerFailOff:
      Say(fx, " SNMP(%d)[%s]  [%d] -> ON? at SnmpAction_PowerFail[%d]", k, u.name, old, u.action);
      break;
    case kActionRecoveryWatch:
    case kActionSleepRecovery:
      ReleaseWaitingServers(t, a, k, s);
      if (IsUps(u)) {
        Say(fx, " SNMP(%d)[%s]  [%d](復帰監視) -> 復旧！", k, u.name, old);
        u.action = kActionNormal;
      } else {
        Say(fx, " SNMP(%d)[%s]  [%d](復帰監視) -> 連動装置復旧！", k, u.name, old);
        u.action = kActionDeviceRestored;
      }
      break;
    case kActionWaitDeviceOn:
      if (t.StorageBlock.Storage == 1) {
        Say(fx, " Zenthora SNMP(%d)[%s]  [%d] -> ON！", k, u.name, old);
        u.action = kActionDeviceRestored;
      }
      Say(fx, " SNMP(%d)[%s]  [%d] -> ON? at SnmpAction_Wait_ON_P_D", k, u.name, old);
      break;
    default:
      Say(fx, " SNMP(%d)[%s]  [%d] -> ON！", k, u.name, old);
      u.action = kActionNormal;
      break;
  }
  // A delayed power-fail switch-off of this failure must not carry over to
  // the next one.
  if (u.action == kActionNormal) u.PowerFailOffStartTime = 0;
}

Transition OnLineRow(NetItem& t, NetItemA& a, int k, int32_t st, const MonitorSettings& s,
                     UpsEffects& fx) {
  NetItemSnmp& u = t.SnmpList[k];
  const int32_t old = u.status;
  Transition tr{false, old, false};
  // The active flag is set even when the status is held back below.
  u.active = 1;
  // The first on-line reading of a device waiting to be switched on clears the wait. Every other
  // on-line reading marks onlineSeen as 2.
  if (u.onlineSeen == 0 && u.action == kActionWaitDeviceOn) {
    u.action = kActionNormal;
  } else {
    u.onlineSeen = 2;
  }
  // A device being switched on keeps its status until the power-on step
  // has cleared the action.
  if (u.action == kActionDeviceRestored || u.action == kActionWarmUpOn) return tr;
  tr.status = st;
  // A status that OnLineLike rejects means mains power is back. The watch timeout below is skipped
  // for this reading, and `returned` makes DecideUpsItem raise the power-on requests.
  if (!OnLineLike(old)) {
    PowerReturned(t, a, k, old, s, fx);
    tr.changed = true;
    tr.returned = true;
    return tr;
  }
  // On line, a watch ends once WatchOver says its deadline is over. Its timeout clears the
  // power-fail switch-off start in the same way as a power return.
  if (AnyOf(u.action, {kActionPowerFailWatch, kActionPowerFailOff, kActionRecoveryWatch,
                       kActionSleepOffWatch, kActionSleepRecovery, kActionWaitDeviceOn}) &&
      WatchOver(u.actionTimer, s.now)) {
    TimeoutToNormal(k, u, " SNMP(%d)[%s]  [%d](OFF監視) -timeout-> normal", fx);
    if (u.action == kActionNormal) u.PowerFailOffStartTime = 0;
    tr.changed = true;
  }
  // A change between statuses that OnLineLike accepts is logged and stored without the
  // power-return handling.
  if (st != old) {
    Say(fx, " SNMP(%d)[%s]  [%d] -> [%d]", k, u.name, old, st);
    tr.changed = true;
  }
  return tr;
}

Transition OnBatteryRow(NetItemSnmp& u, int k, int32_t battrun, const MonitorSettings& s,
                        UpsEffects& fx) {
  const int32_t old = u.status;
  Transition tr{false, old, false};
  u.active = 1;
  if (old != kUpsStatusOnBattery && battrun >= kMinBatteryRun) {
    Say(fx, " SNMP(%d)[%s]  [%d] -> onBattery", k, u.name, old);
    tr.status = kUpsStatusOnBattery;
    tr.changed = true;
  }
  // Without a running watch, there is nothing more to decide on battery.
  if (!AnyOf(u.action, {kActionPowerFailWatch, kActionPowerFailOff, kActionRecoveryWatch,
                        kActionSleepOffWatch, kActionSleepRecovery})) {
    return tr;
  }
  // On battery a watch without a deadline (restored from the status file,
  // or started by a storage sequence, which sets none) starts its deadline
  // now: ending it at once would have the action step pick the unit again
  // and command a card that is already switching off.
  if (u.actionTimer == 0) {
    u.actionTimer = WatchDeadline(u, s);
    return tr;
  }
  // Once the deadline has passed, the watch ends through TimeoutToNormal. `changed` stores
  // tr.status, which may still be the old status.
  if (TimerPassed(u.actionTimer, s.now)) {
    if (!IsUps(u)) {
      Say(fx, " SNMP(%d)[%s]  [%d](復帰監視) =timeout=> 連動装置復旧！2", k, u.name, old);
    }
    TimeoutToNormal(k, u, " SNMP(%d)[%s]  [%d](OFF監視) -timeout-> normal 2", fx);
    tr.changed = true;
  }
  return tr;
}

// Warm-up start of a linked device that is off and waits to be switched on.
void WarmUpStart(const NetItem& t, int k, NetItemSnmp& u, UpsEffects& fx) {
  // Acts only on a linked device that has auto return, a good input and is waiting to be switched
  // on.
  if (!IsDevice(u) || u.AutoReturnSw != 1 || u.inputOk != 1 || u.action != kActionWaitDeviceOn) {
    return;
  }
  // A warm-up number at or below the system's WarmUpNumberSt allows the switch-on at once.
  if (u.WarmUpNumber <= t.WarmUpNumberSt) {
    Say(fx, " SNMP(%d)[%s]  [%d] -> SW_ON SET MyUp(%d) SysUp(%d)", k, u.name, u.status,
        u.WarmUpNumber, t.WarmUpNumberSt);
    u.action = kActionDeviceRestored;
  }
  if (t.StorageBlock.Storage != 1) return;
  // Peers then the device itself, in the storage sequences' warm-up order.
  std::vector<int> order = ListIndexes(u.same, u.sameCount, kMaxSnmp, kMaxSame);
  order.push_back(k);
  std::vector<int> keys;
  for (int m : order) keys.push_back(t.SnmpList[m].WarmUpNumber);
  BubSort_Upper(keys.data(), order.data(), static_cast<int>(order.size()));
  int pos = 0;
  while (order[pos] != k) ++pos;
  // k starts when it comes first, or when the unit before it already reads as on line. Otherwise
  // it waits, and the log shows that unit's number, status and active flag.
  if (pos == 0 || OnLineLike(t.SnmpList[order[pos - 1]].status)) {
    Say(fx, " Zenthora SNMP(%d)[%s]  [%d] -> SW_ON SET", k, u.name, u.status);
    u.action = kActionWarmUpOn;
    return;
  }
  const NetItemSnmp& prev = t.SnmpList[order[pos - 1]];
  Say(fx, " Zenthora SNMP-ON wait...[%d][%d][%d][%d][%d][%d]", k, u.WarmUpNumber, order[pos - 1],
      prev.WarmUpNumber, prev.status, prev.active);
}

Transition OffRow(const NetItem& t, int k, NetItemSnmp& u, const UpsReading& r,
                  const MonitorSettings& s, UpsEffects& fx) {
  const int32_t old = u.status;
  Transition tr{false, old, false};
  u.active = 0;
  WarmUpStart(t, k, u, fx);
  if (s.TraceMode == 1 && (u.action == kActionRecoveryWatch || u.action == kActionWaitDeviceOn) &&
      u.inputOk == 1) {
    Say(fx, "UPS(%s) in:[%d]", u.name, r.involt);
  }
  // actionTimer takes the moment of going off, not a deadline.
  if (old != kUpsStatusOff) {
    u.upsOfftime = static_cast<int32_t>(s.now);
    u.actionTimer = u.upsOfftime;
    Say(fx, " SNMP(%d)[%s](action:%d)  [%d] -> OFF", k, u.name, u.action, old);
    tr = {true, kUpsStatusOff, false};
  }
  return tr;
}

Transition SleepRow(NetItemSnmp& u, int k, int32_t st, const MonitorSettings& s, UpsEffects& fx) {
  const int32_t old = u.status;
  u.active = 0;
  // A timed sleep turns power-fail actions into a recovery watch and an ordered sleep into a sleep
  // recovery. A sleep until power return always becomes a recovery watch. The action is set on
  // every such reading, not only on a change.
  if (st == kUpsStatusTimedSleeping) {
    if (AnyOf(u.action, {kActionPowerFail, kActionPowerFailWatch, kActionPowerFailOff,
                         kActionPartialPowerFail})) {
      u.action = kActionRecoveryWatch;
    } else if (u.action == kActionSleepOrdered || u.action == kActionSleepOffWatch) {
      u.action = kActionSleepRecovery;
    }
  } else {
    u.action = kActionRecoveryWatch;
  }
  if (old == st) return {false, old, false};
  u.upsOfftime = static_cast<int32_t>(s.now);
  if (st == kUpsStatusTimedSleeping) {
    Say(fx, " SNMP(%d)[%s]  [%d] -> Sleep : action ->[%d]", k, u.name, old, u.action);
  } else {
    Say(fx, " SNMP(%d)[%s]  [%d] -> PowerFailSleep", k, u.name, old);
  }
  return {true, st, false};
}

Transition DecideTransition(NetItem& t, NetItemA& a, int k, int32_t st, int32_t battrun,
                            const UpsReading& r, const MonitorSettings& s, UpsEffects& fx) {
  NetItemSnmp& u = t.SnmpList[k];
  const int32_t old = u.status;
  const bool boost_or_trim = st == kUpsStatusOnSmartBoost || st == kUpsStatusOnSmartTrim;
  if (st == kUpsStatusOnLine || (boost_or_trim && r.involt >= kBoostTrimMinVolt)) {
    return OnLineRow(t, a, k, st, s, fx);
  }
  if (boost_or_trim) {
    Say(fx, " SNMP(%d)[%s] is [%d]->[%d]?  but input is %d.... So...", k, u.name, old, st,
        r.involt);
    return {false, old, false};
  }
  switch (st) {
    case kUpsStatusOnBattery:
      return OnBatteryRow(u, k, battrun, s, fx);
    case kUpsStatusTimedSleeping:
    case kUpsStatusSleepingUntilPowerReturn:
      return SleepRow(u, k, st, s, fx);
    case kUpsStatusOff:
      return OffRow(t, k, u, r, s, fx);
    // A hardware-failure bypass is marked active. It gets its own log line and returns at once.
    case kUpsStatusHardwareFailureBypass:
      u.active = 1;
      if (old == st) return {false, old, false};
      Say(fx, " SNMP(%d)[%s]  [%d] -> HW Failure!", k, u.name, old);
      return {true, st, false};
    case kUpsStatusSoftwareBypass:
    case kUpsStatusSwitchedBypass:
      u.active = 1;
      break;
    // Other statuses leave the active flag as it was.
    default:
      break;
  }
  if (old == st) return {false, old, false};
  Say(fx, " SNMP(%d)[%s]  [%d] -> [%d]", k, u.name, old, st);
  return {true, st, false};
}

// The power-fail OFF watch: a switch-off that never shows ends after its
// deadline, so a later failure is handled anew.
void PowerFailOffWatch(NetItemSnmp& u, int k, int32_t old, Transition& tr,
                       const MonitorSettings& s, UpsEffects& fx) {
  // Only the power-fail watch is handled here. It is evaluated after the transition, so it can
  // override the active flag that the transition set.
  if (u.action != kActionPowerFailWatch) return;
  if (u.actionTimer == 0) u.actionTimer = WatchDeadline(u, s);
  // Until the deadline, the output is kept inactive, so no on-time accrues.
  if (!TimerPassed(u.actionTimer, s.now)) {
    u.active = 0;
    return;
  }
  u.onTime = 0;
  if (IsUps(u)) {
    Say(fx, " SNMP(%d)[%s](停電OFF監視) ->timeout clear!", k, u.name);
    u.action = kActionNormal;
  } else {
    Say(fx, " SNMP(%d)[%s](停電OFF監視) ->timeout clear?[Disk return]", k, u.name);
    // A device gets device-restored only when this reading left its status unchanged. `changed` is
    // set in both branches, so the status is stored and counted even when it did not change.
    if (tr.status == old) u.action = kActionDeviceRestored;
  }
  tr.changed = true;
}

}  // namespace

UpsEffects DecideUpsItem(NetItem& t, NetItemA& a, int k, const UpsReading& r,
                         const MonitorSettings& s) {
  UpsEffects fx;
  // An out-of-range index yields empty effects and touches nothing.
  if (!ValidIndex(k, kMaxSnmp)) return fx;
  NetItemSnmp& u = t.SnmpList[k];
  // Sync-group values are stored before the contact check, so they are kept even when the answer
  // is missing.
  StoreScg(u, r, fx);
  if ((s.DebugBits & 1) != 0) {
    Say(fx, " SNMP(%d)[%s] read(%d) sts=%d in=%d charge=%d run=%d temp=%d needs=%d cause=%d", k,
        u.name, r.result, r.status, r.involt, r.charge, r.battrun, r.temp, r.battery_needs,
        r.cause);
  }
  if (!Contact(t, k, r, s, fx)) return fx;
  int32_t battrun = SelfTest(k, u, r, fx);
  // On contact, a link-error or not-monitored action gives way to the action saved when the link
  // broke.
  if (u.action == kActionLinkError || u.action == kActionNotMonitored) {
    u.action = u.actionSaved;
    ++t.changeCounter;
  }
  int32_t st = r.status;
  // Battery time over: a status other than on battery is treated as on battery. Example:
  // Power_fail_wait 60, adjust_pp 5, adjust_mm 0: a battrun of 66 forces it, and 65 does not. The
  // log line appears only when the stored status was not already on battery.
  if (st != kUpsStatusOnBattery && battrun > u.Power_fail_wait + s.adjust_pp - s.adjust_mm) {
    if (u.status != kUpsStatusOnBattery) {
      Say(fx, " SNMP(%d)[%s]  [%d] -> [%d] but BatteryRunTime Over！", k, u.name, st,
          kUpsStatusOnBattery);
    }
    st = kUpsStatusOnBattery;
  }
  const int32_t old = u.status;
  Transition tr = DecideTransition(t, a, k, st, battrun, r, s, fx);
  PowerFailOffWatch(u, k, old, tr, s, fx);
  if (tr.changed) {
    u.status = tr.status;
    ++t.changeCounter;
  }
  if (tr.returned && s.everythingCon != 0) RaisePowerOnRequests(t, a, k, s, fx);
  // Events follow the status just stored, not the raw reading.
  RaiseStatusEvents(u, r, fx);
  KeepReadings(t, k, r, battrun, s, fx);
  return fx;
}

}  // namespace tarvex::linked
