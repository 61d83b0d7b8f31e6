// tree_conversion.h - the network tree (yr_e_net.ini) turned into the runtime
// item list (yr_e_net.vsk) at every start, the lasting UPS index of
// UPS/UPSinfo.ini, the send settings of snmp.vsk, and this server's own
// Wake-on-LAN address.
// Owns: the formats of yr_e_net.vsk and of the [index] section of
//       UPS/UPSinfo.ini; nothing in memory besides netItem_a's head. The
//       tree is read once per conversion (and once per call of the walks
//       below) into a view of the INI layer; every write goes through the
//       layer. A UPS address becomes a key of the lasting indexes only as
//       dotted IPv4 text.
// Threads: start-up thread only, before any thread of the linked set runs;
//          takes no lock of its own (the INI layer takes its mutex per call).
// Errors: a tree that names no node for this server, a node without type or
//         a path shorter than its kind folder end the conversion with what
//         was written so far (logged). The tree is untrusted: the walks stop
//         at kTreeMaxDepth levels, visit every section once, and every text
//         is bounded.
#pragma once

#include <cstdint>
#include <string>

#include "linked_context.h"
#include "net_item.h"

namespace tarvex::linked {

// Wake-on-LAN set-up of yre_snmp_init (after the caller has set ctx.service):
// the own MAC from config.vsk or from the interface list into netItem_a.
void InitOwnWakeOnLan(const LinkedContext& ctx, const NetItem& table, NetItemA& side);

// yre_snmp_setup: rebuilds yr_e_net.vsk from the tree. Reads config.vsk's
// adjust times into the daemon globals first. Returns true when this
// server's node was found and the conversion ran.
bool ConvertNetworkTree(const LinkedContext& ctx);

// Depth-first search from `section` for the node named `myname` (with a
// one-character type and an address). True with address and section out.
bool ScanName(const LinkedContext& ctx, const std::string& section, const std::string& myname,
              std::string* address, std::string* path);

// This group's items under `section`, numbered from `counter`; the next free
// number.
int ConvertGroupItems(const LinkedContext& ctx, const std::string& section, int counter);
// Other groups' items: the whole tree at `section` except the subtree `skip`.
int ConvertOtherItems(const LinkedContext& ctx, const std::string& skip,
                      const std::string& section, int counter);

// Path arithmetic, pure (also used by the setup and by tests).
// The path cut at its second backslash from the end, a trailing backslash
// counting as the first; "" when there are fewer than two.
std::string GroupPathOf(const std::string& path);
// path without its last `n` bytes; "" when it is not longer than n.
std::string CutTail(const std::string& path, size_t n);

}  // namespace tarvex::linked

extern "C" {
// address and path must hold at least 256 bytes; 1 found, 0 not.
int ScanNamefromIniFile(const char* section, const char* myname, char* address, char* path);
int UPSinfoFromIniToVskFile(const char* section, int counter);
int OtherNetItemFromIniToVskFile(const char* skip, const char* section, int counter);
}
