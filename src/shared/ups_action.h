// ups_action.h - the vocabularies of an SNMP item's state: the output status
// the card reports and the action number the state machine and the action
// step keep in `action`.
// Owns: names only; every comparison with these values uses them.
// Threads: constants; any thread.
// Errors: none.
#pragma once

#include <cstdint>

namespace tarvex::linked {

// The card MIB's upsBasicOutputStatus, as `status` holds it (kNoItem, 99999,
// when the card did not answer).
inline constexpr int32_t kUpsStatusUnknown = 1;
inline constexpr int32_t kUpsStatusOnLine = 2;
inline constexpr int32_t kUpsStatusOnBattery = 3;
inline constexpr int32_t kUpsStatusOnSmartBoost = 4;
inline constexpr int32_t kUpsStatusTimedSleeping = 5;
inline constexpr int32_t kUpsStatusSoftwareBypass = 6;
inline constexpr int32_t kUpsStatusOff = 7;
inline constexpr int32_t kUpsStatusRebooting = 8;
inline constexpr int32_t kUpsStatusSwitchedBypass = 9;
inline constexpr int32_t kUpsStatusHardwareFailureBypass = 10;
inline constexpr int32_t kUpsStatusSleepingUntilPowerReturn = 11;
inline constexpr int32_t kUpsStatusOnSmartTrim = 12;

// Action numbers of an SNMP item.
inline constexpr int32_t kActionNormal = 0;            // nothing pending
inline constexpr int32_t kActionPowerFail = 1;         // power failure, first stage
inline constexpr int32_t kActionPowerFailWatch = 2;    // power-fail OFF watch with a deadline
inline constexpr int32_t kActionPowerFailOff = 3;      // power failure, last stage
inline constexpr int32_t kActionRecoveryWatch = 4;     // after a sleep or off until power return
inline constexpr int32_t kActionSleepOrdered = 10;
inline constexpr int32_t kActionSleepOffWatch = 11;    // sleep ordered, with an OFF watch
inline constexpr int32_t kActionSleepRecovery = 12;    // recovery watch after a sleep
inline constexpr int32_t kActionPartialPowerFail = 13;
inline constexpr int32_t kActionDisk = 16;             // device power-fail sequence running
inline constexpr int32_t kActionWaitDeviceOn = 17;     // waiting for power-on of a linked device
inline constexpr int32_t kActionDeviceRestored = 18;
inline constexpr int32_t kActionDiskWatch = 19;
inline constexpr int32_t kActionWarmUpOn = 20;         // device switched on in warm-up order
inline constexpr int32_t kActionLinkError = 99;        // previous action kept in actionSaved
inline constexpr int32_t kActionNotMonitored = 100;    // no link-error handling

// What the status reads answer besides the output status.
inline constexpr int32_t kFailCauseSelfTest = 9;        // upsAdvInputLineFailCause
inline constexpr int32_t kBatteryReplaceNotNeeded = 1;  // upsAdvBatteryReplaceIndicator
inline constexpr int32_t kBatteryReplaceNeeded = 2;
inline constexpr int32_t kSyncMemberEnabled = 1;        // upsSCGActiveMembershipStatus
inline constexpr int32_t kSyncMemberDisabled = 2;

// Commands of the UPS library as the linked set passes them.
inline constexpr int kUpsOffGraceful = 3;               // SetUpsOffbySnmp modes
inline constexpr int kUpsOffSyncGroupGraceful = 6;
inline constexpr int kUpsSleepRelative = 1000;          // SetUpsSleepOffbySnmp: + mode, seconds
inline constexpr int kUpsSleepGraceful = 3;
inline constexpr int kUpsSleepSyncGroupGraceful = 5;

// The tries a linked device's power-fail off gives each unit it switches
// (its own, its peers', its user servers'): every unit, then once more
// each unit whose card refused, a second or more later. The UPS library
// has already tried each command OffRequestCount times; a round a second
// later outlasts a card that was busy with the unit before it. A card
// that refuses that too is left: its unit runs on its battery, its server
// already down (with storage, after the flush, so the array loses nothing
// when it runs flat), whereas trying on would hold mymutex and the action
// step for a card that takes no command, keep the device in its power
// failure (servers ordered down again, no power-on when the mains
// returns, the master's power-fail wait held) and, with storage, switch
// the array off in a later pass long after its flush, while a user server
// may have written since.
inline constexpr int kDeviceOffRounds = 2;

// The IPMI side table: a box byte of 255 marks a server without an IPMI
// position (its power follows its UPS); state 15 waits for power-on.
inline constexpr uint8_t kIpmiNotSet = 255;
inline constexpr int32_t kIpmiStateWaitPowerOn = 15;

// PavPc CPort value under which this server reads its own UPS over SNMP
// like every other item (otherwise its own first UPS is taken as on line).
inline constexpr int32_t kCPortSnmp = 9;

// Item types of the network tree.
inline constexpr int32_t kItemTypeUps = 0;
inline constexpr int32_t kItemTypeDeviceFirst = 3;     // linked devices 3..31
inline constexpr int32_t kServerTypeControl = 1;       // master-capable
inline constexpr int32_t kServerTypeLinked = 2;

}  // namespace tarvex::linked
