// status_exchange.h - the senders of the status exchange: this server's own
// status report, the code-set reply and the answer to a status check, and
// the power-on text conversion the reports carry.
// Owns: the layout of the status report (code, name, type = RunFlag, param
//       = own index or 0, value = the ON time for 4 and 65).
// Threads: any thread; the senders take no lock but the lock of the last
//          own status sent, held across each send of an own status (an
//          announcement or a report) and its record, so the set hears them
//          in that order. Callers that change the
//          own RunFlag hold mymutex (the worker, the dispatcher, the
//          action step) or are alone with it (the OS shutdown sequence).
// Errors: a failed send is logged and not repeated.
#pragma once

#include <cstdint>
#include <ctime>

#include "net_item.h"
#include "net_item_message.h"

namespace tarvex::linked {

// The status report of this server for the RunFlag `run_flag` (90 is
// replaced by request_RunFlag) with `param`; `on_time` goes into value
// for the types 4 and 65. SelfInSet(t) must hold.
NetItemMessage BuildStatusReport(const NetItem& t, int32_t run_flag, int32_t param,
                                 int32_t on_time);

// What this server last sent of its own status, an announcement or a
// report, from any thread.
struct OwnStatusSent {
  bool valid = false;
  NetItemMessage msg{};
  int32_t run_flag = 0;  // the own RunFlag the message was built from
  int64_t at_ms = 0;     // monotonic time of the send
  uint64_t seq = 0;      // own statuses sent so far, this one included
};

// YRserverReport in two parts, for the report's own thread: the message,
// built from the table (mymutex held, SelfInSet(t)), and its send with the
// trace line of DebugBits bit 0; `run_flag` is the own RunFlag it was
// built from. `seen` is the seq of LastOwnStatusSent() read before the
// table was: when another own status has gone out since, nothing is sent
// (false), as the report may be older than it.
NetItemMessage BuildPeriodicReport(const NetItem& t);
bool SendPeriodicReport(const NetItemMessage& msg, int32_t run_flag, uint64_t seen);
OwnStatusSent LastOwnStatusSent();
void ForgetOwnStatusSent();  // tests

// YRTimeChange on explicit inputs: `now` is the local time of today,
// `shutdown_began` the wall time this server's shutdown began (0: not under
// way). The text's year is 2000 + YY; a time not after `now` gives 0 (a
// passed ON text sets no wake time) unless it came at or after the
// shutdown began; a time beyond the 32-bit times of the reports gives 0.
time_t TimeFromNextOnText(const char* text, int32_t schedule, const struct tm& now,
                          int64_t shutdown_began = 0);

// The ON time of this server's next report: YRTimeChange of the first
// NextOnText, read until two reads agree (the schedule thread rewrites it).
int32_t NextOnTimeForReport();

// Minimum text of YRTimeChange: "YYMMDDhhmm".
inline constexpr size_t kNextOnTextDigits = 10;
// The century of the text's two year digits (the schedule writes year - 2000).
inline constexpr int kNextOnTextCentury = 2000;

}  // namespace tarvex::linked

extern "C" {
// Answer of a status check (request sub-code 0x11) naming record `index`:
// 1 handled, 0 not a status check.
int YRserverCheckRequest(NetItemMessage* msg, const char* addr, int port, int index);
}
