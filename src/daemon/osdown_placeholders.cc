// osdown_placeholders.cc - what the OS shutdown sequence calls in the
// linked-set control and the cluster-manager linkage, bound in one place.
// The routines those modules do not provide yet are named placeholders:
// each logs "placeholder: <what>" and returns a neutral value.
#include <ctime>

#include "cluster_link.h"
#include "daemon_log.h"
#include "os_shutdown.h"
#include "placeholders.h"

using tarvex::daemon::Logf;

namespace {

void Say(const char* what) { Logf(0, "placeholder: %s", what); }

// Action step of the linked set: nothing to carry out.
void PlaceholderNetItemAction() { Say("linked-set action step"); }

// One server's request: no UPS command is sent.
void PlaceholderActionNetItemServer(int index) {
  Logf(index, "placeholder: %s", "linked-set server action");
}

// Own status announcement: nothing is sent.
void PlaceholderYRserverSetMyStatus(int status) {
  Logf(status, "placeholder: %s", "own status announcement");
}

// No peer waits for this server's IPMI controller.
int PlaceholderCheckMyControlPowerOff() {
  Say("IPMI power-off check");
  return 0;
}

// No power-on time is known.
time_t PlaceholderYRTimeChange(const char* /*text*/) {
  Say("power-on text to time");
  return 0;
}

}  // namespace

namespace tarvex::daemon {

void BindLinkedAndClusterOps(OsShutdownOps* ops) {
  ops->net_item_action = PlaceholderNetItemAction;
  ops->action_net_item_server = PlaceholderActionNetItemServer;
  ops->set_my_status = PlaceholderYRserverSetMyStatus;
  ops->check_my_control_power_off = PlaceholderCheckMyControlPowerOff;
  ops->time_change = PlaceholderYRTimeChange;
  ops->cluster_link_state = ClusterApiLinkState;
  ops->set_cluster_link_state = SetClusterApiLinkState;
  ops->cluster_api_term = HuxApiTermBound;
  ops->cluster_unload = UnlinkHuxLib;
}

}  // namespace tarvex::daemon
