// vm_pool_servers.h - what the VM-maintenance linkage writes into the
// network tree from what the hosts reported: the Wake-on-LAN address and
// mask a host learnt, and the pool-server swap that makes a host's
// configuration follow its MAC address when its hardware was replaced by
// another pool server.
// Owns: the pool check's memory of hosts already reported as unmatched
//       (PoolCheckState); the edits of yr_e_net.ini it makes.
// Threads: the worker, without mymutex held. Each check takes mymutex (site
//          kVmMaintenance) only to copy the host records and to store a
//          configured MAC; the tree is read and written with it released
//          (the INI layer takes its own mutex).
// Errors: none returned; a failed copy of the edited tree to the received
//         configuration is logged.
#pragma once

#include <array>
#include <string>

#include "inifile_io.h"
#include "net_item.h"

namespace tarvex::linked {

// The IP[k] slot (k = 0..2) a learnt address goes to: the first slot that
// holds it, else the first missing or empty one; -1 when there is neither.
// Missing values are passed as kIniMissing.
int ChooseWakeOnLanInfoSlot(const std::array<std::string, 3>& ip, const std::string& learnt);

// WakeOnLanInfoCheck on explicit records.
void CheckWakeOnLanInfo(const NetItem& table, NetItemA& side);

// The batch that exchanges the host keys of two server sections of the
// tree, as the two sections read now.
tarvex::IniBatch PoolSwapBatch(const std::string& a, const std::string& b);

// Hosts whose learnt MAC matched no configured one, by index: the learnt MAC
// reported, so that a mismatch is logged once and not on every check.
struct PoolCheckState {
  std::array<std::string, kMaxServers> unmatched;
};

// PoolServerActionCheck on explicit records. Returns the swaps made.
int CheckPoolServers(const NetItem& table, NetItemA& side, PoolCheckState& state);

}  // namespace tarvex::linked
