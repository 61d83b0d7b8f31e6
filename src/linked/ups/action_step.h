// action_step.h - the master's action step: the pickers that find the next
// SNMP item or server needing something done, and the executors that carry
// it out (UPS commands, requests to servers, the storage sequences).
// Owns: the action fields of netItem (action and its timers on SNMP items,
//       request_RunFlag and the 1435/1436 latches on servers, the scan
//       positions) and the master's PF, Ctrl
//       and LinkStatus words when it acts on its own UPS.
// Threads: the worker's action step and the OS shutdown sequence call the
//          extern "C" shells with mymutex held. UPS commands run under it
//          (a command against a silent card can take many seconds); the
//          request senders release it around their sends.
// Errors: a failed or missing UPS command leaves the item's action as it
//         was, so a later step picks it again; a linked device's own
//         power-fail switch-off is the exception: tried kDeviceOffRounds
//         times in one step, then the device is left on under the
//         power-fail OFF watch. Nothing is returned but the picked index
//         (99999 none) and the switch-off results.
//
// The routines take the table explicitly; the shells pass netItem and
// netItem_a, PavPc comes through pavyr, every outside call through
// Seams() (UPS library, syslog, events) or Ops() (requests, storage).
#pragma once

#include <cstdint>

#include "net_item.h"

namespace tarvex::linked {

// now + Sleep_or_Off_actionTime + LowBatteryRunTime + ShutoffDelay: the
// deadline of the watch that follows a switch-off, sleep or power-fail off.
int32_t OffWatchDeadline(const NetItemSnmp& u, int64_t now);
// Battrun beyond Power_fail_wait + AdjustTimePP - AdjustTimeMM.
bool BatteryTimeOver(const NetItemSnmp& u);

// ScanActionNetItemSnmp / ScanActionNetItemServer: the next index, or 99999.
int ScanSnmpAction(NetItem& t);
int ScanServerAction(NetItem& t, const NetItemA& a);

// ActionNetItemSnmp / ActionNetItemServer. `peers_waited`: the master's own
// request from its OS shutdown, after its wait for the peers going down
// (ActionNetItemServerPeersWaited); those peers then no longer hold its
// units. Any other call, the action step's included, leaves a unit on
// while a server it feeds still runs or is on its way down.
void ActOnSnmp(NetItem& t, int k, int64_t now);
void ActOnServer(NetItem& t, int i, int64_t now, bool peers_waited = false);

// YRserverScanForOntime: the earliest ON time after now among the servers
// fed by any UPS that feeds `server` (this server's own Ontime first takes
// NextOnTime); 0 when none.
int32_t ScanForOntime(NetItem& t, int server, int64_t now);
// The earliest ON time after now among the servers unit u feeds; 0 when
// none. Each unit sleeps until its own servers' earliest ON time.
int32_t UnitOntime(const NetItem& t, int u, int64_t now);
// MasterUpsPowerFailOff: 1 when item k's own switch-off was done.
int MasterPowerFailOff(NetItem& t, int k, int64_t now);
// SetUpsPowerFailOffbySnmp2: 1 when the power-fail switch-off was done.
int DelayedPowerFailOff(NetItem& t, int k, int64_t now);

// " Server(%s):[IP=%s] " of a server.
const char* ServerText(const NetItemServer& s, char* buf, size_t size);

}  // namespace tarvex::linked
