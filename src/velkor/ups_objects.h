// ups_objects.h - the UPS card MIB objects the library reads and writes
// (enterprise 318, UPS branch .1.3.6.1.4.1.318.1.1.1), as sent on the wire.
// Owns: nothing; constants only.
// Threads: any.
// Errors: none.
#pragma once

#define VELKOR_UPS_OID(suffix) ".1.3.6.1.4.1.318.1.1.1" suffix

namespace velkor::mib {

inline constexpr char kUpsBasicIdentName[] = VELKOR_UPS_OID(".1.1.2.0");             // 's'
inline constexpr char kUpsBasicBatteryTimeOnBattery[] = VELKOR_UPS_OID(".2.1.2.0");  // 't'
inline constexpr char kUpsAdvBatteryCapacity[] = VELKOR_UPS_OID(".2.2.1.0");         // 'u'
inline constexpr char kUpsAdvBatteryTemperature[] = VELKOR_UPS_OID(".2.2.2.0");      // 'u'
inline constexpr char kUpsAdvBatteryReplaceIndicator[] = VELKOR_UPS_OID(".2.2.4.0"); // 'i'
inline constexpr char kUpsAdvInputLineVoltage[] = VELKOR_UPS_OID(".3.2.1.0");        // 'u'
inline constexpr char kUpsAdvInputLineFailCause[] = VELKOR_UPS_OID(".3.2.5.0");      // 'i'
inline constexpr char kUpsBasicOutputStatus[] = VELKOR_UPS_OID(".4.1.1.0");          // 'i'
inline constexpr char kUpsAdvConfigLowBatteryRunTime[] = VELKOR_UPS_OID(".5.2.8.0"); // 't'
inline constexpr char kUpsAdvConfigShutoffDelay[] = VELKOR_UPS_OID(".5.2.10.0");     // 't'
inline constexpr char kUpsAdvConfigUpsSleepTime[] = VELKOR_UPS_OID(".5.2.11.0");     // 't'
inline constexpr char kUpsBasicControlConserveBattery[] = VELKOR_UPS_OID(".6.1.1.0"); // 'i'
inline constexpr char kUpsAdvControlUpsOff[] = VELKOR_UPS_OID(".6.2.1.0");           // 'i'
inline constexpr char kUpsAdvControlUpsSleep[] = VELKOR_UPS_OID(".6.2.3.0");         // 'i'
inline constexpr char kUpsAdvControlTurnOnUPS[] = VELKOR_UPS_OID(".6.2.6.0");        // 'i'
inline constexpr char kUpsSCGMembershipGroupNumber[] = VELKOR_UPS_OID(".10.1.1.0");  // 'i'
inline constexpr char kUpsSCGActiveMembershipStatus[] = VELKOR_UPS_OID(".10.1.2.0"); // 'i'
inline constexpr char kUpsSCGPowerSynchronizationDelayTime[] = VELKOR_UPS_OID(".10.1.3.0");
inline constexpr char kUpsSCGReturnBatteryCapacityOffset[] = VELKOR_UPS_OID(".10.1.4.0");
inline constexpr char kUpsSCGNumOfGroupMembers[] = VELKOR_UPS_OID(".10.2.1.0");      // 'i'
inline constexpr char kUpsBasicStateOutputState[] = VELKOR_UPS_OID(".11.1.1.0");     // 's'

// upsBasicOutputStatus values used by the reads.
inline constexpr int kOutputOnBattery = 3;
// upsAdvInputLineFailCause: the transfer was a self test.
inline constexpr int kFailCauseSelfTest = 9;

}  // namespace velkor::mib
