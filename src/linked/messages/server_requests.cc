// server_requests.cc - type-90 power-off and power-fail requests to the
// servers fed by a UPS.
#include "server_requests.h"

#include <cstdio>
#include <vector>

#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "event_log.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "message_send.h"
#include "mutex_wrappers.h"
#include "pav_pc.h"
#include "set_roles.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

// Any non-zero mark stops further syslog lines for that server. This is the value written once a
// line has been made.
inline constexpr int32_t kLogged = 99;

// Both sub-codes share one mark, because SubCodeFor can turn a cluster-shutdown request into
// power-fail-off for one target and not for another.
bool PowerFailSub(int32_t sub) {
  return sub == PAVYR_M_POWER_FAIL_OFF || sub == PAVYR_M_CLUSTER_SHUTDOWN;
}

// A server still running normally (not yet following a request).
bool StillRunning(int32_t run_flag) {
  return run_flag == kRunFlagStarting || run_flag == kRunFlagNormal ||
         run_flag == kRunFlagPending || run_flag == kRunFlagClusterNormal ||
         run_flag == kRunFlagClusterPending;
}

// A server in a cluster-manager shutdown step.
bool InClusterShutdown(int32_t run_flag) {
  return run_flag == PAVYR_M_CLUSTER_SHUTDOWN || run_flag == kRunFlagClusterStep68 ||
         run_flag == PAVYR_TANVERLOCK_DOWN_START_PF || run_flag == kRunFlagClusterPowerFailJobs;
}

void SyslogDetail(const char* catalogue, const NetItemServer& s) {
  char line[512];
  snprintf(line, sizeof line, "%s( Server(%s):[IP=%s] )\n", catalogue, FieldText(s.name).c_str(),
           FieldText(s.IpAddress).c_str());
  Seams().syslog_line(line);
}

// The marks of a request sent to `s`: one syslog line per order and
// server, and the power-fail reboot marker in its Ontime.
void NoteRequestSent(NetItemServer& s, int32_t sub, const char* tag, bool quiet_off) {
  // Only the first power-fail request sent to a server writes syslog, sets Ontime to the
  // mains-return marker and, given a tag, logs it. Later ones return at once. Off requests keep
  // their own offLogged mark, so one server can carry both marks.
  if (PowerFailSub(sub)) {
    if (s.pfailLogged != 0) return;
    SyslogDetail(YR_SLOG_SNMP_PFAIL_SHUTDOWN, s);
    s.pfailLogged = kLogged;
    s.Ontime = kOntimeMainsReturn;
    if (tag != nullptr) Logf(0, tag, FieldText(s.name).c_str());
    return;
  }
  if (s.offLogged != 0) return;
  // quiet_off skips the syslog line but still sets the mark, so no later off request for this
  // server writes one either.
  if (!quiet_off) SyslogDetail(YR_SLOG_SNMP_SHUTDOWN, s);
  s.offLogged = kLogged;
}

void SendError(const NetItemServer& s, int32_t sub) {
  Logf(0, "UDP Send error[%d](%s [%s.%d])", sub, FieldText(s.name).c_str(),
       FieldText(s.IpAddress).c_str(), pavyr->SendPortNo);
}

void VmMainteOn(int index) {
  Logf(index, "Call GexCommand Mainte Change On Check");
  GexCommand(index, "ON");
}

// The fed servers of SNMP item `u`, in list order (at most 130, up to the
// first free entry).
std::vector<int> FedServers(const NetItem& t, int u) {
  std::vector<int> out;
  const NetItemSnmp& item = t.SnmpList[u];
  for (int j = 0; j < kMaxServers; ++j) {
    const int32_t s = item.server[j];
    // The scan stops at the first kNoItem. Entries outside 0..kMaxServers-1 before it are skipped
    // without ending the scan.
    if (s == kNoItem) break;
    if (ValidIndex(s, kMaxServers)) out.push_back(s);
  }
  return out;
}

// A request decided under mymutex and carried across the unlocked send. ip has one spare byte so
// the copy of IpAddress is always terminated, and sent is filled in by SendUnlocked.
struct PendingRequest {
  int index;
  int32_t sub;
  NetItemMessage msg;
  char ip[sizeof(NetItemServer::IpAddress) + 1];
  bool sent;
};

// Gives up the caller's mymutex (site 4) while the VM manager's command
// (which takes the mutex itself) and the sends run, and takes it back
// (site 5) before it returns. `trace` is called before each send.
template <typename Trace>
void SendUnlocked(std::vector<PendingRequest>& out, bool vm, Trace trace) {
  // mymutex is released when `unlocked` is built and taken again when it leaves scope, so the
  // whole loop runs without the lock.
  MyMutexGiveUp unlocked(mutex_site::kRequestSend1, mutex_site::kRequestSend2);
  for (PendingRequest& p : out) {
    trace(p);
    // The VM command comes before its server's send and must run here, unlocked, because it takes
    // mymutex itself.
    if (vm) VmMainteOn(p.index);
    p.sent = SendNetItem(p.ip, p.msg) == 1;
  }
}

// A wait of the off request, with the caller's mymutex given up.
void SleepUnlocked(uint32_t ms) {
  MyMutexGiveUp unlocked(mutex_site::kRequestSend1, mutex_site::kRequestSend2);
  tarvex::SleepMs(ms);
}

// Of `servers`, those still running (not following `code`).
int CountNotFollowing(const NetItem& t, const std::vector<int>& servers, int32_t code) {
  int count = 0;
  for (int s : servers) {
    // Fed servers still running are counted. Skipped are this server, unfixed records, stopped
    // masters and those already showing their own sub-code.
    if (SelfInSet(t) && s == t.myIndex) continue;
    const NetItemServer& rec = t.ServerList[s];
    const int32_t rf = rec.RunFlag;
    // The comparison uses SubCodeFor, not code. A server with Oldlinux 0 following a cluster
    // shutdown shows PAVYR_M_POWER_FAIL_OFF.
    if (rf == PAVYR_UNFIXED || rf == PAVYR_M_MASTER_STOPED || rf == SubCodeFor(rec, code)) continue;
    if (StillRunning(rf)) ++count;
  }
  return count;
}

// Requests with sub-code `code` to `servers` (this server left out); mymutex
// held on entry and on return. 1 when every one has followed.
int RequestServers(const std::vector<int>& servers, int code) {
  NetItem& t = netItem;
  Logf(code, "YRserver: Request[%d]", code);
  // What is sent is taken while the caller's lock is still held.
  const bool ipmi = IpmiLinkage(*pavyr);
  const bool vm = VmMainteCalls(*pavyr, t);
  std::vector<PendingRequest> out;
  for (int s : servers) {
    const NetItemServer& rec = t.ServerList[s];
    const int32_t sub = SubCodeFor(rec, code);
    if (SelfInSet(t) && s == t.myIndex) continue;
    // Targets already at the requested sub-code, already at PAVYR_POWEROFF_REQUEST, or without a
    // usable address are neither sent to nor marked.
    if (rec.RunFlag == PAVYR_POWEROFF_REQUEST || rec.RunFlag == sub || !RequestAddress(rec)) continue;
    PendingRequest p{s, sub, BuildServerRequest(t, netItem_a, s, sub, ipmi), {}, false};
    SetField(p.ip, FieldText(rec.IpAddress).c_str());
    out.push_back(p);
  }
  // Taken back before the marks are written and the followers counted.
  SendUnlocked(out, vm, [code](const PendingRequest& p) {
    if (DebugSends(*pavyr)) {
      Logf(0, "UDP Send <%d>:(%d)[%d](%s [%s.%d])", p.index, code, p.sub, p.msg.name, p.ip,
           pavyr->SendPortNo);
    }
  });
  // The marks are written only after mymutex is back, and each record is looked up again by its
  // index.
  for (const PendingRequest& p : out) {
    NetItemServer& rec = t.ServerList[p.index];
    if (p.sent) {
      NoteRequestSent(rec, p.sub, nullptr, false);
    } else {
      SendError(rec, p.sub);
    }
  }
  // This returns 0 while any listed server still runs, so the caller asks again at its next step.
  // A server skipped for lack of an address still counts here.
  if (CountNotFollowing(t, servers, code) != 0) return 0;
  Logf(code, "YRserver: Request[%d] end...", code);
  return 1;
}

}  // namespace

int32_t SubCodeFor(const NetItemServer& target, int32_t sub) {
  // A cluster shutdown to a server with Oldlinux 0 becomes POWER_FAIL_OFF, and one with Oldlinux
  // non-zero keeps CLUSTER_SHUTDOWN. Every other sub-code passes unchanged.
  if (sub == PAVYR_M_CLUSTER_SHUTDOWN && target.Oldlinux == 0) return PAVYR_M_POWER_FAIL_OFF;
  return sub;
}

bool RequestAddress(const NetItemServer& target) {
  return !FieldEmpty(target.IpAddress) && !FieldIs(target.IpAddress, "0.0.0.0");
}

NetItemMessage BuildServerRequest(const NetItem& t, const NetItemA& side, int index, int32_t sub,
                                  bool ipmi_linkage) {
  const NetItemServer& s = t.ServerList[index];
  NetItemMessage msg = MakeNetItemMessage(FieldText(s.Code).c_str(), FieldText(s.name).c_str(),
                                          PAVYR_SNMP_REQUEST_ACTION, sub);
  SetIcmbMarker(&msg, ipmi_linkage && side.Ipmi[index].PowerControl == 1);
  return msg;
}

}  // namespace tarvex::linked

using namespace tarvex::linked;
using tarvex::daemon::Logf;

extern "C" {

int YrserverRequest(int index, int code) {
  const NetItem& t = netItem;
  // A bad index or a server with no SNMP item gives 1, meaning nothing to wait for. Only the
  // servers of the first item are asked.
  if (!ValidIndex(index, kMaxServers)) return 1;
  const NetItemServer& srv = t.ServerList[index];
  if (srv.snmpCount <= 0 || !ValidIndex(srv.snmp[0], kMaxSnmp)) return 1;
  return RequestServers(FedServers(t, srv.snmp[0]), code);
}

int YrserverRequestServers(const int* servers, int count, int code) {
  std::vector<int> list;
  // At most kMaxServers entries are read and a null list reads none. An empty list still reaches
  // RequestServers, which then returns 1.
  for (int j = 0; servers != nullptr && j < count && j < kMaxServers; ++j) {
    if (ValidIndex(servers[j], kMaxServers)) list.push_back(servers[j]);
  }
  return RequestServers(list, code);
}

int PrepareRequestOne(int index, int code, ServerRequestOne* req) {
  const NetItem& t = netItem;
  if (req == nullptr) return 0;
  *req = ServerRequestOne{};
  req->index = index;
  req->sub = code;
  if (!ValidIndex(index, kMaxServers) || FieldEmpty(t.ServerList[index].name)) return 0;
  const NetItemServer& rec = t.ServerList[index];
  req->sub = SubCodeFor(rec, code);
  // Besides the skips of RequestServers, a server already off after a power fail is also left out.
  const bool send = !(SelfInSet(t) && index == t.myIndex) && rec.RunFlag != PAVYR_POWEROFF_REQUEST &&
                    rec.RunFlag != kRunFlagOffAfterPowerFail && rec.RunFlag != req->sub &&
                    RequestAddress(rec);
  if (!send) return 0;
  req->msg = BuildServerRequest(t, netItem_a, index, req->sub, IpmiLinkage(*pavyr));
  SetField(req->ip, FieldText(rec.IpAddress).c_str());
  return 1;
}

int SendRequestOne(const ServerRequestOne* req) {
  if (req == nullptr) return 0;
  return SendNetItem(req->ip, req->msg) == 1 ? 1 : 0;
}

void NoteRequestOne(const ServerRequestOne* req, int sent) {
  if (req == nullptr || !ValidIndex(req->index, kMaxServers)) return;
  NetItemServer& rec = netItem.ServerList[req->index];
  if (sent == 1) {
    NoteRequestSent(rec, req->sub, "%s PowerFailOff Request 4",
                    IpmiLinkage(*pavyr) && rec.request_RunFlag == PAVYR_M_POWER_OFF);
  } else {
    SendError(rec, req->sub);
  }
}

int YrserverRequestOne(int index, int code) {
  NetItem& t = netItem;
  Logf(code, "YRserver: RequestOne[%d]", code);
  ServerRequestOne req;
  const bool send = PrepareRequestOne(index, code, &req) == 1;
  const bool vm = VmMainteCalls(*pavyr, t);
  int sent = 0;
  {
    // The same site is used for giving up and for taking back mymutex around the VM command and
    // the send.
    MyMutexGiveUp unlocked(mutex_site::kOneServerRequest, mutex_site::kOneServerRequest);
    if (send) {
      if (vm) VmMainteOn(index);
      sent = SendRequestOne(&req);
    }
  }
  // The target is checked again once the lock is back. If the index is invalid or the name has
  // become empty by then, it returns 1 without marks.
  if (!ValidIndex(index, kMaxServers) || FieldEmpty(t.ServerList[index].name)) return 1;
  if (send) NoteRequestOne(&req, sent);
  const NetItemServer& rec = t.ServerList[index];
  // For example, a target still at kRunFlagNormal after the send gives 0, and the caller repeats
  // the request.
  if (StillRunning(rec.RunFlag) && rec.RunFlag != req.sub) return 0;
  Logf(code, "YRserver: RequestOne[%d] end...", code);
  return 1;
}

int YrserverOffRequest(int variant) {
  NetItem& t = netItem;
  // Nothing is sent unless this server is in the set, is of control type, has an SNMP item, and is
  // the master or no master is set.
  if (!SelfInSet(t)) return 1;
  const NetItemServer& me = OwnRecord(t);
  if (me.snmpCount <= 0 || !ValidIndex(me.snmp[0], kMaxSnmp)) return 1;
  if (me.type != kServerTypeControl) return 1;
  if (t.MasterIndex != kNoItem && !IAmMaster(t)) return 1;
  const int u = me.snmp[0];
  const NetItemSnmp& unit = t.SnmpList[u];
  // During a power fail whose first item is not a UPS, no request is sent. It waits up to 720 ×
  // 500 ms (six minutes) for the unit's action to reach one of the listed states, then returns 1.
  if (variant != 1 && unit.type != kItemTypeUps && pavyr->PF.load() == 1) {
    for (int i = 0; i < kOffRequestDeviceWaits; ++i) {
      const int32_t a = unit.action;
      if ((a >= kActionPowerFail && a <= kActionPowerFailOff) || a == kActionSleepOrdered ||
          a == kActionSleepOffWatch || a == kActionPartialPowerFail || a == kActionWaitDeviceOn ||
          a == kActionLinkError || a == kActionNotMonitored) {
        break;
      }
      SleepUnlocked(500);
    }
    Logf(0, " check UPS action...: end!");
    return 1;
  }
  const int32_t kind = pavyr->PF.load() == 1 ? PAVYR_M_POWER_FAIL_OFF : PAVYR_M_POWER_OFF;
  Logf(t.myIndex, kind == PAVYR_M_POWER_FAIL_OFF ? "YRserver(%d): OffRequest[PAVYR_M_POWER_FAIL_OFF]"
                                                 : "YRserver(%d): OffRequest[PAVYR_M_POWER_OFF]",
       t.myIndex);
  const bool ipmi = IpmiLinkage(*pavyr);
  const bool vm = VmMainteCalls(*pavyr, t);
  int countdown = kOffRequestPasses;
  // Each pass decides the requests under the lock, sends them without it, and marks them with the
  // lock held again.
  for (int pass = 0; pass < kOffRequestPassLimit; ++pass) {
    // Decided under the caller's lock, sent (each after its VM command)
    // without it, and marked under it again.
    std::vector<PendingRequest> out;
    for (int s : FedServers(t, u)) {
      if (s == t.myIndex) continue;
      const NetItemServer& rec = t.ServerList[s];
      if (rec.RunFlag == kind || rec.RunFlag == PAVYR_POWEROFF_REQUEST ||
          rec.RunFlag == kRunFlagOffAfterPowerFail || !RequestAddress(rec)) {
        continue;
      }
      // The mapping from SubCodeFor is applied inline here: in a power fail, servers with Oldlinux
      // set get CLUSTER_SHUTDOWN.
      const int32_t sub =
          kind == PAVYR_M_POWER_FAIL_OFF && rec.Oldlinux != 0 ? PAVYR_M_CLUSTER_SHUTDOWN : kind;
      PendingRequest p{s, sub, BuildServerRequest(t, netItem_a, s, sub, ipmi), {}, false};
      SetField(p.ip, FieldText(rec.IpAddress).c_str());
      out.push_back(p);
    }
    SendUnlocked(out, vm, [](const PendingRequest&) {});
    int sent = 0;
    for (const PendingRequest& p : out) {
      NetItemServer& rec = t.ServerList[p.index];
      if (!p.sent) {
        SendError(rec, p.sub);
        continue;
      }
      ++sent;
      NoteRequestSent(rec, p.sub, "%s PowerFailOff Request 1",
                      ipmi && rec.request_RunFlag == PAVYR_M_POWER_OFF);
    }
    // A pass with no successful send ends the loop. This includes the case where every fed server
    // already follows or was skipped.
    if (sent == 0) {
      Logf(0, "YRserver: OffRequest not send");
      break;
    }
    // Variant 1 sends a single pass and does not wait for the servers to follow.
    if (variant == 1) break;
    SleepUnlocked(500);
    int running = 0;
    bool held = false;
    for (int s : FedServers(t, u)) {
      if (s == t.myIndex) continue;
      const int32_t rf = t.ServerList[s].RunFlag;
      if (rf == PAVYR_UNFIXED || rf == PAVYR_M_MASTER_STOPED || rf == kind) continue;
      // A server in a cluster shutdown step counts as running and holds the countdown at 2.
      if (InClusterShutdown(rf)) held = true;
      if (StillRunning(rf) || InClusterShutdown(rf)) ++running;
    }
    if (running == 0) {
      Logf(0, "YRserver: OffRequest wait end");
      break;
    }
    // The waiting line is left out while the countdown stands at 2, as it does while a held server
    // keeps it there.
    if (countdown != 2) Logf(running, "YRserver: OffRequest waiting...");
    SleepUnlocked(1000);
    // Without a held server, the countdown runs 20, 19, … and stops after 20 passes of about 1.5
    // s. While a server is held it stays at 2, for up to 720 passes, and after the hold clears two
    // more passes run.
    countdown = held ? 2 : countdown - 1;
    if (countdown <= 0) break;
  }
  Logf(0, "YRserver: OffRequest end...");
  return 1;
}

}  // extern "C"
