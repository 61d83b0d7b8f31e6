// ipmi_rules.h - the IPMI monitor's vocabularies and its decisions over the
// linked-set records: which servers it looks after, when a server is armed
// for its power-on, what each second of a wake-up cycle does and when the
// power-off countdown sends its chassis command.
// Owns: names and pure functions only; the records belong to net_item.h.
// Threads: the functions read and change the records they are given; the
//          monitor calls them with mymutex held and makes the library calls
//          and the sends they plan after releasing it.
// Errors: none.
#pragma once

#include <cstdint>
#include <string>

#include "net_item.h"
#include "ups_action.h"

namespace tarvex::linked {

// IpmiState of a server's NetItemIpmi record.
inline constexpr int32_t kIpmiPoweredOn = 1;       // on after a wake-up
inline constexpr int32_t kIpmiRunning = 2;         // power on, ACPI working
inline constexpr int32_t kIpmiOffCountdown = 4;    // power-off countdown
inline constexpr int32_t kIpmiOff = 14;            // off, or the wake-up given up
// kIpmiStateWaitPowerOn (15, ups_action.h): waiting for power-on.
inline constexpr int32_t kIpmiRestartPending = 53;

// Position bytes and markers.
// kIpmiNotSet (0xFF, ups_action.h): BoxID / SlotID not set.
inline constexpr uint8_t kIpmiBoxByMac = 0xFE;     // a server found by its MAC only
inline constexpr uint8_t kIpmiFindByMac = 0xFF;    // FindByMac: next look-up by MAC
inline constexpr uint8_t kAcpiWorking = 0;
inline constexpr uint8_t kAcpiSoftOff = 5;
inline constexpr uint8_t kChassisPowerOnBit = 0x01;
inline constexpr int32_t kLoggedOnce = 99;         // PowerOnLogged / PowerOffLogged
inline constexpr int32_t kSoftOffCountdown = 5;    // passes from soft-off to chassis off


// Timing of the monitor.
inline constexpr int kWakeCycle = 16;              // steps per wake-up cycle
inline constexpr int kWakeLanSteps = 4;            // steps 0-3: Wake-on-LAN to slots 0-3
inline constexpr int kWakeChassisSteps = 8;        // steps 4-7: chassis power-on
inline constexpr int32_t kWakeCounterLimit = 8388592;
inline constexpr int kMacAskGapSeconds = 10;
inline constexpr int kMacAskFreshSeconds = 60;     // the server was heard this recently
inline constexpr int kSoftOffFreshSeconds = 900;
inline constexpr int kArmLeadSeconds = 10;         // arming lead beyond the slot's own
inline constexpr int kArmSlotSpan = 16;

struct IpmiSettings {
  int32_t UnitPowWait = 14;          // seconds from arming to the first wake-up
  int32_t UnitPowOnSendTime = 300;   // seconds of wake-up cycles before giving up
};

// The record this server's own IPMI data lives in: myIndex, or record 0
// when this server is not in the set.
int OwnIpmiIndex(const NetItem& t);

// The servers the monitor looks after: a name and either known box and
// slot, or (in a linkage mode) no UPS unit of type 0 feeding it; UPS units
// count only for a server with SNMP items and a configured Mac.
bool IpmiEligible(const NetItem& t, const NetItemIpmi& a, int i, int32_t everything_con);

// RunFlag values under which a server counts as off for the power-on
// arming, and those under which it is not asked for its MAC.
bool CountsAsOffForArming(int32_t run_flag);
bool MacAskBlocked(int32_t run_flag);

// A server the status scan looks up and reads over IPMI: the local
// controller is known, the server is in this server's rack and has a box
// (a unit, or found by its MAC only).
bool ScannedOverIpmi(bool local_known, bool same_rack, const NetItemIpmi& a);
// ... and its ICMB address is known.
bool ReadOverIpmi(bool local_known, bool same_rack, const NetItemIpmi& a);
// The server would be read over IPMI but its ICMB address is not known yet.
bool OnlyIcmbMissing(bool local_known, bool same_rack, const NetItemIpmi& a);

// Power-on arming of one server against its Ontime: armed (IpmiState 15,
// counter 0, Ontime := now), given up (Ontime 0, IpmiState 14) or nothing.
// Lower slots are armed earlier: up to 26 s before the power-on time.
enum class ArmResult { kNothing, kArmed, kGivenUp };
ArmResult ArmForPowerOn(NetItemServer& s, NetItemIpmi& a, int64_t now,
                        const IpmiSettings& settings);

// One pass of the wake-up cycle of a server in IpmiState 15. Changes the
// counter, PowerOnLogged and the wake table; says what to send.
struct WakeStep {
  enum Kind { kNothing, kSpacingWait, kWakeOnLan, kChassisOn } kind = kNothing;
  bool started = false;        // the cycle began this pass (syslog, log line)
  bool first_of_kind = false;  // first Wake-on-LAN / chassis step of the first cycle
  int step = -1;
  std::string mac;
  std::string dest;
  uint16_t icmb = 0;
  int32_t last_slot = 0;       // spacing wait: the slot woken last, and when
  int32_t last_time = 0;
  int32_t wait = 0;
};
struct WakeInput {
  int64_t now = 0;
  bool local_known = false;
  bool feed_ready = true;      // its UPS (or other SNMP item) supplies power
};
WakeStep PlanWakeStep(const NetItemServer& s, NetItemIpmi& a, NetItemA& side,
                      const WakeInput& in, const IpmiSettings& settings);

// Whether a server with SNMP items may be woken: one of its type-0 UPS
// units is active, or, without one, one of its other items.
bool FeedReady(const NetItem& t, const NetItemServer& s);

// One pass of the power-off countdown of a server in IpmiState 4: true when
// the chassis power-off is to be sent now (every second pass once the
// countdown has run out, until the power is seen off).
bool OffCountdownFires(NetItemIpmi& a);

// A MAC text as the set stores a learnt one: six two-digit hexadecimal
// bytes joined by '-' (17 characters).
bool IsSixHexPairs(const char* text);

}  // namespace tarvex::linked
