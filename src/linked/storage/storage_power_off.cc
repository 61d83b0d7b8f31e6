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

// The power-off of one device as it goes on over several passes, by the
// SNMP index it was entered with. `busy` is set on every unit of a device
// (peers and self) while a caller is in its power-off; the rest is touched
// only by that caller.
struct OffSequence {
  std::atomic<int32_t> busy{0};
  // The controllers flushed for this power-off and have not been polled
  // since: a pass that commands the units left needs no second flush.
  bool flushed = false;
  // The device's own card took its command; its new action waits in
  // `own_action` while the device holds its power failure for units left.
  bool own_done = false;
  int32_t own_action = 0;
};
OffSequence g_off[kMaxSnmp];

void ResetSequence(OffSequence& seq) {
  seq.flushed = false;
  seq.own_done = false;
  seq.own_action = 0;
}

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
      if (!g_off[k].busy.compare_exchange_strong(free, 1)) {
        Release();
        return false;
      }
      claimed_.push_back(k);
    }
    return true;
  }

 private:
  void Release() {
    for (int k : claimed_) g_off[k].busy.store(0);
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

// The storage power-off once the entry checks passed and the device is
// claimed: the flush, then every unit in the warm-up order. A unit whose
// card refused keeps its disk action and the device holds its power
// failure (the action step picks it again), so a later pass commands the
// units left, without a second flush while the controllers stay stopped
// and without a second command to a unit whose card took one.
int StorageOff(int index, StorageLock& lock) {
  OffSequence& seq = g_off[index];
  {
    StorageLocked locked(lock, kSite);
    if (!locked.ok()) return 0;
    // Polled again (a power-on or a disk watch began): the controllers may
    // have power and a cache to flush once more.
    if (netItem.StorageBlock.PollingStopped != 1) ResetSequence(seq);
  }
  if (!seq.flushed) {
    if (FlashZenthoraWith(index, kZenthoraFlushPowerOff, lock) == 0) return 0;
    seq.flushed = true;
  }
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
  bool first = true;
  bool own_now = false;
  for (int k : order) {
    NetItemSnmp& u = netItem.SnmpList[k];
    if (k == index && !seq.own_done) {
      own_now = true;
      if (u.action != kActionDisk) {
        u.action = kActionDisk;
        ++netItem.changeCounter;
      }
    }
    if (u.action != kActionDisk) continue;
    if (!first) SleepSeconds(1);
    first = false;
    SwitchForStorage(dev, k, groups, WallSeconds());
  }
  // A member whose own card refused follows a group command that a later
  // member's card accepted.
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
  if (own_now && dev.action != kActionDisk) {
    seq.own_done = true;
    seq.own_action = dev.action;
  }
  if (left) {
    if (own_now) {
      dev.action = kActionPowerFail;
      ++netItem.changeCounter;
    }
    return 0;
  }
  if (seq.own_done && !own_now) {
    // A link error meanwhile keeps its overlay and returns to the new action.
    if (dev.action == kActionLinkError || dev.action == kActionNotMonitored) {
      dev.actionSaved = seq.own_action;
    } else {
      dev.action = seq.own_action;
    }
    ++netItem.changeCounter;
  }
  ResetSequence(seq);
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
  if (SwitchUsersUps(index, groups)) return 0;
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
