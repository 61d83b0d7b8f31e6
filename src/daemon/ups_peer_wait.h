// ups_peer_wait.h - the master's wait, at its OS shutdown, for the peers
// that share its UPS units before it switches them off or puts them to
// sleep: a peer ordered down at the master's own last action steps still
// runs its shutdown jobs, and its off report brings the ON time the sleep
// must reach.
// Owns: nothing; reads netItem through the linked set's count of those
//       peers, one look under mymutex per second.
// Threads: the main thread, inside the OS shutdown sequence. mymutex is
//          never held across a sleep, so the receiver records the peers'
//          reports meanwhile; the master's own report goes out every
//          kOwnUpsWaitReportSeconds, since its worker has ended and a
//          silent master would be replaced by a peer that then acts on the
//          same UPS units. For the same reason its own RunFlag reads 192
//          (still the master) while it waits, and the 4 of its OS shutdown
//          comes back when the wait ends.
//          With each report after the first, a peer still pending
//          after the action step ordered it (its order lost on the way)
//          is sent its power-off order again, alone; never with mymutex
//          held across the send.
//          Each take of mymutex is one of the sequence's bounded takes
//          (shutdown_lock.h).
// Errors: none; the wait ends at its bound whatever the peers do, and at
//         once when the sequence has given mymutex up or this server is no
//         longer the master (the set elected another meanwhile).
#pragma once

#include <cstdint>

#include "os_shutdown.h"

namespace tarvex::daemon {

// The bound: the peers' shutdown-job time-out (EJTimeout, minutes) plus
// two minutes for their OS shutdown to be reported.
inline constexpr int kOwnUpsWaitSlackSeconds = 120;
int64_t OwnUpsWaitLimitSeconds(int32_t ej_timeout_minutes);
// Well inside the 50 s after which a master-capable peer takes a silent
// master for gone.
inline constexpr int kOwnUpsWaitReportSeconds = 15;

// Waits until no peer of this server's UPS units is still going down, or
// the bound has passed, ordering still-pending peers again meanwhile. Logs
// its start, each repeated order and its end.
void WaitForOwnUpsPeers(const OsShutdownOps& ops);

}  // namespace tarvex::daemon
