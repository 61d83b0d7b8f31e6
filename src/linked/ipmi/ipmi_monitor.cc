// ipmi_monitor.cc - the monitor thread, its settings, its pass and the local
// discovery of this server's IPMI controller.
#include "ipmi_monitor.h"

#include <unistd.h>

#include <cstring>

#include "clock.h"
#include "daemon_log.h"
#include "ipmi_link.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "linked_seams.h"
#include "pav_pc.h"
#include "tree_names.h"

using tarvex::daemon::Logf;

namespace tarvex::linked {
namespace {

// After Pass reports the daemon stopping, the thread idles in sleeps of this many seconds until
// `stop` is set, which never happens when `stop` is nullptr.
constexpr int kStopSleepSeconds = 100;
// After a failed discovery, the library is released between a pause of kUnloadPauseBefore seconds
// and one of kUnloadPauseAfter seconds, so the next pass binds it anew.
constexpr int kUnloadPauseBefore = 3;
constexpr int kUnloadPauseAfter = 1;

// One format per library entry, in entry-table order; when the entry table is incomplete, line i
// is logged with 1 if entry i is bound and 0 if not.
const char* const kMapLines[kIpmiEntryCount] = {
    " MAP:DL_YR_FindConfig2(%d)",      " MAP:DL_YR_read_status(%d)",
    " MAP:DL_YR_CheckIPMI_SA(%d)",     " MAP:DL_YR_GetChassisStatus(%d)",
    " MAP:DL_YR_GetSystemRestartCause(%d)", " MAP:DL_YR_ChassisControl(%d)",
};

// Logs the record read from this server's own controller; the slot is printed in both hex and
// decimal.
void LogLocalIdentity(const YrIpmiInfo& info) {
  Logf(0, " IPMI read LocalStatus: OK!");
  Logf(0, " ICMB:[0x%02x%02x] unit:[0x%02x] slot:[0x%02x(%d)]", info.icmb[0], info.icmb[1],
       info.unit, info.slot, info.slot);
  Logf(0, "  BridgeID[0x%02x] ChassisID[0x%02x]", info.bridge_id, info.chassis_id);
  Logf(0, "  DC-Link [%d]", info.dc_link);
  Logf(0, "  ChassisStatus[0x%02x-%02x-%02x]", info.chassis_status[0], info.chassis_status[1],
       info.chassis_status[2]);
  Logf(0, "  RestartCause[0x%02x-%02x]", info.restart_cause[0], info.restart_cause[1]);
  Logf(0, " BMC_Mac[%s]", IpmiText(info.bmc_mac).c_str());
  Logf(0, " BMC_IP [%s]", IpmiText(info.bmc_ip).c_str());
  Logf(0, " Machine (%x)[%s]", info.machine_type, IpmiText(info.machine_name).c_str());
}

}  // namespace

// The whole library record is byte-copied into a.IpmiInfo with its unit replaced by
// IpmiSetUnit(unit), and the box, slot, rack, DC link, restart cause and machine type fields are
// taken from that converted copy. The static_assert makes a size mismatch a compile error rather
// than an overrun.
void StoreIpmiIdentity(NetItemIpmi& a, const YrIpmiInfo& info) {
  YrIpmiInfo stored = info;
  stored.unit = IpmiSetUnit(info.unit);
  static_assert(sizeof a.IpmiInfo == sizeof stored);
  memcpy(a.IpmiInfo, &stored, sizeof stored);
  a.IcmbBox = stored.unit;
  a.IcmbSlot = stored.slot;
  a.IcmbRack = stored.chassis_id;
  a.DCLink = stored.dc_link;
  memcpy(a.RestartCause, stored.restart_cause, sizeof a.RestartCause);
  a.MachineType = stored.machine_type;
}

// Reverse byte copy: the unit comes back in the stored, converted form, not the library's.
YrIpmiInfo StoredIpmiInfo(const NetItemIpmi& a) {
  YrIpmiInfo info;
  memcpy(&info, a.IpmiInfo, sizeof info);
  return info;
}

void IpmiMonitor::Start() {
  Logf(pavyr->everythingCon, "Start YrServerIPMIMonitor...[%d] pid=%d", pavyr->everythingCon,
       static_cast<int>(getpid()));
  // IpmiMonitorStep 1 marks a started thread; Progress later overwrites it with (phase << 8) |
  // step.
  pavyr->IpmiMonitorStep = 1;
  IpmiSettings s;
  s.UnitPowWait = IniInt(kTreeFile, kRootSection, "UnitPowWait", s.UnitPowWait);
  s.UnitPowOnSendTime = IniInt(kTreeFile, kRootSection, "UnitPowOnSendTime", s.UnitPowOnSendTime);
  // A negative wait would make the cycle's step number negative.
  if (s.UnitPowWait < 0) s.UnitPowWait = 0;
  if (s.UnitPowOnSendTime < 0) s.UnitPowOnSendTime = 0;
  // Settings are stored only after clamping, so ArmForPowerOn and PlanWakeStep never see negative
  // values.
  settings_ = s;
  Logf(s.UnitPowWait, "POWER ON WAIT WAKECOUNT=%d", s.UnitPowWait);
  Logf(s.UnitPowOnSendTime, "POWER ON Send Time=%d", s.UnitPowOnSendTime);
}

// For example, Progress(2, 2) stores 0x202 (514), and Progress(0, 2) stores 2.
void IpmiMonitor::Progress(int phase, int step) {
  pavyr->IpmiMonitorStep = (phase << 8) | step;
}

bool IpmiMonitor::Pass() {
  const int32_t phase = pavyr->PavPcStatus.load();
  // On stopping, the library is released and false ends the caller's pass loop.
  if (phase == kPhaseShuttingDown || phase == kPhaseStopping) {
    Seams().unlink_ipmi();
    return false;
  }
  SleepSeconds(1);
  // Start-up waits for a code of 2 or more: it is given as discovery
  // begins, so a library that takes its load tries and look-ups, or a
  // controller that never answers, holds only this thread.
  Progress(0, 2);
  Discover();
  bool in_set = false;
  bool master = false;
  {
    MyMutexLock lock(mutex_site::kIpmiStatusScan);
    // Membership and mastership come from one snapshot taken under kIpmiStatusScan; the lock is
    // dropped before ScanOne and PowerControl run.
    in_set = SelfInSet(netItem);
    master = in_set && netItem.MasterIndex == netItem.myIndex;
  }
  // A server outside the set does no scan or power control, but true keeps the passes running.
  if (!in_set) return true;
  ScanOne();
  if (master || pavyr->everythingCon == kLinkageBladeConsole) PowerControl();
  return true;
}

void IpmiMonitor::Discover() {
  // Discovery runs only until LocalIpmiKnown is set; after one success, later passes skip it.
  if (pavyr->LocalIpmiKnown.load() != 0) return;
  bool in_set = false;
  int own = 0;
  uint8_t own_box = kIpmiNotSet;
  {
    MyMutexLock lock(mutex_site::kIpmiDiscovery);
    in_set = SelfInSet(netItem);
    own = OwnIpmiIndex(netItem);
    own_box = netItem_a.Ipmi[own].BoxID;
  }
  const bool blade_edition = pavyr->InstalledEditions[kEditionYRB_M].installed != 0;
  // A set member whose own box is still unset makes no attempt, unless the blade edition is
  // installed.
  if (in_set && own_box == kIpmiNotSet && !blade_edition) return;
  if (DiscoverOnce(own, own_box)) {
    // A success clears every once-only mark, so each error kind is logged again after a later
    // failure.
    error_logged_ = link_logged_ = map_logged_ = check_logged_ = read_logged_ = false;
    return;
  }
  AfterFailedDiscovery(in_set, own_box);
}

bool IpmiMonitor::DiscoverOnce(int own, uint8_t own_box) {
  Progress(0, 2);
  // A nonzero argument tells the binder an error was already logged; a return of 0 means the
  // binding failed.
  if (Seams().link_ipmi(error_logged_ ? 1 : 0) == 0) {
    error_logged_ = link_logged_ = true;
    return false;
  }
  const IpmiEntryTable* table = Seams().ipmi();
  if (table == nullptr || !IpmiEntriesComplete(*table)) {
    if (!map_logged_) {
      Logf(0, "LoadLibrary(IPMI) MAP error...");
      for (int i = 0; i < kIpmiEntryCount; ++i) {
        // With a null table, every entry is logged as unbound (0).
        Logf(i, kMapLines[i], table != nullptr && IpmiEntryBound(*table, i) ? 1 : 0);
      }
    }
    error_logged_ = map_logged_ = true;
    return false;
  }
  Progress(0, 3);
  unsigned status = 0;
  const int comp = table->YR_CheckIPMI_SA(&status);
  // A "no chassis" completion is accepted only when this server's box is kIpmiBoxByMac; any other
  // non-OK completion fails the discovery.
  if (comp != YR_IPMI_OK && !(comp == YR_IPMI_NO_CHASSIS && own_box == kIpmiBoxByMac)) {
    if (!check_logged_) {
      Logf(comp, "IPMI DL_YR_CheckIPMI_SA error Comp=%x,status=%lx", static_cast<unsigned>(comp),
           static_cast<unsigned long>(status));
    }
    error_logged_ = check_logged_ = true;
    return false;
  }
  Progress(0, 4);
  YrIpmiInfo info{};
  // Reset so that the logged GetLast value comes from this read alone.
  status = 0;
  const int read = table->YR_read_status(&info, YR_READ_ALL, YR_READ_LOCAL, 0, &status);
  if (read != YR_IPMI_OK) {
    if (!read_logged_) {
      Logf(read, "IPMI read(local_status:ALL) error Comp=%x,GetLast=%lx",
           static_cast<unsigned>(read), static_cast<unsigned long>(status));
    }
    error_logged_ = read_logged_ = true;
    return false;
  }
  LogLocalIdentity(info);
  {
    MyMutexLock lock(mutex_site::kIpmiDiscovery);
    NetItemIpmi& a = netItem_a.Ipmi[own];
    StoreIpmiIdentity(a, info);
    memcpy(a.PowerStatus, info.chassis_status, sizeof a.PowerStatus);
    memcpy(a.ACPIStatus, info.acpi_status, sizeof a.ACPIStatus);
    a.ICMB = IpmiIcmb(info);
    a.IpmiInfoFound = 1;
    // The MAC this server's own controller reports is what it answers a
    // MAC request with.
    const std::string mac = IpmiText(info.mac);
    if (IsSixHexPairs(mac.c_str())) CopyText(a.LearntMac, mac);
    // Set inside the lock together with the stored identity, and changeCounter is bumped once per
    // successful discovery.
    pavyr->LocalIpmiKnown = 1;
    ++netItem.changeCounter;
  }
  Progress(0, 5);
  return true;
}

void IpmiMonitor::AfterFailedDiscovery(bool in_set, uint8_t own_box) {
  // Only reached in the blade edition when the box is unset; the library then stays bound between
  // passes.
  if (in_set && own_box == kIpmiNotSet) return;
  SleepSeconds(kUnloadPauseBefore);
  Seams().unlink_ipmi();
  SleepSeconds(kUnloadPauseAfter);
}

void RunIpmiMonitor(const std::atomic<bool>* stop) {
  // With a null `stop`, the lambda is always false, so the thread never returns.
  auto stopped = [stop] { return stop != nullptr && stop->load(); };
  IpmiMonitor monitor;
  monitor.Start();
  while (!stopped() && monitor.Pass()) {
  }
  while (!stopped()) SleepSeconds(kStopSleepSeconds);
}

}  // namespace tarvex::linked

// Thread entry with C linkage; its argument is ignored and it passes no stop flag.
extern "C" void* YrServerIPMIMonitor(void*) {
  tarvex::linked::RunIpmiMonitor(nullptr);
  return nullptr;
}
