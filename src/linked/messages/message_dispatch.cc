// message_dispatch.cc - YRserverRCVControl, in the order of its steps.
#include "message_dispatch.h"

#include <cstdio>
#include <cstring>

#include "action_exchange.h"
#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "liveness.h"
#include "message_send.h"
#include "pav_pc.h"
#include "power_off_inputs.h"
#include "send_address_tracking.h"
#include "set_roles.h"
#include "status_exchange.h"
#include "status_reporter.h"
#include "status_rules.h"

namespace tarvex::linked {

// The first record with a non-empty Code and the message's name decides. A matching code is known,
// the subordinate default code asks for the group code, and any other code is wrong. With no such
// record the default SenderMatch is returned.
SenderMatch FindSender(const NetItem& t, const NetItemMessage& msg) {
  for (int i = 0; i < kMaxServers; ++i) {
    const NetItemServer& s = t.ServerList[i];
    if (FieldEmpty(s.Code) || !FieldIs(s.name, msg.name)) continue;
    if (FieldIs(s.Code, msg.code)) return {SenderKind::kKnown, i};
    if (strcmp(msg.code, kSubordinateDefaultCode) == 0) return {SenderKind::kDefaultCode, i};
    return {SenderKind::kWrongCode, i};
  }
  return {};
}

namespace {

using daemon::Logf;

// Step 3: the types handled before any check of name or code.
bool Delegated(NetItemMessage* msg, const char* sender, int port, int* result) {
  // These types are answered for any sender, ahead of the subordinate-service test and the name
  // and code lookup.
  switch (msg->type) {
    case PAVYR_IPMI_REQUEST_MAC: *result = GetIPMIreqMAC(msg, sender, port); return true;
    case PAVYR_IPMI_REQUEST_MAC_ANS: *result = GetIPMIreqMACans(msg, sender, port); return true;
    case PAVYR_IPMI_REQUEST_WOLIP: *result = GetIPMIreqWOLIP(msg, sender, port); return true;
    case PAVYR_IPMI_REQUEST_WOLIP_ANS: *result = GetIPMIreqWOLIPans(msg, sender, port); return true;
    case PAVYR_REQUEST_INFO: *result = GetreqINFO(msg, sender, port); return true;
    case PAVYR_REQUEST_INFO_ANS: *result = GetreqINFOans(msg, sender, port); return true;
    case PAVYR_IPMI_REQUEST_MAC_ANS_2: *result = GetIPMIreqMACans2(msg, sender, port); return true;
    case PAVYR_REQUEST_KEYFDDATA: *result = SetOwnByWEX(msg, sender, port); return true;
    case PAVYR_REQUEST_INFO_SECOND: *result = GetreqINFO2(msg, sender, port); return true;
    default: return false;
  }
}

// Step 5: the action-data exchange.
bool ActionData(NetItemMessage* msg, const char* sender, int port, int* result) {
  // Runs after the subordinate test but before the sender lookup; the handlers take the lock
  // themselves.
  switch (msg->type) {
    case PAVYR_SNMP_REQUEST_ACTION_DATA: *result = GetNetItemActionRcv(msg, sender, port); return true;
    case PAVYR_SNMP_REQUEST_ACTION_DATA_ANS: *result = GetNetItemActionAns(msg, sender, port); return true;
    case PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2: *result = GetNetItemActionAns2(msg, sender, port); return true;
    default: return false;
  }
}

bool CodeSetRequest(const NetItemMessage& msg) {
  return msg.type == PAVYR_SNMP_REQUEST_ACTION && msg.param == PAVYR_M_CODE_SET_REQUEST;
}

// Step 6 for a known name with the subordinate default code: the sender
// is told its group code.
void ReplyGroupCode(int i, const char* sender) {
  // Runs under the receiver lock: the server's Ontime is cleared, and with IPMI linkage a record
  // waiting for power-on leaves that wait, before the code is sent.
  netItem.ServerList[i].Ontime = 0;
  NetItemIpmi& a = netItem_a.Ipmi[i];
  if (IpmiLinkage(*pavyr) && a.IpmiState == kRunFlagWaitPowerOn) a.IpmiState = 1;
  YRserverSetCodeToClient(sender, i, 1);
}

// Steps 8 and 9 for sender `q`.
void NoteSender(const NetItemMessage& msg, int q) {
  const NetItemServer& s = netItem.ServerList[q];
  NetItemIpmi& a = netItem_a.Ipmi[q];
  // Hearing from a server that waits for power-on ends the wait, as in ReplyGroupCode.
  if (IpmiLinkage(*pavyr) && a.IpmiState == kRunFlagWaitPowerOn) {
    netItem.ServerList[q].Ontime = 0;
    a.IpmiState = 1;
  }
  if (DebugDataFrom(*pavyr)) Logf(q, " Data from Server index=%d [%s]", q, FieldText(s.name).c_str());
  // Traces only status changes; requests and OK messages are not logged as changes of run flag.
  if (DebugTrace(*pavyr) && msg.type != s.RunFlag && msg.type != PAVYR_SNMP_REQUEST_ACTION &&
      msg.type != PAVYR_SNMP_REQUEST_OK) {
    Logf(q, " Server(%d)[%s] [0x%02x] -> [0x%02x]", q, FieldText(s.name).c_str(),
         static_cast<unsigned>(s.RunFlag), static_cast<unsigned>(msg.type));
  }
}

// Taken before Rules calls MarkHeard, so prev_heard_mono is the time the sender was last heard
// before this message.
DispatchInput TakeInput(const NetItemServer& sender_record) {
  const PavPc& pc = *pavyr;
  DispatchInput in;
  in.wall_now = static_cast<int32_t>(WallSeconds());
  in.mono_now = MonoStamp();
  in.prev_heard_mono = sender_record.lastHeardMono;
  in.pav_status = pc.PavPcStatus.load();
  in.pf = pc.PF.load();
  in.ipmi_linkage = IpmiLinkage(pc);
  in.vm_mainte = VmMainteCalls(pc, netItem);
  in.cluster_linked = ClusterLinked(pc);
  in.cluster_comm = ClusterCommunicating(pc);
  in.trace = DebugTrace(pc);
  in.report_held = StatusReportHeld();
  in.office_held = pc.MasterOfficeHeld.load() == 1;
  return in;
}

// The PavPc flags and the own-status announcement, under the lock.
void ApplyLocked(const DispatchEffects& fx) {
  PavPc& pc = *pavyr;
  if (fx.console_off) pc.ConsoleOffReceived = 1;
  if (fx.ctrl) pc.Ctrl = 1;
  if (fx.shutdown_request != 0) {
    pc.ShutdownRequest = 1;
    pc.ShutdownRequest2 = fx.shutdown_request;
  }
  if (fx.mode_reboot) pc.Mode = daemon::kModeRebootBit;
  if (fx.pf) pc.PF = 1;
  if (fx.icmb == IcmbChoice::kByIpmi) pc.IcmbPowerOff = 1;
  if (fx.icmb == IcmbChoice::kByOs) pc.IcmbPowerOff = 0;
  if (fx.announce != kNoAnnouncement) YRserverSetMyStatus(fx.announce);
  if (fx.report) YRserverReport();
}

// The calls that may take long or reach outside, after the lock.
void ApplyUnlocked(const DispatchEffects& fx) {
  if (fx.wrong_master_event) {
    char text[64];
    snprintf(text, sizeof text, " サーバ(%s)", fx.wrong_master_name);
    Seams().event(1437, text);
  }
  if (fx.gex_index >= 0) GexCommand(fx.gex_index, fx.gex_what);
  if (fx.cluster_shutdown) Seams().cluster_shutdown();
}

// Steps 12 to 15 for sender (or request target) `q`, under the lock.
DispatchEffects Rules(NetItemMessage* msg, const char* sender, int port, int q) {
  NetItemServer& s = netItem.ServerList[q];
  if (FieldIs(s.IpAddress, "0.0.0.0") && strnlen(sender, 33) < 33) SetField(s.IpAddress, sender);
  const DispatchInput in = TakeInput(s);
  MarkHeard(s, in.wall_now, in.mono_now);
  // An address mismatch on a starting message is only logged; the stored address is kept.
  if (msg->type == kRunFlagStarting && !FieldIs(s.IpAddress, sender)) {
    if (SelfInSet(netItem) && q == netItem.myIndex) {
      Logf(q, "YRserver: my name from another address? (%d)[%s] [%s] != [%s]", q,
           FieldText(s.name).c_str(), FieldText(s.IpAddress).c_str(), sender);
    } else {
      Logf(q, "YRserver: server(%d)[%s] address [%s] != [%s]", q, FieldText(s.name).c_str(),
           FieldText(s.IpAddress).c_str(), sender);
    }
  }
  // Status messages go to StatusRules. Requests go first to YRserverCheckRequest, and a return of
  // 1 there means no effects.
  if (msg->type != PAVYR_SNMP_REQUEST_ACTION) return StatusRules(netItem, netItem_a, *msg, q, in);
  if (YRserverCheckRequest(msg, sender, port, q) == 1) return {};
  return RequestRules(netItem, *msg, q, in);
}

}  // namespace
}  // namespace tarvex::linked

using namespace tarvex::linked;

// Returns 0 for a null message or an unknown sender, otherwise 1 or the delegated handler's
// result. The steps run in a fixed order: delegated types, the subordinate service, action data,
// sender lookup, address tracking, rack set, then rules.
extern "C" int YRserverRCVControl(NetItemMessage* msg, const char* sender, int port) {
  if (msg == nullptr) return 0;
  if (sender == nullptr) sender = "";
  if (DebugTrace(*pavyr)) tarvex::daemon::Logf(0, "YRserverRCVControl start...");
  // Terminates both fields so later string comparisons stop inside them.
  msg->code[sizeof msg->code - 1] = '\0';
  msg->name[sizeof msg->name - 1] = '\0';
  int result = 0;
  if (Delegated(msg, sender, port, &result)) return result;
  // A subordinate service passes every remaining message to YRoptionPKGRCV.
  if (pavyr->service == kServiceSubordinate) return YRoptionPKGRCV(msg, sender);
  if (ActionData(msg, sender, port, &result)) return result;

  int q = -1;
  TrackingStep tracked;
  bool tracking = false;
  {
    MyMutexLock lock(mutex_site::kLinkedReceiver);
    const SenderMatch m = FindSender(netItem, *msg);
    switch (m.kind) {
      case SenderKind::kUnknown: return 0;
      case SenderKind::kWrongCode: return 1;
      case SenderKind::kDefaultCode: ReplyGroupCode(m.index, sender); return 1;
      case SenderKind::kKnown: break;
    }
    q = m.index;
    // A code-set request from the master, while this server is in the set but cannot be master,
    // only updates the send address. Its log lines and the switch happen after the lock.
    tracking = q == netItem.MasterIndex && SelfInSet(netItem) && !MasterCapable(netItem) &&
               CodeSetRequest(*msg);
    if (tracking) {
      tracked = TrackSendAddress(netItem.SendIP, sender, MonoStamp(), CopySendAddress().text, -1);
    } else {
      NoteSender(*msg, q);
    }
  }
  if (tracking) {
    for (const std::string& line : tracked.log) tarvex::daemon::Logf(0, "%s", line.c_str());
    if (tracked.switched()) SwitchSendAddress(tracked.send_ip.c_str());
    return 1;
  }
  // Rack-set requests skip the rules; without IPMI linkage they are dropped.
  if (msg->type == PAVYR_SNMP_REQUEST_ACTION && msg->param == PAVYR_M_RACK_SET_REQUEST) {
    if (IpmiLinkage(*pavyr)) RackSetRequestRcv(msg, sender);
    return 1;
  }
  DispatchEffects fx;
  {
    // The lock is taken again; the table may have changed since the sender lookup, but index q is
    // reused.
    MyMutexLock lock(mutex_site::kLinkedReceiver);
    fx = Rules(msg, sender, port, q);
    ApplyLocked(fx);
  }
  ApplyUnlocked(fx);
  return 1;
}
