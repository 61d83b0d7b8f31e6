// vm_maintenance.h - the VM manager's maintenance mode of a linked host in
// the VM-maintenance linkage mode (everythingCon 3): GexCommand switches a
// host ON before the linked set powers it off and OFF when it is back.
// Owns: the command line of the VM manager's program (option, verb, host
//       name) and the host records' GexMainteMode texts.
// Threads: called by the dispatcher, the request senders and the storage
//          sequences, which must NOT hold mymutex: GexCommand takes mymutex
//          (site kVmMaintenance) itself to read the host's record and to
//          store the result, and runs the program with the mutex released.
// Errors: 1 done or nothing to do, 0 failed or refused (each failure logged
//         with the ERROR line); nothing throws.
//
// The program is run through the linked seams' run_command: with an
// argument vector (never a shell, the host name comes from the network
// tree) and a time-out. "Finished without error" means it started and
// exited 0; for "OFF", which runs in the background, that it started.
#pragma once

#include <cstdint>
#include <string>

#include "net_item.h"
#include "pav_pc.h"

namespace tarvex::linked {

// The VM manager's maintenance-mode program, found in PATH.
inline constexpr char kGexProgram[] = "YR_GEX.EXE";
// Exit status of the "GET" query: the host is already in maintenance mode.
inline constexpr int kGexExitAlreadyOn = 11;
// Entering maintenance mode may move virtual machines off the host; a run
// still going after this long is stopped and counts as failed.
inline constexpr int kGexTimeoutMs = 10 * 60 * 1000;

inline constexpr char kGexVerbOn[] = "ON";
inline constexpr char kGexVerbOff[] = "OFF";
inline constexpr char kGexVerbQuery[] = "GET";

// The option by the host's kind: Clinux 0; Clinux set and EsxServer 0;
// both set. Only the last has no "GET" query before "ON".
inline constexpr char kGexOptionPlain[] = "-M";
inline constexpr char kGexOptionLinux[] = "-ML";
inline constexpr char kGexOptionLinuxEsx[] = "-MLE";
const char* GexOption(int32_t clinux, int32_t esx_server);

// GexCommand on explicit state: `table` is read and written under mymutex;
// `pc` supplies everythingCon.
int RunGexCommand(NetItem& table, const PavPc& pc, int index, const char* verb,
                  int timeout_ms = kGexTimeoutMs);

}  // namespace tarvex::linked
