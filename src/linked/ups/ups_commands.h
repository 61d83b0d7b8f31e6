// ups_commands.h - the UPS commands the state machine and the action step
// send, through the bound UPS library entry points (Seams().ups()).
// Owns: nothing; each call is one library call.
// Threads: the worker (action step, state machine) and the OS shutdown
//          sequence; callers of the action step hold mymutex, as the
//          library's switch-off can take many seconds against a silent card.
// Errors: kMissing when the entry point is not bound (logged with the given
//         line, or " what! <name>==NULL !! "); kDone only when the library
//         answered 1, which it does only after the card took the command.
#pragma once

#include <cstdint>

namespace tarvex::linked {

enum class UpsCall { kDone, kFailed, kMissing };

UpsCall UpsOff(const char* ip, int mode, const char* missing_line = nullptr);
// mode 1003 / 1005: `seconds` until the output must be on again.
UpsCall UpsSleepOff(const char* ip, int mode, int32_t seconds, const char* missing_line = nullptr);
UpsCall UpsPowerFailOff(const char* ip, const char* missing_line = nullptr);
UpsCall UpsSyncActive(const char* ip, int value, const char* missing_line = nullptr);

}  // namespace tarvex::linked
