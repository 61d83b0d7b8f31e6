// os_shutdown.h - the OS shutdown sequence: the master's waits for the
// linked set and storage, the UPS command, the final status and console
// frames, the release of the cluster API and the trap listener, and the
// operating system's shutdown command.
// Owns: the sequence's order and its decisions (pure functions below), the
//       choice of the shutdown command and its run.
// Threads: OsShutdownCall runs once, in the main thread, when the decision
//          state is 4 or 53 (kStatePowerOff, kStateReboot). It reads netItem
//          under mymutex (a snapshot per look) while the worker, the
//          receiver and other servers' messages keep changing it; the
//          linked-set calls take mymutex themselves, except
//          ActionNetItemServer and YRserverSetMyStatus, which are entered
//          with it held as the action step and the worker do. Its takes of
//          mymutex share one bound (shutdown_lock.h). The master's off or
//          sleep command first waits for the peers of its UPS units
//          (ups_peer_wait.h), never holding the mutex across a sleep.
// Errors: nothing is returned. A shutdown command that cannot start, is
//         not found, exits non-zero or dies by a signal is logged and
//         reported to syslog, and a configured one is followed by the plain
//         power-off; the sequence still ends with its 60 s wait for SIGTERM.
//
// Everything the sequence reaches outside the daemon core goes through
// OsShutdownOps, so tests drive it with fakes and a recording command runner
// and never reach the real shutdown command.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "net_item.h"
#include "net_item_message.h"
#include "power_off_decision.h"

namespace tarvex::daemon {

// The sequence runs in decision state kStatePowerOff or kStateReboot
// (power_off_decision.h); the record's words are compared by the names of
// pav_pc.h (kServiceFull, kCPortLinked, kLinkStatus*).
inline constexpr int kWaitLogMask = 0xFFF;  // repeated wait lines: 1 in 4096
// The longest wait for peers this server's IPMI controller still has to
// power off: a peer that is off never reports again, and this server must
// not stay up while its UPS runs out.
inline constexpr int kIpmiPowerOffWaitSeconds = 600;
inline constexpr char kRebootShutdownPath[] = "/sbin/shutdown";
// The power-off command when nothing else is configured, and the fallback
// when a configured one cannot start.
inline constexpr char kPlainPowerOff[] = "shutdown -h now";
// The reboot forms tried, in this order, after the chosen reboot command
// failed: the shutdown command found through the shell's search path (the
// chosen one may have been /sbin/shutdown), then the plain reboot command.
inline constexpr const char* kRebootFallbacks[] = {"shutdown -r now", "reboot"};

struct OsShutdownOps {
  // Linked-set control.
  void (*net_item_action)();                 // NetItemAction
  // ActionNetItemServer for the own request of step 10, after the wait
  // for the peers of its units (ActionNetItemServerPeersWaited); mymutex held.
  void (*action_net_item_server)(int index);
  void (*set_my_status)(int status);         // YRserverSetMyStatus
  void (*report_status)();                   // YRserverReport, mymutex held
  int (*check_my_control_power_off)();       // CheckMyControlPowerOff: 1 still busy, -1 refused
  time_t (*time_change)(const char* text);   // YRTimeChange of a "YYMMDDhhmm" text
  // Cluster-manager API.
  int (*cluster_link_state)();               // 0 not linked, 1 bound, 2 connected
  void (*set_cluster_link_state)(int state);
  int (*cluster_api_term)(int handle);       // HuxApiTerm
  void (*cluster_unload)();                  // dlclose of ClusterLibHandle
  // The console command frame, sent once (UDP_SendCommandData).
  void (*send_command_frame)();
  // The operating system.
  bool (*is_executable)(const char* path);
  // Runs the shutdown command line through the shell: the exit status
  // (0..255; 127 not found), or -1 when it could not start or died by a
  // signal.
  int (*run_command)(const char* text);
  void (*sync_disks)();
};

// The daemon's own bindings.
OsShutdownOps DefaultOsShutdownOps();
// The active table; nullptr restores the defaults. Test set-up only.
const OsShutdownOps& ShutdownOps();
void SetOsShutdownOps(const OsShutdownOps* ops);

// ---- pure decisions over a netItem snapshot ---------------------------------

// This server is the master: it is in the set and MasterIndex names it.
bool IsMaster(const linked::NetItem& t);

// Servers (of the first ServerCount records) whose RunFlag is one of `flags`.
int CountServersWithRunFlag(const linked::NetItem& t, const std::vector<int32_t>& flags);

// The power-fail wait of the master's own feeding is over: with no UPS and a
// storage index, when that device's action is 2, 3, 17 or 100; with UPS units,
// when none has action 16 (or 1, for a unit of non-zero type).
bool PowerFailFeedWaitOver(const linked::NetItem& t);

// This server's UPS link at the UPS step of a power-fail master: broken
// while every unit that feeds it is in link error (action 99, or 100 once
// the action step has noted it) - then no command goes out through it. A
// unit that answers again gets the power-fail off (the server action passes
// over those still broken), whatever LinkStatus kept from the moment the
// link broke. Without a unit of its own, LinkStatus 52 decides.
bool OwnUpsLinkBroken(const linked::NetItem& t, int32_t link_status);

// Server states in which the OS runs and was not ordered down: starting,
// running, status error, rebooting, running under the cluster manager,
// master. A server ordered down (pending, 50, the cluster steps) has been
// waited for by then (ups_peer_wait.h) and, past that bound, no longer
// holds the command, as the action step's own rule for a unit has it.
inline const std::vector<int32_t> kStillRunningFlags = {
    kRunFlagStarting,      kRunFlagNormal, kRunFlagNotRunning, kRunFlagPendingReboot,
    kRunFlagClusterNormal, PAVYR_M_MASTER, PAVYR_M_REBOOT};
// The first other server in a still-running state that a unit feeding this
// server also feeds; kNoItem when none. The master's own off or sleep
// command without its off order goes out only when there is none.
int RunningServerOnOwnUps(const linked::NetItem& t);

// Whether a master's wait for its off order (LinkStatus 4, set when its own
// power-off step has seen the set down: the first master wait outside
// linkage mode, and the feeding wait without PF) has an order to wait for:
// only a power-off of the set. A reboot
// (state 53) and a shutdown of this server alone (a cluster manager's
// server shutdown, or its server-only request) are never given that order.
bool FirstMasterWaitAwaitsOrder(int32_t decision_state, bool server_only);
// The longest first master wait: the set's shutdown jobs (this server's
// EJTimeout, minutes) and their OS shutdown; then the sequence goes on.
inline constexpr int64_t kFirstMasterWaitSlackSeconds = 120;
int64_t FirstMasterWaitSeconds(int32_t ej_timeout_minutes);

// Whether the master waits of the sequence run at all (reboot by the
// decision state, not by Mode).
bool NeedsMasterWaits(bool master, int32_t service, int32_t decision_state, int32_t cport,
                      int32_t everything_con);

// The command of the last step and the log lines its choice wrote.
struct ShutdownChoice {
  std::string command;
  bool reboot = false;  // wait 30 s before it
  std::vector<std::string> log_lines;
};
ShutdownChoice ChooseShutdownCommand(int32_t decision_state, int32_t pf, int32_t pfp_flag,
                                     const char* pfp, const char* pfpp,
                                     const char* shutdown_command,
                                     bool (*is_executable)(const char* path));

// The commands tried, in order, after the chosen one failed, each only
// while the one before it failed too: for a power-off the plain power-off
// (unless it was the one chosen), for a reboot the reboot forms of
// kRebootFallbacks other than the one chosen. A reboot never falls back to
// a power-off.
std::vector<std::string> FallbackCommands(const ShutdownChoice& c);

// The default runner: `sh -c text` (kShellPath) with an empty signal mask
// and default dispositions, waited for. Every text it is given is the
// administrator's own (ShutdownCommand of snmp.vsk, PFP and PFPP of
// config.vsk, none of which a received configuration installs) or a fixed
// text of the sequence; nothing from the network or a received file
// reaches it.
int RunShellCommand(const char* text);
inline constexpr char kShellPath[] = "/bin/sh";

// ---- the parts of the sequence, in the order OsShutdownCall runs them -------
// Every take of mymutex in them is bounded by the sequence's budget
// (shutdown_lock.h). Once the sequence has given the mutex up, it changes
// nothing the mutex guards: a wait that looks at netItem ends, this
// server's records and the frames keep what they hold, no action step, no
// console frame and no UPS command goes out; it still reaches the shutdown
// command.

// A new run: the mutex budget and what the sequence keeps between steps.
void BeginShutdownSequence();
// Final status and command frames.
void ShutdownStepFrames(int32_t decision_state);
// The master outside linkage mode waits for its power-off order, when it
// has one to wait for, at most FirstMasterWaitSeconds.
void ShutdownStepFirstMasterWait(int32_t decision_state);
// The master's waits for cluster servers, storage and its own UPS (without
// PF its off order, as the first master wait: at most
// FirstMasterWaitSeconds from the start of these waits), its own RunFlag
// and four action steps.
void ShutdownStepMasterWaits(int32_t decision_state);
// Waits while CheckMyControlPowerOff answers 1, at most
// kIpmiPowerOffWaitSeconds (then a log line, and the sequence goes on). An
// answer of -1 (the mutex refused) counts against the sequence's budget.
void WaitIpmiPowerOffs(const OsShutdownOps& ops);
// Final status announcement (not the master) and the shutting-down phase.
void ShutdownStepAnnounce(int32_t decision_state);
// Console frames, the console's grace period, the request file removal.
void ShutdownStepConsole();
// The master's own UPS command (power off only, full service only). A
// master still in 192 (the road that skipped the master waits) first leaves
// it and runs the four action steps that order the peers pending beside it,
// as those waits end; then the command waits for the peers of its units.
// An off or sleep command without the off order (LinkStatus not 4) is not
// sent while a unit of this server feeds a server that runs and was not
// ordered down (RunningServerOnOwnUps). No command goes out when, under the
// lock it would be sent under, this server is no longer the master (the
// set elected another during the wait); it then announces its 4 as a
// non-master does.
void ShutdownStepUpsCommand(int32_t decision_state);
// Cluster API release, EndFlag, the trap listener's stop.
void ShutdownStepRelease();
// The shutdown command and the wait for SIGTERM.
void ShutdownStepCommand(int32_t decision_state);

}  // namespace tarvex::daemon

// The whole sequence; returns after its final 60 s sleep.
void OsShutdownCall();
