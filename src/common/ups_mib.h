// ups_mib.h - the UPS card MIB objects (enterprise 318, UPS branch
// .1.3.6.1.4.1.318.1.1.1) and the values the deliverables compare them with,
// as sent on the wire. The UPS library and the SNMP command library both
// name their objects from here: one definition of each OID.
// Owns: constants only. They have internal linkage (no symbols), so each
//       deliverable that includes this keeps its own copy.
// Threads: any.
// Errors: none.
#pragma once

#include <cstddef>

#define TARVEX_UPS_OID(suffix) ".1.3.6.1.4.1.318.1.1.1" suffix

namespace tarvex::mib {

// The letter after each object is the type the libraries read or set it as.
constexpr char kSysDescr[] = ".1.3.6.1.2.1.1.1.0";  // 's' (MIB-II system group)

// upsIdent
constexpr char kUpsBasicIdentModel[] = TARVEX_UPS_OID(".1.1.1.0");              // 's'
constexpr char kUpsBasicIdentName[] = TARVEX_UPS_OID(".1.1.2.0");               // 's'
constexpr char kUpsAdvIdentFirmwareRevision[] = TARVEX_UPS_OID(".1.2.1.0");     // 's'
constexpr char kUpsAdvIdentSerialNumber[] = TARVEX_UPS_OID(".1.2.3.0");         // 's'

// upsBattery
constexpr char kUpsBasicBatteryTimeOnBattery[] = TARVEX_UPS_OID(".2.1.2.0");    // 't'
constexpr char kUpsAdvBatteryCapacity[] = TARVEX_UPS_OID(".2.2.1.0");           // 'u'
constexpr char kUpsAdvBatteryTemperature[] = TARVEX_UPS_OID(".2.2.2.0");        // 'u'
constexpr char kUpsAdvBatteryRunTimeRemaining[] = TARVEX_UPS_OID(".2.2.3.0");   // 't'
constexpr char kUpsAdvBatteryReplaceIndicator[] = TARVEX_UPS_OID(".2.2.4.0");   // 'i'
constexpr char kUpsAdvBatteryNumOfBattPacks[] = TARVEX_UPS_OID(".2.2.5.0");     // 'i'
constexpr char kUpsAdvBatteryNumOfBadBattPacks[] = TARVEX_UPS_OID(".2.2.6.0");  // 'i'

// upsInput
constexpr char kUpsBasicInputPhase[] = TARVEX_UPS_OID(".3.1.1.0");              // 'i'
constexpr char kUpsAdvInputLineVoltage[] = TARVEX_UPS_OID(".3.2.1.0");          // 'u'
constexpr char kUpsAdvInputMaxLineVoltage[] = TARVEX_UPS_OID(".3.2.2.0");       // 'u'
constexpr char kUpsAdvInputMinLineVoltage[] = TARVEX_UPS_OID(".3.2.3.0");       // 'u'
constexpr char kUpsAdvInputFrequency[] = TARVEX_UPS_OID(".3.2.4.0");            // 'u'
constexpr char kUpsAdvInputLineFailCause[] = TARVEX_UPS_OID(".3.2.5.0");        // 'i'

// upsOutput
constexpr char kUpsBasicOutputStatus[] = TARVEX_UPS_OID(".4.1.1.0");            // 'i'
constexpr char kUpsBasicOutputPhase[] = TARVEX_UPS_OID(".4.1.2.0");             // 'i'
constexpr char kUpsAdvOutputVoltage[] = TARVEX_UPS_OID(".4.2.1.0");             // 'u'
constexpr char kUpsAdvOutputFrequency[] = TARVEX_UPS_OID(".4.2.2.0");           // 'u'
constexpr char kUpsAdvOutputLoad[] = TARVEX_UPS_OID(".4.2.3.0");                // 'u'
constexpr char kUpsAdvOutputCurrent[] = TARVEX_UPS_OID(".4.2.4.0");             // 'u'

// upsConfig
constexpr char kUpsAdvConfigHighTransferVolt[] = TARVEX_UPS_OID(".5.2.2.0");    // 'i'
constexpr char kUpsAdvConfigLowTransferVolt[] = TARVEX_UPS_OID(".5.2.3.0");     // 'i'
constexpr char kUpsAdvConfigAlarm[] = TARVEX_UPS_OID(".5.2.4.0");               // 'i'
constexpr char kUpsAdvConfigAlarmTimer[] = TARVEX_UPS_OID(".5.2.5.0");          // 't'
constexpr char kUpsAdvConfigMinReturnCapacity[] = TARVEX_UPS_OID(".5.2.6.0");   // 'i'
constexpr char kUpsAdvConfigSensitivity[] = TARVEX_UPS_OID(".5.2.7.0");         // 'i'
constexpr char kUpsAdvConfigLowBatteryRunTime[] = TARVEX_UPS_OID(".5.2.8.0");   // 't'
constexpr char kUpsAdvConfigReturnDelay[] = TARVEX_UPS_OID(".5.2.9.0");         // 't'
constexpr char kUpsAdvConfigShutoffDelay[] = TARVEX_UPS_OID(".5.2.10.0");       // 't'
constexpr char kUpsAdvConfigUpsSleepTime[] = TARVEX_UPS_OID(".5.2.11.0");       // 't'
constexpr char kUpsAdvConfigBattExhaustThresh[] = TARVEX_UPS_OID(".5.2.14.0");  // 't'

// upsControl
constexpr char kUpsBasicControlConserveBattery[] = TARVEX_UPS_OID(".6.1.1.0");  // 'i'
constexpr char kUpsAdvControlUpsOff[] = TARVEX_UPS_OID(".6.2.1.0");             // 'i'
constexpr char kUpsAdvControlUpsSleep[] = TARVEX_UPS_OID(".6.2.3.0");           // 'i'
constexpr char kUpsAdvControlFlashAndBeep[] = TARVEX_UPS_OID(".6.2.5.0");       // 'i'
constexpr char kUpsAdvControlTurnOnUPS[] = TARVEX_UPS_OID(".6.2.6.0");          // 'i'

// upsTest
constexpr char kUpsAdvTestDiagnosticSchedule[] = TARVEX_UPS_OID(".7.2.1.0");    // 'i'
constexpr char kUpsAdvTestDiagnostics[] = TARVEX_UPS_OID(".7.2.2.0");           // 'i'
constexpr char kUpsAdvTestDiagnosticsResults[] = TARVEX_UPS_OID(".7.2.3.0");    // 'i'
constexpr char kUpsAdvTestLastDiagnosticsDate[] = TARVEX_UPS_OID(".7.2.4.0");   // 's'
constexpr char kUpsAdvTestRuntimeCalibration[] = TARVEX_UPS_OID(".7.2.5.0");    // 'i'
constexpr char kUpsAdvTestCalibrationResults[] = TARVEX_UPS_OID(".7.2.6.0");    // 'i'
constexpr char kUpsAdvTestCalibrationDate[] = TARVEX_UPS_OID(".7.2.7.0");       // 's'

// upsComm
constexpr char kUpsCommStatus[] = TARVEX_UPS_OID(".8.1.0");                     // 'i'

// upsSyncControlGroup
constexpr char kUpsSCGMembershipGroupNumber[] = TARVEX_UPS_OID(".10.1.1.0");    // 'i'
constexpr char kUpsSCGActiveMembershipStatus[] = TARVEX_UPS_OID(".10.1.2.0");   // 'i'
constexpr char kUpsSCGPowerSynchronizationDelayTime[] = TARVEX_UPS_OID(".10.1.3.0");
constexpr char kUpsSCGReturnBatteryCapacityOffset[] = TARVEX_UPS_OID(".10.1.4.0");
constexpr char kUpsSCGMultiCastIP[] = TARVEX_UPS_OID(".10.1.5.0");              // 'a'
constexpr char kUpsSCGNumOfGroupMembers[] = TARVEX_UPS_OID(".10.2.1.0");        // 'i'

// upsState
constexpr char kUpsBasicStateOutputState[] = TARVEX_UPS_OID(".11.1.1.0");       // 's'

// ---- values ----------------------------------------------------------------

// upsBasicOutputStatus: on battery.
constexpr int kOutputOnBattery = 3;
// upsAdvInputLineFailCause: the transfer was a self test.
constexpr int kFailCauseSelfTest = 9;
// upsCommStatus: communication with the UPS established.
constexpr int kCommEstablished = 1;
// upsSCGActiveMembershipStatus values.
constexpr int kSyncGroupActive = 1;
constexpr int kSyncGroupInactive = 2;
// upsBasicStateOutputState: the 32nd flag is a sync-group operation in progress.
constexpr size_t kSyncProgressFlag = 31;

}  // namespace tarvex::mib

#undef TARVEX_UPS_OID
