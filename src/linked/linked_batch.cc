// linked_batch.cc - one-rewrite INI batches for the linked-set files.
#include "linked_batch.h"

#include "install_root.h"
#include "linked_context.h"
#include "mutex_wrappers.h"

namespace tarvex::linked {

// An empty batch succeeds without taking the lock or touching the file.
bool ApplyBatch(const char* file, const tarvex::IniBatch& batch) {
  if (batch.empty()) return true;
  // The local INI mutex covers both the check and the write, so other writers cannot interleave; a
  // failed write is logged and returned.
  int locked = pavyr_pthread_mutex_lock(&g_hLocalIniFileMutex, 1001);
  FileCheck(file);
  bool ok = batch.Apply(DataPath(file));
  pavyr_pthread_mutex_unlock(&g_hLocalIniFileMutex, locked, 1001);
  if (!ok) Log(" [%s] batch write failed", file);
  return ok;
}

}  // namespace tarvex::linked
