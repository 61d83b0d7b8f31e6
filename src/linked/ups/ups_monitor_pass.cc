// ups_monitor_pass.cc - the reads of the UPS state machine and its pass over
// this cycle's quarter of the items: read without mymutex, decide and apply
// under it, emit the lines and the command after it.
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "daemon_log.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "pav_pc.h"
#include "ups_action.h"
#include "ups_commands.h"
#include "ups_monitor.h"

namespace tarvex::linked {
namespace {

// Runs one pass of the UPS state machine over every fourth SNMP item, starting at workerRound
// modulo four. For each item it copies the record under mymutex and reads the card without the
// lock. For this server's own first item, when CPort is not the SNMP port, it uses a fixed on-line
// reading instead. It then calls DecideUpsItem under the lock and emits the returned log, syslog,
// event and sync effects after releasing it. The optional callback runs before each card read,
// between the two detail reads and once at the end, so the caller can mark progress without
// holding the lock.
constexpr int kQuarters = 4;
constexpr int32_t kOwnUpsCharge = 100;
constexpr int32_t kDefaultTemperature = 25;  // what the plain reader cannot read
// SyncSts is copied with at most 64 characters, and snprintf keeps the reading's buffer terminated
// whatever the source holds.
constexpr size_t kSyncStsChars = 64;

// The clock and daemon settings DecideUpsItem needs; the pass takes this after the card read, so
// now is the time the reading finished.
MonitorSettings CurrentSettings() {
  MonitorSettings s;
  s.now = WallSeconds();
  s.everythingCon = pavyr->everythingCon;
  s.TraceMode = pavyr->TraceMode;
  s.DebugBits = pavyr->DebugBits;
  s.sleep_or_off = Sleep_or_Off_actionTime;
  s.adjust_pp = g_AdjustTimeP;
  s.adjust_mm = g_AdjustTimeM;
  return s;
}

// Emits in a fixed order: main-log lines, syslog lines, events, then the sync-return command for
// the item's address. It is called outside mymutex, so logging and the command never run under the
// lock.
void Emit(const UpsEffects& fx, const char* address) {
  for (const std::string& line : fx.log) daemon::Logf(0, "%s", line.c_str());
  for (const std::string& line : fx.syslog) Seams().syslog_line(line.c_str());
  for (const auto& ev : fx.events) Seams().event(ev.first, ev.second.c_str());
  if (fx.sync_return) UpsSyncActive(address, kSyncMemberEnabled);
}

// The first item of this server's own list, or -1.
int OwnFirstItem(const NetItem& t) {
  // Returns -1 when this server is not in the set, lists no UPS items, or its first entry is
  // outside the SNMP list.
  if (!SelfInSet(t)) return -1;
  const NetItemServer& me = t.ServerList[t.myIndex];
  if (me.snmpCount <= 0 || !ValidIndex(me.snmp[0], kMaxSnmp)) return -1;
  return me.snmp[0];
}

}  // namespace

// A fixed reading for the server's own UPS when it is not read over SNMP: result 1 (the value
// ReadUpsCard treats as success), on line, full charge, no battery runtime, default temperature
// and no input voltage.
UpsReading OwnUpsReading() {
  UpsReading r;
  r.result = 1;
  r.status = kUpsStatusOnLine;
  r.charge = kOwnUpsCharge;
  r.battrun = 0;
  r.temp = kDefaultTemperature;
  r.involt = kNoItem;
  r.cause = 0;
  return r;
}

// Starts a reading from the item's stored SCG values and sync status, so a reading without the
// third detail call keeps what the table already holds.
UpsReading ScgPresets(const NetItemSnmp& u) {
  UpsReading r;
  r.scg_mgn = u.SCG_MGN;
  r.scg_onoff = u.SCGonoff;
  r.scg_psd = u.SCG_PSD;
  r.scg_rbco = u.SCG_RBCO;
  r.scg_n = u.SCGN;
  snprintf(r.sync_sts, sizeof r.sync_sts, "%.*s", static_cast<int>(kSyncStsChars), u.SyncSts);
  return r;
}

UpsReading ReadUpsCard(const UpsEntryTable* ups, const NetItemSnmp& u,
                       const std::function<void()>& between) {
  UpsReading r = ScgPresets(u);
  // With no UPS library, only the presets come back.
  if (ups == nullptr) return r;
  char ip[sizeof u.IpAddress];
  snprintf(ip, sizeof ip, "%s", u.IpAddress);
  // The second detail call is preferred: it also reports temperature and battery replacement, and
  // it marks the reading as detailed.
  if (ups->GetUpsDetailStatusFromSnmp2 != nullptr) {
    r.detailed = true;
    r.result = ups->GetUpsDetailStatusFromSnmp2(ip, &r.status, &r.involt, &r.charge, &r.battrun,
                                                &r.temp, &r.battery_needs, &r.cause);
    // The SCG read is skipped when the first read did not return 1 or the library lacks the third
    // call.
    if (r.result != 1 || ups->GetUpsDetailStatusFromSnmp3 == nullptr) return r;
    if (between) between();
    // The library writes at least 65 bytes of output-state flags.
    char sts[130] = {};
    // The oversized buffer is seeded with the stored status, so flags the library leaves unwritten
    // keep their old values; it is cut back to 64 characters afterwards.
    memcpy(sts, r.sync_sts, sizeof r.sync_sts);
    r.scg = true;
    ups->GetUpsDetailStatusFromSnmp3(ip, &r.scg_mgn, &r.scg_onoff, &r.scg_psd, &r.scg_rbco,
                                     &r.scg_n, sts);
    snprintf(r.sync_sts, sizeof r.sync_sts, "%.*s", static_cast<int>(kSyncStsChars), sts);
    return r;
  }
  if (ups->GetUpsDetailStatusFromSnmp != nullptr) {
    // The older call has no temperature output, so the default is used.
    r.temp = kDefaultTemperature;
    r.result = ups->GetUpsDetailStatusFromSnmp(ip, &r.status, &r.involt, &r.charge, &r.battrun,
                                               &r.cause);
  }
  return r;
}

void RunUpsMonitorPass(const std::function<void()>& between_reads) {
  if (pavyr == nullptr) return;
  int round = 0;
  int count = 0;
  int own_first = -1;
  {
    MyMutexLock lock(mutex_site::kUpsMonitor);
    round = netItem.workerRound;
    // count is clamped to kMaxSnmp, so k never indexes past SnmpList.
    count = netItem.SnmpCount < kMaxSnmp ? netItem.SnmpCount : kMaxSnmp;
    own_first = OwnFirstItem(netItem);
  }
  // The start is made non-negative: round 7 gives 3, and round -1 gives ((-1 % 4) + 4) % 4 = 3, so
  // items 3, 7, 11 and so on are visited.
  for (int k = ((round % kQuarters) + kQuarters) % kQuarters; k < count; k += kQuarters) {
    NetItemSnmp item;
    {
      MyMutexLock lock(mutex_site::kUpsMonitor);
      item = netItem.SnmpList[k];
    }
    // An item with an empty address ends the whole pass, not just this item.
    if (item.IpAddress[0] == '\0') break;
    if (between_reads) between_reads();
    const UpsReading r = (k == own_first && pavyr->CPort != kCPortSnmp)
                             ? OwnUpsReading()
                             : ReadUpsCard(Seams().ups(), item, between_reads);
    const MonitorSettings s = CurrentSettings();
    UpsEffects fx;
    {
      MyMutexLock lock(mutex_site::kUpsMonitor);
      fx = DecideUpsItem(netItem, netItem_a, k, r, s);
    }
    Emit(fx, item.IpAddress);
  }
  if (between_reads) between_reads();
}

}  // namespace tarvex::linked

// The C entry point runs the pass with no progress callback.
extern "C" void CheckNetItemSnmpStatus(void) { tarvex::linked::RunUpsMonitorPass(); }
