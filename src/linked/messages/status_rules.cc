// status_rules.cc - the request and status rules of the dispatcher.
#include "status_rules.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <initializer_list>

#include "bounded_text.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "pav_pc.h"
#include "set_roles.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

// Stored in wrongMaster when a wrong-master claim is first logged. Election logs and raises the
// event only while wrongMaster is 0, and NormalReport clears only this value, so each sender's
// wrong claim is reported once until it reports normal again.
inline constexpr int32_t kMark = 99;

// Linear membership test over a brace list; an empty list gives false.
bool In(int32_t v, std::initializer_list<int32_t> set) {
  for (int32_t x : set) {
    if (v == x) return true;
  }
  return false;
}

// Own record only when this server is in the set and q is its index; outside a set every request
// is treated as someone else's and only logged.
bool IsMe(const NetItem& t, int q) { return SelfInSet(t) && q == t.myIndex; }

unsigned Hex(int32_t v) { return static_cast<unsigned>(v); }

// Only two types get their own name; every other type prints as PAVYR_POWEROFF_REQUEST.
const char* OffReportName(int32_t type) {
  switch (type) {
    case PAVYR_M_POWER_OFF: return "PAVYR_M_POWER_OFF";
    case PAVYR_M_CLUSTER_SHUTDOWN: return "PAVYR_M_CLUSTER_SHUTDOWN";
    default: return "PAVYR_POWEROFF_REQUEST";
  }
}

// The name of record `index` for a log line ("" when it is no record).
FieldText<sizeof(NetItemServer::name)> NameOf(const NetItem& t, int32_t index) {
  // An index outside the table reads this zeroed buffer, so a param taken from a peer's message
  // never indexes ServerList.
  static const char kNone[sizeof(NetItemServer::name)] = {};
  return FieldText(ValidIndex(index, kMaxServers) ? t.ServerList[index].name : kNone);
}

// ---- requests ----------------------------------------------------------------

void PowerOffRequest(NetItem& t, const NetItemMessage& msg, const DispatchInput& in,
                     DispatchEffects& fx) {
  // sub is the requested shutdown kind; it becomes the shutdown request as it stands.
  const int32_t sub = msg.param;
  // The ICMB marker is read only under IPMI linkage; any other marker leaves fx.icmb as it was.
  if (in.ipmi_linkage) {
    const IcmbChoice choice = GetIcmbMarker(msg);
    if (choice == IcmbChoice::kByIpmi) {
      fx.icmb = choice;
      Logf(0, " POWER-OFF is ICMB control!");
    } else if (choice == IcmbChoice::kByOs) {
      fx.icmb = choice;
      Logf(0, " POWER-OFF is WinAPI!");
    }
  }
  fx.shutdown_request = sub;
  // Example: a power-fail off with cluster communication on is announced as
  // PAVYR_M_CLUSTER_SHUTDOWN; without it, or for any other sub, the announcement equals sub.
  fx.announce = (sub == PAVYR_M_POWER_FAIL_OFF && in.cluster_comm) ? PAVYR_M_CLUSTER_SHUTDOWN : sub;
  ++t.changeCounter;
}

// Linked devices wait for power-on once a power-fail order arrives.
void DevicesWaitForOn(NetItem& t) {
  // The first record with an empty address or name ends the walk, even if later slots are filled;
  // only types above kServerTypeLinked change, yet the counter is bumped even when none did.
  for (int k = 0; k < kMaxSnmp; ++k) {
    NetItemSnmp& u = t.SnmpList[k];
    if (FieldEmpty(u.IpAddress) || FieldEmpty(u.name)) break;
    if (u.type > kServerTypeLinked) u.action = kActionWaitDeviceOn;
  }
  Logf(0, " Request: ServerStatusCheck ");
  ++t.changeCounter;
}

// ---- status reports ------------------------------------------------------------

void TakeMaster(NetItem& t, int q) {
  // Bumping changeCounter here is what tells the rest of the daemon the office moved.
  t.MasterIndex = q;
  t.ServerList[q].RunFlag = PAVYR_M_MASTER;
  ++t.changeCounter;
}

// Handles a PAVYR_M_MASTER claim from q. Checks run in order: a record beyond ServerCount, no
// valid master yet, this server as master facing another claimant, and last a non-master deciding
// whether the current master still holds the office.
void Election(NetItem& t, const NetItemMessage& msg, int q, const DispatchInput& in,
              DispatchEffects& fx) {
  NetItemServer& s = t.ServerList[q];
  const FieldText name(s.name);
  // A record beyond the configured count only takes the flag: no master change and no counter
  // bump.
  if (q >= t.ServerCount) {
    s.RunFlag = PAVYR_M_MASTER;
    return;
  }
  if (!ValidIndex(t.MasterIndex, kMaxServers)) {
    Logf(q, "YRserver: Master is (%d)[%s]", q, name.c_str());
    TakeMaster(t, q);
    return;
  }
  if (q != t.MasterIndex && IAmMaster(t)) {
    // Example: master at index 2, claim from 1: index 1 wins and this server announces normal, or
    // not-running in the hand-over phase. A claim from 3 goes on to the checks below.
    if (q < t.MasterIndex || in.pav_status == kPhaseHandOver) {
      Logf(q, "YRserver: Master is (%d)[%s]", q, name.c_str());
      TakeMaster(t, q);
      fx.announce = in.pav_status == kPhaseHandOver ? kRunFlagNotRunning : kRunFlagNormal;
      return;
    }
    // On its way down a master reads 4 or 49 for its own last steps, yet
    // still commands its units and its peers' until it falls silent: a
    // higher index's claim is answered as by the master it still is (its
    // report tells 192, its record stays), or two masters would command
    // the same units.
    const int32_t own = OwnRecord(t).RunFlag;
    const bool going_down = own == PAVYR_POWEROFF_REQUEST || own == PAVYR_M_POWER_FAIL_OFF;
    // Going down and not holding the office: the claim is dropped without a log or an answer.
    if (going_down && !in.office_held) return;
    if (in.report_held) {
      // A master whose worker is stuck has stopped its report so that the
      // set elects another: it takes that one for master, follows its
      // orders, and is no master at its own shutdown. Its worker, if it
      // moves again, takes the office back as a lower index does.
      Logf(q, "YRserver: Master is (%d)[%s]", q, name.c_str());
      TakeMaster(t, q);
      fx.announce = kRunFlagNormal;
      return;
    }
    Logf(q, "YRserver: Master is Me! not (%d)[%s]", q, name.c_str());
    // param equal to q means the claimant names itself; a master going down answers with a report,
    // otherwise it announces PAVYR_M_MASTER again.
    if (msg.param == q) {
      if (going_down) {
        fx.report = true;
      } else {
        fx.announce = PAVYR_M_MASTER;
      }
      return;
    }
    // A claim naming another index is logged and raised as an event only the first time, via
    // kMark.
    if (s.wrongMaster != 0) return;
    s.wrongMaster = kMark;
    Logf(q, "Wrong Master found [(%d)(%s)]:Get[(%d)(%s)]", q, name.c_str(), msg.param,
         NameOf(t, msg.param).c_str());
    fx.wrong_master_event = true;
    SetField(fx.wrong_master_name, name.c_str());
    return;
  }
  // This server is not master: q replaces the recorded master only when that record no longer
  // shows PAVYR_M_MASTER; otherwise the claim is only traced.
  if (t.ServerList[t.MasterIndex].RunFlag != PAVYR_M_MASTER) {
    Logf(q, "YRserver: Master is Changed! (%d) -> (%d)[%s]", t.MasterIndex, q, name.c_str());
    TakeMaster(t, q);
    return;
  }
  if (in.trace) Logf(q, " Master is (%d). 0xc0 from (%d)[%s]", t.MasterIndex, q, name.c_str());
}

// Takes the ON time a report carries. Times more than kOnTimeRangeSeconds from the wall clock
// either way are dropped and clear the stored Ontime. A zero or unchanged time ends here, so the
// countdown below starts once per new time.
void OnTimeRule(NetItem& t, NetItemA& side, int q, const NetItemMessage& msg,
                const DispatchInput& in) {
  NetItemServer& s = t.ServerList[q];
  const int64_t now = in.wall_now;
  int64_t on = GetOnTime(msg);
  if (on > now + kOnTimeRangeSeconds) {
    Logf(static_cast<int>(on), "OnTime 1year after");
    on = 0;
    s.Ontime = 0;
  } else if (on < now - kOnTimeRangeSeconds) {
    Logf(static_cast<int>(on), "OnTime 1year before");
    on = 0;
    s.Ontime = 0;
  }
  if (on == 0 || on == s.Ontime) return;
  // A time already passed, or closer than kOnTimeMinAhead, is moved to now + kOnTimeMinAhead.
  if (on < now + kOnTimeMinAhead) {
    Logf(static_cast<int>(on), "ON予定時刻が過去？ 時刻補正...");
    on = now + kOnTimeMinAhead;
  }
  // Stored as 32 bits, the width the reports carry.
  s.Ontime = static_cast<int32_t>(on);
  const time_t at = static_cast<time_t>(on);
  struct tm local {};
  localtime_r(&at, &local);
  Logf(q, "YRserver: server(%d)[%s] Ontime (%04d/%02d/%02d_%02d:%02d:%02d)", q,
       FieldText(s.name).c_str(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
       local.tm_hour, local.tm_min, local.tm_sec);
  NetItemIpmi& a = side.Ipmi[q];
  if (in.ipmi_linkage && a.PowerOffTimer != 0 && a.PowerControl == 1) {
    // The countdown is twice the timer: a PowerOffTimer of 30 gives 60.
    a.OffCountdown = a.PowerOffTimer * 2;
    a.IpmiState = PAVYR_POWEROFF_REQUEST;
    Logf(q, "YRserver: server(%d)[%s] ICMB OFF countdown!(%d)", q, FieldText(s.name).c_str(),
         a.OffCountdown);
  }
  ++t.changeCounter;
}

// Stores an off-type report. A record at PAVYR_POWEROFF_REQUEST that now reports another type
// within kGhostSeconds of the previous hearing is ignored; a prev_heard_mono of 0 counts as
// INT32_MAX seconds, so that report is accepted.
void OffReport(NetItem& t, NetItemA& side, const NetItemMessage& msg, int q,
               const DispatchInput& in) {
  NetItemServer& s = t.ServerList[q];
  const int32_t type = msg.type;
  if (type != PAVYR_POWEROFF_REQUEST && s.RunFlag == PAVYR_POWEROFF_REQUEST) {
    const int64_t since = in.prev_heard_mono == 0
                              ? INT32_MAX
                              : static_cast<int64_t>(in.mono_now) - in.prev_heard_mono;
    if (since < kGhostSeconds) {
      if (in.trace) {
        Logf(q, " (%d)PAVYR_POWEROFF_REQUEST -> 0x%x !? This is ghost ![%ld]", q, Hex(type),
             static_cast<long>(since));
      }
      return;
    }
  }
  const FieldText name(s.name);
  if (type != s.RunFlag) {
    Logf(q, "YRserver: server(%d)[%s] = [0x%02x.%02x] ->[%s]", q, name.c_str(), Hex(s.RunFlag),
         Hex(s.request_RunFlag), OffReportName(type));
  }
  // Three cases: a record at power-fail off gets the mains-return mark instead of an ON time; a
  // record already marked drops to off-after-power-fail unless it is in one of the listed cluster
  // states; any other record takes the message's ON time.
  if (s.RunFlag == PAVYR_M_POWER_FAIL_OFF) {
    s.Ontime = kOntimeMainsReturn;
  } else if (s.Ontime == kOntimeMainsReturn) {
    if (!In(s.RunFlag, {PAVYR_M_CLUSTER_SHUTDOWN, kRunFlagClusterNormal, kRunFlagClusterPending,
                        kRunFlagClusterRequest, kRunFlagClusterStep68,
                        PAVYR_TANVERLOCK_DOWN_START_PF})) {
      Logf(q, "YRserver: server ?(%d)[%s] = [%s:FAIL_OFF]", q, name.c_str(), OffReportName(type));
      s.RunFlag = kRunFlagOffAfterPowerFail;
      ++t.changeCounter;
    }
  } else {
    OnTimeRule(t, side, q, msg, in);
  }
  // kRunFlagOffAfterPowerFail is kept against the reported type, so only a normal report takes the
  // record out of it.
  if (s.RunFlag != kRunFlagOffAfterPowerFail && s.RunFlag != type) {
    s.RunFlag = type;
    ++t.changeCounter;
  }
}

// The sender's UPS units go back to normal when it is up again.
void UpsReset(NetItem& t, int q) {
  const NetItemServer& s = t.ServerList[q];
  // snmpCount is capped at kMaxSnmp and each listed index is range-checked, so a bad count or
  // index cannot leave the table.
  const int n = s.snmpCount < kMaxSnmp ? s.snmpCount : kMaxSnmp;
  for (int j = 0; j < n; ++j) {
    const int32_t k = s.snmp[j];
    if (!ValidIndex(k, kMaxSnmp)) continue;
    NetItemSnmp& u = t.SnmpList[k];
    if (u.type != kItemTypeUps || u.action == kActionNormal) continue;
    // A unit waiting for its device stays waiting while its status is still unknown, off, sleeping
    // or no item.
    if (u.action == kActionWaitDeviceOn &&
        In(u.status, {kUpsStatusUnknown, kUpsStatusOff, kUpsStatusSleepingUntilPowerReturn, kNoItem})) {
      continue;
    }
    Logf(k, " SNMP[%d][%s] action(0x%02x) reset!", k, FieldText(u.IpAddress).c_str(), Hex(u.action));
    u.action = kActionNormal;
    ++t.changeCounter;
  }
}

void CommonStore(NetItem& t, const NetItemMessage& msg, int q, const DispatchInput& in,
                 DispatchEffects& fx) {
  NetItemServer& s = t.ServerList[q];
  const int32_t type = msg.type;
  const FieldText name(s.name);
  // A report looping back to this server's own master record never overwrites it.
  if (IsMe(t, q) && s.RunFlag == PAVYR_M_MASTER) {
    Logf(q, "YRserver: server(%d)[%s] ->[0x%02x]? I am Master!(cut)", q, name.c_str(), Hex(type));
    return;
  }
  if (type == s.RunFlag) return;
  Logf(q, "YRserver: server(%d)[%s] = [0x%02x.%02x] ->[0x%02x]", q, name.c_str(), Hex(s.RunFlag),
       Hex(s.request_RunFlag), Hex(type));
  if (in.vm_mainte &&
      In(type, {kRunFlagPendingReboot, kRunFlagClusterRequest, kRunFlagClusterAccepted})) {
    fx.gex_index = q;
    fx.gex_what = "ON";
  }
  // A record at PAVYR_POWEROFF_REQUEST keeps that flag, yet the counter is still bumped.
  if (s.RunFlag != PAVYR_POWEROFF_REQUEST) s.RunFlag = type;
  ++t.changeCounter;
}

void NormalReport(NetItem& t, NetItemA& side, const NetItemMessage& msg, int q,
                  const DispatchInput& in, DispatchEffects& fx) {
  NetItemServer& s = t.ServerList[q];
  const int32_t type = msg.type;
  const FieldText name(s.name);
  // Clears the sender's per-shutdown marks and log flags before anything is stored; a starting
  // report also drops its ON time, and a mains-return mark goes only once a power fail was logged.
  if (type == kRunFlagStarting) s.Ontime = 0;
  if (s.pfailLogged != 0 && s.Ontime == kOntimeMainsReturn) s.Ontime = 0;
  if (s.wrongMaster == kMark) {
    s.wrongMaster = 0;
    Logf(q, "Wrong Master -> normal [(%d)(%s)]:Get[(%d)(%s)]", q, name.c_str(), msg.param,
         NameOf(t, msg.param).c_str());
  }
  s.offLogged = 0;
  s.pfailLogged = 0;
  s.reportFlag2 = 0;
  s.reportFlag3 = 0;
  s.actionCheck = 0;
  s.actionCheck2 = 0;
  if (in.ipmi_linkage) {
    side.Ipmi[q].IpmiWork1 = 0;
    side.Ipmi[q].IpmiWork2 = 0;
  }
  if (s.request_RunFlag == kRunFlagWaitPowerOn) {
    Logf(q, " [%s] request_RunFlag[%d]: ON待ち クリア！", name.c_str(), type);
    s.request_RunFlag = type;
    ++t.changeCounter;
  }
  // Compared before the switch below rewrites RunFlag.
  if (type != s.RunFlag && in.vm_mainte) {
    // A host coming back may run on another pool server's hardware: the
    // IPMI monitor asks for its MAC again, and the pool check then sees it.
    side.Ipmi[q].LearntMac[0] = '\0';
    fx.gex_index = q;
    fx.gex_what = "OFF";
  }
  // For the off-waiting states RunFlag is set to the type here, so CommonStore stops at its
  // equality test without a log or ON effect; from PAVYR_UNFIXED, CommonStore does the store.
  switch (s.RunFlag) {
    case PAVYR_UNFIXED:
      UpsReset(t, q);
      break;
    case kRunFlagOffAfterPowerFail:
    case kRunFlagWaitPowerOn:
    case PAVYR_M_POWER_OFF:
    case PAVYR_M_CLUSTER_SHUTDOWN:
      Logf(q, " [%s][0x%02x]shutdown OFF待ち -> [0x%02x]", name.c_str(), Hex(s.RunFlag), Hex(type));
      UpsReset(t, q);
      s.RunFlag = type;
      ++t.changeCounter;
      break;
    case PAVYR_M_POWER_FAIL_OFF:
      Logf(q, " [%s]停電shutdown OFF待ち -> [0x%02x]?", name.c_str(), Hex(type));
      UpsReset(t, q);
      s.RunFlag = type;
      ++t.changeCounter;
      break;
    default:
      break;
  }
  CommonStore(t, msg, q, in, fx);
}

}  // namespace

// Requests acting on a record other than this server's own are only logged, and only when they
// differ from the record's RunFlag or request_RunFlag.
DispatchEffects RequestRules(NetItem& t, const NetItemMessage& msg, int q,
                             const DispatchInput& in) {
  DispatchEffects fx;
  NetItemServer& s = t.ServerList[q];
  const int32_t sub = msg.param;
  const FieldText name(s.name);
  if (!IsMe(t, q)) {
    if (sub != s.RunFlag || sub != s.request_RunFlag) {
      Logf(q, "YRserver: request for server(%d)[%s] [0x%02x.%02x] ->[0x%02x]", q, name.c_str(),
           Hex(s.RunFlag), Hex(s.request_RunFlag), Hex(sub));
    }
    return fx;
  }
  const bool master = IAmMaster(t);
  switch (sub) {
    // Console off always; under cluster linkage the request stops there. YRserverCheckPowerOff as
    // shown returns 1, so the reboot is announced.
    case PAVYR_M_REBOOT:
      fx.console_off = true;
      if (in.cluster_linked) return fx;
      fx.ctrl = true;
      fx.shutdown_request = PAVYR_M_REBOOT;
      fx.mode_reboot = true;
      Logf(q, "YRoptionPKG : [0x%02x.%02x] ->[PAVYR_M_REBOOT]", Hex(s.RunFlag),
           Hex(s.request_RunFlag));
      if (YRserverCheckPowerOff() == 1) {
        fx.announce = PAVYR_M_REBOOT;
        ++t.changeCounter;
      }
      return fx;
    // A non-master sends its devices to wait for power-on; a master only logs when in.pf is not 1.
    // Both go on to the off request.
    case PAVYR_M_POWER_FAIL_OFF:
      if (!master) {
        DevicesWaitForOn(t);
      } else if (in.pf != 1) {
        Logf(q, "YRserver: bad PAVYR_M_POWER_FAIL_OFF from server(%d)[%s]", q, name.c_str());
      }
      fx.pf = true;
      PowerOffRequest(t, msg, in, fx);
      return fx;
    // A master refuses a plain power-off order and returns no effects.
    case PAVYR_M_POWER_OFF:
      if (master) {
        Logf(q, "YRserver: bad data! : server(%d)[%s] != [0x%02x.%02x] ->[PAVYR_M_POWER_OFF(0x%02x)!?]",
             q, name.c_str(), Hex(s.RunFlag), Hex(s.request_RunFlag), Hex(sub));
        return fx;
      }
      fx.ctrl = true;
      PowerOffRequest(t, msg, in, fx);
      return fx;
    case PAVYR_M_OFF:
      fx.console_off = true;
      if (master) {
        // A master starts its own off countdown; any other server marks the worker round instead.
        t.offCountdown = kOffCountdownCycles;
      } else {
        fx.ctrl = true;
        t.workerRound = kWorkerRoundOffTaken;
      }
      fx.cluster_shutdown = in.cluster_linked;
      Logf(q, "YRserver: [0x%02x.%02x] ->[PAVYR_M_OFF] received", Hex(s.RunFlag),
           Hex(s.request_RunFlag));
      return fx;
    default:
      return fx;
  }
}

// Routes a status report by its type; every type not listed goes to CommonStore. The returned
// effects are left for the caller to act on.
DispatchEffects StatusRules(NetItem& t, NetItemA& side, const NetItemMessage& msg, int q,
                            const DispatchInput& in) {
  DispatchEffects fx;
  switch (msg.type) {
    case PAVYR_M_MASTER:
      Election(t, msg, q, in, fx);
      break;
    case PAVYR_M_POWER_OFF:
    case PAVYR_M_CLUSTER_SHUTDOWN:
    case PAVYR_POWEROFF_REQUEST:
      OffReport(t, side, msg, q, in);
      break;
    case kRunFlagStarting:
    case kRunFlagNormal:
    case kRunFlagClusterNormal:
      NormalReport(t, side, msg, q, in, fx);
      break;
    default:
      CommonStore(t, msg, q, in, fx);
      break;
  }
  return fx;
}

}  // namespace tarvex::linked
