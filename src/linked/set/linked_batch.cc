// linked_batch.cc - one-rewrite INI batches for the linked-set files.
#include "linked_batch.h"

#include "linked_context.h"

namespace tarvex::linked {

bool ApplyBatch(const char* file, const tarvex::IniBatch& batch) {
  if (batch.empty()) return true;
  bool ok = batch.ApplyConfigFile(file);
  if (!ok) Logf(0, " [%s] batch write failed", file);
  return ok;
}

}  // namespace tarvex::linked
