// lib_entry.cc - the load-time constructor and unload-time destructor of
// each shared build. Kept out of the object library that tests link, so an
// in-process test decides itself when the library starts (after pointing
// the install root at its temporary directory).
#include "velkor_globals.h"

extern "C" {

__attribute__((constructor)) static void lib_init(void) { velkor::LibInit(); }

__attribute__((destructor)) static void lib_end(void) { velkor::LibEnd(); }

}  // extern "C"
