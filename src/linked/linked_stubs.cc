// linked_stubs.cc - the routines of linked_control.h that are not built yet.
// Each logs "not built yet: <routine>" once and answers a neutral value, so
// the daemon comes up, idles and stops, and a linked device never stalls
// the action step. A module that lands deletes its routines from here.
#include <atomic>
#include <cstdio>

#include "daemon_log.h"
#include "install_root.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "startup.h"
#include "vesk_log.h"

using tarvex::daemon::Logf;

namespace {

// One line per routine and run: some of these are called every cycle.
#define NOT_BUILT(what)                                      \
  do {                                                       \
    static std::atomic<bool> said{false};                    \
    if (!said.exchange(true)) Logf(0, "not built yet: %s", what); \
  } while (0)

}  // namespace

extern "C" {

// ---- start-up -----------------------------------------------------------------

// ---- threads --------------------------------------------------------------------

// ---- messages -------------------------------------------------------------------


// ---- status exchange and requests ---------------------------------------------


// ---- UPS monitoring and the action step ---------------------------------------

void CheckNetItemSnmpStatus(void) { NOT_BUILT("CheckNetItemSnmpStatus"); }
int ScanActionNetItemSnmp(void) { NOT_BUILT("ScanActionNetItemSnmp"); return tarvex::linked::kNoItem; }
int ScanActionNetItemServer(void) {
  NOT_BUILT("ScanActionNetItemServer");
  return tarvex::linked::kNoItem;
}
void ActionNetItemSnmp(int) { NOT_BUILT("ActionNetItemSnmp"); }
void ActionNetItemServer(int index) {
  NOT_BUILT("ActionNetItemServer");
  Logf(index, "  server action %d not carried out", index);
}

// ---- Wake-on-LAN and VM maintenance ---------------------------------------------


// ---- storage --------------------------------------------------------------------

// Until the action step lands: the switch-off at once, without its delay.
int SetUpsPowerFailOffbySnmp2(int index) {
  NOT_BUILT("SetUpsPowerFailOffbySnmp2 (delayed power-fail switch-off)");
  const UpsEntryTable* ups = tarvex::linked::Seams().ups();
  if (index < 0 || index >= tarvex::linked::kMaxSnmp || ups == nullptr) return 0;
  if (ups->SetUpsPowerFailOffbySnmp == nullptr) return 0;
  return ups->SetUpsPowerFailOffbySnmp(netItem.SnmpList[index].IpAddress);
}

}  // extern "C"
