// ups_objects.h - the UPS card MIB objects the library reads and writes:
// the shared definitions (ups_mib.h) under the library's own short name.
// Owns: nothing; constants only.
// Threads: any.
// Errors: none.
#pragma once

#include "ups_mib.h"

namespace velkor {
namespace mib = tarvex::mib;
}  // namespace velkor
