// ipmi_scan.cc - phase 1 of the IPMI monitor: one linked server per pass,
// taken in turn. Its MAC is asked for, its power-on is armed, its ICMB
// address is looked up, and its chassis and ACPI state are read and
// followed.
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "ipmi_link.h"
#include "ipmi_monitor.h"
#include "linked_control.h"
#include "liveness.h"
#include "linked_ini.h"
#include "linked_seams.h"
#include "net_item_message.h"
#include "pav_pc.h"

using tarvex::daemon::Logf;

namespace tarvex::linked {

// Carries what ScanOne read under the lock to LookUpServer or ReadServer, which call the IPMI
// entry table without it; call stays kNone when this pass has nothing to look up or read.
struct IpmiMonitor::ScanPlan {
  enum Call { kNone, kLookUp, kRead } call = kNone;
  int index = -1;
  bool own = false;
  uint8_t box = kIpmiNotSet;
  uint8_t slot = kIpmiNotSet;
  uint8_t find_by_mac = 0;
  // The ICMB address seen at scan time; ReadServer drops its result when the stored address no
  // longer equals it.
  uint16_t icmb = 0;
  // Set when a learnt MAC exists or the box is kIpmiBoxByMac; ReadServer then reads by MAC instead
  // of by position.
  bool by_mac_read = false;
  std::string name;
  std::string mac;
};

namespace {

// Linear membership test over a short list; an empty list gives false.
bool In(int32_t v, std::initializer_list<int32_t> set) {
  for (int32_t x : set) {
    if (v == x) return true;
  }
  return false;
}

// Round-robin: k runs from 1 to kMaxServers, so the slot after `last` is tried first and `last`
// itself last. With last = -1 the first try is slot 0. Gives -1 when no slot is eligible.
int NextEligible(int last, int32_t everything_con) {
  for (int k = 1; k <= kMaxServers; ++k) {
    const int i = (last + k) % kMaxServers;
    if (IpmiEligible(netItem, netItem_a.Ipmi[i], i, everything_con)) return i;
  }
  return -1;
}

// The caller takes Ontime before arming, so the give-up line shows the value as it was; any result
// but kNothing counts as a change.
void LogArming(ArmResult r, int i, const NetItemServer& s, int32_t ontime_before, int64_t now) {
  if (r == ArmResult::kGivenUp) {
    Logf(i, " PowerON time[%ld] over...(%d:%s) now[%ld]", static_cast<long>(ontime_before), i,
         FieldString(s.name).c_str(), static_cast<long>(now));
  }
  if (r != ArmResult::kNothing) ++netItem.changeCounter;
}

// Forgets the server's ICMB address: the next pass looks it up again.
void Forget(NetItemIpmi& a) {
  // ScanOne chooses kLookUp whenever ICMB is 0.
  a.ICMB = 0;
  a.IpmiInfoFound = 0;
}

// The identity read back must be the one the look-up found.
bool IdentityMatches(const NetItemIpmi& a, const YrIpmiInfo& read, uint16_t icmb) {
  const YrIpmiInfo stored = StoredIpmiInfo(a);
  const std::string now_mac = IpmiText(read.mac);
  const std::string learnt = FieldString(a.LearntMac);
  const std::string before = IpmiText(stored.mac);
  if (!now_mac.empty() && !learnt.empty() && strcasecmp(learnt.c_str(), now_mac.c_str()) != 0) {
    Logf(icmb, " ICMB(0x%04x) DL_YR_GetChassisStatus MAC[%s]->[%s]?", icmb, learnt.c_str(),
         now_mac.c_str());
    return false;
  }
  if (!now_mac.empty() && !before.empty() && strcasecmp(before.c_str(), now_mac.c_str()) != 0) {
    Logf(icmb, " ICMB(0x%04x) DL_YR_GetChassisStatus MAC is [%s]->[%s]?", icmb, before.c_str(),
         now_mac.c_str());
    return false;
  }
  // The unit read back is converted by IpmiSetUnit before it is compared with the stored unit.
  const uint8_t unit = IpmiSetUnit(read.unit);
  if (unit != stored.unit || read.slot != stored.slot) {
    Logf(icmb, " ICMB(0x%04x) DL_YR_GetChassisStatus unit.slot[%d.%d]->[%d.%d]?", icmb,
         stored.unit, stored.slot, unit, read.slot);
    return false;
  }
  return true;
}

// ACPI state change; a fresh soft-off starts the power-off countdown.
void FollowAcpi(int i, NetItemServer& s, NetItemIpmi& a, const YrIpmiInfo& read, int64_t now) {
  if (memcmp(a.ACPIStatus, read.acpi_status, sizeof a.ACPIStatus) == 0) return;
  Logf(i, " ICMB(0x%04x) (%d) ACPIStatus [%02x%02x] ->[%02x%02x]", a.ICMB, i, a.ACPIStatus[0],
       a.ACPIStatus[1], read.acpi_status[0], read.acpi_status[1]);
  if (a.ACPIStatus[0] < kAcpiSoftOff && read.acpi_status[0] == kAcpiSoftOff) {
    Logf(i, " IPMI (%d:%s) shutdown done!", i, FieldString(s.name).c_str());
    a.SoftOffTime = static_cast<int32_t>(now);
    int32_t state = 0;
    if (In(s.RunFlag, {kRunFlagPendingReboot, PAVYR_M_REBOOT})) {
      state = kIpmiRestartPending;
    } else if (s.RunFlag == PAVYR_POWEROFF_REQUEST &&
               SilenceSeconds(s, MonoStamp()) < kSoftOffFreshSeconds) {
      state = kIpmiOffCountdown;
    }
    if (state != 0) {
      a.IpmiState = state;
      a.IpmiCounter = kSoftOffCountdown;
    }
  }
  memcpy(a.ACPIStatus, read.acpi_status, sizeof a.ACPIStatus);
  ++netItem.changeCounter;
}

// While power is off, a server already off or waiting for power-on is armed for power-on. Any
// other state is first marked off, so arming starts on the next pass. While power is on, run flags
// that ask for off or reboot leave the state alone. Otherwise off or waiting becomes
// kIpmiPoweredOn. kIpmiRunning follows only on a later pass, once ACPI reports working.
void FollowPower(int i, NetItemServer& s, NetItemIpmi& a, const YrIpmiInfo& read, int64_t now,
                 const IpmiSettings& settings) {
  if (memcmp(a.PowerStatus, read.chassis_status, sizeof a.PowerStatus) != 0) {
    Logf(i, " ICMB(0x%04x) (%d) PowerStatus [%02x%02x%02x] ->[%02x%02x%02x]", a.ICMB, i,
         a.PowerStatus[0], a.PowerStatus[1], a.PowerStatus[2], read.chassis_status[0],
         read.chassis_status[1], read.chassis_status[2]);
    memcpy(a.PowerStatus, read.chassis_status, sizeof a.PowerStatus);
    ++netItem.changeCounter;
  }
  const bool on = (read.chassis_status[0] & kChassisPowerOnBit) != 0;
  if (!on) {
    if (a.IpmiState == kIpmiOff || a.IpmiState == kIpmiStateWaitPowerOn) {
      const int32_t before = s.Ontime;
      LogArming(ArmForPowerOn(s, a, now, settings), i, s, before, now);
      return;
    }
    Logf(i, " IPMI (%d:%s) POWER-OFF!", i, FieldString(s.name).c_str());
    a.IpmiState = kIpmiOff;
    ++netItem.changeCounter;
    return;
  }
  if (In(s.RunFlag, {PAVYR_POWEROFF_REQUEST, kRunFlagOffAfterPowerFail, PAVYR_M_POWER_FAIL_OFF,
                     kRunFlagPendingReboot, PAVYR_M_REBOOT})) {
    return;
  }
  if (a.IpmiState == kIpmiStateWaitPowerOn) {
    Logf(i, "(%d)(%s) Ontime clear [%02x](%d)(%02x)", i, FieldString(s.name).c_str(),
         static_cast<unsigned>(s.RunFlag), a.IpmiCounter, a.PowerStatus[0]);
    s.Ontime = 0;
  }
  if (a.IpmiState == kIpmiOff || a.IpmiState == kIpmiStateWaitPowerOn) {
    a.IpmiState = kIpmiPoweredOn;
    ++netItem.changeCounter;
  } else if (read.acpi_status[0] == kAcpiWorking && a.IpmiState != kIpmiRunning) {
    a.IpmiState = kIpmiRunning;
    ++netItem.changeCounter;
  }
}

}  // namespace

// The lock is held only while the next server is chosen and its fields are copied; the MAC
// request, look-up and read run after it is released.
void IpmiMonitor::ScanOne() {
  ScanPlan plan;
  int ask_mac = -1;
  {
    MyMutexLock lock(mutex_site::kIpmiStatusScan);
    const int i = NextEligible(last_scanned_, pavyr->everythingCon);
    if (i < 0) return;
    last_scanned_ = i;
    Progress(1, 1);
    const int64_t now = WallSeconds();
    const int own = OwnIpmiIndex(netItem);
    NetItemServer& s = netItem.ServerList[i];
    NetItemIpmi& a = netItem_a.Ipmi[i];
    const bool local = pavyr->LocalIpmiKnown.load() != 0;
    const bool same_rack = a.rack == netItem_a.Ipmi[own].rack;

    // Asked only for another server with no learnt MAC, heard recently and not blocked by its run
    // flag. The first time only stamps MacAskTime, so a request waits at least one
    // kMacAskGapSeconds gap.
    if (i != netItem.myIndex && a.LearntMac[0] == '\0' && now - a.MacAskTime > kMacAskGapSeconds &&
        SilenceSeconds(s, MonoStamp()) < kMacAskFreshSeconds && !MacAskBlocked(s.RunFlag)) {
      if (a.MacAskTime == 0) {
        a.MacAskTime = static_cast<int32_t>(now);
      } else {
        ask_mac = i;
      }
    }
    // Power-on is armed here only for a server not read over IPMI; FollowPower arms the ones that
    // are read.
    if (!ReadOverIpmi(local, same_rack, a) &&
        (CountsAsOffForArming(s.RunFlag) || OnlyIcmbMissing(local, same_rack, a))) {
      Progress(1, 2);
      const int32_t before = s.Ontime;
      LogArming(ArmForPowerOn(s, a, now, settings_), i, s, before, now);
    }
    if (ScannedOverIpmi(local, same_rack, a)) {
      // No ICMB address yet means the server must be looked up before it can be read.
      plan.call = a.ICMB == 0 ? ScanPlan::kLookUp : ScanPlan::kRead;
      plan.index = i;
      plan.own = i == netItem.myIndex;
      plan.box = a.BoxID;
      plan.slot = a.SlotID;
      plan.find_by_mac = a.FindByMac;
      plan.icmb = a.ICMB;
      plan.by_mac_read = a.LearntMac[0] != '\0' || a.BoxID == kIpmiBoxByMac;
      plan.name = FieldString(s.name);
      plan.mac = FieldString(a.Mac);
    }
  }
  // After the lock, since these calls reach the network or the IPMI library.
  if (ask_mac >= 0) ReqIPMIreqMAC2(ask_mac);
  if (plan.call == ScanPlan::kLookUp) LookUpServer(plan);
  if (plan.call == ScanPlan::kRead) ReadServer(plan);
}

// Looks up by position first (unit = box - 1, so box 3 asks unit 2), unless the box is marked by
// MAC. A failed position look-up without FindByMac marks the server for MAC finding and skips MAC
// this pass. With FindByMac already set it falls through to a MAC look-up, which needs a non-empty
// MAC.
void IpmiMonitor::LookUpServer(const ScanPlan& plan) {
  Progress(1, 4);
  const IpmiEntryTable* table = Seams().ipmi();
  if (table == nullptr || table->YR_FindConfig2 == nullptr) return;
  YrIpmiInfo info{};
  unsigned status = 0;
  bool found = false;
  bool mark_by_mac = plan.box == kIpmiBoxByMac;
  bool try_mac = mark_by_mac || plan.find_by_mac == kIpmiFindByMac;
  if (!mark_by_mac) {
    info.unit = static_cast<uint8_t>(plan.box - 1);
    info.slot = plan.slot;
    Logf(plan.index, "YR_FindConfig2(u:%02d,s:%02d) --->", plan.box, plan.slot);
    const int comp = table->YR_FindConfig2(&info, YR_FIND_BY_POSITION, YR_FIND_POSITION_MODE,
                                           &status);
    found = comp == YR_IPMI_OK;
    if (!found && plan.find_by_mac != kIpmiFindByMac) {
      Logf(comp, "YR_FindConfig2(u:%02d,s:%02d) error Comp=%x,GetLast=%lx", plan.box, plan.slot,
           static_cast<unsigned>(comp), static_cast<unsigned long>(status));
      mark_by_mac = true;
      try_mac = false;
    }
  }
  if (!found && try_mac && !plan.mac.empty()) {
    info = YrIpmiInfo{};
    // The MAC is cut to the size of info.mac; the rest stays zero from the reset above.
    memcpy(info.mac, plan.mac.data(), std::min(plan.mac.size(), sizeof info.mac));
    int mode = YR_FIND_MAC_MODE;
    if (plan.box == kIpmiBoxByMac) {
      info.unit = YR_IPMI_UNIT_BY_MAC;
      mode = YR_FIND_MAC_ONLY_MODE;
    }
    status = 0;
    found = table->YR_FindConfig2(&info, YR_FIND_BY_MAC, mode, &status) == YR_IPMI_OK;
    if (found) {
      Logf(plan.index, "YR_FindConfig2 by MAC [index=%d]: SrvInfo(uc3UID)[%d]", plan.index,
           info.unit);
    }
  }
  if (found) {
    Logf(plan.index, "YR_FindConfig2(u:%02d,s:%02d): ICMB is 0x%02x%02x Mac is [%s]", plan.box,
         plan.slot, info.icmb[0], info.icmb[1], IpmiText(info.mac).c_str());
  }
  MyMutexLock lock(mutex_site::kIpmiStatusScan);
  NetItemIpmi& a = netItem_a.Ipmi[plan.index];
  // FindByMac is kept even when nothing was found, so later passes try by MAC.
  if (mark_by_mac) a.FindByMac = kIpmiFindByMac;
  // The lock was dropped during the look-up; an address stored meanwhile wins and this result is
  // discarded.
  if (!found || a.ICMB != 0) return;
  StoreIpmiIdentity(a, info);
  a.ICMB = IpmiIcmb(info);
  a.IpmiInfoFound = 1;
  ++netItem.changeCounter;
}

// The own server is read with YR_GetChassisStatus and others remotely by MAC or position. A failed
// read or a changed identity forgets the address.
void IpmiMonitor::ReadServer(const ScanPlan& plan) {
  Progress(1, 5);
  const IpmiEntryTable* table = Seams().ipmi();
  if (table == nullptr) return;
  YrIpmiInfo info{};
  unsigned status = 0;
  int comp = -1;
  if (plan.own) {
    if (table->YR_GetChassisStatus == nullptr) return;
    comp = table->YR_GetChassisStatus(&info, YR_READ_ALL, plan.icmb, &status);
  } else {
    if (table->YR_read_status == nullptr) return;
    Logf(plan.index, "  SG-ICMBaddr[0x%04x](%d:%s) read_status", plan.icmb, plan.index,
         plan.name.c_str());
    const int what = plan.by_mac_read ? YR_READ_BY_MAC : YR_READ_BY_POSITION;
    comp = table->YR_read_status(&info, what, YR_READ_REMOTE, plan.icmb, &status);
  }
  const int64_t now = WallSeconds();
  MyMutexLock lock(mutex_site::kIpmiStatusScan);
  NetItemServer& s = netItem.ServerList[plan.index];
  NetItemIpmi& a = netItem_a.Ipmi[plan.index];
  // The address changed while unlocked, so this reading belongs to a stale plan.
  if (a.ICMB != plan.icmb) return;
  if (comp != YR_IPMI_OK) {
    Logf(comp, " ICMB(0x%04x) DL_YR_GetChassisStatus error!", plan.icmb);
    Forget(a);
    return;
  }
  if (!IdentityMatches(a, info, plan.icmb)) {
    Forget(a);
    return;
  }
  Logf(plan.index, "  SG-ICMBaddr[0x%04x][u:%d,s:%d](%d:%s) match!", plan.icmb,
       IpmiSetUnit(info.unit), info.slot, plan.index, plan.name.c_str());
  StoreIpmiIdentity(a, info);
  // ACPI is followed before power, so FollowPower sees any countdown state FollowAcpi set.
  FollowAcpi(plan.index, s, a, info, now);
  FollowPower(plan.index, s, a, info, now, settings_);
}

}  // namespace tarvex::linked
