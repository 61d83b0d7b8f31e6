// os_shutdown.cc - the OS shutdown sequence.
#include "os_shutdown.h"

#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include "clock.h"
#include "command_line.h"
#include "cluster_link.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "event_log.h"
#include "net_item_message.h"
#include "ups_action.h"
#include "pav_pc.h"
#include "shutdown_lock.h"
#include "udp_link.h"
#include "ups_peer_wait.h"
#include "web_request.h"

extern char** environ;

namespace tarvex::daemon {
namespace {

using linked::kNoItem;
using linked::NetItem;

std::atomic<const OsShutdownOps*> g_ops{nullptr};

// What the sequence keeps from step to step (main thread only): its
// mastership as last seen (kept when a look is refused) and whether the
// frames hold its final status.
struct SequenceMemory {
  bool master = false;
  bool frames_filled = false;
};
SequenceMemory g_seq;

// Runs `fn` on netItem under mymutex, taken within the sequence's budget
// (shutdown_lock.h): its result, or nullopt once the sequence has given
// the mutex up (then nothing was read or changed).
template <typename Fn>
auto WithNetItem(Fn fn) -> std::optional<decltype(fn(netItem))> {
  BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
  if (!lock.locked()) return std::nullopt;
  return fn(netItem);
}

bool MasterNow() {
  if (auto m = WithNetItem([](const NetItem& t) { return IsMaster(t); })) g_seq.master = *m;
  return g_seq.master;
}

int64_t SecondsSince(int64_t start_ms) { return (MonotonicMs() - start_ms) / 1000; }

// LinkStatus := 4 (off ordered), unless it holds the SNMP link error the
// UPS command decision reads later.
void MarkOrderedKeepingLinkError() {
  int32_t cur = pavyr->LinkStatus.load();
  while (cur != kLinkStatusSnmpError &&
         !pavyr->LinkStatus.compare_exchange_weak(cur, kLinkStatusOrdered)) {
  }
}

bool FlagIn(int32_t v, const std::vector<int32_t>& flags) {
  for (int32_t f : flags) {
    if (v == f) return true;
  }
  return false;
}

// A shutdown of this server alone: a cluster manager's server shutdown, or
// the decision's server-only request.
bool ServerOnlyShutdown() {
  return pavyr->ClusterKind.load() == kClusterKindServer ||
         (pavyr->ClusterServerOnly.load() & 1) != 0;
}

// The wait for the off order (LinkStatus 4), `passed` seconds into the
// master waits: over with the order, at once for a shutdown that is never
// given one, and at the bound of the first master wait otherwise.
bool OrderWaitOver(int32_t decision_state, int64_t passed) {
  if (pavyr->LinkStatus == kLinkStatusOrdered) return true;
  if (!FirstMasterWaitAwaitsOrder(decision_state, ServerOnlyShutdown())) {
    Logf(decision_state, " YRserver: shutdown wait...not ordered by the set: no wait");
    return true;
  }
  const int64_t limit = FirstMasterWaitSeconds(pavyr->EJTimeout);
  if (passed < limit) return false;
  Logf(static_cast<int>(limit), " YRserver: shutdown wait timeout...(time:%d): shutdown goes on",
       static_cast<int>(limit));
  return true;
}

// One pass of the wait for this server's own feeding: true when it ends.
bool FeedWaitOver(uint32_t pass, int32_t decision_state, int64_t passed) {
  // Repeated every second while a UPS counts down: spaced like the other
  // wait lines so the ring log keeps its history.
  if ((pass & kWaitLogMask) == 0) Logf(0, "  no cluster shutdown...");
  if (pavyr->PF != 1) return OrderWaitOver(decision_state, passed);
  MarkOrderedKeepingLinkError();
  struct Look {
    bool over;
    bool storage;
    int32_t index;
    int32_t action;
  };
  // Without the mutex (given up) the wait cannot be watched: it ends.
  Look look = WithNetItem([](const NetItem& t) {
    Look l{PowerFailFeedWaitOver(t), false, kNoItem, 0};
    if (linked::ValidIndex(t.myIndex, linked::kMaxServers)) {
      const auto& me = t.ServerList[t.myIndex];
      if (me.snmpCount == 0 && linked::ValidIndex(me.disk_action, linked::kMaxSnmp)) {
        l.storage = true;
        l.index = me.disk_action;
        l.action = t.SnmpList[me.disk_action].action;
      }
    }
    return l;
  }).value_or(Look{true, false, kNoItem, 0});
  if (look.storage && look.over) {
    Logf(0, " YRserver: shutdown wait...DiskPowerFail(%d)[%d] Advance wait end", look.index,
         look.action);
  } else if (look.storage && (pass & kWaitLogMask) == 0) {
    Logf(0, " YRserver: shutdown wait...DiskPowerFail(%d)[%d] Advance wait...", look.index,
         look.action);
  }
  return look.over;
}

// This server's own RunFlag leaves 192 for `flag` (4 or 49) at the end of
// the master waits. A master keeps its office meanwhile: the set is still
// told 192 (set_roles.h), or a running control terminal would take over
// and command these same units a second time.
void LeaveOwn192(int32_t flag) {
  WithNetItem([flag](NetItem& t) {
    if (!linked::ValidIndex(t.myIndex, linked::kMaxServers)) return 0;
    linked::NetItemServer& me = t.ServerList[t.myIndex];
    if (IsMaster(t) && me.RunFlag == PAVYR_M_MASTER) pavyr->MasterOfficeHeld = 1;
    me.RunFlag = flag;
    return 0;
  });
}

void ReportCommandFailure(const char* command, int status) {
  Logf(status, "[%s] shutdown command failed(%d)", command, status);
  syslog(LOG_DAEMON | LOG_WARNING, "%s(shutdown)\n", YR_SLOG_SERVICE_FATAL_ERR);
}

bool RealIsExecutable(const char* path) { return access(path, X_OK) == 0; }

void RealSync() { sync(); }

}  // namespace

// ---- pure decisions -----------------------------------------------------------

bool IsMaster(const NetItem& t) {
  // Without this server's own record the empty set has both indexes 0.
  return linked::SelfInSet(t) && t.myIndex == t.MasterIndex;
}

int CountServersWithRunFlag(const NetItem& t, const std::vector<int32_t>& flags) {
  int n = 0;
  const int32_t count = t.ServerCount < linked::kMaxServers ? t.ServerCount : linked::kMaxServers;
  for (int32_t i = 0; i < count; ++i) {
    if (FlagIn(t.ServerList[i].RunFlag, flags)) ++n;
  }
  return n;
}

bool PowerFailFeedWaitOver(const NetItem& t) {
  if (!linked::ValidIndex(t.myIndex, linked::kMaxServers)) return true;
  const auto& me = t.ServerList[t.myIndex];
  if (me.snmpCount <= 0) {
    if (!linked::ValidIndex(me.disk_action, linked::kMaxSnmp)) return true;
    // 3 is the storage power-off's end for a device that does not come
    // back by itself and is not switched on again: it ends the wait as
    // surely as 2 and 17 do.
    const int32_t a = t.SnmpList[me.disk_action].action;
    return a == linked::kActionPowerFailWatch || a == linked::kActionPowerFailOff ||
           a == linked::kActionWaitDeviceOn || a == linked::kActionNotMonitored;
  }
  const int32_t n = me.snmpCount < linked::kMaxSnmp ? me.snmpCount : linked::kMaxSnmp;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t u = me.snmp[k];
    if (!linked::ValidIndex(u, linked::kMaxSnmp)) continue;
    const auto& ups = t.SnmpList[u];
    if (ups.action == linked::kActionDisk) return false;
    if (ups.type != linked::kItemTypeUps && ups.action == linked::kActionPowerFail) return false;
  }
  return true;
}

bool OwnUpsLinkBroken(const NetItem& t, int32_t link_status) {
  if (!linked::ValidIndex(t.myIndex, linked::kMaxServers)) {
    return link_status == kLinkStatusSnmpError;
  }
  const auto& me = t.ServerList[t.myIndex];
  const int32_t n = me.snmpCount < linked::kMaxSnmp ? me.snmpCount : linked::kMaxSnmp;
  bool any = false;
  for (int32_t k = 0; k < n; ++k) {
    const int32_t u = me.snmp[k];
    if (!linked::ValidIndex(u, linked::kMaxSnmp)) continue;
    any = true;
    const int32_t a = t.SnmpList[u].action;
    if (a != linked::kActionLinkError && a != linked::kActionNotMonitored) return false;
  }
  return any || link_status == kLinkStatusSnmpError;
}

int RunningServerOnOwnUps(const NetItem& t) {
  if (!linked::ValidIndex(t.myIndex, linked::kMaxServers)) return kNoItem;
  const auto& me = t.ServerList[t.myIndex];
  const int32_t n = me.snmpCount < linked::kMaxSnmp ? me.snmpCount : linked::kMaxSnmp;
  const int32_t count = t.ServerCount < linked::kMaxServers ? t.ServerCount : linked::kMaxServers;
  for (int32_t s = 0; s < count; ++s) {
    if (s == t.myIndex) continue;
    const auto& other = t.ServerList[s];
    if (!FlagIn(other.RunFlag, kStillRunningFlags)) continue;
    const int32_t m = other.snmpCount < linked::kMaxSnmp ? other.snmpCount : linked::kMaxSnmp;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t u = me.snmp[k];
      if (!linked::ValidIndex(u, linked::kMaxSnmp)) continue;
      for (int32_t j = 0; j < m; ++j) {
        if (other.snmp[j] == u) return s;
      }
    }
  }
  return kNoItem;
}

bool FirstMasterWaitAwaitsOrder(int32_t decision_state, bool server_only) {
  return decision_state == kStatePowerOff && !server_only;
}

int64_t FirstMasterWaitSeconds(int32_t ej_timeout_minutes) {
  const int64_t jobs = ej_timeout_minutes > 0 ? static_cast<int64_t>(ej_timeout_minutes) * 60 : 0;
  return jobs + kFirstMasterWaitSlackSeconds;
}

bool NeedsMasterWaits(bool master, int32_t service, int32_t decision_state, int32_t cport,
                      int32_t everything_con) {
  return master && service == kServiceFull && decision_state != kStateReboot &&
         (cport == kCPortLinked || everything_con != kLinkageNone);
}

ShutdownChoice ChooseShutdownCommand(int32_t decision_state, int32_t pf, int32_t pfp_flag,
                                     const char* pfp, const char* pfpp,
                                     const char* shutdown_command,
                                     bool (*is_executable)(const char* path)) {
  ShutdownChoice c;
  if (decision_state == kStateReboot) {
    c.reboot = true;
    c.command = is_executable(kRebootShutdownPath) ? kRebootShutdownPath : "shutdown";
    c.command += " -r now";
    return c;
  }
  if (pf == 1 && pfp_flag == 1) {
    if (pfp[0] != '\0' && is_executable(pfp)) {
      c.command = std::string(pfp) + " " + pfpp;
      return c;
    }
    c.log_lines.push_back("[" + std::string(pfp) + "] cannot execute...");
  }
  if (shutdown_command[0] != '\0') {
    c.command = shutdown_command;
  } else {
    c.command = kPlainPowerOff;
  }
  c.log_lines.push_back("shutdown cmd:[" + c.command + "]");
  return c;
}

std::vector<std::string> FallbackCommands(const ShutdownChoice& c) {
  std::vector<std::string> out;
  if (!c.reboot) {
    if (c.command != kPlainPowerOff) out.emplace_back(kPlainPowerOff);
    return out;
  }
  for (const char* form : kRebootFallbacks) {
    if (c.command != form) out.emplace_back(form);
  }
  return out;
}

int RunShellCommand(const char* text) {
  if (text == nullptr || text[0] == '\0') return -1;
  // The administrator's command line of the local configuration, run as
  // system() would (its syntax is the shell's: "sync && shutdown -h now"),
  // without system()'s blocked signals in the daemon or its inherited mask.
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(text),
                  nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kShellPath, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return -1;
  // The shell reports a command it cannot find as 127.
  return WEXITSTATUS(status);
}

const OsShutdownOps& ShutdownOps() {
  static const OsShutdownOps kDefaults = DefaultOsShutdownOps();
  const OsShutdownOps* ops = g_ops.load();
  return ops != nullptr ? *ops : kDefaults;
}

void SetOsShutdownOps(const OsShutdownOps* ops) { g_ops.store(ops); }

// ---- the steps ------------------------------------------------------------------

void BeginShutdownSequence() {
  OsShutdownLockBudget().Reset();
  g_seq = {};
}

void ShutdownStepFrames(int32_t decision_state) {
  Logf(decision_state, "OS Shutfdown Call Start!");
  BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
  // Without the mutex the frames keep what they held, and the console is
  // not sent a frame that does not tell this shutdown.
  g_seq.frames_filled = lock.locked();
  if (!lock.locked()) return;
  pavyr->StatusFrame.type =
      decision_state == kStatePowerOff ? PAVYR_POWEROFF_REQUEST : kRunFlagPendingReboot;
  pavyr->StatusFrame.param = 0;
  SetOnTime(&pavyr->StatusFrame, pavyr->NextOnTime.load());
  pavyr->CommandFrame = pavyr->StatusFrame;
}

void ShutdownStepFirstMasterWait(int32_t decision_state) {
  if (!MasterNow() || pavyr->CPort == kCPortLinked || pavyr->everythingCon != kLinkageNone) {
    return;
  }
  Logf(0, " YRserver: shutdown wait check(1)...");
  if (!FirstMasterWaitAwaitsOrder(decision_state, ServerOnlyShutdown())) {
    Logf(decision_state, " YRserver: shutdown wait...not ordered by the set: no wait");
    return;
  }
  const int64_t limit = FirstMasterWaitSeconds(pavyr->EJTimeout);
  const int64_t start = MonotonicMs();
  while (pavyr->PF != 1 && pavyr->LinkStatus != kLinkStatusOrdered) {
    if (SecondsSince(start) >= limit) {
      Logf(static_cast<int>(limit),
           " YRserver: shutdown wait timeout...(time:%d): shutdown goes on",
           static_cast<int>(limit));
      return;
    }
    Logf(pavyr->LinkStatus, " YRserver: shutdown wait...");
    SleepSeconds(1);
  }
}

void WaitIpmiPowerOffs(const OsShutdownOps& ops) {
  const int64_t start = MonotonicMs();
  for (;;) {
    // The check takes the mutex itself; a kept one spends the sequence's
    // budget first, and once it is given up the wait is over.
    if (!MayCallSelfLocking(OsShutdownLockBudget(), mutex_site::kOsShutdown)) return;
    const int busy = ops.check_my_control_power_off();
    if (busy == 0) return;
    // Refused the daemon mutex: counted with the sequence's own refusals,
    // and once the sequence has given it up the wait is over.
    if (busy < 0) OsShutdownLockBudget().NoteRefusal(mutex_site::kOsShutdown);
    if (OsShutdownLockBudget().spent()) return;
    if (SecondsSince(start) >= kIpmiPowerOffWaitSeconds) {
      Logf(kIpmiPowerOffWaitSeconds, " IPMI power-off wait timeout...(time:%d): shutdown goes on",
           kIpmiPowerOffWaitSeconds);
      return;
    }
    SleepSeconds(1);
  }
}

namespace {

// This server's RunFlag without a power failure, at the end of the master
// waits: its ON time, then 4 (no longer 192, so the pending servers of its
// UPS units can be ordered; the set is still told 192).
void LeaveMasterRunFlag(const OsShutdownOps& ops) {
  char text[11] = {};
  const bool read = WithNetItem([&text](const NetItem&) {
                      memcpy(text, pavyr->NextOnText[0], sizeof text);
                      return true;
                    }).value_or(false);
  text[10] = '\0';
  if (read) {
    const int32_t on = static_cast<int32_t>(ops.time_change(text));
    WithNetItem([on](NetItem& t) {
      if (linked::ValidIndex(t.myIndex, linked::kMaxServers)) t.ServerList[t.myIndex].Ontime = on;
      return 0;
    });
  }
  SleepSeconds(8);
  LeaveOwn192(PAVYR_POWEROFF_REQUEST);
}

void RunLastActionSteps(const OsShutdownOps& ops) {
  for (int i = 0; i < 4; ++i) {
    SleepSeconds(1);
    // The action step takes the mutex itself; once the sequence has given
    // it up, the step would only be refused again (or, in MutexMode 0, wait
    // for it without end).
    if (MayCallSelfLocking(OsShutdownLockBudget(), mutex_site::kOsShutdown)) {
      ops.net_item_action();
    }
  }
}

}  // namespace

void ShutdownStepMasterWaits(int32_t decision_state) {
  const int64_t start = MonotonicMs();
  const bool master = MasterNow();
  if (!NeedsMasterWaits(master, pavyr->service, decision_state, pavyr->CPort,
                        pavyr->everythingCon)) {
    int32_t my = 0;
    int32_t mi = 0;
    WithNetItem([&](const NetItem& t) {
      my = t.myIndex;
      mi = t.MasterIndex;
      return 0;
    });
    Logf(0, " Mode=%d service=%d myIndex=%d MasterIndex=%d CPort=%d everythingCon=%d",
         pavyr->Mode.load(), pavyr->service, my, mi, pavyr->CPort, pavyr->everythingCon);
    return;
  }
  const OsShutdownOps& ops = ShutdownOps();
  Logf(pavyr->LinkStatus, " YRserver: shutdown wait check(2)...");
  const bool debug = (pavyr->DebugBits & kDebugBitTrace) != 0;
  uint32_t pass = 0;
  for (;;) {
    const int64_t passed = SecondsSince(start);
    // A count the sequence cannot take (the mutex given up) waits for nothing.
    const int others = WithNetItem([](const NetItem& t) {
                         return CountServersWithRunFlag(
                             t, {PAVYR_M_CLUSTER_SHUTDOWN, kRunFlagClusterStep68,
                                 PAVYR_TANVERLOCK_DOWN_START_PF, kRunFlagClusterPowerFailJobs});
                       }).value_or(0);
    if (others > 0) {
      const int64_t limit = static_cast<int64_t>(pavyr->cldown_timeout) * 60;
      if (passed >= limit) {
        Logf(0, " Timeout...(time:%d   result:%d)", static_cast<int>(limit),
             static_cast<int>(passed));
        break;
      }
      if (debug) Logf(0, " sleep...(time:%d   result:%d)", static_cast<int>(limit),
                      static_cast<int>(passed));
      SleepSeconds(1);
      continue;
    }
    if (pavyr->GroupControl != 0) {
      const int storage = WithNetItem([](const NetItem& t) {
                            return CountServersWithRunFlag(t, {PAVYR_M_POWER_OFF,
                                                               PAVYR_M_CLUSTER_SHUTDOWN});
                          }).value_or(0);
      if (storage > 0) {
        const int64_t limit = static_cast<int64_t>(pavyr->GroupControlTm) * 60;
        if (pavyr->GroupControlTm != 0 && passed >= limit) {
          Logf(0, " GC Timeout...(time:%d   result:%d)", static_cast<int>(limit),
               static_cast<int>(passed));
          break;
        }
        if (debug) Logf(0, " GC sleep...(time:%d   result:%d)", static_cast<int>(limit),
                        static_cast<int>(passed));
        SleepSeconds(1);
        continue;
      }
    }
    if (FeedWaitOver(pass, decision_state, SecondsSince(start))) break;
    if ((pass & kWaitLogMask) == 0) Logf(pavyr->LinkStatus, " YRserver: shutdown wait...");
    SleepSeconds(1);
    ++pass;
  }

  if (pavyr->everythingCon != kLinkageNone) WaitIpmiPowerOffs(ops);
  if (pavyr->PF == 1) {
    LeaveOwn192(PAVYR_M_POWER_FAIL_OFF);
  } else {
    LeaveMasterRunFlag(ops);
  }
  RunLastActionSteps(ops);
}

void ShutdownStepAnnounce(int32_t decision_state) {
  if (!MasterNow()) {
    // The announcement changes this server's own record of netItem.
    WithNetItem([decision_state](NetItem&) {
      ShutdownOps().set_my_status(decision_state == kStateReboot ? kRunFlagPendingReboot
                                                                 : PAVYR_POWEROFF_REQUEST);
      return 0;
    });
  }
  pavyr->PavPcStatus = kPhaseShuttingDown;
}

void ShutdownStepConsole() {
  if (!MasterNow() && pavyr->PF != 1 && g_seq.frames_filled) {
    for (int i = 0; i < 3; ++i) {
      if (i > 0) SleepSeconds(1);
      ShutdownOps().send_command_frame();
    }
  }
  if (pavyr->ConsoleOffReceived == 1) {
    Logf(0, "Wex/GUI Shutdown Wait");
    for (int i = 0; i < 11; ++i) SleepSeconds(1);
  }
  Logf(0, "clear Shutdown request_flag_file");
  RemoveWebRequestFile();
}

void ShutdownStepUpsCommand(int32_t decision_state) {
  Logf(pavyr->service, "device call... check(service=%d)", pavyr->service);
  if (decision_state != kStatePowerOff || pavyr->service != kServiceFull) return;
  int32_t my = 0;
  int32_t mi = 0;
  const std::optional<bool> master = WithNetItem([&](const NetItem& t) {
    my = t.myIndex;
    mi = t.MasterIndex;
    return IsMaster(t);
  });
  if (!master.has_value()) {
    Logf(0, " no daemon mutex: no UPS command");
    return;
  }
  if (!*master) {
    Logf(0, " I am not master...(myIndex:%d MasterIndex:%d)", my, mi);
    return;
  }
  int32_t request = PAVYR_POWEROFF_REQUEST;
  if (pavyr->PF == 1) {
    // The link as it is now: a UPS that answers again gets its power-fail
    // off, one still in link error gets nothing.
    const std::optional<bool> broken = WithNetItem(
        [](const NetItem& t) { return OwnUpsLinkBroken(t, pavyr->LinkStatus.load()); });
    if (!broken.has_value()) {
      Logf(0, " no daemon mutex: no UPS command");
      return;
    }
    if (*broken) {
      Logf(0, " SNMP Link error: OS shutdown!!!");
      return;
    }
    Logf(0, " V00: SNMP PowerFail OFF request!!!");
    request = PAVYR_POWER_FAIL_DOWN;
  } else {
    Logf(0, " V00: SNMP OFF or Sleep request!!!");
    const OsShutdownOps& ops = ShutdownOps();
    // Still 192: the master waits were skipped. A server pending beside it
    // is not ordered while it is 192, and the wait below would end at its
    // bound with the command going out under that server.
    const bool in_192 = WithNetItem([](const NetItem& t) {
                          return t.ServerList[t.myIndex].RunFlag == PAVYR_M_MASTER;
                        }).value_or(false);
    if (in_192) {
      Logf(0, " leave master status and order pending peers...");
      LeaveMasterRunFlag(ops);
      RunLastActionSteps(ops);
    }
    WaitForOwnUpsPeers(ops);
  }
  BoundedMyMutexLock lock(OsShutdownLockBudget(), mutex_site::kOsShutdown);
  if (!lock.locked()) {
    Logf(0, " no daemon mutex: no UPS command");
    return;
  }
  // The set may have elected another master during the wait (a server of
  // a lower index came up and claimed): the units are that master's to
  // command now, or both would command them. This server is a non-master
  // that has not announced its OS shutdown yet (its hand-over announced it
  // running): its off report, with its ON time, lets the new master sleep
  // the units once their other servers are down.
  if (!IsMaster(netItem)) {
    Logf(0, " I am not master any more...(myIndex:%d MasterIndex:%d): no UPS command",
         netItem.myIndex, netItem.MasterIndex);
    ShutdownOps().set_my_status(PAVYR_POWEROFF_REQUEST);
    return;
  }
  // Without its off order (a shutdown of this server alone, or a master
  // wait that ended at its bound) a unit may still feed a running server.
  if (request == PAVYR_POWEROFF_REQUEST && pavyr->LinkStatus != kLinkStatusOrdered) {
    const int s = RunningServerOnOwnUps(netItem);
    if (s != kNoItem) {
      Logf(s, " UPS Off cancel ... server(%d)[%s] still runs [0x%02x]: no UPS command", s,
           netItem.ServerList[s].name, static_cast<unsigned>(netItem.ServerList[s].RunFlag));
      return;
    }
  }
  netItem.ServerList[my].request_RunFlag = request;
  ShutdownOps().action_net_item_server(my);
}

void ShutdownStepRelease() {
  const OsShutdownOps& ops = ShutdownOps();
  const int link = ops.cluster_link_state();
  if (link != kClusterLinkNone) {
    if (link != kClusterLinkBound) {
      Logf(0, "HuxAPI Terminate...(0x%x)", static_cast<unsigned>(pavyr->ApiHandle.load()));
      ops.cluster_api_term(pavyr->ApiHandle);
    }
    Logf(0, "HuxAPI close...(0x%x)",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(pavyr->ClusterLibHandle.load())));
    ops.cluster_unload();
    ops.set_cluster_link_state(kClusterLinkNone);
  }
  Logf(0, "KibVeskStop call... check");
  // EndFlag first: the trap thread must not begin another blocking call
  // after the stop has ended the one in progress.
  pavyr->EndFlag = 1;
  if (pavyr->UpsEntry.KibVeskStop != nullptr) {
    Logf(0, "stop KibVeskGetProc ! .........");
    pavyr->UpsEntry.KibVeskStop();
  } else {
    Logf(0, " KibVeskStop is NULL!? trap listener not stopped");
  }
}

void ShutdownStepCommand(int32_t decision_state) {
  const OsShutdownOps& ops = ShutdownOps();
  Logf(0, "shutdown call... check");
  ShutdownChoice c = ChooseShutdownCommand(decision_state, pavyr->PF, pavyr->PFPFlag, pavyr->PFP,
                                           pavyr->PFPP, pavyr->ShutdownCommand,
                                           ops.is_executable);
  for (const auto& line : c.log_lines) Logf(0, "%s", line.c_str());
  if (c.reboot) SleepSeconds(30);
  Logf(0, "[%s] Call....", c.command.c_str());
  ops.sync_disks();
  const int status = ops.run_command(c.command.c_str());
  if (status != 0) {
    ReportCommandFailure(c.command.c_str(), status);
    // The daemon's threads have ended: an OS left up would run unprotected.
    // A configured power-off command that failed in any way (not found, a
    // non-zero exit, a signal) may also have left the OS up while the UPS
    // already counts down to switch off: the plain power-off follows it. A
    // failed reboot tries the other reboot forms, never a power-off: the
    // server was ordered to come back.
    for (const std::string& next : FallbackCommands(c)) {
      Logf(0, "[%s] Call....", next.c_str());
      const int fallback = ops.run_command(next.c_str());
      if (fallback == 0) break;
      ReportCommandFailure(next.c_str(), fallback);
    }
  }
  Logf(0, "wait for SIGTERM....");
  ops.sync_disks();
  SleepSeconds(60);
}

OsShutdownOps DefaultOsShutdownOps() {
  OsShutdownOps ops{};
  ops.net_item_action = NetItemAction;
  ops.action_net_item_server = ActionNetItemServerPeersWaited;
  ops.set_my_status = YRserverSetMyStatus;
  ops.report_status = YRserverReport;
  ops.check_my_control_power_off = CheckMyControlPowerOff;
  ops.time_change = YRTimeChange;
  ops.cluster_link_state = ClusterApiLinkState;
  ops.set_cluster_link_state = SetClusterApiLinkState;
  ops.cluster_api_term = HuxApiTermBound;
  ops.cluster_unload = UnlinkHuxLib;
  ops.send_command_frame = UDP_SendCommandData;
  ops.is_executable = RealIsExecutable;
  ops.run_command = RunShellCommand;
  ops.sync_disks = RealSync;
  return ops;
}

}  // namespace tarvex::daemon

void OsShutdownCall() {
  using namespace tarvex::daemon;
  const int32_t state = pavyr->DecisionState.load();
  BeginShutdownSequence();
  ShutdownStepFrames(state);
  ShutdownStepFirstMasterWait(state);
  ShutdownStepMasterWaits(state);
  ShutdownStepAnnounce(state);
  ShutdownStepConsole();
  ShutdownStepUpsCommand(state);
  ShutdownStepRelease();
  ShutdownStepCommand(state);
}
