// subordinate_receiver.cc - the message receiver of subordinate mode.
#include "subordinate_receiver.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "bounded_text.h"
#include "clock.h"
#include "cluster_shutdown.h"
#include "event_log.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "linked_seams.h"
#include "message_send.h"
#include "text_format.h"
#include "tree_names.h"

namespace tarvex::linked {
namespace {

using tarvex::FormatText;

// workerRound value that skips the OFF countdown.
constexpr int32_t kOffPhase = 0x81;
// Written to pc.Mode by a reboot order that is not cluster-linked; no other order sets Mode.
constexpr int32_t kModeReboot = 2;
constexpr size_t kAddressMax = 15;
// A sender address of 33 characters or more is not copied into record 0's IpAddress; it is still
// used for logging and tracking.
constexpr size_t kSenderAddressLimit = 33;

// The numeric form of an address text; unreadable text gives all ones.
in_addr_t NumericAddress(const std::string& text) {
  in_addr a;
  // inet_aton also accepts shorter forms such as "10.1", but here it only sees addresses that
  // CodeSetAddress or the tracking step already produced.
  return inet_aton(text.c_str(), &a) != 0 ? a.s_addr : INADDR_NONE;
}

// A text for a log line: non-printing bytes become '?'.
std::string Printable(const std::string& text) {
  std::string out = text;
  // Only bytes below 0x20 and 0x7F are replaced; bytes of 0x80 and above are kept as they are.
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

std::string OrderLine(const SubordinateState& s, const char* what) {
  // Example: RunFlag 1, request_RunFlag 0 and "PAVYR_M_OFF" give "YRoptionPKG : [0x01.00]
  // ->[PAVYR_M_OFF]"; only the first number carries the 0x prefix.
  return FormatText("YRoptionPKG : [0x%02x.%02x] ->[%s]", s.run_flag, s.request_run_flag, what);
}

void DecidePowerOff(const SubordinateState& s, const NetItemMessage& msg, SubordinateOrder* o) {
  const bool fail = msg.param == PAVYR_M_POWER_FAIL_OFF;
  // Built from the state before any change; it is logged only when no earlier power-off request is
  // pending.
  const std::string prepared =
      OrderLine(s, fail ? "PAVYR_M_POWER_FAIL_OFF" : "PAVYR_M_POWER_OFF");
  if (fail) o->power_fail = true;
  // A power-fail order never carries the IPMI choice here; a power-off only
  // when a next power-on time is known.
  o->clear_on_time = fail || s.next_on_time == 0;
  // The message's IPMI/OS marker is read only when the next power-on time is kept.
  const IcmbChoice marker = o->clear_on_time ? IcmbChoice::kNone : GetIcmbMarker(msg);
  // With linkage mode none, or a marker that is neither choice, icmb_power_off stays -1 and Obey
  // leaves IcmbPowerOff as it is.
  if (s.everything_con != kLinkageNone && marker == IcmbChoice::kByIpmi) {
    o->icmb_power_off = 1;
    o->log.push_back(" POWER-OFF is ICMB control!");
  } else if (s.everything_con != kLinkageNone && marker == IcmbChoice::kByOs) {
    o->icmb_power_off = 0;
    o->log.push_back(" POWER-OFF is WinAPI!");
  }
  // ShutdownRequest is set even when this order repeats a pending request.
  o->shutdown_request = true;
  // A repeated order re-sends the pending status only: ShutdownRequest2 is untouched and no order
  // line is logged.
  if (s.shutdown_request2 == PAVYR_POWEROFF_REQUEST) {
    o->my_status = PAVYR_POWEROFF_REQUEST;
    return;
  }
  o->shutdown_request2 = msg.param;
  o->log.push_back(prepared);
  // Only a power-fail on a cluster-linked host with working cluster communication reports the
  // cluster-shutdown status; otherwise the status is the message's own param.
  o->my_status = fail && s.cluster_linked && s.cluster_comm_ok ? PAVYR_M_CLUSTER_SHUTDOWN
                                                              : msg.param;
}

// Learns the group's code and send address from the console's code-set.
void LearnCode(NetItem& table, PavPc& pc, const NetItemMessage& msg, const char* addr,
               int64_t now) {
  std::string address;
  // The result is not needed: RouteSubordinate gives kCodeSet only when this check passed.
  CodeSetAddress(msg, &address);
  const std::string code = FieldString(msg.code);
  Logf(0, " PAVYR_M_CODE_SET_REQUEST from [%s]", addr);
  const std::string old_send_ip = CopySendAddress(pc).text;
  // The tree is written only on a change, and before the mutex is taken.
  if (address != old_send_ip) {
    Logf(0, "  SendIp Change! [%s] -> [%s]", old_send_ip.c_str(), address.c_str());
    IniWrite(kTreeFile, kOptionGroupSelf, "SendIp", address);
  }
  {
    MyMutexLock lock(mutex_site::kLinkedReceiver);
    NetItemSendIpTrack& track = table.SendIP;
    CopyText(track.TrackIp, std::string(addr));
    track.Count = 0;
    // The tracking record starts over: count 0, both times now, nothing changed.
    track.SetTime = track.InTime = static_cast<int32_t>(now);
    track.Changed = 0;
    // Once record 0 holds the learnt code, the group's messages route past kNotLearnt, and later
    // code-sets become kTracking.
    CopyText(table.ServerList[0].Code, code);
    StoreSendAddress(pc, address.c_str());
    CopyText(track.SavedSendIp, address);
    SetNetItemText(pc.StatusFrame.code, code.c_str());
    SetNetItemText(pc.CommandFrame.code, code.c_str());
    pc.ConsoleAddr.sin_addr.s_addr = NumericAddress(address);
  }
  // The syslog line is written after the mutex is released.
  Seams().syslog_line((std::string(YR_SLOG_WEX_CONNECT) + "\n").c_str());
}

void Track(NetItem& table, PavPc& pc, const char* addr, int64_t now) {
  TrackingStep step;
  {
    MyMutexLock lock(mutex_site::kLinkedReceiver);
    // The tracking rule decides under the mutex from the sender, the current send address and
    // record 0's lastHeard.
    step = TrackSendAddress(table.SendIP, addr, now, CopySendAddress(pc).text,
                            table.ServerList[0].lastHeard);
    // Only a move rewrites SendIp and ConsoleAddr; the log lines are printed after the mutex is
    // released.
    if (step.move != SendIpMove::kNone) {
      StoreSendAddress(pc, step.send_ip.c_str());
      pc.ConsoleAddr.sin_addr.s_addr = NumericAddress(step.send_ip);
    }
  }
  for (const std::string& line : step.log) Logf(0, "%s", line.c_str());
}

int Obey(NetItem& table, PavPc& pc, NetItemMessage& msg, const char* addr, int64_t now,
         const SubordinateOps& ops) {
  SubordinateOrder order;
  {
    MyMutexLock lock(mutex_site::kLinkedReceiver);
    NetItemServer& me = table.ServerList[0];
    // The sender becomes record 0's address when it differs and fits below the limit.
    if (strcmp(addr, me.IpAddress) != 0 && strlen(addr) < kSenderAddressLimit) {
      CopyText(me.IpAddress, std::string(addr));
    }
    // Every obeyed message, including those that change nothing, refreshes lastHeard and clears
    // RunFlag_checker.
    me.lastHeard = static_cast<int32_t>(now);
    me.RunFlag_checker = 0;
    if (pc.DebugBits & 1) {
      Logf(0, "YRoptionPKGRCV: Data from Server [%s] 0x%02x.0x%02x", addr, msg.type, msg.param);
    }
    // A snapshot of the state, so the decision itself reads no shared memory.
    SubordinateState s;
    s.run_flag = me.RunFlag;
    s.request_run_flag = me.request_RunFlag;
    s.is_master = SelfInSet(table) && table.myIndex == table.MasterIndex;
    s.cluster_linked = pc.ClusterLibLinked.load() == 1 && pc.ClusterLink.load() == 1;
    s.cluster_comm_ok = pc.ClusterCommOK.load() == 1;
    s.shutdown_request2 = pc.ShutdownRequest2.load();
    s.next_on_time = pc.NextOnTime.load();
    s.everything_con = pc.everythingCon;
    order = DecideSubordinateRequest(s, msg);

    if (order.console_off) pc.ConsoleOffReceived = 1;
    if (order.ctrl) pc.Ctrl = 1;
    if (order.power_fail) pc.PF = 1;
    // This zeroes the caller's message in place, so the caller sees the cleared power-on time.
    if (order.clear_on_time) memset(msg.value, 0, sizeof(int32_t));
    if (order.icmb_power_off >= 0) pc.IcmbPowerOff = order.icmb_power_off;
    if (order.shutdown_request) pc.ShutdownRequest = 1;
    if (order.shutdown_request2 >= 0) pc.ShutdownRequest2 = order.shutdown_request2;
    if (order.mode >= 0) pc.Mode = order.mode;
    if (order.off_phase) table.workerRound = kOffPhase;
    for (const std::string& line : order.log) Logf(0, "%s", line.c_str());
    // Permission is asked only for a reboot, still under the mutex; a refusal skips only the
    // status and the counter, because the flags above are already written.
    const bool granted = !order.ask_permission || ops.check_power_off() == 1;
    if (granted && order.my_status >= 0) ops.set_my_status(order.my_status);
    if (granted && order.count_change) ++table.changeCounter;
  }
  // The cluster manager's call may take long: never under mymutex.
  if (order.cluster_shutdown) ops.cluster_shutdown();
  // Each obeyed message answers 1, whatever the order did.
  return 1;
}

void SetMyStatus(int status) { YRserverSetMyStatus(status); }
int CheckPowerOff() { return YRserverCheckPowerOff(); }
int ClusterShutdown() { return PavHuxShutDown(); }
void RackSet(NetItemMessage* msg, const char* addr) { RackSetRequestRcv(msg, addr); }

// Null means the defaults; YRoptionPKGRCV loads it once per message.
std::atomic<const SubordinateOps*> g_ops{nullptr};

}  // namespace

bool CodeSetAddress(const NetItemMessage& msg, std::string* address) {
  // The extra zero byte ends the text even when all bytes of value are used.
  char text[sizeof msg.value + 1] = {};
  memcpy(text, msg.value, sizeof msg.value);
  const std::string t = text;
  in_addr a;
  // inet_pton takes only the four-part decimal form, nothing before or after.
  if (t.empty() || t.size() > kAddressMax || inet_pton(AF_INET, t.c_str(), &a) != 1) return false;
  // A null address makes this a check only, as RouteSubordinate uses it.
  if (address) *address = t;
  return true;
}

SubordinateRoute RouteSubordinate(const SubordinateView& view, const NetItemMessage& msg) {
  if (view.service != kServiceSubordinate) return SubordinateRoute::kNotSubordinate;
  const std::string code = FieldString(msg.code);
  // The name is checked before the code, so a message for another server is dropped whatever its
  // code.
  if (FieldString(msg.name) != view.name0) return SubordinateRoute::kOtherServer;
  const bool request = msg.type == PAVYR_SNMP_REQUEST_ACTION;
  const bool code_set = request && msg.param == PAVYR_M_CODE_SET_REQUEST;
  if (code != view.code0) {
    // A learnt code is never replaced by a message carrying a different code; only an unlearnt
    // (default) record 0 accepts a code-set.
    if (view.code0 != kSubordinateDefaultCode) return SubordinateRoute::kWrongCode;
    if (!code_set) return SubordinateRoute::kNotLearnt;
    return CodeSetAddress(msg, nullptr) ? SubordinateRoute::kCodeSet
                                        : SubordinateRoute::kCodeSetRefused;
  }
  // Here the code is record 0's own; the default one means nothing is learnt.
  if (code == kSubordinateDefaultCode) return SubordinateRoute::kDefaultCode;
  // After the code is learnt, the address in a code-set is ignored; only the sender is tracked.
  if (code_set) return SubordinateRoute::kTracking;
  if (request && msg.param == PAVYR_M_RACK_SET_REQUEST) return SubordinateRoute::kRackSet;
  // Non-request types also reach Obey, which updates lastHeard but gets an empty order.
  return SubordinateRoute::kObey;
}

SubordinateOrder DecideSubordinateRequest(const SubordinateState& s, const NetItemMessage& msg) {
  SubordinateOrder o;
  // A non-request, or a server whose RunFlag already shows a power-off request, gets an order that
  // changes nothing.
  if (msg.type != PAVYR_SNMP_REQUEST_ACTION || s.run_flag == PAVYR_POWEROFF_REQUEST) return o;
  switch (msg.param) {
    case PAVYR_M_REBOOT:
      o.console_off = true;
      // On a cluster-linked host a reboot only records ConsoleOffReceived.
      if (s.cluster_linked) break;
      o.ctrl = true;
      o.shutdown_request = true;
      o.shutdown_request2 = PAVYR_M_REBOOT;
      o.mode = kModeReboot;
      o.log.push_back(OrderLine(s, "PAVYR_M_REBOOT"));
      o.ask_permission = true;
      o.my_status = PAVYR_M_REBOOT;
      o.count_change = true;
      break;
    case PAVYR_M_OFF:
      o.console_off = true;
      // Only a non-master gets Ctrl and the OFF phase; the cluster shutdown does not depend on
      // mastership.
      if (!s.is_master) {
        o.ctrl = true;
        o.off_phase = true;
      }
      o.cluster_shutdown = s.cluster_linked;
      o.log.push_back(OrderLine(s, "PAVYR_M_OFF"));
      break;
    case PAVYR_M_POWER_FAIL_OFF:
    case PAVYR_M_POWER_OFF:
      DecidePowerOff(s, msg, &o);
      break;
    default:
      break;
  }
  return o;
}

SubordinateOps DefaultSubordinateOps() {
  SubordinateOps ops{};
  ops.set_my_status = SetMyStatus;
  ops.check_power_off = CheckPowerOff;
  ops.cluster_shutdown = ClusterShutdown;
  ops.rack_set = RackSet;
  return ops;
}

void SetSubordinateOps(const SubordinateOps* ops) { g_ops.store(ops); }

int ReceiveSubordinate(NetItem& table, PavPc& pc, NetItemMessage& msg, const char* addr,
                       int64_t now, const SubordinateOps& ops) {
  // Returns before touching the message, so the dispatcher can go on with it.
  if (pc.service != kServiceSubordinate) return 0;
  if (addr == nullptr) addr = "";
  // The message's code and name fields are ended in place, so FieldString and the %s log line stay
  // within them.
  msg.code[sizeof msg.code - 1] = '\0';
  msg.name[sizeof msg.name - 1] = '\0';
  SubordinateView view;
  view.service = pc.service;
  view.name0 = FieldString(table.ServerList[0].name);
  view.code0 = FieldString(table.ServerList[0].Code);
  if (pc.DebugBits & 1) {
    Logf(0, "YRoptionPKGRCV: Data from Server [%s].%s.%s  check(%s)", addr, msg.code, msg.name,
         view.code0.c_str());
  }
  switch (RouteSubordinate(view, msg)) {
    case SubordinateRoute::kNotSubordinate:
      return 0;
    case SubordinateRoute::kCodeSet:
      LearnCode(table, pc, msg, addr, now);
      return 1;
    case SubordinateRoute::kCodeSetRefused: {
      char text[sizeof msg.value + 1] = {};
      memcpy(text, msg.value, sizeof msg.value);
      Logf(0, " PAVYR_M_CODE_SET_REQUEST from [%s]: address [%s] refused", addr,
           Printable(text).c_str());
      return 1;
    }
    case SubordinateRoute::kTracking:
      Track(table, pc, addr, now);
      return 1;
    case SubordinateRoute::kRackSet:
      // Without a linkage mode the rack-set is dropped but still counted as handled.
      if (pc.everythingCon != kLinkageNone) ops.rack_set(&msg, addr);
      return 1;
    case SubordinateRoute::kObey:
      return Obey(table, pc, msg, addr, now, ops);
    case SubordinateRoute::kOtherServer:
    case SubordinateRoute::kWrongCode:
    case SubordinateRoute::kNotLearnt:
    case SubordinateRoute::kDefaultCode:
      return 1;
  }
  // Reached only by a value outside the listed routes.
  return 1;
}

}  // namespace tarvex::linked

extern "C" int YRoptionPKGRCV(NetItemMessage* msg, const char* addr) {
  // Answers 0 for a missing message or before pavyr exists.
  if (msg == nullptr || pavyr == nullptr) return 0;
  // Built once, on the first call; the installed ops replace it only while set.
  static const tarvex::linked::SubordinateOps defaults = tarvex::linked::DefaultSubordinateOps();
  const tarvex::linked::SubordinateOps* ops = tarvex::linked::g_ops.load();
  return tarvex::linked::ReceiveSubordinate(netItem, *pavyr, *msg, addr, tarvex::WallSeconds(),
                                            ops != nullptr ? *ops : defaults);
}
