// linked_entry.cc - the extern "C" entry points of the linked-set
// configuration, as thin shells over the C++ code: they take the daemon
// state from PavPc and the three global records.
#include <cstring>
#include <memory>

#include "clock.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "linked_setup.h"
#include "mutex_wrappers.h"
#include "pav_pc.h"
#include "status_file.h"
#include "tree_conversion.h"

namespace tarvex::linked {
namespace {

// Without PavPc this returns a default context. CName is bounded by its array, since it may lack a
// terminator.
LinkedContext FromPavPc() {
  LinkedContext ctx;
  if (pavyr == nullptr) return ctx;
  ctx.CName.assign(pavyr->CName, strnlen(pavyr->CName, sizeof pavyr->CName));
  ctx.service = pavyr->service;
  ctx.TraceMode = pavyr->TraceMode;
  ctx.DebugBits = pavyr->DebugBits;
  ctx.everythingCon = pavyr->everythingCon;
  return ctx;
}

// The service mode is recomputed on each call and written back to PavPc, so later FromPavPc
// contexts carry it.
int32_t ServiceMode() {
  const int32_t service = Check_yr_option_reg();
  if (pavyr != nullptr) pavyr->service = service;
  return service;
}

}  // namespace
}  // namespace tarvex::linked

using namespace tarvex::linked;

extern "C" void yre_snmp_init(void) {
  LinkedContext ctx = FromPavPc();
  ctx.service = ServiceMode();
  InitOwnWakeOnLan(ctx, netItem, netItem_a);
}

extern "C" void yre_snmp_setup(void) {
  LinkedContext ctx = FromPavPc();
  ctx.service = ServiceMode();
  ConvertNetworkTree(ctx);
}

// Each output that is not null gets at most 255 characters plus a NUL, so callers' buffers must
// hold 256. Returns 0 on null input or when no name matches.
extern "C" int ScanNamefromIniFile(const char* section, const char* myname, char* address,
                                   char* path) {
  if (section == nullptr || myname == nullptr) return 0;
  std::string addr, where;
  if (!ScanName(FromPavPc(), section, myname, &addr, &where)) return 0;
  if (address) snprintf(address, 256, "%s", addr.c_str());
  if (path) snprintf(path, 256, "%s", where.c_str());
  return 1;
}

// A null section leaves the running item counter unchanged.
extern "C" int UPSinfoFromIniToVskFile(const char* section, int counter) {
  return section ? ConvertGroupItems(FromPavPc(), section, counter) : counter;
}

// A null skip name is treated as empty.
extern "C" int OtherNetItemFromIniToVskFile(const char* skip, const char* section, int counter) {
  return section ? ConvertOtherItems(FromPavPc(), skip ? skip : "", section, counter) : counter;
}

// The context's DebugBits after setup are stored back in PavPc.
extern "C" void YRserverSetup(void) {
  LinkedContext ctx = FromPavPc();
  SetupLinkedSet(ctx, netItem, netItem_save);
  if (pavyr != nullptr) pavyr->DebugBits = ctx.DebugBits;
}

// The time is taken first. Both records are copied to the heap under the mutex, so the file is
// written with the mutex released.
extern "C" void netItem_to_file(void) {
  const int64_t now = tarvex::WallSeconds();
  auto snapshot = std::make_unique<NetItem>();
  auto side = std::make_unique<NetItemA>();
  {
    MyMutexLock lock(mutex_site::kStatusFileWriter);
    memcpy(snapshot.get(), &netItem, sizeof(NetItem));
    memcpy(side.get(), &netItem_a, sizeof(NetItemA));
  }
  WriteStatusFile(FromPavPc(), *snapshot, *side, netItem_save, now);
}

extern "C" void YRserverRestoreStatus(void) {
  RestoreStatus(FromPavPc(), netItem, netItem_a);
}
