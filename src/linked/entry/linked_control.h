// linked_control.h - every routine of the linked-set control that another
// module calls: the daemon core's calls into the linked set (start-up, the
// UDP receiver, the OS shutdown sequence) and the routines the linked set's
// rooms call among themselves. It is the only header of the linked set the
// daemon core includes (src/daemon builds with entry/ alone on its path);
// what both share is in src/shared.
// Owns: the names and signatures only. Each routine is defined by the
//       room that builds it.
// Threads: as each routine says below; apart from the start-up steps, which
//          run first in the order given, none of them may be called before
//          YRserverSetup has filled netItem.
// Errors: int results as the routines give them (1 done / 0 not, or the
//         value named); nothing throws.
//
// Call sites name these routines directly, so a module can be replaced
// without touching them; tests reach the outside world through
// linked_seams.h instead.
#pragma once

#include <cstdint>
#include <ctime>

#include "net_item.h"
#include "net_item_message.h"

extern "C" {

// ---- called by the daemon core ----------------------------------------------
// The start-up steps run these on the start-up thread, in this order, before
// any thread of the linked set exists.

// Step 13: this server's own MAC for Wake-on-LAN (from config.vsk or the
// interface list), before the configuration is read.
void yre_snmp_init(void);
// Step 25: rebuilds the item list yr_e_net.vsk from the network tree.
void yre_snmp_setup(void);
// Step 26: fills netItem from the item list.
void YRserverSetup(void);
// End of the per-server settings read (YR_SnmpVeskDataRead): the last
// written status of every item from yr_e_net_d.vsk back into netItem.
void YRserverRestoreStatus(void);

// Start-up: the installed-edition table of PavPc, detected and logged.
void GetInstallOwn(void);
// Start-up: the service mode from the installed editions (900 full,
// 1 subordinate, 0 none).
int Check_yr_option_reg(void);
// Start-up (and the worker's VM-maintenance check): the five Wake-on-LAN
// destination slots of server `index` from its tree node `path` (a section
// of yr_e_net.ini). Called without mymutex; takes it to store the slots.
void MakeWOLfromINI(const char* path, int index);

// Thread bodies started by start-up (pthread signature).
void* YRServerCommunicationWorkman(void* unused);  // the two-second worker
// This server's periodic status report on its own schedule, whatever the
// worker waits for; held while the worker is stuck inside one exchange,
// ended with the worker (status_reporter.h).
void* YRserverReporter(void* unused);
void* YrServerIPMIMonitor(void* unused);            // IPMI linkage modes only
// 1 while the worker cycles and has made progress within the longest one
// exchange can last (its action step may then hold mymutex across
// UPS commands for minutes), else 0: a mutex refused meanwhile is the
// worker at its work, not a thread that keeps it. Any thread.
int YRserverWorkerMoving(void);

// The UDP receiver's dispatcher: one whole 56-byte message (writable), the
// sender's address as dotted text and its port. The handler's result for
// delegated types; 0 when the sender's name is not in the table; else 1.
int YRserverRCVControl(NetItemMessage* msg, const char* sender, int port);

// The OS shutdown sequence's calls (also used inside the linked set).
// One action step (up to ten actions); takes mymutex per action.
void NetItemAction(void);
// Carries out server `index`'s request; entered with mymutex held.
void ActionNetItemServer(int index);
// The same for this server's own request at the master's OS shutdown, once
// its wait for the peers going down (OwnUpsPeersGoingDown) has ended: those
// peers no longer keep its units on. mymutex held.
void ActionNetItemServerPeersWaited(int index);
// Changes this server's own RunFlag and announces it to the set.
void YRserverSetMyStatus(int status);
// 1 while a peer still has to be powered off by this server's IPMI
// controller, else 0; -1 when mymutex was refused (one attempt of the
// wrapper: MutexMode 1 bounds it).
int CheckMyControlPowerOff(void);
// A "YYMMDDhhmm" power-on text to a time; 0 when not applicable, or when it
// passed before this server's shutdown began.
time_t YRTimeChange(const char* text);
// The other servers fed by this server's UPS units that have been ordered
// down (or wait for their order) and have neither reported their OS
// shutdown nor fallen silent: whom the master's own UPS command waits
// for. mymutex held.
int OwnUpsPeersGoingDown(void);
// Of those, the peers still pending although the action step has ordered
// them down (their request 50): an order the network lost. While the
// master waits its own record reads 192, which keeps the action step from
// ordering them again, so the wait repeats the order itself. Up to `max`
// indexes into `out`; their count, 0 when this server is not the master.
// mymutex held.
int OwnUpsPeersStillPending(int* out, int max);

// ---- the status exchange, requests and action data ---------------------------

// Re-sends this server's unchanged status (the worker's periodic report).
void YRserverReport(void);
// Power-off requests to the servers fed by this server's first UPS;
// `variant` 1 = one pass without waiting. Always 1. mymutex held on entry
// and on return (released while the VM command runs, sending and waiting).
int YrserverOffRequest(int variant);
// One request with sub-code `code` to server `index`; mymutex held. 1 when
// the target no longer needs waiting for, 0 while it still runs.
int YrserverRequestOne(int index, int code);
// The one-server request in its three steps, for a caller that takes
// mymutex its own way (the OS shutdown sequence, within its bound): built
// under the mutex, sent without it, noted under it again, each as
// YrserverRequestOne does. The VM manager's maintenance call is not made:
// the order this one repeats made it.
struct ServerRequestOne {
  int32_t index;
  int32_t sub;  // the sub-code sent (0x33 only to a server with Oldlinux)
  char ip[sizeof(tarvex::linked::NetItemServer::IpAddress) + 1];
  NetItemMessage msg;
};
// 1 when server `index` is to be sent sub-code `code` now (not this
// server, not already off or following it, with an address), *req filled;
// else 0. mymutex held.
int PrepareRequestOne(int index, int code, ServerRequestOne* req);
// Sends a prepared request. Call it WITHOUT mymutex. 1 sent, 0 failed.
int SendRequestOne(const ServerRequestOne* req);
// After the send: the target's syslog-once mark when `sent`, else the send
// error line. mymutex held.
void NoteRequestOne(const ServerRequestOne* req, int sent);
// Requests with sub-code `code` to the servers fed by server `index`'s first
// UPS. mymutex held on entry and on return (released while sending). 1 when
// every other fed server has followed (or there is no UPS), else 0.
int YrserverRequest(int index, int code);
// The same requests to the `count` servers listed in `servers` (this
// server and unknown indexes left out): a unit's power failure orders down
// the servers it leaves without power, whichever units they stand on.
// mymutex as above. 1 when every listed one has followed (or none is
// listed), else 0.
int YrserverRequestServers(const int* servers, int count, int code);
// Code-set reply (and rack reply) to `addr` for server `index`.
void YRserverSetCodeToClient(const char* addr, int index, int verbose);
// Permission hook of an ordered power-off; always grants (1).
int YRserverCheckPowerOff(void);

// ---- UPS monitoring and the master's action step -----------------------------

// One pass of the UPS state machine over this cycle's quarter of the items;
// called by the worker without mymutex.
void CheckNetItemSnmpStatus(void);
// Index of the next SNMP item / server needing action, or 99999; mymutex held.
int ScanActionNetItemSnmp(void);
int ScanActionNetItemServer(void);
// Carries out SNMP item `index`'s action; mymutex held.
void ActionNetItemSnmp(int index);
// The earliest power-on time after now among the servers fed by any UPS
// that feeds server `server` (this server's own Ontime takes NextOnTime
// first); 0 when none. mymutex held.
time_t YRserverScanForOntime(int server);
// The master's power-fail switch-off of SNMP item `index` and its group;
// 1 when the item's own switch-off was done. mymutex held.
int MasterUpsPowerFailOff(int index);
// The power-fail switch-off of SNMP item `index`, delayed by its
// PowerFailOffDelayTime when no fed server is master-capable; 1 when the
// switch-off was done. mymutex held.
int SetUpsPowerFailOffbySnmp2(int index);

// ---- IPMI address, rack and information messages -----------------------------
// Each takes the received message, the sender's address text and its port.
int GetIPMIreqMAC(NetItemMessage* msg, const char* addr, int port);      // 1 answered, 0 ignored
int GetIPMIreqMACans(NetItemMessage* msg, const char* addr, int port);   // 1
int GetIPMIreqMACans2(NetItemMessage* msg, const char* addr, int port);  // 1
int GetIPMIreqWOLIP(NetItemMessage* msg, const char* addr, int port);    // 1 answered, 0 ignored
int GetIPMIreqWOLIPans(NetItemMessage* msg, const char* addr, int port); // 1
int GetreqINFO(NetItemMessage* msg, const char* addr, int port);         // 1 answered, 0 ignored
int GetreqINFOans(NetItemMessage* msg, const char* addr, int port);      // 1
int GetreqINFO2(NetItemMessage* msg, const char* addr, int port);        // 1 answered, 0 ignored
// Asks server `index` for its MAC address (type 196); 1 sent, 0 not.
int ReqIPMIreqMAC2(int index);
// Stores the rack triple of a rack-set request.
void RackSetRequestRcv(NetItemMessage* msg, const char* addr);

// ---- Wake-on-LAN, editions and subordinate mode, VM maintenance ---------------

// One magic packet for `mac` to `addr` (UDP 4005); `unused` is not read.
// 0 sent; -2 stopping; -3 unreadable MAC; -6 send failed.
int YR_WakeOnLAN(const char* mac, const char* addr, int unused);
// Message 240: origin texts of one installed-edition entry. 1 handled, 0 refused.
int SetOwnByWEX(NetItemMessage* msg, const char* addr, int port);
// Subordinate receiver: 0 when not in subordinate mode, else 1. Called
// without mymutex; takes it (site 0) for its changes.
int YRoptionPKGRCV(NetItemMessage* msg, const char* addr);
// VM manager maintenance mode of server `index`, `what` "ON" or "OFF".
// 1 done or nothing to do, 0 failed or refused. Call it WITHOUT mymutex
// held: it takes mymutex itself around the host's record and runs the VM
// manager's program (up to its time-out) with the mutex released.
int GexCommand(int index, const char* what);
// The worker's VM-maintenance checks (called without mymutex): learnt
// Wake-on-LAN addresses into the tree, and the pool-server swap.
void WakeOnLanInfoCheck(void);
void PoolServerActionCheck(void);

// ---- storage ------------------------------------------------------------------

// Storage monitor thread body (started by the worker when storage is linked).
void YrServerZenthoraMonitor(void* unused);
// Power sequences of a UPS that feeds storage (SNMP item `index`); mymutex
// held by the action step. 1 = done (or nothing to do), 0 = call again,
// except WatchMDisk: 1 = the user servers are down (the item needs action).
int WatchMDisk(int index);
int PowerOffMDisk(int index);
int PowerOnMDisk(int index);
int SleepMDisk(int index);
// The warm-up order's sorts: `keys` ascending (Upper) or descending (Lower),
// `values` moved with them; among equal keys the later entry comes first.
void BubSort_Upper(int* keys, int* values, int count);
void BubSort_Lower(int* keys, int* values, int count);

}  // extern "C"
