// status_exchange.cc - this server's status report, the code-set reply, the
// status-check answer and the power-on text conversion.
#include "status_exchange.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "message_send.h"
#include "pav_pc.h"
#include "power_off_inputs.h"
#include "set_roles.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

int TwoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool CarriesOnTime(int32_t type) {
  return type == PAVYR_POWEROFF_REQUEST || type == kRunFlagClusterPending;
}

// The last own status sent, for the report's own thread. Held across each
// send of an own status and its record, so the set hears this server's
// statuses in the order they are recorded here; nothing but the send seam
// (which takes only leaf locks) and the log are called under it.
std::mutex g_sent_mu;
OwnStatusSent g_sent;

// Sends one status message of this server to the send address and records
// it. g_sent_mu held.
void SendOwnStatusLocked(const NetItemMessage& msg, int32_t run_flag) {
  const SendAddressText to = CopySendAddress();
  if (SendNetItem(to.text, msg) != 1) {
    Logf(0, "UDP Send error[0x%02x](%s [%s.%d])", static_cast<unsigned>(msg.type),
         FieldText(msg.name).c_str(), to.text, pavyr->SendPortNo);
  }
  g_sent.valid = true;
  g_sent.msg = msg;
  g_sent.run_flag = run_flag;
  g_sent.at_ms = tarvex::MonotonicMs();
  ++g_sent.seq;
}

void SendOwnStatus(const NetItemMessage& msg, int32_t run_flag) {
  std::lock_guard<std::mutex> lock(g_sent_mu);
  SendOwnStatusLocked(msg, run_flag);
}

NetItemMessage BuildForRunFlag(const NetItem& t, int32_t run_flag, int32_t param) {
  const NetItemServer& me = OwnRecord(t);
  const int32_t type = run_flag == PAVYR_SNMP_REQUEST_ACTION ? me.request_RunFlag : run_flag;
  return BuildStatusReport(t, run_flag, param, CarriesOnTime(type) ? NextOnTimeForReport() : 0);
}

// The own RunFlag may not change from `from` to `to` now.
bool ChangeRefused(const NetItem& t, int32_t from, int32_t to) {
  const int32_t state = pavyr->DecisionState.load();
  if (IAmMaster(t) && from == PAVYR_M_MASTER &&
      (state == daemon::kStatePowerFailJobs || state == daemon::kStateClusterPowerFailWait ||
       state == daemon::kStateClusterPowerFailJobs)) {
    Logf(0, "  what?! now PAVYR_M_MASTER! , cannot change my status...");
    return true;
  }
  if (from == PAVYR_TANVERLOCK_DOWN_START_PF && to == PAVYR_M_CLUSTER_SHUTDOWN) {
    Logf(0, "  what?! now PAVYR_TANVERLOCK_DOWN_START_PF! , cannot change my status...");
    return true;
  }
  return false;
}

}  // namespace

NetItemMessage BuildStatusReport(const NetItem& t, int32_t run_flag, int32_t param,
                                 int32_t on_time) {
  const NetItemServer& me = OwnRecord(t);
  const int32_t type = run_flag == PAVYR_SNMP_REQUEST_ACTION ? me.request_RunFlag : run_flag;
  NetItemMessage msg = MakeNetItemMessage(FieldText(me.Code).c_str(), FieldText(me.name).c_str(),
                                          type, param);
  if (CarriesOnTime(type)) SetOnTime(&msg, on_time);
  return msg;
}

time_t TimeFromNextOnText(const char* text, int32_t schedule, const struct tm& now,
                          int64_t shutdown_began) {
  if (schedule != 1 && schedule != 2) return 0;
  if (text == nullptr) return 0;
  for (size_t i = 0; i < kNextOnTextDigits; ++i) {
    if (!isdigit(static_cast<unsigned char>(text[i]))) return 0;
  }
  // The text's own year: a text held from an ON line that has passed (no
  // later line replaced it) must not turn into this year's or next year's
  // date, and wake a UPS at once or months late.
  struct tm at = now;
  at.tm_year = kNextOnTextCentury + TwoDigits(text) - 1900;
  at.tm_mon = TwoDigits(text + 2) - 1;
  at.tm_mday = TwoDigits(text + 4);
  at.tm_hour = TwoDigits(text + 6);
  at.tm_min = TwoDigits(text + 8);
  at.tm_sec = 0;
  at.tm_isdst = now.tm_isdst;
  const time_t v = mktime(&at);
  struct tm now_copy = now;
  const time_t now_t = mktime(&now_copy);
  if (v == static_cast<time_t>(-1)) return 0;
  // An ON time that came while this server was already going down is still
  // wanted: it comes back as soon as it can (the master makes a passed time
  // now + 60 s). One that passed before names no power-on of this shutdown.
  const bool wanted = shutdown_began != 0 && v >= shutdown_began;
  if (v <= now_t && !wanted) return 0;
  // The reports carry 32-bit times.
  return v > INT32_MAX ? 0 : v;
}

NetItemMessage BuildPeriodicReport(const NetItem& t) {
  return BuildForRunFlag(t, OwnRunFlagToTell(t, *pavyr), 0);
}

bool SendPeriodicReport(const NetItemMessage& msg, int32_t run_flag, uint64_t seen) {
  std::lock_guard<std::mutex> lock(g_sent_mu);
  // An own status sent since the report was read is newer than it: the
  // report would undo it at every peer.
  if (g_sent.seq != seen) return false;
  if (DebugTrace(*pavyr)) {
    Logf(0, " **Send: to<%s> port<%d> sec<%s> name<%s>", CopySendAddress().text,
         pavyr->SendPortNo, FieldText(msg.code).c_str(), FieldText(msg.name).c_str());
  }
  SendOwnStatusLocked(msg, run_flag);
  return true;
}

OwnStatusSent LastOwnStatusSent() {
  std::lock_guard<std::mutex> lock(g_sent_mu);
  return g_sent;
}

void ForgetOwnStatusSent() {
  std::lock_guard<std::mutex> lock(g_sent_mu);
  g_sent = OwnStatusSent{};
}

int32_t NextOnTimeForReport() {
  char a[sizeof pavyr->NextOnText[0] + 1] = {};
  char b[sizeof a] = {};
  for (int i = 0; i < 3; ++i) {
    memcpy(a, pavyr->NextOnText[0], sizeof pavyr->NextOnText[0]);
    memcpy(b, pavyr->NextOnText[0], sizeof pavyr->NextOnText[0]);
    if (memcmp(a, b, sizeof a) == 0) break;
  }
  return static_cast<int32_t>(YRTimeChange(a));
}

}  // namespace tarvex::linked

using namespace tarvex::linked;
using tarvex::daemon::Logf;

extern "C" {

void YRserverSetMyStatus(int status) {
  NetItem& t = netItem;
  if (!SelfInSet(t)) return;
  NetItemServer& me = OwnRecord(t);
  if (status != me.RunFlag) {
    if (me.RunFlag == PAVYR_SNMP_REQUEST_ACTION) {
      Logf(0, "what?! now PAVYR_SNMP_REQUEST_ACTION!");
      return;
    }
    Logf(0, "Change My status [%02x] -> [%02x]", static_cast<unsigned>(me.RunFlag),
         static_cast<unsigned>(status));
    ++t.changeCounter;
    if (ChangeRefused(t, me.RunFlag, status)) return;
    ++t.changeCounter;
  }
  me.RunFlag = status;
  SendOwnStatus(BuildForRunFlag(t, status, t.myIndex), status);
}

void YRserverReport(void) {
  const NetItem& t = netItem;
  if (!SelfInSet(t)) return;
  const uint64_t seen = LastOwnStatusSent().seq;
  SendPeriodicReport(BuildPeriodicReport(t), OwnRunFlagToTell(t, *pavyr), seen);
}

int YRserverCheckPowerOff(void) { return 1; }

time_t YRTimeChange(const char* text) {
  return TimeFromNextOnText(text, pavyr->schedule, tarvex::LocalNow(),
                            pavyr->ShutdownBegan.load());
}

void YRserverSetCodeToClient(const char* addr, int index, int verbose) {
  const NetItem& t = netItem;
  if (index < 0 || index >= t.ServerCount || index >= kMaxServers) return;
  const NetItemServer& s = t.ServerList[index];
  const FieldText ip(s.IpAddress);
  const FieldText name(s.name);
  if (addr != nullptr && !FieldIs(s.IpAddress, addr)) {
    Logf(index, " PAVYR_M_CODE_SET_REQUEST (%d)[%s]: from [%s] to [%s]", index, name.c_str(), addr,
         ip.c_str());
  }
  NetItemMessage msg = MakeNetItemMessage(FieldText(s.Code).c_str(), name.c_str(),
                                          PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_CODE_SET_REQUEST);
  SetValueText(&msg, CopySendAddress().text);
  if (SendNetItem(ip.c_str(), msg) != 1) {
    Logf(0, "UDP Send error[PAVYR_M_CODE_SET_REQUEST](%s [%s.%d])", name.c_str(), ip.c_str(),
         pavyr->SendPortNo);
  } else if (verbose == 1) {
    Logf(index, " PAVYR_M_CODE_SET_REQUEST -> (%d)[%s][%s]", index, name.c_str(), ip.c_str());
  }
  if (!IpmiLinkage(*pavyr)) return;
  const NetItemIpmi& a = netItem_a.Ipmi[index];
  const RackTriple rack{static_cast<uint8_t>(a.rack), a.BoxID, a.SlotID};
  msg = MakeNetItemMessage(FieldText(s.Code).c_str(), name.c_str(), PAVYR_SNMP_REQUEST_ACTION,
                           PAVYR_M_RACK_SET_REQUEST);
  SetRackTriple(&msg, rack);
  if (SendNetItem(ip.c_str(), msg) != 1) {
    Logf(0, "UDP Send error[PAVYR_M_RACK_SET_REQUEST](%s [%s.%d])", name.c_str(), ip.c_str(),
         pavyr->SendPortNo);
  } else if (verbose == 1) {
    Logf(index, " PAVYR_M_RACK_SET_REQUEST -> (%d)[%s][%d-%d-%d]", index, name.c_str(), rack.rack,
         rack.box, rack.slot);
  }
}

int YRserverCheckRequest(NetItemMessage* msg, const char* addr, int /*port*/, int index) {
  if (msg == nullptr || msg->param != kSubCodeStatusCheck) return 0;
  if (!ValidIndex(index, kMaxServers)) return 0;
  const NetItemServer& s = netItem.ServerList[index];
  NetItemMessage answer = *msg;
  answer.type = PAVYR_SNMP_REQUEST_OK;
  SetNetItemText(answer.name, FieldText(s.IpAddress).c_str());
  memset(answer.value, 0, sizeof answer.value);
  SetOnTime(&answer, s.Ontime);
  if (SendNetItem(addr, answer) != 1) {
    Logf(0, "UDP Send error[PAVYR_SNMP_REQUEST_OK](%s [%s.%d])", FieldText(s.name).c_str(),
         addr != nullptr ? addr : "", pavyr->SendPortNo);
  }
  return 1;
}

}  // extern "C"
