// status_reporter.h - the thread that sends this server's periodic status
// report (the message of YRserverReport) on its own schedule. The worker's
// card reads, take-over reads, probes, the action step's UPS commands and
// its storage requests can each hold the worker for minutes, while the
// peers take a server unheard for 50 s as gone: the report must not wait
// for them.
// Owns: the report's schedule and its held/resumed state.
// Threads: its own thread, YRserverReporter (linked_control.h), started at
//          start-up after the worker. It reads the worker's phase and
//          progress (worker_progress.h) and builds the report from the
//          table under one try of mymutex, never a wait: the action step
//          holds mymutex across its UPS commands. When the try fails it
//          sends again the last own status this server sent, which holds
//          every change announced since the table was last read. A report
//          is dropped when another own status went out after it was read
//          (status_exchange.h), so no peer hears an older status after a
//          newer one. mymutex is never held across the send or a sleep;
//          every sleep goes through the clock seam, until the next due time.
// Errors: a failed send is logged by the sender; the next period tries
//         again. Nothing is returned.
//
// Schedule: once the worker cycles, a report goes out one period after the
// last own status this server sent (a report, or an announcement from the
// worker, the dispatcher or the action step), so an idle set sees what the
// worker's eighth cycle used to send, and nothing more. No report goes out
// while the worker's end condition holds (own RunFlag 4 or 49, service
// phase 3 or 7); once the worker has ended, or does not run at all (no
// linked set, or this server outside it: then at once, whether or not the
// worker has marked it yet), the thread ends. Liveness: once the worker
// has spent longer than kWorkerStallLimitMs inside one exchange, the
// report stops (logged once) so that the set elects another master, and a
// master then answers no action-data request either (action_exchange.h):
// its answer about itself keeps the asker hearing it as a report does. It
// resumes, logged once, when the worker moves again.
#pragma once

#include <algorithm>
#include <cstdint>

#include "worker_loop.h"

namespace tarvex::linked {

// The period of the report: eight worker cycles.
inline constexpr int64_t kReportPeriodMs = 8 * static_cast<int64_t>(kCycleSleepMs);

// ---- how long one exchange of the worker can last -----------------------------
// The UPS library's sessions are set to net-snmp's defaults, a 1 s time-out
// and 5 retries, whatever a site's snmp.conf says: one request that is
// answered at the last moment, or never, blocks its caller for 6 s.
inline constexpr int64_t kSnmpRequestMs = 1000 * (1 + 5);
// OffRequestCount and OffRequestInterval of the library at their maxima.
inline constexpr int64_t kOffTriesMax = 10;
inline constexpr int64_t kOffIntervalMaxMs = 10 * 1000;

// A detail status read with its write test (GetUpsDetailStatusFromSnmp2):
// output state, temperature and replacement indicator (3 requests), the
// write test's GET of the name (4 tries, 100 ms apart) and its SET (4
// tries, 400 ms apart), then output status, battery time, line-fail cause,
// charge and input voltage (5): 16 requests and 1.5 s of pauses = 97.5 s.
inline constexpr int64_t kDetailReadMs = 16 * kSnmpRequestMs + 3 * 100 + 3 * 400;
// A probe (UPSCheckSnmpRequest) of a new UPS in a sync group: sysDescr,
// serial number and model (3), the group's set-up (output state, four
// GET/SET pairs, the active status and its SET: 11), the eleven settings
// pushed (11) and the status line of a Symmetra (18 objects): 43 requests
// = 258 s.
inline constexpr int64_t kProbeMs = 43 * kSnmpRequestMs;
// One UPS command of the action step, which marks progress before each
// (an action that commands several UPS units is as many exchanges). The
// longest is SetUpsPowerFailOffbySnmp against a card that answers every
// request at the last moment and refuses the command: the sleep-time SET
// (6 s), the interval (10 s), ten conserve-battery tries each followed by
// the interval (10 x 16 s), the interval (10 s), ten graceful-sleep tries
// with the interval between them (10 x 6 + 9 x 10 s) = 336 s.
inline constexpr int64_t kUpsCommandMs =
    kSnmpRequestMs + kOffIntervalMaxMs + kOffTriesMax * (kSnmpRequestMs + kOffIntervalMaxMs) +
    kOffIntervalMaxMs + kOffTriesMax * kSnmpRequestMs + (kOffTriesMax - 1) * kOffIntervalMaxMs;
// One storage request (one TCP exchange of the request helper): the
// connect deadline (45 s, whose last try may take its own 45 s), the send
// (45 s) and the reply (10 s) = 145 s.
inline constexpr int64_t kStorageRequestMs = 45000 + 45000 + 45000 + 10000;

// The longest the worker can go without a progress mark while it works:
// the longest of those exchanges (the UPS command, 336 s), and one cycle's
// sleep for the work of the step around it = 338 s. A worker inside one
// exchange for longer is held in a call that will not return.
inline constexpr int64_t kWorkerStallLimitMs =
    std::max({kDetailReadMs, kProbeMs, kUpsCommandMs, kStorageRequestMs}) + kCycleSleepMs;
static_assert(kWorkerStallLimitMs == 338000);

// True while the report is held for a stuck worker: the dispatcher then
// takes another's claim to the office as winning the election, rather
// than answer it with its own (status_rules.h).
bool StatusReportHeld();
// How many times the report has been held so far: a change across an
// action step tells that its worker was stuck inside one of the step's
// exchanges long enough for the set to elect another master.
uint64_t StatusReportHolds();

// Ends the thread at its next wake-up, and lets it run again (tests).
void StopStatusReporter();
void ResetStatusReporter();

}  // namespace tarvex::linked
