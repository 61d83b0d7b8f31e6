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


// ---- Wake-on-LAN and VM maintenance ---------------------------------------------


// ---- storage --------------------------------------------------------------------


}  // extern "C"
