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
//          ActionNetItemServer, which is entered with it held as the action
//          step does. The master's off or sleep command first waits for the
//          peers of its UPS units (ups_peer_wait.h), never holding the
//          mutex across a sleep.
// Errors: nothing is returned. A shutdown command that cannot start or
//         exits non-zero is logged and reported to syslog; the sequence
//         still ends with its 60 s wait for SIGTERM.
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

struct OsShutdownOps {
  // Linked-set control.
  void (*net_item_action)();                 // NetItemAction
  // ActionNetItemServer for the own request of step 10, after the wait
  // for the peers of its units (ActionNetItemServerPeersWaited); mymutex held.
  void (*action_net_item_server)(int index);
  void (*set_my_status)(int status);         // YRserverSetMyStatus
  void (*report_status)();                   // YRserverReport, mymutex held
  int (*check_my_control_power_off)();       // CheckMyControlPowerOff: 1 still busy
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
  // Runs the command text as an argument vector (blank-separated words,
  // no shell): the exit status (0..255), or -1 when it could not start or
  // died by a signal.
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
// storage index, when that device's action is 2, 17 or 100; with UPS units,
// when none has action 16 (or 1, for a unit of non-zero type).
bool PowerFailFeedWaitOver(const linked::NetItem& t);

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

// Blank/tab-separated words of a command text.
std::vector<std::string> SplitCommandWords(const std::string& text);

// The default runner: posix_spawnp of the words with an empty signal mask.
int SpawnCommandWords(const char* text);

// ---- the parts of the sequence, in the order OsShutdownCall runs them -------

// Final status and command frames.
void ShutdownStepFrames(int32_t decision_state);
// The master outside linkage mode waits for its power-off order.
void ShutdownStepFirstMasterWait();
// The master's waits for cluster servers, storage and its own UPS, its own
// RunFlag and four action steps.
void ShutdownStepMasterWaits(int32_t decision_state);
// Waits while CheckMyControlPowerOff answers 1, at most
// kIpmiPowerOffWaitSeconds (then a log line, and the sequence goes on).
void WaitIpmiPowerOffs(const OsShutdownOps& ops);
// Final status announcement (not the master) and the shutting-down phase.
void ShutdownStepAnnounce(int32_t decision_state);
// Console frames, the console's grace period, the request file removal.
void ShutdownStepConsole();
// The master's own UPS command (power off only, full service only). A
// master still in 192 (the road that skipped the master waits) first leaves
// it and runs the four action steps that order the peers pending beside it,
// as those waits end; then the command waits for the peers of its units.
void ShutdownStepUpsCommand(int32_t decision_state);
// Cluster API release, EndFlag, the trap listener's stop.
void ShutdownStepRelease();
// The shutdown command and the wait for SIGTERM.
void ShutdownStepCommand(int32_t decision_state);

}  // namespace tarvex::daemon

// The whole sequence; returns after its final 60 s sleep.
void OsShutdownCall();
