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

// One user-server UPS in the disk action: switched off for the device.
void SwitchServerUps(const NetItemSnmp& dev, int k, SyncGroups& groups, int64_t now) {
  NetItemSnmp& u = netItem.SnmpList[k];
  if (pavyr->PF == 1 && (dev.AutoReturn == 0 || dev.AutoReturnSw == 1)) {
    if (ActiveGroupMember(u)) return;  // the group is switched on another path
    LogItem(" UPS PowerFailOff a=(SNMP)=> (%d)[%s][%s]", k);
    if (SetUpsPowerFailOffbySnmp2(k) != 1) return;
    u.action = kActionPowerFailWatch;
    u.Offtime = OffDeadline(u, now);
    u.Ontime = u.Offtime;
    ++netItem.changeCounter;
    return;
  }
  const SyncChoice choice = groups.Choose(u);
  LogItem(" UPS Off1 =(SNMP)=> (%d)[%s][%s]", k);
  if (choice == SyncChoice::kSkip) {
    Logf(k, "    sync skip!");
  } else if (UpsOff(u.IpAddress, choice == SyncChoice::kGroup ? 6 : 3) != UpsCall::kDone) {
    return;
  } else {
    groups.Add(u);
  }
  const bool wait_on = dev.AutoReturn == 0 || (dev.AutoReturn == 1 && dev.AutoReturnSw == 1);
  u.action = wait_on ? kActionWaitDeviceOn : kActionPowerFailOff;
  u.Offtime = OffDeadline(u, now);
  u.Ontime = 0;
  ++netItem.changeCounter;
}

// Step 4: the UPS units of the user servers that are down; true while a
// user server still runs.
bool SwitchUsersUps(int index, SyncGroups& groups) {
  const NetItemSnmp& dev = netItem.SnmpList[index];
  const int64_t now = WallSeconds();
  bool running = false;
  for (int s : Users(dev)) {
    const NetItemServer& server = netItem.ServerList[s];
    const int32_t f = server.RunFlag;
    if (f == kRunFlagOffAfterPowerFail) continue;
    const bool down = f == PAVYR_POWEROFF_REQUEST || f == PAVYR_M_POWER_FAIL_OFF ||
                      f == PAVYR_UNFIXED || f == PAVYR_M_MASTER_STOPED ||
                      (s == netItem.myIndex && pavyr->LinkStatus == PAVYR_POWEROFF_REQUEST);
    if (!down) {
      running = true;
      continue;
    }
    if (server.snmpCount < 1 || !ValidIndex(server.snmp[0], kMaxSnmp)) continue;
    const NetItemSnmp& first = netItem.SnmpList[server.snmp[0]];
    bool shared = false;
    for (int n = 0; n < Clamp(first.serverCount, kMaxServers); ++n) {
      const int32_t o = first.server[n];
      if (ValidIndex(o, kMaxServers) && o != s && RunFlagRunning(netItem.ServerList[o].RunFlag)) {
        shared = true;
      }
    }
    if (shared) continue;
    for (int k : ServerUps(s)) {
      const int32_t action = netItem.SnmpList[k].action;
      if (action == kActionDisk) {
        SwitchServerUps(dev, k, groups, now);
      } else {
        Logf(k, " What! Snmp[%d] action is (%d)... inDiskaction", k, action);
      }
    }
  }
  return running;
}

// Step 5 without storage: the peers go off; false when a command failed
// (the peer keeps its disk action and the next pass repeats it).
bool SwitchPeersOff(int index, SyncGroups& groups) {
  const NetItemSnmp& dev = netItem.SnmpList[index];
  const int64_t now = WallSeconds();
  bool all_done = true;
  for (int k : PeersAndSelf(netItem, index)) {
    NetItemSnmp& p = netItem.SnmpList[k];
    if (k == index || p.action != kActionDisk) continue;
    if (dev.AutoReturn != 0) {
      const SyncChoice choice = groups.Choose(p);
      LogItem(" UPS Off2 =(SNMP)=> (%d)[%s][%s]", k);
      if (choice == SyncChoice::kSkip) {
        Logf(k, "    sync skip!");
      } else if (UpsOff(p.IpAddress, choice == SyncChoice::kGroup ? 6 : 3) != UpsCall::kDone) {
        all_done = false;
        continue;
      } else {
        groups.Add(p);
      }
      const bool wait_on = p.type >= kItemTypeDeviceFirst && p.AutoReturnSw == 1;
      Logf(k, wait_on ? "AutoReturn_Sw1 SnmpAction_Wait_ON_P_D" : "AutoReturn_Sw0 SnmpAction_PowerFail");
      p.action = wait_on ? kActionWaitDeviceOn : kActionPowerFailOff;
      p.Ontime = 0;
      p.Offtime = OffDeadline(p, now);
    } else {
      LogItem(" UPS PowerFailOff b=(SNMP)=> (%d)[%s][%s]", k);
      if (SetUpsPowerFailOffbySnmp2(k) != 1) {
        all_done = false;
        continue;
      }
      p.action = kActionWaitDeviceOn;
      p.Offtime = OffDeadline(p, now);
      p.Ontime = p.Offtime;
    }
    ++netItem.changeCounter;
  }
  return all_done;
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

// A unit whose card refused every round: it stays on, and waits with the
// device's other units for the mains. The disk action would hold the
// master's power-fail wait for its own units for good, and with the mains
// back fall to normal, so that no power-on would bring the user servers'
// UPS units back; a unit that is on is passed by the power-on.
void LeaveOn(int k, int64_t now) {
  NetItemSnmp& u = netItem.SnmpList[k];
  Logf(k, " Zenthora UPS Off refused, left on (%d)[%s][%s]", k, u.name, u.IpAddress);
  u.action = kActionWaitDeviceOn;
  u.Ontime = 0;
  u.Offtime = OffDeadline(u, now);
  ++netItem.changeCounter;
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
  for (int round = 0; round < kStorageOffRounds && left; ++round) {
    left = StorageOffRound(dev, order, groups, &first);
  }
  for (int k : order) {
    if (netItem.SnmpList[k].action == kActionDisk) LeaveOn(k, WallSeconds());
  }
  NetItemStorageBlock& b = netItem.StorageBlock;
  for (NetItemStorage& e : b.entry) e.Connected = 0;
  return 1;
}

}  // namespace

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
  if (SwitchUsersUps(index, groups)) {
    // A user server runs (again, perhaps by hand, while the flush waited).
    if (netItem.StorageBlock.Storage == 1) FlushStartsAnew(netItem.StorageBlock);
    return 0;
  }
  if (netItem.StorageBlock.Storage == 1) return StorageOff(index, lock);
  return SwitchPeersOff(index, groups) ? 1 : 0;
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
  return StorageOff(index, lock);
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
