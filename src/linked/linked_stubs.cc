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

// Start-up waits for step 2 of the monitor.
void* YrServerIPMIMonitor(void*) {
  NOT_BUILT("YrServerIPMIMonitor");
  pavyr->IpmiMonitorStep = 2;
  return nullptr;
}

// ---- messages -------------------------------------------------------------------

int GetIPMIreqMAC(NetItemMessage*, const char*, int) { NOT_BUILT("GetIPMIreqMAC"); return 0; }
int GetIPMIreqMACans(NetItemMessage*, const char*, int) { NOT_BUILT("GetIPMIreqMACans"); return 1; }
int GetIPMIreqMACans2(NetItemMessage*, const char*, int) { NOT_BUILT("GetIPMIreqMACans2"); return 1; }
int GetIPMIreqWOLIP(NetItemMessage*, const char*, int) { NOT_BUILT("GetIPMIreqWOLIP"); return 0; }
int GetIPMIreqWOLIPans(NetItemMessage*, const char*, int) { NOT_BUILT("GetIPMIreqWOLIPans"); return 1; }
int GetreqINFO(NetItemMessage*, const char*, int) { NOT_BUILT("GetreqINFO"); return 0; }
int GetreqINFOans(NetItemMessage*, const char*, int) { NOT_BUILT("GetreqINFOans"); return 1; }
int GetreqINFO2(NetItemMessage*, const char*, int) { NOT_BUILT("GetreqINFO2"); return 0; }
int ReqIPMIreqMAC2(int) { NOT_BUILT("ReqIPMIreqMAC2"); return 0; }
void RackSetRequestRcv(NetItemMessage*, const char*) { NOT_BUILT("RackSetRequestRcv"); }

// ---- status exchange and requests ---------------------------------------------


// ---- UPS monitoring and the action step ---------------------------------------

int CheckMyControlPowerOff(void) { NOT_BUILT("CheckMyControlPowerOff"); return 0; }

// ---- Wake-on-LAN and VM maintenance ---------------------------------------------


// ---- storage --------------------------------------------------------------------


}  // extern "C"
