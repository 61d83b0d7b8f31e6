// status_file.h - the status file yr_e_net_d.vsk of the linked set: written
// from netItem with only the changed values, read back once at start-up.
// Owns: the format of yr_e_net_d.vsk (see status_file.cc for the keys).
// Threads: netItem_to_file runs in the worker and holds mymutex (site 13)
//          only for its snapshot copy; YRserverRestoreStatus runs during
//          start-up before the worker and takes no lock.
// Errors: a file that cannot be replaced is logged and the next call tries
//         again with every changed key (netItem_save is updated only after a
//         successful write).
#pragma once

#include "linked_context.h"
#include "net_item.h"

namespace tarvex::linked {

// One write of the status file from `snapshot` against `save` (the copy
// last written), in one rewrite of the file. `now` is the wall time written
// as "Linux time(%d)". On success `save` becomes the snapshot.
bool WriteStatusFile(const LinkedContext& ctx, const NetItem& snapshot, const NetItemA& side,
                     NetItem& save, int64_t now);

// YRserverRestoreStatus on explicit records.
void RestoreStatus(const LinkedContext& ctx, NetItem& t, const NetItemA& side);

}  // namespace tarvex::linked

extern "C" {
void netItem_to_file(void);
}
