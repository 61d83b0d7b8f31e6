// server_requests.h - the power-off and power-fail requests (type 90) a
// master-capable server sends to the servers fed by a UPS: the action
// step's request to a UPS's servers (YrserverRequest) or to the servers a
// failed unit leaves without power (YrserverRequestServers), the off
// request to the servers of this server's own first UPS
// (YrserverOffRequest) and the one-server request (YrserverRequestOne, also
// in its three steps for the OS shutdown's repeat of a lost order:
// PrepareRequestOne, SendRequestOne, NoteRequestOne). The routines
// themselves are declared in linked_control.h.
// Owns: the layout of a request (target's code and name, the sub-code, the
//       IPMI marker) and the syslog-once marks of a sent request.
// Threads: the worker's action step (and the storage power-off it runs).
//          All of them are entered with mymutex held and give it up while the
//          VM manager's command runs and while they send or wait (sites 4/5,
//          and 7 for the one-server request), taking it back before they
//          read or mark the table again: the command takes mymutex itself.
//          The three steps of the one-server request leave the mutex to
//          their caller (the OS shutdown sequence, main thread): prepared
//          and noted with it held, sent without it.
// Errors: a failed send is logged; the caller's next step asks again.
#pragma once

#include "net_item.h"
#include "net_item_message.h"

namespace tarvex::linked {

// The request with sub-code `sub` to server `index` of `t`; its value is
// the IPMI marker: 'Y' when `ipmi_linkage` is on and the target is powered
// off by IPMI (side.Ipmi[index].PowerControl 1), else 'N'.
NetItemMessage BuildServerRequest(const NetItem& t, const NetItemA& side, int index, int32_t sub,
                                  bool ipmi_linkage);

// The sub-code for one target: a power-fail request goes out as
// PAVYR_M_CLUSTER_SHUTDOWN only to servers whose Oldlinux flag is set.
int32_t SubCodeFor(const NetItemServer& target, int32_t sub);

// An address a request can go to: set and not "0.0.0.0".
bool RequestAddress(const NetItemServer& target);

// Passes of YrserverOffRequest: 20, held at 2 while a fed server is in a
// cluster shutdown step, and never more than this many in all.
inline constexpr int kOffRequestPasses = 20;
inline constexpr int kOffRequestPassLimit = 720;
// Waits of the device check before the off request: 720 x 500 ms.
inline constexpr int kOffRequestDeviceWaits = 720;

}  // namespace tarvex::linked
