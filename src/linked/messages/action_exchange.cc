// action_exchange.cc - action-data requests and answers, and the action
// step.
#include "action_exchange.h"

#include <string>
#include <vector>

#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "linked_context.h"
#include "linked_control.h"
#include "liveness.h"
#include "message_send.h"
#include "pav_pc.h"
#include "set_roles.h"
#include "status_reporter.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

// The first server record among the first `count` whose name is `name`.
int FindServer(const NetItem& t, const char* name, int count) {
  for (int i = 0; i < count && i < kMaxServers; ++i) {
    const NetItemServer& s = t.ServerList[i];
    if (!FieldEmpty(s.name) && FieldIs(s.name, name)) return i;
  }
  return kNoItem;
}

// The first SNMP item among the first `count` named `name` (with an
// address when `need_address`).
int FindSnmp(const NetItem& t, const char* name, int count, bool need_address) {
  for (int k = 0; k < count && k < kMaxSnmp; ++k) {
    const NetItemSnmp& u = t.SnmpList[k];
    if (FieldEmpty(u.name) || (need_address && FieldEmpty(u.IpAddress))) continue;
    if (FieldIs(u.name, name)) return k;
  }
  return kNoItem;
}

void ApplySnmpAnswer(NetItem& t, const NetItemMessage& ans, int32_t wall) {
  const int k = FindSnmp(t, ans.name, kMaxSnmp, true);
  if (k == kNoItem || !FieldIs(t.SnmpList[k].IpAddress, ans.code)) return;
  NetItemSnmp& u = t.SnmpList[k];
  if (u.action == ans.param) return;
  u.action = ans.param;
  if (u.action == kActionPowerFailWatch || u.action == kActionSleepOffWatch) {
    if (u.actionTimer == 0) {
      u.actionTimer = wall + u.ShutoffDelay + u.LowBatteryRunTime + Sleep_or_Off_actionTime;
    }
  } else {
    u.actionTimer = 0;
  }
  ++t.changeCounter;
}

// A 202 for a server: its state as the master sees it. False when the
// answer did not name this record with its code.
bool ApplyServerAnswer2(NetItem& t, NetItemServer& s, int i, const NetItemMessage& ans,
                        int32_t wall, int32_t mono) {
  if (s.request_RunFlag == ans.param) return true;
  if (DebugTrace(*pavyr)) {
    Logf(0, " [PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2]:index=%d RCV <-[%s.%d]", i, ans.name,
         ans.param);
  }
  if (s.RunFlag != ans.param) {
    Logf(i, " Server(%d) [0x%02x] <- Master[0x%02x]", i, static_cast<unsigned>(s.RunFlag),
         static_cast<unsigned>(ans.param));
    s.RunFlag = ans.param;
    ++t.changeCounter;
  }
  MarkHeard(s, wall, mono);
  const int32_t v = GetOnTime(ans);
  if (s.Ontime == v || (s.Ontime != 0 && v == 0)) return true;
  Logf(i, " Server(%d) Ontime[%lu] <- Master[%lu]", i, static_cast<unsigned long>(static_cast<uint32_t>(s.Ontime)),
       static_cast<unsigned long>(static_cast<uint32_t>(v)));
  s.Ontime = v;
  ++t.changeCounter;
  return true;
}

}  // namespace

NetItemMessage BuildActionDataRequest(const char* code, const char* name, int32_t param) {
  return MakeNetItemMessage(code, name, PAVYR_SNMP_REQUEST_ACTION_DATA, param);
}

bool AnswerActionData(const NetItem& t, const NetItemMessage& req, NetItemMessage* answer) {
  if (req.param < 0) return false;
  *answer = MakeNetItemMessage(req.code, req.name, PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2, 0);
  if (req.param < kActionDataSnmpBase) {
    const int i = FindServer(t, req.name, t.ServerCount);
    if (i == kNoItem || !FieldIs(t.ServerList[i].Code, req.code)) return false;
    answer->param = i == t.myIndex ? OwnRunFlagToTell(t, *pavyr) : t.ServerList[i].RunFlag;
    SetOnTime(answer, t.ServerList[i].Ontime);
    return true;
  }
  const int k = FindSnmp(t, req.name, t.SnmpCount, false);
  if (k == kNoItem || !FieldIs(t.SnmpList[k].IpAddress, req.code)) return false;
  answer->param = t.SnmpList[k].action;
  return true;
}

void ApplyActionDataAnswer(NetItem& t, const NetItemMessage& ans, AnswerForm form, int32_t wall,
                           int32_t mono) {
  if (IAmMaster(t)) return;
  const int i = FindServer(t, ans.name, kMaxServers);
  if (i != kNoItem && FieldIs(t.ServerList[i].Code, ans.code)) {
    NetItemServer& s = t.ServerList[i];
    if (form == AnswerForm::kAns2) {
      ApplyServerAnswer2(t, s, i, ans, wall, mono);
    } else if (s.request_RunFlag != ans.param) {
      s.request_RunFlag = ans.param;
      ++t.changeCounter;
    }
    return;
  }
  ApplySnmpAnswer(t, ans, wall);
}

}  // namespace tarvex::linked

using namespace tarvex::linked;
using tarvex::daemon::Logf;

namespace {

// Whether the action step may go on, with mymutex held. This server must
// still be the master: MasterIndex names it (its RunFlag may have left
// 192: the OS shutdown runs the step after that). And its report must not
// have been held since the step began (`holds`, StatusReportHolds then):
// the worker was then stuck inside one of the step's UPS commands long
// enough for the set to elect another master, whose claim may be waiting
// in the message receiver for this very lock; the step ends, so that the
// claim is heard before any further command and no UPS unit is commanded
// by two masters.
bool StillActing(uint64_t holds) {
  if (!IAmMaster(netItem)) {
    Logf(netItem.MasterIndex, " NetItemAction end: master is (%d), not me (%d)",
         netItem.MasterIndex, netItem.myIndex);
    return false;
  }
  if (StatusReportHolds() != holds) {
    Logf(0, " NetItemAction end: report held during the step, the set may have another master");
    return false;
  }
  return true;
}

struct PollRequest {
  NetItemMessage msg{};
  std::vector<std::string> to;  // destination addresses
  bool broadcast = false;
};

// Chooses this cycle's item and where its request goes; false when this
// phase sends nothing.
bool ChoosePoll(NetItem& t, PollRequest* out) {
  const int phase = t.workerRound % 8;
  if (DebugTrace(*pavyr)) {
    Logf(0, " GetNetItemAction start (%d)[%d] [%d]", phase, t.serverScan, t.snmpScan);
  }
  if (phase == 1 || phase == 5) {
    const int i = t.serverScan;
    if (++t.serverScan >= t.ServerCount) t.serverScan = 0;
    if (!ValidIndex(i, kMaxServers) || i >= t.ServerCount) return false;
    const NetItemServer& s = t.ServerList[i];
    if (FieldEmpty(s.name) || FieldEmpty(s.IpAddress) || (SelfInSet(t) && i == t.myIndex)) {
      return false;
    }
    out->msg = BuildActionDataRequest(FieldText(s.Code).c_str(), FieldText(s.name).c_str(), i);
  } else if (phase == 3 || phase == 7) {
    const int k = t.snmpScan;
    if (++t.snmpScan >= t.SnmpCount) t.snmpScan = 0;
    if (!ValidIndex(k, kMaxSnmp) || k >= t.SnmpCount) return false;
    const NetItemSnmp& u = t.SnmpList[k];
    if (FieldEmpty(u.IpAddress)) return false;
    out->msg = BuildActionDataRequest(FieldText(u.IpAddress).c_str(), FieldText(u.name).c_str(),
                                      kActionDataSnmpBase + k);
  } else {
    return false;
  }
  const bool master_known =
      ValidIndex(t.MasterIndex, kMaxServers) && !FieldEmpty(t.ServerList[t.MasterIndex].IpAddress);
  out->broadcast = !master_known;
  if (master_known) {
    out->to.emplace_back(FieldText(t.ServerList[t.MasterIndex].IpAddress).c_str());
    return true;
  }
  for (int i = 0; i < t.ServerCount && i < kMaxServers; ++i) {
    const NetItemServer& s = t.ServerList[i];
    if (s.type == kServerTypeControl && !FieldEmpty(s.IpAddress)) {
      out->to.emplace_back(FieldText(s.IpAddress).c_str());
    }
  }
  return true;
}

}  // namespace

extern "C" {

void GetNetItemAction(void) {
  PollRequest poll;
  {
    MyMutexLock lock(mutex_site::kWorker1);
    if (!ChoosePoll(netItem, &poll)) return;
  }
  const NetItemMessage& m = poll.msg;
  if (DebugTrace(*pavyr)) {
    Logf(0, " GetNetItemAction action (%d)[%s] [%s]", m.param, m.code, m.name);
  }
  const char* tag = poll.broadcast ? "UDP2" : "UDP";
  for (const std::string& ip : poll.to) {
    if (SendNetItem(ip.c_str(), m) != 1) {
      Logf(0, "%s Send error<%d>[PAVYR_SNMP_REQUEST_ACTION_DATA](%s [%s.%d])", tag, m.param, m.name,
           ip.c_str(), pavyr->SendPortNo);
    } else if (DebugSends(*pavyr)) {
      Logf(0, "%s Send <%d>[PAVYR_SNMP_REQUEST_ACTION_DATA](%s [%s.%d])", tag, m.param, m.name,
           ip.c_str(), pavyr->SendPortNo);
    }
  }
}

int GetNetItemActionRcv(NetItemMessage* msg, const char* addr, int port) {
  if (msg == nullptr || addr == nullptr) return 1;
  NetItemMessage answer;
  {
    MyMutexLock lock(mutex_site::kLinkedReceiver);
    if (!IAmMaster(netItem)) return 1;
    // A master whose report is held for a stuck worker answers nothing:
    // its answer about itself makes the asker hear it as a report does, so
    // the set would never elect another, and its decisions stand still.
    if (StatusReportHeld()) return 1;
    if (DebugTrace(*pavyr)) {
      Logf(0, " [PAVYR_SNMP_REQUEST_ACTION_DATA]:index=%d RCV <-[%s.%d]", msg->param, addr, port);
    }
    if (!AnswerActionData(netItem, *msg, &answer)) return 1;
    if (DebugTrace(*pavyr)) {
      Logf(0, " [PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2]:myindex=%d [%s.0x%02x]", netItem.myIndex,
           answer.name, static_cast<unsigned>(answer.param));
    }
  }
  if (SendNetItem(addr, answer) != 1) {
    Logf(0, "UDP Send error<%d>[PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2](%s [%s.%d])", msg->param,
         answer.name, addr, pavyr->SendPortNo);
  } else if (DebugSends(*pavyr)) {
    Logf(0, "UDP Send <%d>[PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2](%s [%s.%d])", msg->param,
         answer.name, addr, pavyr->SendPortNo);
  }
  return 1;
}

int GetNetItemActionAns(NetItemMessage* msg, const char*, int) {
  if (msg == nullptr) return 1;
  const int32_t wall = static_cast<int32_t>(tarvex::WallSeconds());
  const int32_t mono = MonoStamp();
  MyMutexLock lock(mutex_site::kLinkedReceiver);
  if (IAmMaster(netItem)) return 1;
  if (DebugTrace(*pavyr)) {
    Logf(0, " [PAVYR_SNMP_REQUEST_ACTION_DATA_ANS]Rcv : [%s.0x%02x]", msg->name,
         static_cast<unsigned>(msg->param));
  }
  ApplyActionDataAnswer(netItem, *msg, AnswerForm::kAns195, wall, mono);
  return 1;
}

int GetNetItemActionAns2(NetItemMessage* msg, const char*, int) {
  if (msg == nullptr) return 1;
  const int32_t wall = static_cast<int32_t>(tarvex::WallSeconds());
  const int32_t mono = MonoStamp();
  MyMutexLock lock(mutex_site::kLinkedReceiver);
  if (IAmMaster(netItem)) return 1;
  if (DebugTrace(*pavyr)) {
    Logf(0, " [PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2]Rcv : [%s.0x%02x]", msg->name,
         static_cast<unsigned>(msg->param));
  }
  ApplyActionDataAnswer(netItem, *msg, AnswerForm::kAns2, wall, mono);
  return 1;
}

// Each pass tries mymutex once: a step refused the lock (MutexMode 1)
// carries nothing out and leaves the rest to the worker's next cycle. Each
// pass carries an item out only while this server is still the master,
// looked at under the pass's lock (StillActing).
void NetItemAction(void) {
  const uint64_t holds = StatusReportHolds();
  {
    MyMutexTry lock(mutex_site::kActionStep);
    if (!lock.locked()) return;
    for (int k = 0; k < netItem.SnmpCount && k < kMaxSnmp; ++k) netItem.SnmpList[k].actionDone = 0;
    for (int i = 0; i < netItem.ServerCount && i < kMaxServers; ++i) {
      netItem.ServerList[i].actionDone = 0;
    }
  }
  for (int pass = 0; pass < kActionStepPasses; ++pass) {
    MyMutexTry lock(mutex_site::kActionStep);
    if (!lock.locked()) return;
    if (!StillActing(holds)) return;
    int snmp = kNoItem;
    int server = kNoItem;
    if (pass % 2 == 0) {
      snmp = ScanActionNetItemSnmp();
      if (!ValidIndex(snmp, kMaxSnmp)) server = ScanActionNetItemServer();
    } else {
      server = ScanActionNetItemServer();
      if (!ValidIndex(server, kMaxServers)) snmp = ScanActionNetItemSnmp();
    }
    if (ValidIndex(server, kMaxServers)) {
      ActionNetItemServer(server);
    } else if (ValidIndex(snmp, kMaxSnmp)) {
      ActionNetItemSnmp(snmp);
    } else {
      return;
    }
  }
}

}  // extern "C"
