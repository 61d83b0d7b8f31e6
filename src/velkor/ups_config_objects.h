// ups_config_objects.h - the further UPS card MIB objects of detection, the
// configuration push, the power-fail watch and the emulated controller
// commands (enterprise 318 UPS branch unless stated), as sent on the wire.
// Owns: nothing; constants only.
// Threads: any.
// Errors: none.
#pragma once

#include "ups_objects.h"

namespace velkor::mib {

inline constexpr char kSysDescr[] = ".1.3.6.1.2.1.1.1.0";                              // 's'
inline constexpr char kUpsBasicIdentModel[] = VELKOR_UPS_OID(".1.1.1.0");              // 's'
inline constexpr char kUpsAdvIdentFirmwareRevision[] = VELKOR_UPS_OID(".1.2.1.0");     // 's'
inline constexpr char kUpsAdvIdentSerialNumber[] = VELKOR_UPS_OID(".1.2.3.0");         // 's'
inline constexpr char kUpsAdvOutputVoltage[] = VELKOR_UPS_OID(".4.2.1.0");             // 'u'
inline constexpr char kUpsAdvConfigHighTransferVolt[] = VELKOR_UPS_OID(".5.2.2.0");    // 'i'
inline constexpr char kUpsAdvConfigLowTransferVolt[] = VELKOR_UPS_OID(".5.2.3.0");     // 'i'
inline constexpr char kUpsAdvConfigAlarm[] = VELKOR_UPS_OID(".5.2.4.0");               // 'i'
inline constexpr char kUpsAdvConfigAlarmTimer[] = VELKOR_UPS_OID(".5.2.5.0");          // 't'
inline constexpr char kUpsAdvConfigMinReturnCapacity[] = VELKOR_UPS_OID(".5.2.6.0");   // 'i'
inline constexpr char kUpsAdvConfigSensitivity[] = VELKOR_UPS_OID(".5.2.7.0");         // 'i'
inline constexpr char kUpsAdvConfigReturnDelay[] = VELKOR_UPS_OID(".5.2.9.0");         // 't'
inline constexpr char kUpsAdvConfigBattExhaustThresh[] = VELKOR_UPS_OID(".5.2.14.0");  // 't'
inline constexpr char kUpsAdvTestDiagnosticSchedule[] = VELKOR_UPS_OID(".7.2.1.0");    // 'i'
inline constexpr char kUpsCommStatus[] = VELKOR_UPS_OID(".8.1.0");                     // 'i'
inline constexpr char kUpsSCGMultiCastIP[] = VELKOR_UPS_OID(".10.1.5.0");              // 'a'

// upsCommStatus: communication with the UPS established.
inline constexpr int kCommEstablished = 1;
// upsSCGActiveMembershipStatus values.
inline constexpr int kSyncGroupActive = 1;
inline constexpr int kSyncGroupInactive = 2;
// upsBasicStateOutputState: the 32nd flag is a sync-group operation in progress.
inline constexpr size_t kSyncProgressFlag = 31;

}  // namespace velkor::mib
