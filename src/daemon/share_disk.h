// share_disk.h - the decisions behind data/SHARE_DK.VSK: which linked
// storage devices of this server's folder are listed and with what status.
// Owns: nothing; pure functions over a netItem snapshot.
// Threads: any; the caller provides the snapshot.
// Errors: none; a device that cannot be placed is skipped, never read out
//         of bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drasen_records.h"
#include "net_item.h"

namespace tarvex::daemon {

// True when the shared-disk rules of a master-capable server apply: CPort 9
// and this server's own record has type 1.
bool ShareDiskMasterRules(const tarvex::linked::NetItem& table, int32_t cport);

// CheckCounter value the worker must reach before the file is written.
inline int32_t ShareDiskThreshold(bool master_rules) { return master_rules ? 12 : 24; }

// Where a device stands with respect to this server's folder of the tree.
enum class FolderMatch {
  kRelated,    // same folder: listed
  kTooShort,   // the device path is too short for the test: skipped
  kUnrelated,  // another folder, or no own record: skipped
};

// Folder test between a device path/name and this server's path (nullptr
// when this server has no record in the set).
FolderMatch ShareDiskFolder(const char* device_path, const char* device_name,
                            const char* own_path);

struct ShareDiskStatus {
  int rule;    // number of the rule that decided, logged with the change
  int status;  // 0 not usable, 1 usable, 2 usable after automatic return
};
ShareDiskStatus ShareDiskStatusOf(const tarvex::linked::NetItemSnmp& device, bool master_rules);

// One listed device.
struct ShareDiskEntry {
  int32_t index;  // SnmpList index
  ShareDiskStatus status;
  SHARE_UPS record;
};

// A device that was looked at but not listed (for the trace lines).
struct ShareDiskSkip {
  int32_t index;
  enum Why { kOtherGroup, kTooShort, kUnrelated } why;
};

struct ShareDiskScan {
  std::vector<ShareDiskEntry> entries;  // in SnmpList order
  std::vector<ShareDiskSkip> skipped;   // linked devices or other-group items only
};

// Scans SnmpList in index order up to the first entry without an address
// or a name.
ShareDiskScan ScanShareDisk(const tarvex::linked::NetItem& table, bool master_rules);

// The file image: the records one after another.
std::string ShareDiskFileImage(const ShareDiskScan& scan);

}  // namespace tarvex::daemon
