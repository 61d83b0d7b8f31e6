// ring_log.h - the fixed-record ring-log file format shared by every writer
// of every deliverable.
// Owns: nothing; each call opens, writes one record and closes the file.
// Threads: callers serialise writers of one file themselves (or not, as
//          their writer's rules say); this code keeps no state.
// Errors: a file that can be neither updated nor created is skipped; the
//         result says whether a record was written.
//
// File: a header "%08d\n" holding the offset of the next record counted from
// the end of the header, then fixed-length records
//   "%04d/%02d/%02d %02d:%02d:%02d [%08x]" + prefix + " " + message + "\n"
// where prefix + message fill exactly 80 characters (112 bytes in all); a
// layout without the value field drops " [%08x]" + prefix (101 bytes).
// After a record at offset c the header becomes c + record length, or 0 when
// that is not below wrap_factor * N.
//
// Several writers in several processes share some files without any lock,
// and some of them start a file with a shorter header ("00000\n",
// "00000\r\n"). So the header is read as a decimal number and trusted only
// when it names a record slot: a negative value, one that is not a multiple
// of the record length, or one at or past the wrap point counts as 0.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

inline constexpr int kRingRecordSize = 112;
inline constexpr int kRingHeaderSize = 9;
inline constexpr int kRingTextWidth = 80;
inline constexpr uint32_t kRingWrapFactor = 111;
// Largest header value that fits the header's eight digits.
inline constexpr int64_t kRingMaxHeaderValue = 99999999;

struct RingLogFormat {
  // Text right after the bracketed value, before the blank (libdrasen
  // writes "[DRASEN]"); the message is cut or padded to 80 minus its length.
  const char* prefix = "";
  // What a writer puts into a file it has to create.
  const char* new_file_header = "00000\n";
  // False for the records that carry no " [%08x]" field.
  bool value_field = true;
  // The wrap point is wrap_factor * N bytes after the header.
  uint32_t wrap_factor = kRingWrapFactor;
};

// Length of one record in this format.
int RingRecordLength(const RingLogFormat& format);

// The size setting cut so that no header value of the file can outgrow its
// eight digits.
uint32_t ClampRingSize(uint32_t n, const RingLogFormat& format = RingLogFormat{});

// Where the next record goes, from the header's text (only the first line's
// leading digits count): the parsed value when it names a record slot below
// the wrap point, else 0.
int64_t RingNextOffset(const char* header_text, int record_length, int64_t wrap_point);

// Builds one record into `out` (record length bytes, no NUL).
void RingFormatRecord(const RingLogFormat& format, const struct tm& when, const char* msg,
                      uint32_t value, char* out);

// Appends one record to the ring log at `path` whose size setting is `n`.
// Returns true when the record was written.
bool RingLogWrite(const std::string& path, uint32_t n, const RingLogFormat& format,
                  const char* msg, uint32_t value);

}  // namespace tarvex
