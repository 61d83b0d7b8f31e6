// linked_stubs.cc - the routines of linked_control.h that are not built yet.
// Each logs "not built yet: <routine>" once and answers a neutral value, so
// the daemon comes up, idles and stops, and a linked device never stalls
// the action step. A module that lands deletes its routines from here.
#include <atomic>
#include <cstdio>

#include "daemon_log.h"
#include "install_root.h"
#include "linked_control.h"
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

// Until the edition module lands: any libvelkor*.so build under the install
// root gives YR and YR_E, plus YRL with data/.Ordemix.vsk; without a build
// data/.OrdemixM.vsk gives YRL_M, else YR_M.
void GetInstallOwn(void) {
  NOT_BUILT("GetInstallOwn (editions from the install root's files)");
  int32_t installed[kEditionCount];
  tarvex::daemon::DetectEditions(tarvex::daemon::ScanEditionFiles(tarvex::InstallRoot()),
                                 installed);
  for (int i = 0; i < kEditionCount; ++i) {
    InstalledEdition& e = pavyr->InstalledEditions[i];
    e.installed = installed[i];
    snprintf(e.origin1, sizeof e.origin1, "%s", "Linux");
    snprintf(e.origin2, sizeof e.origin2, "%s", "CD-ROM");
  }
  static constexpr const char* kLines[kEditionCount] = {
      "YR    [%d][%s][%s]", "YR_E  [%d][%s][%s]", "YR_M  [%d][%s][%s]", "YRB_E [%d][%s][%s]",
      "YRB_M [%d][%s][%s]", "YRL   [%d][%s][%s]", "YRL_M [%d][%s][%s]"};
  for (int i = 0; i < kEditionCount; ++i) {
    const InstalledEdition& e = pavyr->InstalledEditions[i];
    char line[256];
    snprintf(line, sizeof line, kLines[i], e.installed, e.origin1, e.origin2);
    VeskLocalLog(line, 0);
  }
}

// Full service until the edition module decides.
int Check_yr_option_reg(void) {
  NOT_BUILT("Check_yr_option_reg (service mode)");
  return (pavyr != nullptr && pavyr->service != 0) ? pavyr->service : 900;
}

void MakeWOLfromINI(const char* path, int index) {
  NOT_BUILT("MakeWOLfromINI");
  Logf(index, "  Wake-on-LAN destinations of [%s] not read", path != nullptr ? path : "");
}

// ---- threads --------------------------------------------------------------------

// Start-up waits for step 2 of the monitor.
void* YrServerIPMIMonitor(void*) {
  NOT_BUILT("YrServerIPMIMonitor");
  pavyr->IpmiMonitorStep = 2;
  return nullptr;
}

void YrServerZenthoraMonitor(void*) { NOT_BUILT("YrServerZenthoraMonitor"); }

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
int SetOwnByWEX(NetItemMessage*, const char*, int) { NOT_BUILT("SetOwnByWEX"); return 0; }
int YRoptionPKGRCV(NetItemMessage*, const char*) { NOT_BUILT("YRoptionPKGRCV"); return 0; }

// ---- status exchange and requests ---------------------------------------------


// ---- UPS monitoring and the action step ---------------------------------------

int CheckMyControlPowerOff(void) { NOT_BUILT("CheckMyControlPowerOff"); return 0; }

// ---- Wake-on-LAN and VM maintenance ---------------------------------------------

int YR_WakeOnLAN(const char*, const char*, int) { NOT_BUILT("YR_WakeOnLAN"); return -6; }
int GexCommand(int, const char*) { NOT_BUILT("GexCommand"); return 1; }
void WakeOnLanInfoCheck(void) { NOT_BUILT("WakeOnLanInfoCheck"); }
void PoolServerActionCheck(void) { NOT_BUILT("PoolServerActionCheck"); }

// ---- storage: a device with nothing to wait for ---------------------------------

int WatchMDisk(int) { NOT_BUILT("WatchMDisk"); return 0; }
int PowerOffMDisk(int) { NOT_BUILT("PowerOffMDisk"); return 1; }
int PowerOnMDisk(int) { NOT_BUILT("PowerOnMDisk"); return 1; }
int SleepMDisk(int) { NOT_BUILT("SleepMDisk"); return 1; }

}  // extern "C"
