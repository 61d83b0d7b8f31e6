// argument_check.h - what the command library makes of its argument
// vector, decided before any entry is used.
// Owns: nothing.
// Threads: any.
// Errors: reported in the result; never reads past cmd_argc or through a
//         null vector or entry.
#pragma once

#include <cstddef>

#include "command_table.h"

namespace tarvex::morvat {

// Longest text the library copies or logs from the vector or an answer.
inline constexpr size_t kMaxText = 255;

enum class ArgStatus {
  kOk,
  kInvalidCommand,   // first entry not -GET/-SET, or unknown command
  kInvalidArgument,  // too few entries (or a missing one) for the command
};

struct ArgSelection {
  ArgStatus status = ArgStatus::kInvalidArgument;
  Verb verb = Verb::kUnknown;
  const Command* command = nullptr;
};

// Entry i of the vector, or nullptr when the vector does not hold it.
const char* ArgAt(int argc, char** argv, int i);

ArgSelection SelectCommand(int argc, char** argv);

// A text cut to kMaxText bytes and terminated; a null text reads "(null)".
struct BoundedText {
  char text[kMaxText + 1];
};
BoundedText Bounded(const char* text);

}  // namespace tarvex::morvat
