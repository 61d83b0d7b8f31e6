/*
 * Finds and binds the UPS SNMP library. LinkSnmpLib first clears pavyr's handle and entry table.
 * When snmp.vsk has no NO_TRAP key, a probe pass loads the first candidate build that opens,
 * writes NO_TRAP by that candidate's rule, unloads it and pauses. A binding pass then loads the
 * first build that opens again and keeps its handle. It fills a local entry table name by name and
 * publishes it whole into pavyr->UpsEntry. Separately, SNMP_GET_RETRY is checked so that a
 * start-up wait that can never end is reported in both logs.
 */
#include "ups_binding.h"

#include <dlfcn.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "command_line.h"
#include "daemon_log.h"
#include "inifile_io.h"
#include "install_root.h"
#include "pav_pc.h"
#include "tree_names.h"

namespace tarvex::daemon {

const char* const kUpsEntryMissingFormats[18] = {
    "dlsym error:[KibVeskGet]%s",
    "dlsym error:[KibVeskStop]%s",
    "dlsym error:[PavYrSnmpCheck]%s",
    "dlsym error:[PavYrGetInfo]%s",
    "dlsym error:[GetUpsStatusFromSnmp]%s",
    "dlsym error:[SetUpsOffbySnmp]%s",
    "dlsym error:[SetUpsOnbySnmp]%s",
    "dlsym error:[GetUpsInputStatusFromSnmp]%s",
    "dlsym error:[SetUpsShutdownDelaybySnmp]%s",
    "dlsym error:[GetUpsDetailStatusFromSnmp]%s",
    "dlsym error:[GetUpsDetailStatusFromSnmp2]%s",
    "dlsym error:[SetUpsPowerFailOffbySnmp]%s",
    "dlsym error:[SetUpsSleepOffbySnmp]%s",
    "dlsym error:[UPSCheckSnmpRequest]%s",
    "dlsym error:[UPSCheckSnmpRequest2]%s",
    "dlsym error:[WaitTrelStartUp]%s",
    " dl_err:[GUDSFSnmp3]%s",
    "dl_err:[SUSAbSnmp]%s",
};
// The missing-name texts are indexed like kUpsEntryNames, so their count must match the entry
// count.
static_assert(kUpsEntryCount == 18);

namespace {

using tarvex::linked::kSnmpFile;
using tarvex::linked::kSnmpSection;
using tarvex::IniReadKey;

// Only whether the key is there decides the probe pass.
bool NoTrapMissing() {
  // The value read into v is thrown away: NO_TRAP with any text, even an empty one, skips the
  // probe pass.
  std::string v;
  return !IniReadKey(kSnmpFile, kSnmpSection, "NO_TRAP", &v);
}

void WriteNoTrap(bool yes) { WriteConfigFileEx(kSnmpFile, kSnmpSection, "NO_TRAP", yes ? "Y" : "N"); }

std::string DlerrorText() {
  const char* e = dlerror();
  return e ? e : "";
}

// The probe pass and the binding pass differ only in their texts and in the
// NO_TRAP they write.
enum class Pass { kProbe, kBind };

const char* LinePrefix(Pass pass, const UpsLibraryCandidate& c) {
  // The probe pass always uses the " first" prefix; the binding pass uses it only for the first
  // four candidates, libvelkorEL6 through libvelkorEL5.
  return pass == Pass::kProbe || c.bind_first_prefix ? " first libvelkor(for " : " libvelkor(for ";
}

const char* LineLabel(Pass pass, const UpsLibraryCandidate& c) {
  return pass == Pass::kProbe ? c.probe_label : c.label;
}

struct Loaded {
  void* handle = nullptr;
  int candidate = -1;
};

// Up to 12 passes over the candidates, 5 s apart; failures are logged in the
// first pass only. *last_error keeps the last dlerror text.
Loaded LoadFirstCandidate(Pass pass, std::string* last_error) {
  // A full failure costs 12 passes and 11 gaps of 5 s, 55 s of sleeping plus the dlopen time;
  // success returns at once with the index, so the caller can apply that candidate's NO_TRAP rule.
  for (int round = 1; round <= kUpsLoadPasses; ++round) {
    for (int i = 0; i < kUpsLibraryCandidateCount; ++i) {
      const UpsLibraryCandidate& c = kUpsLibraryCandidates[i];
      const std::string path = InstallPath(c.file);
      void* handle = dlopen(path.c_str(), RTLD_NOW);
      if (handle != nullptr) {
        Logf(round, "%s%s) use... ", LinePrefix(pass, c), LineLabel(pass, c));
        return Loaded{handle, i};
      }
      *last_error = DlerrorText();
      if (round == 1) {
        Logf(0, "%s%s) dlopen(, RTLD_NOW) error... %s", LinePrefix(pass, c), LineLabel(pass, c),
             last_error->c_str());
      }
    }
    if (round < kUpsLoadPasses) SleepSeconds(kUpsLoadPassGapSeconds);
  }
  return Loaded{};
}

// One entry point: up to 10 look-ups 5 s apart; nullptr after the 10th
// failure, with the name's own log line.
void* LookUpEntry(void* handle, int index) {
  std::string err;
  for (int attempt = 1; attempt <= kUpsSymbolTries; ++attempt) {
    // Clearing dlerror before dlsym lets an existing symbol whose value is null count as found;
    // only an error text after the call is a failure. Ten failures cost 45 s of waits.
    dlerror();
    void* symbol = dlsym(handle, kUpsEntryNames[index]);
    const char* e = dlerror();
    if (e == nullptr) return symbol;
    err = e;
    if (attempt < kUpsSymbolTries) SleepSeconds(kUpsSymbolRetrySeconds);
  }
  Logf(0, kUpsEntryMissingFormats[index], err.c_str());
  return nullptr;
}

}  // namespace

bool GetRetryDisablesStartupWait(const char* value) {
  if (value == nullptr) return false;
  int n = 0;
  // sscanf takes a leading integer: "3" gives false, "0" true, "abc" true, and "2x" reads 2 and
  // gives false.
  if (sscanf(value, "%d", &n) != 1) return true;
  return n == 0;
}

void WarnWhenStartupWaitCannotEnd() {
  std::string v;
  const bool present = IniReadKey(kSnmpFile, kSnmpSection, "SNMP_GET_RETRY", &v);
  // A missing key passes nullptr, which never warns.
  if (!GetRetryDisablesStartupWait(present ? v.c_str() : nullptr)) return;
  Logf(0, "!!! SNMP_GET_RETRY=[%s] : no UPS card is asked, WaitTrelStartUp waits for ever !!!",
       v.c_str());
  syslog(LOG_DAEMON | LOG_WARNING,
         "SNMP_GET_RETRY=[%s] in snmp.vsk: no UPS card is asked, start-up waits for ever\n",
         v.c_str());
}

}  // namespace tarvex::daemon

using namespace tarvex::daemon;

void LinkSnmpLib() {
  PavPc* pc = pavyr;
  pc->UpsLibHandle = nullptr;
  pc->UpsEntry = UpsEntryTable{};
  Logf(0, "LinkSnmpLib start... ");
  std::string err;

  // Once a probe has written NO_TRAP, later start-ups go straight to the binding pass.
  if (NoTrapMissing()) {
    const Loaded probe = LoadFirstCandidate(Pass::kProbe, &err);
    if (probe.handle == nullptr) {
      Logf(0, "first SNMP err[%s]", err.c_str());
      return;
    }
    // probe_writes_y is true for every candidate except the last, libvelkor.so, which gets "N".
    WriteNoTrap(kUpsLibraryCandidates[probe.candidate].probe_writes_y);
    dlclose(probe.handle);
    dlerror();
    tarvex::SleepSeconds(kUpsProbeSettleSeconds);
  }

  const Loaded bound = LoadFirstCandidate(Pass::kBind, &err);
  if (bound.handle == nullptr) {
    Logf(0, "SNMP err[%s]", err.c_str());
    return;
  }
  // Only the first five candidates, through libvelkorEL3, write "Y" here; the others leave NO_TRAP
  // as the probe or an earlier start-up left it.
  if (kUpsLibraryCandidates[bound.candidate].bind_writes_y) WriteNoTrap(true);
  pc->UpsLibHandle = bound.handle;
  Logf(0, "SNMP-API link hadle:[%x]",
       static_cast<unsigned>(reinterpret_cast<uintptr_t>(bound.handle)));

  // Gathered locally and assigned in one step, so pavyr->UpsEntry goes from all-null to the full
  // table; a name that is not found leaves only its own slot null.
  UpsEntryTable entries{};
  for (int i = 0; i < kUpsEntryCount; ++i) {
    SetEntrySlot(&entries, kUpsEntryCount, i, LookUpEntry(bound.handle, i));
  }
  pc->UpsEntry = entries;
  Logf(0, "LinkSnmpLib end : ");
}

int DownJobCommunication() { return 0; }
