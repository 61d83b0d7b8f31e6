/*
 * Routines that each log a "placeholder:" line and otherwise do little. The install scan detects
 * the editions from the install root's files, fills pavyr->InstalledEditions with them and fixed
 * origin texts, and logs one line per edition. The two thread bodies return at once, the IPMI one
 * after setting its step, and the dispatcher logs the message and reports 1.
 */
#include "placeholders.h"

#include <atomic>
#include <cstdio>

#include "clock.h"
#include "daemon_log.h"
#include "daemon_log.h"
#include "install_root.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "startup.h"

using tarvex::daemon::Logf;

namespace {

void Say(const char* what) { Logf(0, "placeholder: %s", what); }

}  // namespace

void PlaceholderGetInstallOwn() {
  Say("installed editions from the install root's files");
  int32_t installed[kEditionCount];
  tarvex::daemon::DetectEditions(tarvex::daemon::ScanEditionFiles(tarvex::InstallRoot()),
                                 installed);
  for (int i = 0; i < kEditionCount; ++i) {
    InstalledEdition& e = pavyr->InstalledEditions[i];
    e.installed = installed[i];
    // Every edition, installed or not, gets the same two origin texts; snprintf cuts them to the
    // field size.
    snprintf(e.origin1, sizeof e.origin1, "%s", "Linux");
    snprintf(e.origin2, sizeof e.origin2, "%s", "CD-ROM");
  }
  // One format per edition, indexed like InstalledEditions, so entry i describes edition i.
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

void* PlaceholderYrServerIPMIMonitor(void*) {
  Say("IPMI monitor");
  pavyr->IpmiMonitorStep = 2;
  return nullptr;
}

void* PlaceholderYRServerCommunicationWorkman(void*) {
  Say("linked-set worker");
  return nullptr;
}

int PlaceholderYRserverRCVControl(NetItemMessage* msg, const char* sender, int port) {
  Logf(msg->type, "placeholder: message dispatcher type=%d from [%s] port %d", msg->type, sender,
       port);
  return 1;
}
