// subordinate_receiver.h - the message receiver of subordinate mode
// (service 1): the daemon learns its console group's access code and send
// address from the console's code-set request, follows the console's
// address as it moves, and obeys the group's reboot, off and power-off
// requests. It takes no part in the election or the status exchange.
// Owns: the decisions of that receiver; record 0 of netItem (this server in
//       subordinate mode), the send-address tracking record and PavPc's
//       SendIp, ConsoleAddr and frame codes as it changes them.
// Threads: the UDP receiver thread. Every change of netItem and of the
//          frames is made under mymutex (site kLinkedReceiver); SendIp is
//          read and written only through its own lock (message_send.h), as
//          every other reader does; the tree write of a new send address
//          and the cluster shutdown call run with the mutex released.
// Errors: YRoptionPKGRCV answers 0 when not in subordinate mode, else 1;
//         refused messages are dropped (trace lines only), a code-set whose
//         address is not a dotted IPv4 text is logged and ignored.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "send_address_tracking.h"

namespace tarvex::linked {

// ---- routing of one message ----------------------------------------------------

enum class SubordinateRoute {
  kNotSubordinate,  // service is not 1: the dispatcher goes on (0)
  kOtherServer,     // names another server: dropped
  kWrongCode,       // a code other than the learnt one: dropped
  kCodeSet,         // the console's code-set while the code is not learnt yet
  kCodeSetRefused,  // a code-set whose address text is not a dotted IPv4 address
  kNotLearnt,       // anything else with another code before the code is learnt
  kDefaultCode,     // the subordinate default code: dropped
  kTracking,        // a code-set after the code is learnt
  kRackSet,         // rack-set request
  kObey,            // a request or report of the group
};

struct SubordinateView {
  int32_t service = kServiceSubordinate;
  std::string name0;  // record 0's name and Code
  std::string code0;
};

SubordinateRoute RouteSubordinate(const SubordinateView& view, const NetItemMessage& msg);

// The address text of bytes 40-55 when it is a dotted IPv4 address of at
// most 15 characters; false otherwise.
bool CodeSetAddress(const NetItemMessage& msg, std::string* address);

// ---- the group's requests ------------------------------------------------------

// What the receiver needs to know to obey a request, copied under mymutex.
struct SubordinateState {
  int32_t run_flag = kRunFlagNormal;  // record 0's RunFlag and request_RunFlag
  int32_t request_run_flag = 0;
  bool is_master = false;             // myIndex == MasterIndex
  bool cluster_linked = false;        // both cluster-library flags are 1
  bool cluster_comm_ok = false;
  int32_t shutdown_request2 = 0;
  int32_t next_on_time = 0;
  int32_t everything_con = 0;
};

// The changes a request makes; unset (-1) words stay as they are.
struct SubordinateOrder {
  bool console_off = false;       // ConsoleOffReceived := 1
  bool ctrl = false;              // Ctrl := 1
  bool shutdown_request = false;  // ShutdownRequest := 1
  int32_t shutdown_request2 = -1;
  int32_t mode = -1;
  bool power_fail = false;        // PF := 1
  int32_t icmb_power_off = -1;
  bool off_phase = false;         // workerRound := 0x81
  bool clear_on_time = false;     // bytes 40-43 of the message := 0
  bool cluster_shutdown = false;  // PavHuxShutDown
  bool ask_permission = false;    // YRserverCheckPowerOff before the status
  int32_t my_status = -1;         // YRserverSetMyStatus(...)
  bool count_change = false;      // changeCounter += 1
  std::vector<std::string> log;
};

SubordinateOrder DecideSubordinateRequest(const SubordinateState& state,
                                          const NetItemMessage& msg);

// ---- the outside calls of the receiver -------------------------------------------

struct SubordinateOps {
  void (*set_my_status)(int status);                       // YRserverSetMyStatus
  int (*check_power_off)(void);                            // YRserverCheckPowerOff
  int (*cluster_shutdown)(void);                           // PavHuxShutDown
  void (*rack_set)(NetItemMessage* msg, const char* addr); // RackSetRequestRcv
};
SubordinateOps DefaultSubordinateOps();

// YRoptionPKGRCV on explicit state at time `now`.
int ReceiveSubordinate(NetItem& table, PavPc& pc, NetItemMessage& msg, const char* addr,
                       int64_t now, const SubordinateOps& ops);

// The ops YRoptionPKGRCV uses (the defaults unless a test installed its
// own; nullptr restores them). Only while no receiver runs.
void SetSubordinateOps(const SubordinateOps* ops);

}  // namespace tarvex::linked
