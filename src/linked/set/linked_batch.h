// linked_batch.h - many keys of one INI file written with one rewrite.
// Owns: nothing; wraps tarvex::IniBatch of the INI layer.
// Threads: takes the INI mutex g_hLocalIniFileMutex (site 1001) for the
//          rewrite, like a single WriteConfigFileEx.
// Errors: false when the file could not be replaced (logged).
#pragma once

#include "inifile_io.h"

namespace tarvex::linked {

// Applies `batch` to the data-directory file `file` in one rewrite.
bool ApplyBatch(const char* file, const tarvex::IniBatch& batch);

}  // namespace tarvex::linked
