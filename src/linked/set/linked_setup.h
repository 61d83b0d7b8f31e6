// linked_setup.h - the linked-set table built from the runtime item list at
// start-up: servers, UPS units and devices, their links, the storage and
// SNMP switches, and the UPS keys of snmp.vsk the UPS library reads.
// Owns: nothing beyond the table it fills; reads the item list once (a view
//       of the INI layer, as the list is not written during setup).
// Threads: start-up thread, before any thread of the linked set runs and
//          before the UPS library is loaded; takes no lock on the table.
// Errors: none reported; limits (130 servers, 130 SNMP items, 130 links,
//         32 peers) leave items out with a log line and setup goes on. An
//         address that is no dotted IPv4 text is logged once: such a record
//         has no status section and no UPS information index.
#pragma once

#include <string>

#include "linked_context.h"
#include "net_item.h"

namespace tarvex::linked {

// YRserverSetup on explicit records; sets ctx.DebugBits and the global
// Sleep_or_Off_actionTime.
void SetupLinkedSet(LinkedContext& ctx, NetItem& table, NetItem& save);

// Search patterns cut from a linked device's path: the folder whose servers
// use it and the folder whose other items are its peers. A cut the path is
// too short for leaves the whole path. An empty pattern (an empty path, or a
// nameless item's path without the device folder) means "no match", never
// a pattern that matches everything.
struct DevicePatterns {
  std::string user;
  std::string peer;
};
DevicePatterns DevicePatternsOf(const std::string& path, const std::string& name);

}  // namespace tarvex::linked
