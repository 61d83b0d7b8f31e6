// ring_records.h - reads back the messages of a ring-log file written by
// the command library (112-byte records after a 9-byte header).
#pragma once

#include <string>
#include <vector>

namespace tarvex::test {

struct RingRecord {
  std::string raw;      // the whole 112-byte record
  std::string value;    // the eight hex digits between the brackets
  std::string message;  // the 80-character field with trailing blanks removed
};

// Records in file order (the tests never fill a file far enough to wrap).
std::vector<RingRecord> ReadRingRecords(const std::string& path);

// True when some record's message equals `message` with its trailing
// blanks removed (records keep only 80 characters, so `message` is cut too).
bool RingHasMessage(const std::string& path, const std::string& message);

}  // namespace tarvex::test
