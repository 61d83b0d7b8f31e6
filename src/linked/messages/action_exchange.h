// action_exchange.h - the action-data exchange that keeps every non-master
// server's copy of the master's decisions current, and the master's action
// step: the poll of one item per cycle (type 194), the master's answer
// (type 202) and the handlers of both answer forms (202 and the older 195).
// Owns: the request and answer layouts of types 194, 195 and 202.
// Threads: GetNetItemAction and NetItemAction run in the worker (the action
//          step also in the OS shutdown sequence); the three handlers run in
//          the UDP receiver thread, called by the dispatcher, and take
//          mymutex (site 0) for their reads and writes. No lock is held
//          across a send.
// A master whose status report is held (status_reporter.h) answers no
// request until its worker moves again.
// Errors: unknown names and wrong codes are dropped without a log line; a
//         failed send is logged and not repeated (the poll comes back to
//         the item after one round of its cursor).
#pragma once

#include <cstdint>

#include "net_item.h"
#include "net_item_message.h"

namespace tarvex::linked {

// param of a 194 request for an SNMP item: 1000 + its index.
inline constexpr int32_t kActionDataSnmpBase = 1000;
// The action step's passes.
inline constexpr int kActionStepPasses = 10;

// A zeroed type-194 request.
NetItemMessage BuildActionDataRequest(const char* code, const char* name, int32_t param);

// The master's answer (type 202) to request `req`, from table `t`: false
// when the request names no known item with the right code.
bool AnswerActionData(const NetItem& t, const NetItemMessage& req, NetItemMessage* answer);

enum class AnswerForm { kAns195, kAns2 };

// Applies an answer of the given form to `t` at wall time `wall` and
// monotonic stamp `mono` (a 202 for a server counts as hearing from it).
void ApplyActionDataAnswer(NetItem& t, const NetItemMessage& ans, AnswerForm form, int32_t wall,
                           int32_t mono);

}  // namespace tarvex::linked

extern "C" {
// Sends at most one action-data request (by the phase workerRound % 8).
void GetNetItemAction(void);
// The handlers of types 194, 195 and 202: message, sender address, port.
int GetNetItemActionRcv(NetItemMessage* msg, const char* addr, int port);
int GetNetItemActionAns(NetItemMessage* msg, const char* addr, int port);
int GetNetItemActionAns2(NetItemMessage* msg, const char* addr, int port);
}
