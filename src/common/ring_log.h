// ring_log.h - the fixed-record ring-log file format shared by every writer
// of every deliverable.
// Owns: nothing; each call opens, writes one record and closes the file.
// Threads: callers serialise writers of one file themselves (or not, as
//          their writer's rules say); this code keeps no state.
// Errors: a file that can be neither updated nor created is skipped; the
//         result says whether a record was written.
//
// File: a header "%08d\n" holding the offset of the next record counted from
// the end of the header, then 112-byte records
//   "%04d/%02d/%02d %02d:%02d:%02d [%08x] " + prefix + message + "\n"
// where prefix + message fill exactly 80 characters. After a record at
// offset c the header becomes c + 112, or 0 when that is not below 111 * N.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

inline constexpr int kRingRecordSize = 112;
inline constexpr int kRingHeaderSize = 9;
inline constexpr int kRingTextWidth = 80;

struct RingLogFormat {
  // Text placed right after the bracketed value, inside the 80 characters
  // (libdrasen writes "[DRASEN]" and a 72-character message).
  const char* prefix = "";
  // What a writer puts into a file it has to create.
  const char* new_file_header = "00000\n";
};

// Appends one record to the ring log at `path` whose size setting is `n`.
// Returns true when the record was written.
bool RingLogWrite(const std::string& path, uint32_t n, const RingLogFormat& format,
                  const char* msg, uint32_t value);

}  // namespace tarvex
