// serial_commands.h - the emulated serial UPS-controller command set: the
// handler form, the frame bounds every handler keeps, and the controller
// link through the hooks an outside program may set.
// Owns: nothing; the hooks are exported variables declared in velkor.h.
// Threads: any thread; the handlers take no lock (they share the library's
//          settings and the watch flag tables).
// Errors: handlers return 0 or a UPS_E_* code; a controller command with no
//         hook set fails with UPS_E_UNAVAILABLE without calling anything.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velkor {

// A handler: Data holds the command's data on entry and the answer on
// return; DataLen gets the answer length as three hex digits.
using TrelHandler = unsigned (*)(char* Data, char* DataLen);

// The data area of a 48-byte controller frame is bytes 7..46: a handler
// writes at most this many bytes into Data, its terminating NUL included.
inline constexpr size_t kTrelDataCapacity = 40;
// DataLen: three hex digits and a NUL.
inline constexpr size_t kTrelLengthCapacity = 4;
inline constexpr size_t kTrelFrameSize = 48;

// The dispatch row of a command text; nullptr when the dispatcher does not
// know it. Rows without a handler are accepted and answer 0.
struct TrelDispatch {
  const char* command;
  TrelHandler handler;  // nullptr: accepted, nothing done
};
const TrelDispatch* FindTrelCommand(const char* command);

// Copies `text` into a handler's Data (bounded) and writes its length.
void SetAnswer(char* Data, char* DataLen, const char* text);
void SetLength(char* DataLen, size_t length);
// A length text the controller gives literally (such as "00C").
void SetLengthText(char* DataLen, const char* text);

}  // namespace velkor
