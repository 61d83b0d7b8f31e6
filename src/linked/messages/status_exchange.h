// status_exchange.h - the senders of the status exchange: this server's own
// status report, the code-set reply and the answer to a status check, and
// the power-on text conversion the reports carry.
// Owns: the layout of the status report (code, name, type = RunFlag, param
//       = own index or 0, value = the ON time for 4 and 65).
// Threads: any thread; the senders take no lock but the leaf lock of the
//          last own status sent (held for its copy only). Callers that change the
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

// YRserverReport in two parts, for the report's own thread: the message,
// built from the table (mymutex held, SelfInSet(t)), and its send with the
// trace line of DebugBits bit 0; `run_flag` is the own RunFlag it was
// built from.
NetItemMessage BuildPeriodicReport(const NetItem& t);
void SendPeriodicReport(const NetItemMessage& msg, int32_t run_flag);

// What this server last sent of its own status, an announcement or a
// report, from any thread.
struct OwnStatusSent {
  bool valid = false;
  NetItemMessage msg{};
  int32_t run_flag = 0;  // the own RunFlag the message was built from
  int64_t at_ms = 0;     // monotonic time of the send
};
OwnStatusSent LastOwnStatusSent();
void ForgetOwnStatusSent();  // tests

// YRTimeChange on explicit inputs: `now` is the local time of today.
time_t TimeFromNextOnText(const char* text, int32_t schedule, const struct tm& now);

// The ON time of this server's next report: YRTimeChange of the first
// NextOnText, read until two reads agree (the schedule thread rewrites it).
int32_t NextOnTimeForReport();

// Minimum text of YRTimeChange: "YYMMDDhhmm".
inline constexpr size_t kNextOnTextDigits = 10;

}  // namespace tarvex::linked

extern "C" {
// Answer of a status check (request sub-code 0x11) naming record `index`:
// 1 handled, 0 not a status check.
int YRserverCheckRequest(NetItemMessage* msg, const char* addr, int port, int index);
}
