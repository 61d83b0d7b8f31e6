// command_table.cc - the command table. GET values and the values of
// -SET -UPS_DATA are printed under the object's name with "OID2" in front;
// the single-object SETs print under their command name.
#include "command_table.h"

#include <array>

#include "ups_mib.h"

namespace tarvex::morvat {
namespace {

// For a GET, the type letter chooses how PrintVariable shows the answer: 'i', 't' and 'u' as a
// number, 's' as text.
constexpr CommandObject kPowStatus[] = {
    {"OID2upsBasicOutputStatus", mib::kUpsBasicOutputStatus, 'u'},
};

// GET -UPS_STATUS reads seven line, output and battery values, all of them 'u'.
constexpr CommandObject kUpsStatus[] = {
    {"OID2upsAdvInputLineVoltage", mib::kUpsAdvInputLineVoltage, 'u'},
    {"OID2upsAdvInputMinLineVoltage", mib::kUpsAdvInputMinLineVoltage, 'u'},
    {"OID2upsAdvInputMaxLineVoltage", mib::kUpsAdvInputMaxLineVoltage, 'u'},
    {"OID2upsAdvOutputVoltage", mib::kUpsAdvOutputVoltage, 'u'},
    {"OID2upsAdvOutputLoad", mib::kUpsAdvOutputLoad, 'u'},
    {"OID2upsAdvBatteryCapacity", mib::kUpsAdvBatteryCapacity, 'u'},
    {"OID2upsAdvBatteryTemperature", mib::kUpsAdvBatteryTemperature, 'u'},
};

// GET -UPS_DATA reads nineteen objects. Its order differs from the SET list, and the answer is
// printed in whatever order the card returns it.
constexpr CommandObject kGetUpsData[] = {
    {"OID2upsBasicIdentModel", mib::kUpsBasicIdentModel, 's'},
    {"OID2upsBasicIdentName", mib::kUpsBasicIdentName, 's'},
    {"OID2upsAdvIdentSerialNumber", mib::kUpsAdvIdentSerialNumber, 's'},
    {"OID2upsAdvIdentFirmwareRevision", mib::kUpsAdvIdentFirmwareRevision, 's'},
    {"OID2upsAdvConfigShutoffDelay", mib::kUpsAdvConfigShutoffDelay, 't'},
    {"OID2upsAdvConfigReturnDelay", mib::kUpsAdvConfigReturnDelay, 't'},
    {"OID2upsAdvConfigHighTransferVolt", mib::kUpsAdvConfigHighTransferVolt, 'i'},
    {"OID2upsAdvConfigLowTransferVolt", mib::kUpsAdvConfigLowTransferVolt, 'i'},
    {"OID2upsAdvConfigAlarm", mib::kUpsAdvConfigAlarm, 'i'},
    {"OID2upsAdvConfigAlarmTimer", mib::kUpsAdvConfigAlarmTimer, 't'},
    {"OID2upsAdvConfigMinReturnCapacity", mib::kUpsAdvConfigMinReturnCapacity, 'i'},
    {"OID2upsAdvConfigSensitivity", mib::kUpsAdvConfigSensitivity, 'i'},
    {"OID2upsAdvConfigLowBatteryRunTime", mib::kUpsAdvConfigLowBatteryRunTime, 't'},
    {"OID2upsAdvConfigBattExhaustThresh", mib::kUpsAdvConfigBattExhaustThresh, 't'},
    {"OID2upsAdvTestDiagnosticSchedule", mib::kUpsAdvTestDiagnosticSchedule, 'i'},
    {"OID2upsAdvTestDiagnosticsResults", mib::kUpsAdvTestDiagnosticsResults, 'i'},
    {"OID2upsAdvTestLastDiagnosticsDate", mib::kUpsAdvTestLastDiagnosticsDate, 's'},
    {"OID2upsAdvTestCalibrationResults", mib::kUpsAdvTestCalibrationResults, 'i'},
    {"OID2upsAdvTestCalibrationDate", mib::kUpsAdvTestCalibrationDate, 's'},
};

// Each single-object SET prints under its command name. The value it writes is the fixed_value
// given for it in kCommands.
constexpr CommandObject kUpsOff[] = {{"-UPS_OFF", mib::kUpsAdvControlUpsOff, 'i'}};
constexpr CommandObject kUpsOn[] = {{"-UPS_ON", mib::kUpsAdvControlTurnOnUPS, 'i'}};
constexpr CommandObject kLampBuzzer[] = {
    {"-UPS_LANP_BUZZER", mib::kUpsAdvControlFlashAndBeep, 'i'}};
constexpr CommandObject kSelfTest[] = {{"-UPS_SELF_TEST", mib::kUpsAdvTestDiagnostics, 'i'}};
constexpr CommandObject kCalibrationStart[] = {
    {"-UPS_CALIBRATION_START", mib::kUpsAdvTestRuntimeCalibration, 'i'}};
// Calibration start and cancel write the same object and differ only in their fixed value in
// kCommands: "2" for start, "3" for cancel.
constexpr CommandObject kCalibrationCancel[] = {
    {"-UPS_CALIBRATION_CANCEL", mib::kUpsAdvTestRuntimeCalibration, 'i'}};

// The order of the twelve values on the command line.
constexpr CommandObject kSetUpsData[] = {
    {"OID2upsBasicIdentName", mib::kUpsBasicIdentName, 's'},
    {"OID2upsAdvConfigShutoffDelay", mib::kUpsAdvConfigShutoffDelay, 't'},
    {"OID2upsAdvConfigReturnDelay", mib::kUpsAdvConfigReturnDelay, 't'},
    {"OID2upsAdvConfigHighTransferVolt", mib::kUpsAdvConfigHighTransferVolt, 'i'},
    {"OID2upsAdvConfigLowTransferVolt", mib::kUpsAdvConfigLowTransferVolt, 'i'},
    {"OID2upsAdvConfigSensitivity", mib::kUpsAdvConfigSensitivity, 'i'},
    {"OID2upsAdvConfigAlarm", mib::kUpsAdvConfigAlarm, 'i'},
    {"OID2upsAdvConfigAlarmTimer", mib::kUpsAdvConfigAlarmTimer, 't'},
    {"OID2upsAdvTestDiagnosticSchedule", mib::kUpsAdvTestDiagnosticSchedule, 'i'},
    {"OID2upsAdvConfigMinReturnCapacity", mib::kUpsAdvConfigMinReturnCapacity, 'i'},
    {"OID2upsAdvConfigLowBatteryRunTime", mib::kUpsAdvConfigLowBatteryRunTime, 't'},
    {"OID2upsAdvConfigBattExhaustThresh", mib::kUpsAdvConfigBattExhaustThresh, 't'},
};

// Five leading entries (argv[0], verb, command, peer and community) plus twelve values at argv[5]
// to argv[16] give 17. The assert catches any change to the value list that argc does not follow.
constexpr int kSetUpsDataArgc = kFirstValueArg + static_cast<int>(std::size(kSetUpsData));
static_assert(kSetUpsDataArgc == 17);

// GETs and SET -UPS_DATA have no fixed value. Every other command needs only the five leading
// entries. Each verb and name pair appears once, so -UPS_DATA is told apart by its verb.
constexpr Command kCommands[] = {
    {"-GET", "-UPS_POW_STATUS", kPowStatus, nullptr, kMinArgc},
    {"-GET", "-UPS_STATUS", kUpsStatus, nullptr, kMinArgc},
    {"-GET", "-UPS_DATA", kGetUpsData, nullptr, kMinArgc},
    {"-SET", "-UPS_OFF", kUpsOff, "2", kMinArgc},
    {"-SET", "-UPS_ON", kUpsOn, "2", kMinArgc},
    {"-SET", "-UPS_LANP_BUZZER", kLampBuzzer, "2", kMinArgc},
    {"-SET", "-UPS_SELF_TEST", kSelfTest, "2", kMinArgc},
    {"-SET", "-UPS_CALIBRATION_START", kCalibrationStart, "2", kMinArgc},
    {"-SET", "-UPS_CALIBRATION_CANCEL", kCalibrationCancel, "3", kMinArgc},
    {"-SET", "-UPS_DATA", kSetUpsData, nullptr, kSetUpsDataArgc},
};

}  // namespace

// The match is exact and case-sensitive: "-get" is unknown.
Verb ParseVerb(std::string_view text) {
  if (text == "-GET") return Verb::kGet;
  if (text == "-SET") return Verb::kSet;
  return Verb::kUnknown;
}

const Command* FindCommand(Verb verb, std::string_view name) {
  if (verb == Verb::kUnknown) return nullptr;
  // The verb is turned back into its text, because the table stores verbs as strings.
  const std::string_view verb_text = verb == Verb::kGet ? "-GET" : "-SET";
  for (const Command& command : kCommands) {
    if (verb_text == command.verb && name == command.name) return &command;
  }
  return nullptr;
}

// The table has static storage, so the span stays valid for the whole program.
std::span<const Command> AllCommands() { return kCommands; }

}  // namespace tarvex::morvat
