// ups_monitor_rules.h - the parts of the UPS state machine's decision that
// live in separate units (events and their latches, the after-effects of a
// reading, the requests after a power return). Internal to ups_monitor*.cc.
// Threads: as DecideUpsItem: called on an explicit table, no I/O.
// Errors: none.
#pragma once

#include <string>

#include "ups_monitor.h"

namespace tarvex::linked {

// A main-log line into the effects.
void Say(UpsEffects& fx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A syslog line "%s(%s)\n" of a catalogue text and a detail text.
void Syslog(UpsEffects& fx, const char* catalogue, const std::string& detail);
// " UPS(%s):[IP=%s] " of an item.
std::string UpsText(const NetItemSnmp& u);

// The output is on line, or boosting or trimming on mains.
inline bool OnLineLike(int32_t status) { return status == 2 || status == 4 || status == 12; }
// A watch deadline was set and has passed.
inline bool TimerPassed(int32_t timer, int64_t now) { return timer != 0 && now > timer; }
// A watch of the on-line row is over when its deadline has passed or it has
// none (an action restored from the status file, or taken over from another
// master, carries no deadline): with mains back nothing is left to watch.
inline bool WatchOver(int32_t timer, int64_t now) { return timer == 0 || now > timer; }

// The events of the stored status, with their latches.
void RaiseStatusEvents(NetItemSnmp& u, const UpsReading& r, UpsEffects& fx);
// Temperature, battery replacement, Battrun, the low-charge trace, onTime.
void KeepReadings(NetItem& t, int k, const UpsReading& r, int32_t battrun,
                  const MonitorSettings& s, UpsEffects& fx);
// The IPMI power-on requests for the servers of item k after mains power
// returned (IPMI linkage modes only).
void RaisePowerOnRequests(NetItem& t, NetItemA& a, int k, const MonitorSettings& s,
                          UpsEffects& fx);
// Fed servers waiting in 14 or 49 go to 15 after a recovery watch ends.
void ReleaseWaitingServers(NetItem& t, const NetItemA& a, int k, const MonitorSettings& s);

}  // namespace tarvex::linked
