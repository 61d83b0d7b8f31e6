// set_roles.h - this server's role in the linked set and the daemon
// switches the status exchange and the worker test, named once.
// Owns: nothing; inline readers of netItem and PavPc.
// Threads: the netItem readers follow the caller's locking (mymutex for a
//          table other threads write); the PavPc readers read atomics or
//          configuration written once at start-up.
// Errors: none.
#pragma once

#include "net_item.h"
#include "pav_pc.h"
#include "ups_action.h"

namespace tarvex::linked {

// This server's own record (SelfInSet must hold).
inline NetItemServer& OwnRecord(NetItem& t) { return t.ServerList[t.myIndex]; }
inline const NetItemServer& OwnRecord(const NetItem& t) { return t.ServerList[t.myIndex]; }

// The worker runs (its first start step): the set has a first record and
// this server is in it. Without a linked set, or outside it, the worker
// ends at once, and nothing that follows its work (the status report's
// thread) has anything to do.
inline bool WorkerHasSet(const NetItem& t) {
  return t.ServerList[0].name[0] != '\0' && SelfInSet(t);
}

// A control terminal: may become the master.
inline bool MasterCapable(const NetItem& t) {
  return SelfInSet(t) && OwnRecord(t).type == kServerTypeControl;
}

// MasterIndex names this server.
inline bool IAmMaster(const NetItem& t) { return SelfInSet(t) && t.MasterIndex == t.myIndex; }

// The RunFlag this server tells the set for its own record, in its reports
// and in its answers about itself. A master in its OS shutdown reads 4 or
// 49 there for its own last action steps (and 14 once they have switched
// its units), yet it still acts for the set (it orders its peers and
// commands its units) until it falls silent: told anything but 192, a
// running control terminal would take it for lost, take the office and
// command the same units a second time. Once another server is the master
// the record is told as it reads. SelfInSet(t) must hold.
inline int32_t OwnRunFlagToTell(const NetItem& t, const PavPc& pc) {
  const bool office = IAmMaster(t) && pc.MasterOfficeHeld.load() == 1;
  return office ? PAVYR_M_MASTER : OwnRecord(t).RunFlag;
}

// Both linked flags of the cluster library are 1.
inline bool ClusterLinked(const PavPc& pc) {
  return pc.ClusterLibLinked.load() == 1 && pc.ClusterLink.load() == 1;
}
inline bool ClusterCommunicating(const PavPc& pc) {
  return ClusterLinked(pc) && pc.ClusterCommOK.load() == 1;
}
inline bool ClusterShutdownAccepted(const PavPc& pc) {
  return ClusterLinked(pc) && pc.ClusterAccepted.load() == 1;
}

// An IPMI linkage mode is on.
inline bool IpmiLinkage(const PavPc& pc) { return pc.everythingCon != 0; }

// The VM-maintenance calls are made: the feature switch, the VM linkage
// and a master-capable server.
inline bool VmMainteCalls(const PavPc& pc, const NetItem& t) {
  return pc.VmMainteFeature.load() != 0 && pc.everythingCon == kLinkageVmMaintenance &&
         MasterCapable(t);
}

// DebugBits: bit 0 trace lines, bit 1 "data from" lines, bit 2 send lines.
inline bool DebugTrace(const PavPc& pc) { return (pc.DebugBits & 1) != 0; }
inline bool DebugDataFrom(const PavPc& pc) { return (pc.DebugBits & 2) != 0; }
inline bool DebugSends(const PavPc& pc) { return (pc.DebugBits & 4) != 0; }

}  // namespace tarvex::linked
