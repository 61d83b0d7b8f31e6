// ipmi_power.cc - phase 2 of the IPMI monitor (on the master, or in the
// blade-console linkage): the power-off countdowns that end in a chassis
// power-off over ICMB, and the wake-up cycles of the servers waiting for
// their power-on: Wake-on-LAN to the four destination slots, then chassis
// power-on, then eight idle seconds, over and over.
#include <cstring>
#include <string>
#include <vector>

#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "event_log.h"
#include "ipmi_monitor.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "pav_pc.h"

using tarvex::daemon::Logf;

namespace tarvex::linked {
namespace {

// One thing to do for one server once mymutex is released.
struct PowerAction {
  // A snapshot of everything a send needs, copied under mymutex, so the sends after the lock is
  // released never touch netItem or netItem_a.
  enum Kind { kChassisOff, kWake } kind = kWake;
  int index = 0;
  std::string name;
  std::string ip;
  uint16_t icmb = 0;
  int32_t rack = 0;
  int box = 0;
  int slot = 0;
  bool syslog = false;      // the once-only syslog line goes out with it
  // Whether this server's own controller was known at planning time; it chooses the syslog
  // wording.
  bool local = false;
  WakeStep wake;
};

// Builds "catalogue( Server(name):[IP=ip]  [how])"; snprintf truncates to the fixed buffer sizes.
void SyslogServer(const char* catalogue, const PowerAction& p, const char* how) {
  char server[96];
  snprintf(server, sizeof server, " Server(%s):[IP=%s] ", p.name.c_str(), p.ip.c_str());
  char line[kSlogTextSize + 160];
  snprintf(line, sizeof line, "%s(%s [%s])\n", catalogue, server, how);
  Seams().syslog_line(line);
}

// Sends the syslog line only when asked, and logs the request on every firing; the library error
// is also logged on every failure.
void ChassisOff(const PowerAction& p) {
  if (p.syslog) SyslogServer(YR_SLOG_POWER_OFF, p, p.icmb != 0 ? " ICMB " : " --- ");
  Logf(p.index, " IPMI (%d:%s) POWER-OFF request![%04x]", p.index, p.name.c_str(), p.icmb);
  // Address 0 is no server: a chassis command to it must never go out.
  if (p.icmb == 0) return;
  const IpmiEntryTable* table = Seams().ipmi();
  // An unbound library or a missing entry means no command goes out and nothing is logged.
  if (table == nullptr || table->YR_ChassisControl == nullptr) return;
  unsigned status = 0;
  const int comp = table->YR_ChassisControl(YR_CHASSIS_OFF, YR_CHASSIS_BY_ICMB, p.icmb, &status);
  if (comp != YR_IPMI_OK) {
    Logf(comp, " IPMI (%d:%s) POWER-OFF request error!(0x%x.%lx)", p.index, p.name.c_str(),
         static_cast<unsigned>(comp), static_cast<unsigned long>(status));
  }
}

void Wake(const PowerAction& p) {
  const WakeStep& w = p.wake;
  // A spacing wait only logs; the server is planned again on the next pass.
  if (w.kind == WakeStep::kSpacingWait) {
    Logf(p.index, "....Wake wait(%d:r%d-u%d-s%d) now[%ld] last(%d)[%ld] wait[%ld]", p.index,
         p.rack, p.box, p.slot, static_cast<long>(WallSeconds()), w.last_slot,
         static_cast<long>(w.last_time), static_cast<long>(w.wait));
    return;
  }
  if (w.started) {
    if (p.syslog) {
      // "LAN,ICMB" is used exactly when chassis steps can go out: the local controller is known
      // and the ICMB address is set.
      SyslogServer(YR_SLOG_POWER_ON, p, p.local && p.icmb != 0 ? " LAN,ICMB " : " LAN ");
    }
    Logf(p.index, " Wake On LAN Server(%s):[IP=%s] ", p.name.c_str(), p.ip.c_str());
  }
  if (w.kind == WakeStep::kWakeOnLan) {
    if (w.first_of_kind) {
      Logf(p.index, " WakeOnLAN (%d:%s) POWER-ON request![%s][%s]", p.index, p.name.c_str(),
           w.mac.c_str(), w.dest.c_str());
    }
    const int rc = Seams().wake_on_lan(w.mac.c_str(), w.dest.c_str(), 0);
    // Send failures are logged on every step, unlike the first-of-kind request lines.
    if (rc != 0) {
      Logf(rc, "...YR_WakeOnLAN error 0x%x.%lx (%d:[%s])", static_cast<unsigned>(rc),
           static_cast<unsigned long>(w.step), p.index, w.dest.c_str());
    }
    return;
  }
  // Steps 8-15 (kNothing) end here after any started lines.
  if (w.kind != WakeStep::kChassisOn) return;
  if (w.first_of_kind) {
    Logf(p.index, " IPMI (%d:%s) POWER-ON request! by ICMBaddr[%04x]", p.index, p.name.c_str(),
         w.icmb);
  }
  const IpmiEntryTable* table = Seams().ipmi();
  if (table == nullptr || table->YR_ChassisControl == nullptr) return;
  unsigned status = 0;
  const int comp = table->YR_ChassisControl(YR_CHASSIS_ON, YR_CHASSIS_BY_ICMB, w.icmb, &status);
  if (comp != YR_IPMI_OK) {
    Logf(comp, " IPMI (%d:%s) POWER-ON request error!(0x%x.%lx)", p.index, p.name.c_str(),
         static_cast<unsigned>(comp), static_cast<unsigned long>(status));
  }
}

}  // namespace

// In the first stage, under kIpmiPowerControl, the rules advance each eligible server's counters
// and states and collect actions. In the second stage, after release, the actions run in server
// index order.
void IpmiMonitor::PowerControl() {
  std::vector<PowerAction> actions;
  {
    MyMutexLock lock(mutex_site::kIpmiPowerControl);
    const int64_t now = WallSeconds();
    const int own = OwnIpmiIndex(netItem);
    const bool local = pavyr->LocalIpmiKnown.load() != 0;
    for (int i = 0; i < kMaxServers; ++i) {
      NetItemServer& s = netItem.ServerList[i];
      NetItemIpmi& a = netItem_a.Ipmi[i];
      if (!IpmiEligible(netItem, a, i, pavyr->everythingCon)) continue;
      const std::string ip = FieldString(s.IpAddress);
      if (ip.empty() || ip == "0.0.0.0") continue;
      PowerAction p;
      p.index = i;
      p.name = FieldString(s.name);
      p.ip = ip;
      p.icmb = a.ICMB;
      p.rack = a.rack;
      p.box = a.BoxID;
      p.slot = a.SlotID;
      p.local = local;
      if (a.IpmiState == kIpmiOffCountdown) {
        const bool same_rack = a.rack == netItem_a.Ipmi[own].rack;
        // Short-circuit: if the local controller is unknown or the server is in another rack,
        // OffCountdownFires is not called, so the countdown does not advance.
        if (!local || !same_rack || !OffCountdownFires(a)) continue;
        Progress(2, 1);
        p.kind = PowerAction::kChassisOff;
        p.syslog = a.PowerOffLogged == 0;
        a.PowerOffLogged = kLoggedOnce;
        actions.push_back(std::move(p));
        continue;
      }
      if (a.IpmiState != kIpmiStateWaitPowerOn) continue;
      // A waiting server whose chassis already reports power on over ICMB gets no step planned.
      if (local && a.ICMB != 0 && (a.PowerStatus[0] & kChassisPowerOnBit) != 0) continue;
      Progress(2, 2);
      // Read before PlanWakeStep, which sets PowerOnLogged when a cycle starts.
      const bool not_logged = a.PowerOnLogged == 0;
      WakeInput in;
      in.now = now;
      in.local_known = local;
      in.feed_ready = FeedReady(netItem, s);
      p.wake = PlanWakeStep(s, a, netItem_a, in, settings_);
      // Dropped only when nothing is to be sent and nothing is to be logged.
      if (p.wake.kind == WakeStep::kNothing && !p.wake.started) continue;
      p.syslog = not_logged && p.wake.started;
      actions.push_back(std::move(p));
    }
  }
  for (const PowerAction& p : actions) {
    if (p.kind == PowerAction::kChassisOff) {
      ChassisOff(p);
    } else {
      Wake(p);
    }
  }
}

}  // namespace tarvex::linked
