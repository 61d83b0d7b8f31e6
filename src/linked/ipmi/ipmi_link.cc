// ipmi_link.cc - LinkIpmiLib and the information record's texts.
#include "ipmi_link.h"

#include <dlfcn.h>

#include <cstring>
#include <type_traits>

#include "clock.h"
#include "daemon_log.h"
#include "install_root.h"

using tarvex::daemon::Logf;

// The table's slots and the contract's types are one and the same.
static_assert(std::is_same_v<decltype(IpmiEntryTable::YR_FindConfig2), YR_FindConfig2_t*>);
// These checks stop the build if a table slot's type drifts from the contract, so a dlsym result
// can be stored in a slot as that slot's type.
static_assert(std::is_same_v<decltype(IpmiEntryTable::YR_read_status), YR_read_status_t*>);
static_assert(std::is_same_v<decltype(IpmiEntryTable::YR_CheckIPMI_SA), YR_CheckIPMI_SA_t*>);
static_assert(
    std::is_same_v<decltype(IpmiEntryTable::YR_GetChassisStatus), YR_GetChassisStatus_t*>);
static_assert(std::is_same_v<decltype(IpmiEntryTable::YR_GetSystemRestartCause),
                             YR_GetSystemRestartCause_t*>);
static_assert(std::is_same_v<decltype(IpmiEntryTable::YR_ChassisControl), YR_ChassisControl_t*>);
// This ties the binding loop and IpmiEntryBound's range to the contract's six functions.
static_assert(kIpmiEntryCount == YR_IPMI_FUNCTION_COUNT);

namespace tarvex::linked {
namespace {

std::string DlerrorText() {
  const char* e = dlerror();
  // dlerror returns null when no error is pending, which gives an empty text.
  return e != nullptr ? e : "";
}

void* LoadLibrary(int quiet) {
  const std::string path = InstallPath(kIpmiLibraryFile);
  // A quiet load tries once. Otherwise it tries kIpmiLoadTries times with kIpmiLoadGapSeconds
  // between tries and no sleep after the last one.
  const int tries = quiet != 0 ? 1 : kIpmiLoadTries;
  for (int attempt = 1; attempt <= tries; ++attempt) {
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle != nullptr) return handle;
    const std::string err = DlerrorText();
    // Only the first and last failures are logged, so 12 failures give two pairs of lines.
    if (quiet == 0 && (attempt == 1 || attempt == tries)) {
      Logf(attempt, " libyripmi(for IPMI dlopen(, RTLD_NOW) error... ");
      Logf(attempt, "%s", err.c_str());
    }
    if (attempt < tries) SleepSeconds(kIpmiLoadGapSeconds);
  }
  return nullptr;
}

// One entry point: up to 10 look-ups 5 s apart; nullptr after the tenth.
// A quiet binding looks as long: only its load is a single silent try.
void* LookUp(void* handle, int index) {
  std::string err;
  for (int attempt = 1; attempt <= kIpmiSymbolTries; ++attempt) {
    // Clearing the pending error first means the dlerror that follows describes this lookup alone.
    // A symbol whose value is null counts as missing too.
    dlerror();
    void* symbol = dlsym(handle, kIpmiEntryNames[index]);
    const char* e = dlerror();
    if (e == nullptr && symbol != nullptr) return symbol;
    err = e != nullptr ? e : "";
    if (attempt < kIpmiSymbolTries) SleepSeconds(kIpmiSymbolGapSeconds);
  }
  Logf(0, "dlsym error:[DL_%s]%s", kIpmiEntryNames[index], err.c_str());
  return nullptr;
}

}  // namespace

bool IpmiEntryBound(const IpmiEntryTable& table, int i) {
  void* slot = nullptr;
  if (i < 0 || i >= kIpmiEntryCount) return false;
  // Reads slot i as the i-th pointer-sized cell from the start of the table. This relies on the
  // table being the six function pointers in binding order.
  memcpy(&slot, reinterpret_cast<const char*>(&table) + static_cast<size_t>(i) * sizeof slot,
         sizeof slot);
  return slot != nullptr;
}

bool IpmiEntriesComplete(const IpmiEntryTable& table) {
  for (int i = 0; i < kIpmiEntryCount; ++i) {
    if (!IpmiEntryBound(table, i)) return false;
  }
  return true;
}

std::string IpmiText(const char* field, size_t size) {
  size_t n = strnlen(field, size);
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\t')) --n;
  return std::string(field, n);
}

}  // namespace tarvex::linked

extern "C" void UnlinkIpmiLib(void) {
  if (pavyr == nullptr) return;
  void* handle = pavyr->IpmiLibHandle;
  // The slots are cleared before the handle is closed, so any later test of a slot sees nothing
  // bound once the library is gone.
  pavyr->IpmiEntry = IpmiEntryTable{};
  pavyr->IpmiLibHandle = nullptr;
  if (handle != nullptr) dlclose(handle);
}

extern "C" int LinkIpmiLib(int quiet) {
  using namespace tarvex::linked;
  // Without the state record nothing can be bound, so this reports "not loaded".
  if (pavyr == nullptr) return 0;
  // A library still bound from an earlier attempt is released, so repeated
  // attempts never pile up references to it.
  UnlinkIpmiLib();
  if (quiet == 0) Logf(0, "LinkIpmiLib start... ");
  void* handle = LoadLibrary(quiet);
  if (handle == nullptr) return 0;
  if (quiet == 0) {
    Logf(0, " libyripmi use... ");
    Logf(0, "IPMI-API link hadle:[%x]",
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
  }
  // The handle is stored before the lookups. The result is 1 even when some names stay unbound, so
  // callers must test each slot with IpmiEntryBound or IpmiEntriesComplete.
  pavyr->IpmiLibHandle = handle;
  for (int i = 0; i < kIpmiEntryCount; ++i) {
    SetEntrySlot(&pavyr->IpmiEntry, kIpmiEntryCount, i, LookUp(handle, i));
  }
  if (quiet == 0) Logf(0, "LinkIpmiLib end : ");
  return 1;
}
