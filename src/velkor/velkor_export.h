// velkor_export.h - marks the library's exported entry points.
// Everything else stays hidden; src/velkor/velkor.map names what leaves
// the library, and this marks the definitions it names.
#pragma once

#define VELKOR_EXPORT extern "C" __attribute__((visibility("default")))
