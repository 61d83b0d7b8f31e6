// command_table.cc - the command table. GET values and the values of
// -SET -UPS_DATA are printed under the object's name with "OID2" in front;
// the single-object SETs print under their command name.
#include "command_table.h"

#include <array>

namespace tarvex::morvat {
namespace {

#define UPS_OID(tail) ".1.3.6.1.4.1.318.1.1.1." tail

constexpr CommandObject kPowStatus[] = {
    {"OID2upsBasicOutputStatus", UPS_OID("4.1.1.0"), 'u'},
};

constexpr CommandObject kUpsStatus[] = {
    {"OID2upsAdvInputLineVoltage", UPS_OID("3.2.1.0"), 'u'},
    {"OID2upsAdvInputMinLineVoltage", UPS_OID("3.2.3.0"), 'u'},
    {"OID2upsAdvInputMaxLineVoltage", UPS_OID("3.2.2.0"), 'u'},
    {"OID2upsAdvOutputVoltage", UPS_OID("4.2.1.0"), 'u'},
    {"OID2upsAdvOutputLoad", UPS_OID("4.2.3.0"), 'u'},
    {"OID2upsAdvBatteryCapacity", UPS_OID("2.2.1.0"), 'u'},
    {"OID2upsAdvBatteryTemperature", UPS_OID("2.2.2.0"), 'u'},
};

constexpr CommandObject kGetUpsData[] = {
    {"OID2upsBasicIdentModel", UPS_OID("1.1.1.0"), 's'},
    {"OID2upsBasicIdentName", UPS_OID("1.1.2.0"), 's'},
    {"OID2upsAdvIdentSerialNumber", UPS_OID("1.2.3.0"), 's'},
    {"OID2upsAdvIdentFirmwareRevision", UPS_OID("1.2.1.0"), 's'},
    {"OID2upsAdvConfigShutoffDelay", UPS_OID("5.2.10.0"), 't'},
    {"OID2upsAdvConfigReturnDelay", UPS_OID("5.2.9.0"), 't'},
    {"OID2upsAdvConfigHighTransferVolt", UPS_OID("5.2.2.0"), 'i'},
    {"OID2upsAdvConfigLowTransferVolt", UPS_OID("5.2.3.0"), 'i'},
    {"OID2upsAdvConfigAlarm", UPS_OID("5.2.4.0"), 'i'},
    {"OID2upsAdvConfigAlarmTimer", UPS_OID("5.2.5.0"), 't'},
    {"OID2upsAdvConfigMinReturnCapacity", UPS_OID("5.2.6.0"), 'i'},
    {"OID2upsAdvConfigSensitivity", UPS_OID("5.2.7.0"), 'i'},
    {"OID2upsAdvConfigLowBatteryRunTime", UPS_OID("5.2.8.0"), 't'},
    {"OID2upsAdvConfigBattExhaustThresh", UPS_OID("5.2.14.0"), 't'},
    {"OID2upsAdvTestDiagnosticSchedule", UPS_OID("7.2.1.0"), 'i'},
    {"OID2upsAdvTestDiagnosticsResults", UPS_OID("7.2.3.0"), 'i'},
    {"OID2upsAdvTestLastDiagnosticsDate", UPS_OID("7.2.4.0"), 's'},
    {"OID2upsAdvTestCalibrationResults", UPS_OID("7.2.6.0"), 'i'},
    {"OID2upsAdvTestCalibrationDate", UPS_OID("7.2.7.0"), 's'},
};

constexpr CommandObject kUpsOff[] = {{"-UPS_OFF", UPS_OID("6.2.1.0"), 'i'}};
constexpr CommandObject kUpsOn[] = {{"-UPS_ON", UPS_OID("6.2.6.0"), 'i'}};
constexpr CommandObject kLampBuzzer[] = {{"-UPS_LANP_BUZZER", UPS_OID("6.2.5.0"), 'i'}};
constexpr CommandObject kSelfTest[] = {{"-UPS_SELF_TEST", UPS_OID("7.2.2.0"), 'i'}};
constexpr CommandObject kCalibrationStart[] = {
    {"-UPS_CALIBRATION_START", UPS_OID("7.2.5.0"), 'i'}};
constexpr CommandObject kCalibrationCancel[] = {
    {"-UPS_CALIBRATION_CANCEL", UPS_OID("7.2.5.0"), 'i'}};

// The order of the twelve values on the command line.
constexpr CommandObject kSetUpsData[] = {
    {"OID2upsBasicIdentName", UPS_OID("1.1.2.0"), 's'},
    {"OID2upsAdvConfigShutoffDelay", UPS_OID("5.2.10.0"), 't'},
    {"OID2upsAdvConfigReturnDelay", UPS_OID("5.2.9.0"), 't'},
    {"OID2upsAdvConfigHighTransferVolt", UPS_OID("5.2.2.0"), 'i'},
    {"OID2upsAdvConfigLowTransferVolt", UPS_OID("5.2.3.0"), 'i'},
    {"OID2upsAdvConfigSensitivity", UPS_OID("5.2.7.0"), 'i'},
    {"OID2upsAdvConfigAlarm", UPS_OID("5.2.4.0"), 'i'},
    {"OID2upsAdvConfigAlarmTimer", UPS_OID("5.2.5.0"), 't'},
    {"OID2upsAdvTestDiagnosticSchedule", UPS_OID("7.2.1.0"), 'i'},
    {"OID2upsAdvConfigMinReturnCapacity", UPS_OID("5.2.6.0"), 'i'},
    {"OID2upsAdvConfigLowBatteryRunTime", UPS_OID("5.2.8.0"), 't'},
    {"OID2upsAdvConfigBattExhaustThresh", UPS_OID("5.2.14.0"), 't'},
};

#undef UPS_OID

constexpr int kSetUpsDataArgc = kFirstValueArg + static_cast<int>(std::size(kSetUpsData));
static_assert(kSetUpsDataArgc == 17);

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

Verb ParseVerb(std::string_view text) {
  if (text == "-GET") return Verb::kGet;
  if (text == "-SET") return Verb::kSet;
  return Verb::kUnknown;
}

const Command* FindCommand(Verb verb, std::string_view name) {
  if (verb == Verb::kUnknown) return nullptr;
  const std::string_view verb_text = verb == Verb::kGet ? "-GET" : "-SET";
  for (const Command& command : kCommands) {
    if (verb_text == command.verb && name == command.name) return &command;
  }
  return nullptr;
}

std::span<const Command> AllCommands() { return kCommands; }

}  // namespace tarvex::morvat
