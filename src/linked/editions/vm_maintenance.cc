// vm_maintenance.cc - the VM manager's maintenance mode of a linked host.
#include "vm_maintenance.h"

#include <cstring>

#include "command_runner.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "linked_seams.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

// The host's record as GexCommand needs it, copied under mymutex.
struct GexHost {
  std::string name;
  std::string address;
  const char* option = nullptr;
  bool mode_set = false;  // GexMainteMode not empty
};

// What the caller may do: run the command for this host, or answer at once.
enum class GexGate { kRun, kNotThisMode, kRefused };

GexGate ReadHost(const NetItem& table, const PavPc& pc, int index, GexHost* host) {
  // The linkage mode is set once at start-up: outside this mode nothing,
  // not even the mutex, is touched.
  if (pc.everythingCon != kLinkageVmMaintenance) return GexGate::kNotThisMode;
  MyMutexLock lock(mutex_site::kVmMaintenance);
  const bool master_capable =
      SelfInSet(table) && table.ServerList[table.myIndex].type == kServerTypeControl;
  if (!master_capable) return GexGate::kNotThisMode;
  if (!ValidIndex(index, kMaxServers) || table.ServerList[index].name[0] == '\0') {
    return GexGate::kRefused;
  }
  const NetItemServer& s = table.ServerList[index];
  host->name.assign(s.name, strnlen(s.name, sizeof s.name));
  host->address.assign(s.IpAddress, strnlen(s.IpAddress, sizeof s.IpAddress));
  host->option = GexOption(s.Clinux, s.EsxServer);
  host->mode_set = s.GexMainteMode[0] != '\0';
  return GexGate::kRun;
}

// One run of the program with the option, a verb and the host's name as
// three arguments.
RunOutcome RunGex(const GexHost& host, const char* verb, bool background, int timeout_ms,
                  int* exit_status) {
  const char* argv[] = {kGexProgram, host.option, verb, host.name.c_str(), nullptr};
  *exit_status = -1;
  const RunOutcome r = Seams().run_command(argv, timeout_ms, background, exit_status);
  if (r == RunOutcome::kTimedOut) {
    Logf(timeout_ms, "[%s] %s %s %s: no end in %d ms, stopped", host.name.c_str(), kGexProgram,
         host.option, verb, timeout_ms);
  }
  return r;
}

void LogResult(const GexHost& host, int index, const char* verb, bool ok) {
  Logf(0, ok ? "[%s][%s][%d] GexCommand Mainte Change SUCCESS [%s]"
             : "[%s][%s][%d] GexCommand Mainte Change ERROR [%s]",
       host.name.c_str(), host.address.c_str(), index, verb);
}

}  // namespace

const char* GexOption(int32_t clinux, int32_t esx_server) {
  if (clinux == 0) return kGexOptionPlain;
  return esx_server == 0 ? kGexOptionLinux : kGexOptionLinuxEsx;
}

int RunGexCommand(NetItem& table, const PavPc& pc, int index, const char* verb, int timeout_ms) {
  GexHost host;
  const GexGate gate = ReadHost(table, pc, index, &host);
  if (gate == GexGate::kNotThisMode) return 1;
  const bool on = verb != nullptr && strcmp(verb, kGexVerbOn) == 0;
  const bool off = verb != nullptr && strcmp(verb, kGexVerbOff) == 0;
  if (gate == GexGate::kRefused || (!on && !off)) {
    Logf(index, "GexCommand: no host (%d) or verb [%s]", index, verb ? verb : "");
    return 0;
  }
  Logf(0, "[%s][%s][%d] gex maintenance mode [%s]", host.name.c_str(), host.address.c_str(), index,
       verb);
  if (off && !host.mode_set) return 0;

  int status = -1;
  if (on && host.option != kGexOptionLinuxEsx) {
    const RunOutcome query = RunGex(host, kGexVerbQuery, false, timeout_ms, &status);
    if (query != RunOutcome::kExited) {
      LogResult(host, index, verb, false);
      return 0;
    }
    if (status == kGexExitAlreadyOn) return 1;
  }
  const RunOutcome r = RunGex(host, verb, off, timeout_ms, &status);
  const bool ok = off ? r == RunOutcome::kStarted : (r == RunOutcome::kExited && status == 0);
  LogResult(host, index, verb, ok);
  if (!ok) return 0;
  MyMutexLock lock(mutex_site::kVmMaintenance);
  CopyText(table.ServerList[index].GexMainteMode, std::string(verb));
  ++table.changeCounter;
  return 1;
}

}  // namespace tarvex::linked

extern "C" int GexCommand(int index, const char* what) {
  if (pavyr == nullptr) return 0;
  return tarvex::linked::RunGexCommand(netItem, *pavyr, index, what);
}
