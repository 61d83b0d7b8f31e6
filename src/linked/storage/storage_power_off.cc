// storage_power_off.cc - the device power-fail sequence of a UPS that feeds
// a linked device (PowerOffMDisk) and the storage power-off after the cache
// flush (PowerOffMDisk_Zenthora). Both run in the action step, mymutex held;
// the requests to the user servers and the flush's exchanges are made with
// the mutex released. While the storage sleep thread works on the device's
// units, or another caller (the OS shutdown's action steps run beside the
// worker's) is in the power-off of the same device, both wait (return 0)
// and leave the units to it.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "clock.h"
#include "daemon_log.h"
#include "event_log.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "storage_sequences.h"
#include "storage_zenthora.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

constexpr int kSite = mutex_site::kStoragePowerOff;
constexpr char kNoAddress[] = "0.0.0.0";

int Clamp(int32_t count, int max) { return count < 0 ? 0 : count > max ? max : count; }

void LogItem(const char* format, int k) {
  const NetItemSnmp& u = netItem.SnmpList[k];
  Logf(k, format, k, u.name, u.IpAddress);
}

std::vector<int> Users(const NetItemSnmp& dev) {
  std::vector<int> users;
  for (int n = 0; n < Clamp(dev.userCount, kMaxServers); ++n) {
    if (ValidIndex(dev.user[n], kMaxServers)) users.push_back(dev.user[n]);
  }
  return users;
}

// The type-0 UPS units of server s.
std::vector<int> ServerUps(int s) {
  std::vector<int> list;
  const NetItemServer& server = netItem.ServerList[s];
  for (int m = 0; m < Clamp(server.snmpCount, kMaxSnmp); ++m) {
    const int32_t k = server.snmp[m];
    if (ValidIndex(k, kMaxSnmp) && netItem.SnmpList[k].type == kItemTypeUps) list.push_back(k);
  }
  return list;
}

// Who is in the power-off of a device: set on every unit of the device
// (peers and self) while a caller is in its power-off.
std::atomic<int32_t> g_off_busy[kMaxSnmp];

// The units whose part in a power-off is done (NoteSettled); mymutex held.
int64_t g_settled_until[kMaxSnmp];

// One power-off per device at a time: the caller claims the device's units;
// a second caller that finds one of them claimed passes the device over.
class DeviceClaim {
 public:
  DeviceClaim() = default;
  DeviceClaim(const DeviceClaim&) = delete;
  DeviceClaim& operator=(const DeviceClaim&) = delete;
  ~DeviceClaim() { Release(); }

  // mymutex held (the peers are read from netItem).
  bool Take(int index) {
    std::vector<int> units = PeersAndSelf(netItem, index);
    std::sort(units.begin(), units.end());
    units.erase(std::unique(units.begin(), units.end()), units.end());
    for (int k : units) {
      int32_t free = 0;
      if (!g_off_busy[k].compare_exchange_strong(free, 1)) {
        Release();
        return false;
      }
      claimed_.push_back(k);
    }
    return true;
  }

 private:
  void Release() {
    for (int k : claimed_) g_off_busy[k].store(0);
    claimed_.clear();
  }
  std::vector<int> claimed_;
};

bool Bump(NetItemSnmp& u, int32_t action) {
  if (u.action == action) return false;
  u.actionSaved = u.action;
  u.action = action;
  ++netItem.changeCounter;
  return true;
}

// Step 2: peers and the user servers' UPS units enter the disk action.
void MarkDiskAction(int index) {
  auto mark = [](int k) {
    NetItemSnmp& u = netItem.SnmpList[k];
    // Already switched, or left on, in this power-off: not commanded again.
    if (SettledUntil(k) != 0) return;
    switch (u.action) {
      case kActionPowerFailWatch:
      case kActionPowerFailOff:
      case kActionDisk:
      case kActionWaitDeviceOn:
      case kActionLinkError:
      case kActionNotMonitored:
        return;
      default:
        Bump(u, kActionDisk);
    }
  };
  for (int k : PeersAndSelf(netItem, index)) {
    if (k != index) mark(k);
  }
  for (int s : Users(netItem.SnmpList[index])) {
    for (int k : ServerUps(s)) mark(k);
  }
}

struct Request {
  int server;
  NetItemMessage msg;
  char ip[sizeof(NetItemServer::IpAddress)];
  bool sent;
};

// The master's own power-fail order, once.
void OrderSelfDown(int index) {
  if (pavyr->StorageWord == 0) Logf(index, "PowerOffMDisk MyPowerOffMDisk");
  pavyr->StorageWord = 1;
  if (pavyr->PF == 1) return;
  netItem.ServerList[netItem.myIndex].disk_action = index;
  pavyr->PF = 1;
  pavyr->Ctrl = 1;
  YrserverOffRequest(1);
}

// Step 3: the user servers are ordered down.
void OrderUsersDown(int index, StorageLock& lock) {
  std::vector<Request> requests;
  for (int s : Users(netItem.SnmpList[index])) {
    const NetItemServer& server = netItem.ServerList[s];
    if (s == netItem.myIndex) {
      if (server.RunFlag == PAVYR_M_MASTER) OrderSelfDown(index);
      continue;
    }
    const int32_t f = server.RunFlag;
    if (f == PAVYR_POWEROFF_REQUEST || f == kRunFlagOffAfterPowerFail ||
        f == PAVYR_M_POWER_FAIL_OFF) {
      continue;
    }
    if (server.IpAddress[0] == '\0' || strcmp(server.IpAddress, kNoAddress) == 0) continue;
    const int32_t sub = server.Oldlinux != 0 ? PAVYR_M_CLUSTER_SHUTDOWN : PAVYR_M_POWER_FAIL_OFF;
    Request r{};
    r.server = s;
    r.msg = MakeNetItemMessage(server.Code, server.name, PAVYR_SNMP_REQUEST_ACTION, sub);
    snprintf(r.ip, sizeof r.ip, "%s", server.IpAddress);
    requests.push_back(r);
  }
  if (requests.empty()) return;

  const bool vm_mainte = pavyr->VmMainteFeature != 0 &&
                         pavyr->everythingCon == kLinkageVmMaintenance && SelfInSet(netItem) &&
                         netItem.ServerList[netItem.myIndex].type == kServerTypeControl;
  const int sock = pavyr->SendSocket;
  const int port = pavyr->SendPortNo;
  {
    StorageUnlocked unlocked(lock, kSite);
    for (Request& r : requests) {
      if (vm_mainte) {
        Logf(r.server, "Call GexCommand Mainte Change On Check");
        GexCommand(r.server, "ON");
      }
      uint8_t wire[kNetItemMessageSize];
      EncodeNetItemMessage(r.msg, wire);
      r.sent = Seams().send(sock, r.ip, port, wire, sizeof wire) == 1;
      if (!r.sent) {
        Logf(r.msg.param, "UDP Send error[%d](%s [%s.%d])", r.msg.param, r.msg.name, r.ip, port);
      }
    }
  }
  for (const Request& r : requests) {
    NetItemServer& server = netItem.ServerList[r.server];
    if (!r.sent || server.pfailLogged != 0) continue;
    char text[128];
    snprintf(text, sizeof text, " Common-UPS power fail - Server(%s):[IP=%s] ", server.name,
             server.IpAddress);
    char line[512];
    snprintf(line, sizeof line, "%s(%s)\n", YR_SLOG_SNMP_PFAIL_SHUTDOWN, text);
    Seams().syslog_line(line);
    server.pfailLogged = 99;
    server.Ontime = kOntimeMainsReturn;
  }
}

// How one unit's switch-off went in this call.
enum class UnitOff {
  kDone,      // commanded (or passed with its sync group): it has its new action
  kRefused,   // the card refused, or the entry point is missing
  kCounting,  // a delayed power-fail off counts down: no refusal, the unit waits
  kPassed,    // not commanded on this path: it keeps its action
  kHeld,      // its sync group must stay on: it is left on without a command
};

// The power-fail off through its delayed form; while the delay counts
// down the library was not asked, so that is not a refusal.
UnitOff PowerFailOff(int k) {
  if (SetUpsPowerFailOffbySnmp2(k) == 1) return UnitOff::kDone;
  const int32_t start = netItem.SnmpList[k].PowerFailOffStartTime;
  return start != 0 && WallSeconds() < start ? UnitOff::kCounting : UnitOff::kRefused;
}

// A unit whose card refused every round: it stays on, and waits with the
// device's other units for the mains. The disk action would hold the
// master's power-fail wait for its own units for good, and with the mains
// back fall to normal, so that no power-on would bring the user servers'
// UPS units back; a unit that is on is passed by the power-on, and one of
// a user server holds the array's flush only until `Offtime`.
void LeaveOn(int k, int64_t now, const char* prefix, const char* why = "refused") {
  NetItemSnmp& u = netItem.SnmpList[k];
  Logf(k, "%s UPS Off %s, left on (%d)[%s][%s]", prefix, why, k, u.name, u.IpAddress);
  u.action = kActionWaitDeviceOn;
  u.Ontime = 0;
  u.Offtime = OffDeadline(u, now);
  // The UPS monitor ends the wait of a unit that reads on line at its
  // watch deadline (a stale or missing one ends it at once): until then
  // the unit is seen as waiting, by the monitor and by its server's own
  // off request, which would otherwise command the refusing card on every
  // action step.
  u.actionTimer = u.Offtime;
  // No off of this failure will be sent any more: a later failure counts
  // its own delay.
  u.PowerFailOffStartTime = 0;
  NoteSettled(k, u.Offtime);
  ++netItem.changeCounter;
}

// The units of one step switched in up to kDeviceOffRounds rounds, one
// second apart, each round giving the units refused in the one before
// their next try; a unit refused in every round is left on. False while
// a unit's delayed power-fail off counts down (the device keeps its power
// failure, so a later pass sends that off when its time comes).
template <class Switch>
bool SwitchInRounds(std::vector<int> units, const Switch& switch_off) {
  bool counting = false;
  for (int round = 0; round < kDeviceOffRounds && !units.empty(); ++round) {
    if (round > 0) SleepSeconds(1);
    std::vector<int> refused;
    for (int k : units) {
      const UnitOff r = switch_off(k);
      if (r == UnitOff::kRefused) refused.push_back(k);
      // Its part is done: the UPS monitor may end its watch while the
      // device's power-off goes on, and it is not to be marked and
      // commanded again for that.
      if (r == UnitOff::kDone) NoteSettled(k, netItem.SnmpList[k].Offtime);
      if (r == UnitOff::kHeld) LeaveOn(k, WallSeconds(), "", "held by its sync group");
      counting = counting || r == UnitOff::kCounting;
    }
    units.swap(refused);
  }
  for (int k : units) LeaveOn(k, WallSeconds(), "");
  return !counting;
}

// A unit the device's power-off switched: its new action, and a watch
// that runs to the deadline its command gave it (a deadline left from an
// earlier watch would end the new one at once).
void TakeOffState(NetItemSnmp& u, int32_t action, int64_t now, bool ontime_is_offtime) {
  u.action = action;
  u.Offtime = OffDeadline(u, now);
  u.Ontime = ontime_is_offtime ? u.Offtime : 0;
  u.actionTimer = u.Offtime;
  ++netItem.changeCounter;
}

// A user server, as the device's power-off counts it: down (reported its
// shutdown, in its power-fail jobs, silent, or this server in its own
// shutdown's wait) or passed over (14); anything else still runs.
bool UserDown(int s) {
  const int32_t f = netItem.ServerList[s].RunFlag;
  return f == kRunFlagOffAfterPowerFail || f == PAVYR_POWEROFF_REQUEST ||
         f == PAVYR_M_POWER_FAIL_OFF || f == PAVYR_UNFIXED || f == PAVYR_M_MASTER_STOPED ||
         (s == netItem.myIndex && pavyr->LinkStatus == PAVYR_POWEROFF_REQUEST);
}

bool UsesDevice(const NetItemSnmp& dev, int s) {
  const std::vector<int> users = Users(dev);
  return std::find(users.begin(), users.end(), s) != users.end();
}

// Whether the active sync group of unit u may be switched for the device
// now. A group command switches every member, wherever it is: none may
// feed a server that still runs. One going down in this power failure (a
// user of the device, or this server in its own power failure) is waited
// for; one outside it, or a linked device's unit (which goes after its own
// flush, in its own sequence), keeps the group on.
enum class GroupHold { kFree, kWait, kHeld };
GroupHold HoldOfGroup(const NetItemSnmp& dev, const NetItemSnmp& u) {
  GroupHold hold = GroupHold::kFree;
  for (int j = 0; j < Clamp(netItem.SnmpCount, kMaxSnmp); ++j) {
    const NetItemSnmp& m = netItem.SnmpList[j];
    if (!ActiveGroupMember(m) || m.SCG_MGN != u.SCG_MGN) continue;
    if (m.type != kItemTypeUps) return GroupHold::kHeld;
    for (int n = 0; n < Clamp(m.serverCount, kMaxServers); ++n) {
      const int32_t s = m.server[n];
      if (!ValidIndex(s, kMaxServers) || UserDown(s)) continue;
      if (netItem.ServerList[s].RunFlag == kRunFlagWaitPowerOn && !UsesDevice(dev, s)) continue;
      const bool going_down = UsesDevice(dev, s) || (s == netItem.myIndex && pavyr->PF == 1);
      if (!going_down) return GroupHold::kHeld;
      hold = GroupHold::kWait;
    }
  }
  return hold;
}

// The other members of u's group still in the disk action went with it.
void GroupTookIt(const NetItemSnmp& u, int k, int32_t action, int64_t now, bool ontime) {
  for (int j = 0; j < Clamp(netItem.SnmpCount, kMaxSnmp); ++j) {
    NetItemSnmp& m = netItem.SnmpList[j];
    if (j == k || m.action != kActionDisk || !ActiveGroupMember(m) || m.SCG_MGN != u.SCG_MGN) {
      continue;
    }
    Logf(j, "    sync skip!");
    TakeOffState(m, action, now, ontime);
    NoteSettled(j, m.Offtime);
  }
}

// One user-server UPS in the disk action: switched off for the device. On
// the power-fail path a sync-group member gets its group's sleep until the
// mains returns, the group form of the power-fail off: no other path
// switches a unit in the disk action.
UnitOff SwitchServerUps(const NetItemSnmp& dev, int k, SyncGroups& groups, int64_t now) {
  NetItemSnmp& u = netItem.SnmpList[k];
  // Already taken in this call with its group.
  if (u.action != kActionDisk) return UnitOff::kDone;
  const bool power_fail = pavyr->PF == 1 && (dev.AutoReturn == 0 || dev.AutoReturnSw == 1);
  if (ActiveGroupMember(u)) {
    const GroupHold hold = HoldOfGroup(dev, u);
    if (hold == GroupHold::kWait) return UnitOff::kPassed;
    if (hold == GroupHold::kHeld) return UnitOff::kHeld;
  }
  const bool wait_on = dev.AutoReturn == 0 || (dev.AutoReturn == 1 && dev.AutoReturnSw == 1);
  const int32_t action =
      power_fail ? kActionPowerFailWatch : wait_on ? kActionWaitDeviceOn : kActionPowerFailOff;
  const SyncChoice choice = groups.Choose(u);
  if (power_fail && choice == SyncChoice::kPlain) {
    LogItem(" UPS PowerFailOff a=(SNMP)=> (%d)[%s][%s]", k);
    const UnitOff r = PowerFailOff(k);
    if (r != UnitOff::kDone) return r;
  } else if (choice == SyncChoice::kSkip) {
    LogItem(power_fail ? " UPS PowerFailOff a=(SNMP)=> (%d)[%s][%s]"
                       : " UPS Off1 =(SNMP)=> (%d)[%s][%s]",
            k);
    Logf(k, "    sync skip!");
  } else if (power_fail) {
    LogItem(" UPS PowerFailOff a=(SNMP)=> (%d)[%s][%s]", k);
    Logf(k, " [%s] is Sync(%d) ! Request is SyncSleep(Sleep0)!!", u.IpAddress, u.SCG_MGN);
    if (UpsSleep(u.IpAddress, 1000 + kUpsSleepSyncGroupGraceful, 0) != UpsCall::kDone) {
      return UnitOff::kRefused;
    }
    groups.Add(u);
  } else {
    LogItem(" UPS Off1 =(SNMP)=> (%d)[%s][%s]", k);
    if (UpsOff(u.IpAddress, choice == SyncChoice::kGroup ? 6 : 3) != UpsCall::kDone) {
      return UnitOff::kRefused;
    }
    groups.Add(u);
  }
  TakeOffState(u, action, now, power_fail);
  if (choice == SyncChoice::kGroup) GroupTookIt(u, k, action, now, power_fail);
  return UnitOff::kDone;
}

// What step 4 found: a user server still runs; a user server's UPS waits
// for its delayed power-fail off.
struct UsersOff {
  bool running = false;
  bool counting = false;
};

// Whether server o, which runs, goes down in this power failure: a user
// of the device, or this server in its own power failure.
bool GoingDownWithDevice(const NetItemSnmp& dev, int o) {
  return UsesDevice(dev, o) || (o == netItem.myIndex && pavyr->PF == 1);
}

// The units of the user servers that are down, each unit feeding no other
// server still running, in the disk action (another action is logged and
// left). A unit of a down server that also feeds a running server this
// power failure does not take down is, when in the disk action, in
// `held`: it must stay on, for good. Each unit is judged by the servers it
// feeds, whichever place it has in the server's list: a server fed by two
// units shares its second with a neighbour as well as its first.
std::vector<int> DownUsersUps(const NetItemSnmp& dev, bool* running, std::vector<int>* held) {
  std::vector<int> units;
  for (int s : Users(dev)) {
    const NetItemServer& server = netItem.ServerList[s];
    if (server.RunFlag == kRunFlagOffAfterPowerFail) continue;
    if (!UserDown(s)) {
      *running = true;
      // Running again on a unit already switched or left on: its output is
      // on, and the wait the flush gave it counted from a going down that
      // no longer holds. Its UPS is switched anew (its card tried anew)
      // once the server is down again.
      for (int k : ServerUps(s)) {
        if (SettledUntil(k) == 0) continue;
        NoteSettled(k, 0);
        Bump(netItem.SnmpList[k], kActionDisk);
      }
      continue;
    }
    if (server.snmpCount < 1 || !ValidIndex(server.snmp[0], kMaxSnmp)) continue;
    for (int k : ServerUps(s)) {
      const NetItemSnmp& unit = netItem.SnmpList[k];
      bool shared = false;
      bool outside = false;
      for (int n = 0; n < Clamp(unit.serverCount, kMaxServers); ++n) {
        const int32_t o = unit.server[n];
        if (ValidIndex(o, kMaxServers) && o != s && RunFlagRunning(netItem.ServerList[o].RunFlag)) {
          shared = true;
          outside = outside || !GoingDownWithDevice(dev, o);
        }
      }
      // One on its way down (a user still running holds the power-off
      // anyway) is waited for. One that stays up keeps the unit on: left in
      // the disk action, the unit would hold the flush, and the master's
      // own power-fail wait, for ever.
      if (shared && outside && unit.action == kActionDisk) held->push_back(k);
      if (shared) continue;
      if (unit.action == kActionDisk) {
        units.push_back(k);
      } else {
        Logf(k, " What! Snmp[%d] action is (%d)... inDiskaction", k, unit.action);
      }
    }
  }
  return units;
}

// Step 4: the UPS units of the user servers that are down.
UsersOff SwitchUsersUps(int index, SyncGroups& groups) {
  const NetItemSnmp& dev = netItem.SnmpList[index];
  UsersOff out;
  std::vector<int> held;
  const std::vector<int> units = DownUsersUps(dev, &out.running, &held);
  for (int k : held) LeaveOn(k, WallSeconds(), "", "held by a running server");
  out.counting = !SwitchInRounds(
      units, [&](int k) { return SwitchServerUps(dev, k, groups, WallSeconds()); });
  return out;
}

// One peer of step 5 without storage.
UnitOff SwitchPeerOff(const NetItemSnmp& dev, int k, SyncGroups& groups, int64_t now) {
  NetItemSnmp& p = netItem.SnmpList[k];
  if (dev.AutoReturn != 0) {
    const SyncChoice choice = groups.Choose(p);
    LogItem(" UPS Off2 =(SNMP)=> (%d)[%s][%s]", k);
    if (choice == SyncChoice::kSkip) {
      Logf(k, "    sync skip!");
    } else if (UpsOff(p.IpAddress, choice == SyncChoice::kGroup ? 6 : 3) != UpsCall::kDone) {
      return UnitOff::kRefused;
    } else {
      groups.Add(p);
    }
    const bool wait_on = p.type >= kItemTypeDeviceFirst && p.AutoReturnSw == 1;
    Logf(k, wait_on ? "AutoReturn_Sw1 SnmpAction_Wait_ON_P_D" : "AutoReturn_Sw0 SnmpAction_PowerFail");
    TakeOffState(p, wait_on ? kActionWaitDeviceOn : kActionPowerFailOff, now, false);
  } else {
    LogItem(" UPS PowerFailOff b=(SNMP)=> (%d)[%s][%s]", k);
    const UnitOff r = PowerFailOff(k);
    if (r != UnitOff::kDone) return r;
    TakeOffState(p, kActionWaitDeviceOn, now, true);
  }
  return UnitOff::kDone;
}

// Step 5 without storage: the peers go off, a refusing card a bounded
// number of times (then its unit is left on); false while a peer's delayed
// power-fail off counts down.
bool SwitchPeersOff(int index, SyncGroups& groups) {
  const NetItemSnmp& dev = netItem.SnmpList[index];
  std::vector<int> peers;
  for (int k : PeersAndSelf(netItem, index)) {
    if (k != index && netItem.SnmpList[k].action == kActionDisk) peers.push_back(k);
  }
  return SwitchInRounds(peers,
                        [&](int k) { return SwitchPeerOff(dev, k, groups, WallSeconds()); });
}

bool IsDevice(int index) {
  if (!ValidIndex(index, kMaxSnmp)) return false;
  const NetItemSnmp& dev = netItem.SnmpList[index];
  return dev.name[0] != '\0' && dev.type >= kItemTypeDeviceFirst;
}

// The new action of a device UPS the storage power-off has switched.
void TakeStorageOff(const NetItemSnmp& dev, int k, int64_t now) {
  NetItemSnmp& u = netItem.SnmpList[k];
  if (dev.AutoReturn == 0) {
    u.action = kActionWaitDeviceOn;
    u.Offtime = OffDeadline(u, now);
    u.Ontime = u.Offtime;
  } else {
    const bool wait_on = u.type >= kItemTypeDeviceFirst && u.AutoReturnSw == 1;
    Logf(k, wait_on ? "AutoReturn_Sw1 SnmpAction_Wait_ON_P_D" : "AutoReturn_Sw0 SnmpAction_PowerFail");
    u.action = wait_on ? kActionWaitDeviceOn : kActionPowerFailOff;
    u.Ontime = 0;
    u.Offtime = OffDeadline(u, now);
  }
  ++netItem.changeCounter;
}

// One device UPS of the storage power-off, in the warm-up order. A member
// of a sync group whose command a card accepted in this call is passed
// over and follows its group; the first member reached sends the group's
// command, and a refused one leaves that to the next member.
void SwitchForStorage(const NetItemSnmp& dev, int k, SyncGroups& groups, int64_t now) {
  NetItemSnmp& u = netItem.SnmpList[k];
  const SyncChoice choice = groups.Choose(u);
  bool done = choice == SyncChoice::kSkip;
  if (done) Logf(k, "    sync skip!");
  if (dev.AutoReturn == 0) {
    if (!done) {
      const int mode = choice == SyncChoice::kGroup ? 4 : 2;
      LogItem(" Zenthora UPS PowerFailOff =(SNMP)=> (%d)[%s][%s]", k);
      done = UpsOff(u.IpAddress, mode) == UpsCall::kDone;
      if (!done && mode == 2) {
        Logf(k, " Zenthora UPS SleepOff[%ldSec]0 =(SNMP)=> (%d)[%s][%s]", 0L, k, u.name,
             u.IpAddress);
        done = UpsOff(u.IpAddress, mode) == UpsCall::kDone;
      }
      if (done) groups.Add(u);
    }
  } else if (!done) {
    LogItem(" Zenthora UPS Off2 =(SNMP)=> (%d)[%s][%s]", k);
    done = UpsOff(u.IpAddress, choice == SyncChoice::kGroup ? 6 : 2) == UpsCall::kDone;
    if (done) groups.Add(u);
  }
  if (done) TakeStorageOff(dev, k, now);
}

// One round over the units still in the disk action, in the warm-up
// order, one second apart; then the members whose own card refused follow
// a group command that a later member's card accepted. True while a unit
// is left.
bool StorageOffRound(const NetItemSnmp& dev, const std::vector<int>& order, SyncGroups& groups,
                     bool* first) {
  for (int k : order) {
    NetItemSnmp& u = netItem.SnmpList[k];
    if (u.action != kActionDisk) continue;
    if (!*first) SleepSeconds(1);
    *first = false;
    SwitchForStorage(dev, k, groups, WallSeconds());
  }
  bool left = false;
  for (int k : order) {
    if (netItem.SnmpList[k].action != kActionDisk) continue;
    if (groups.Choose(netItem.SnmpList[k]) != SyncChoice::kSkip) {
      left = true;
      continue;
    }
    Logf(k, "    sync skip!");
    TakeStorageOff(dev, k, WallSeconds());
  }
  return left;
}

// The storage power-off once the entry checks passed and the device is
// claimed: the flush, then every unit in the warm-up order, all in the
// call whose flush ended, so no unit goes off on an older flush. 1 once
// every unit was commanded (a unit whose card refused is left on).
int StorageOff(int index, StorageLock& lock) {
  if (FlashZenthoraWith(index, kZenthoraFlushPowerOff, lock) == 0) return 0;
  // The controllers have flushed and wait for their power to go: the units
  // are switched now, whoever holds the mutex meanwhile.
  StorageLocked locked(lock, kSite, StorageLocked::kWait);
  NetItemSnmp& dev = netItem.SnmpList[index];
  // Every unit, the device's own included, is switched here: its sync
  // group gets its command from the first member reached.
  SyncGroups groups;
  const std::vector<int> order = WarmUpOrder(netItem, index, false);
  const NetItemSnmp& head = netItem.SnmpList[order.front()];
  const NetItemSnmp& tail = netItem.SnmpList[order.back()];
  Logf(index, " Start disk UPS-off (index=%d [%d])(index=%d [%d])", order.front(),
       head.WarmUpNumber, order.back(), tail.WarmUpNumber);
  if (dev.action != kActionDisk) {
    dev.action = kActionDisk;
    ++netItem.changeCounter;
  }
  bool first = true;
  bool left = true;
  for (int round = 0; round < kDeviceOffRounds && left; ++round) {
    left = StorageOffRound(dev, order, groups, &first);
  }
  for (int k : order) {
    if (netItem.SnmpList[k].action == kActionDisk) LeaveOn(k, WallSeconds(), " Zenthora");
  }
  NetItemStorageBlock& b = netItem.StorageBlock;
  for (NetItemStorage& e : b.entry) e.Connected = 0;
  return 1;
}

}  // namespace

void NoteSettled(int k, int64_t until) {
  if (ValidIndex(k, kMaxSnmp)) g_settled_until[k] = until;
}

int64_t SettledUntil(int k) { return ValidIndex(k, kMaxSnmp) ? g_settled_until[k] : 0; }

void ForgetSettled(const NetItem& t, int index) {
  if (!ValidIndex(index, kMaxSnmp)) return;
  for (int k : PeersAndSelf(t, index)) g_settled_until[k] = 0;
  const NetItemSnmp& dev = t.SnmpList[index];
  for (int n = 0; n < Clamp(dev.userCount, kMaxServers); ++n) {
    const int32_t s = dev.user[n];
    if (!ValidIndex(s, kMaxServers)) continue;
    const NetItemServer& server = t.ServerList[s];
    for (int m = 0; m < Clamp(server.snmpCount, kMaxSnmp); ++m) {
      if (ValidIndex(server.snmp[m], kMaxSnmp)) g_settled_until[server.snmp[m]] = 0;
    }
  }
}

int PowerOffMDiskWith(int index, StorageLock& lock) {
  StorageLocked locked(lock, kSite);
  if (!locked.ok()) return 0;
  if (!IsDevice(index)) return 1;
  if (SleepThreadBusy(netItem, index)) return 0;
  DeviceClaim claim;
  if (!claim.Take(index)) return 0;
  SyncGroups groups;
  groups.Add(netItem.SnmpList[index]);
  MarkDiskAction(index);
  OrderUsersDown(index, lock);
  const UsersOff users = SwitchUsersUps(index, groups);
  if (users.running) {
    // A user server runs (again, perhaps by hand, while the flush waited).
    if (netItem.StorageBlock.Storage == 1) FlushStartsAnew(netItem.StorageBlock);
    return 0;
  }
  int done;
  if (netItem.StorageBlock.Storage == 1) {
    done = users.counting ? 0 : StorageOff(index, lock);
  } else {
    // The device's power failure ends here: a unit still in the disk
    // action afterwards would be commanded by no one.
    const bool peers_done = SwitchPeersOff(index, groups);
    done = peers_done && !users.counting ? 1 : 0;
  }
  if (done == 1) ForgetSettled(netItem, index);
  return done;
}

int PowerOffMDiskZenthoraWith(int index, StorageLock& lock) {
  DeviceClaim claim;
  {
    StorageLocked locked(lock, kSite);
    if (!locked.ok()) return 0;
    if (!IsDevice(index)) return 1;
    if (SleepThreadBusy(netItem, index)) return 0;
    if (!claim.Take(index)) return 0;
  }
  if (StorageOff(index, lock) == 0) return 0;
  StorageLocked locked(lock, kSite, StorageLocked::kWait);
  ForgetSettled(netItem, index);
  return 1;
}

}  // namespace tarvex::linked

using namespace tarvex::linked;

// The action step holds mymutex.
extern "C" int PowerOffMDisk(int index) {
  StorageLock lock(true);
  return PowerOffMDiskWith(index, lock);
}

extern "C" int PowerOffMDisk_Zenthora(int index) {
  StorageLock lock(true);
  return PowerOffMDiskZenthoraWith(index, lock);
}
