// ipmi_rules.cc - the IPMI monitor's decisions over the linked-set records.
#include "ipmi_rules.h"

#include <cctype>
#include <cstring>

#include "bounded_text.h"
#include "net_item_message.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

// A linear membership test over a short literal list.
bool In(int32_t v, std::initializer_list<int32_t> set) {
  for (int32_t x : set) {
    if (v == x) return true;
  }
  return false;
}

}  // namespace

int OwnIpmiIndex(const NetItem& t) { return SelfInSet(t) ? t.myIndex : 0; }

// Returns false for a bad index or an unnamed server, and true when both box and slot are known.
// Otherwise the server is eligible only in a linkage mode. There it is rejected only if it has
// SNMP items, a Mac, and a valid item of UPS type. Item indexes out of range are ignored.
bool IpmiEligible(const NetItem& t, const NetItemIpmi& a, int i, int32_t everything_con) {
  if (!ValidIndex(i, kMaxServers)) return false;
  const NetItemServer& s = t.ServerList[i];
  if (s.name[0] == '\0') return false;
  if (a.BoxID != kIpmiNotSet && a.SlotID != kIpmiNotSet) return true;
  if (everything_con == 0) return false;
  if (s.snmpCount <= 0 || a.Mac[0] == '\0') return true;
  for (int k = 0; k < s.snmpCount && k < kMaxSnmp; ++k) {
    const int32_t j = s.snmp[k];
    if (ValidIndex(j, kMaxSnmp) && t.SnmpList[j].type == kItemTypeUps) return false;
  }
  return true;
}

bool CountsAsOffForArming(int32_t run_flag) {
  return In(run_flag, {PAVYR_POWEROFF_REQUEST, kRunFlagOffRequest, PAVYR_POWER_FAIL_DOWN,
                       kRunFlagOffAfterPowerFail, PAVYR_M_POWER_FAIL_OFF, PAVYR_M_POWER_OFF,
                       PAVYR_M_MASTER_STOPED});
}

bool MacAskBlocked(int32_t run_flag) {
  return In(run_flag, {PAVYR_UNFIXED, PAVYR_POWEROFF_REQUEST, kRunFlagOffAfterPowerFail,
                       PAVYR_M_POWER_FAIL_OFF, kRunFlagPendingReboot, PAVYR_M_REBOOT});
}

// ReadOverIpmi and OnlyIcmbMissing split this predicate on ICMB being nonzero or zero, so for a
// scanned server exactly one of them holds.
bool ScannedOverIpmi(bool local_known, bool same_rack, const NetItemIpmi& a) {
  return local_known && same_rack && a.BoxID != kIpmiNotSet;
}

bool ReadOverIpmi(bool local_known, bool same_rack, const NetItemIpmi& a) {
  return ScannedOverIpmi(local_known, same_rack, a) && a.ICMB != 0;
}

bool OnlyIcmbMissing(bool local_known, bool same_rack, const NetItemIpmi& a) {
  return ScannedOverIpmi(local_known, same_rack, a) && a.ICMB == 0;
}

ArmResult ArmForPowerOn(NetItemServer& s, NetItemIpmi& a, int64_t now,
                        const IpmiSettings& settings) {
  // An Ontime of 0 or kOntimeMainsReturn is never armed.
  if (s.Ontime == 0 || s.Ontime == kOntimeMainsReturn) return ArmResult::kNothing;
  // Arming lead example: SlotID 3 gives a lead of 13, so arming happens once Ontime - now < 23 s.
  // SlotID 0 gives 26 s, and any slot above 16 gives 10 s.
  const int64_t lead = a.SlotID <= kArmSlotSpan ? kArmSlotSpan - a.SlotID : 0;
  const int64_t ontime = s.Ontime;
  if (ontime - now >= lead + kArmLeadSeconds) return ArmResult::kNothing;
  // With the default settings of 14 and 300, a waiting server is given up once it is more than 300
  // s past Ontime and its counter exceeds 30.
  if (a.IpmiState == kIpmiStateWaitPowerOn) {
    // Given up once the cycles have run past the send time. The counter is
    // the wake-up cycle's: only a waiting server's counter means anything,
    // so a count left from an earlier cycle never keeps a server from being
    // armed.
    if (now - ontime > settings.UnitPowOnSendTime &&
        static_cast<int64_t>(a.IpmiCounter) - settings.UnitPowWait > kWakeCycle &&
        a.IpmiCounter != 0) {
      s.Ontime = 0;
      a.IpmiState = kIpmiOff;
      return ArmResult::kGivenUp;
    }
    return ArmResult::kNothing;
  }
  // Ontime is rewritten to now, so PlanWakeStep's wait counts from arming.
  a.IpmiCounter = 0;
  s.Ontime = static_cast<int32_t>(now);
  a.IpmiState = kIpmiStateWaitPowerOn;
  return ArmResult::kArmed;
}

bool FeedReady(const NetItem& t, const NetItemServer& s) {
  // Returns true with no SNMP items. Otherwise UPS items alone decide if any exist, else the other
  // items decide. If every index is invalid, the result is false.
  if (s.snmpCount <= 0) return true;
  bool has_ups = false;
  bool ups_active = false;
  bool other_active = false;
  for (int k = 0; k < s.snmpCount && k < kMaxSnmp; ++k) {
    const int32_t j = s.snmp[k];
    if (!ValidIndex(j, kMaxSnmp)) continue;
    const NetItemSnmp& item = t.SnmpList[j];
    if (item.type == kItemTypeUps) {
      has_ups = true;
      ups_active = ups_active || item.active != 0;
    } else {
      other_active = other_active || item.active != 0;
    }
  }
  return has_ups ? ups_active : other_active;
}

WakeStep PlanWakeStep(const NetItemServer& s, NetItemIpmi& a, NetItemA& side,
                      const WakeInput& in, const IpmiSettings& settings) {
  WakeStep w;
  // Without power feed, the counter restarts and nothing is sent.
  if (!in.feed_ready) {
    a.IpmiCounter = 0;
    return w;
  }
  // Keeps the per-pass increment from overflowing the counter.
  if (a.IpmiCounter > kWakeCounterLimit) a.IpmiCounter = settings.UnitPowWait + 1;
  if (in.now - s.Ontime < settings.UnitPowWait) {
    ++a.IpmiCounter;
    return w;
  }
  // This is the first pass after the wait. If another slot in the same rack and box was woken less
  // than WakeOnWait seconds ago, the step is a spacing wait, and PowerOnLogged stays 0 so the
  // start is retried on the next pass.
  if (a.PowerOnLogged == 0) {
    a.IpmiCounter = settings.UnitPowWait;
    // Positions outside the wake table skip the spacing check.
    if (a.rack >= 0 && a.rack < kWakeTableSize && a.BoxID < kWakeTableSize) {
      NetItemWakeUnit& unit = side.WakeTable[a.rack][a.BoxID];
      if (unit.LastSlot != a.SlotID && in.now - unit.LastTime < unit.WakeOnWait) {
        w.kind = WakeStep::kSpacingWait;
        w.last_slot = unit.LastSlot;
        w.last_time = unit.LastTime;
        w.wait = unit.WakeOnWait;
        return w;
      }
      unit.LastSlot = a.SlotID;
      unit.LastTime = static_cast<int32_t>(in.now);
    }
    a.PowerOnLogged = kLoggedOnce;
    w.started = true;
  }
  // The counter counts passes, the wait above counts seconds: a slow pass
  // must not leave it below the cycle's base.
  if (a.IpmiCounter < settings.UnitPowWait) a.IpmiCounter = settings.UnitPowWait;
  // Trace with UnitPowWait 14: a counter of 14 gives step 0 (Wake-on-LAN to WOLIP[0]), and 20
  // gives into 6, a chassis power-on. Counters 22-29 give steps 8-15, which send nothing, and 30
  // starts the next cycle.
  const int32_t into = a.IpmiCounter - settings.UnitPowWait;
  const bool first_cycle = into < kWakeCycle;
  w.step = into % kWakeCycle;
  if (w.step < kWakeLanSteps) {
    w.kind = WakeStep::kWakeOnLan;
    w.mac = FieldString(a.Mac);
    w.dest = FieldString(a.WOLIP[w.step]);
    // An empty slot address falls back to the broadcast address.
    if (w.dest.empty()) w.dest = "255.255.255.255";
    w.first_of_kind = first_cycle && w.step == 0;
  } else if (w.step < kWakeChassisSteps && in.local_known && a.ICMB != 0) {
    w.kind = WakeStep::kChassisOn;
    w.icmb = a.ICMB;
    w.first_of_kind = first_cycle && w.step == kWakeLanSteps;
  }
  ++a.IpmiCounter;
  return w;
}

// Trace: an OffCountdown of 6 loads the counter with 6 and returns false through the sixth pass.
// The first firing is on pass seven, and after that every second pass, until the chassis reports
// power off.
bool OffCountdownFires(NetItemIpmi& a) {
  // The message dispatcher starts a countdown in OffCountdown (twice the
  // server's OFF delay); the monitor counts it in IpmiCounter.
  if (a.OffCountdown > 0) {
    a.IpmiCounter = a.OffCountdown;
    a.OffCountdown = 0;
  }
  if (a.IpmiCounter > 0) {
    --a.IpmiCounter;
    return false;
  }
  // With a known ICMB address and the power bit clear, the counter stays 0 and nothing fires; with
  // ICMB 0, the power bit is not consulted.
  if (a.ICMB != 0 && (a.PowerStatus[0] & kChassisPowerOnBit) == 0) return false;
  a.IpmiCounter = 1;
  return true;
}

bool IsSixHexPairs(const char* text) {
  // strnlen with a limit of 18 requires exactly 17 characters without reading past the 18th.
  if (text == nullptr || strnlen(text, 18) != 17) return false;
  for (int i = 0; i < 17; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Positions 2, 5, 8, 11 and 14 must be '-', and all others hex digits of either case.
    if (i % 3 == 2 ? c != '-' : !isxdigit(c)) return false;
  }
  return true;
}

}  // namespace tarvex::linked
