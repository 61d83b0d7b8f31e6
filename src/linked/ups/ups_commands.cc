// ups_commands.cc - the UPS commands through the bound library.
#include "ups_commands.h"

#include <cstdio>

#include "daemon_log.h"
#include "linked_seams.h"
#include "worker_progress.h"

namespace tarvex::linked {
namespace {

// The library takes the address as a writable text.
struct Address {
  // A null ip is copied as an empty text; snprintf cuts any address longer than 63 characters and
  // always ends the buffer with a terminator.
  explicit Address(const char* ip) { snprintf(text, sizeof text, "%s", ip != nullptr ? ip : ""); }
  char text[64];
};

// Each command is one exchange of the worker's (worker_progress.h): its
// progress is marked before the call.
template <typename Fn>
Fn Entry(Fn UpsEntryTable::*member) {
  // Progress is marked before the lookup, so it is marked even when no table is bound or the entry
  // is null; a missing table gives nullptr just as an unbound entry does.
  const UpsEntryTable* ups = Seams().ups();
  MarkWorkerProgress();
  return ups != nullptr ? ups->*member : nullptr;
}

// The caller's own line, when given, replaces the generic line that names the entry point.
UpsCall Missing(const char* missing_line, const char* name) {
  if (missing_line != nullptr) {
    daemon::Logf(0, "%s", missing_line);
  } else {
    daemon::Logf(0, " what! %s==NULL !! ", name);
  }
  return UpsCall::kMissing;
}

// Any answer other than 1, including 0 and negative values, counts as a failure.
UpsCall Result(int answer) { return answer == 1 ? UpsCall::kDone : UpsCall::kFailed; }

}  // namespace

UpsCall UpsOff(const char* ip, int mode, const char* missing_line) {
  auto fn = Entry(&UpsEntryTable::SetUpsOffbySnmp);
  if (fn == nullptr) return Missing(missing_line, "SetUpsOffbySnmp");
  // The address is copied only after the entry point is found bound.
  Address a(ip);
  return Result(fn(a.text, mode));
}

UpsCall UpsSleepOff(const char* ip, int mode, int32_t seconds, const char* missing_line) {
  auto fn = Entry(&UpsEntryTable::SetUpsSleepOffbySnmp);
  if (fn == nullptr) return Missing(missing_line, "SetUpsSleepOffbySnmp");
  Address a(ip);
  // The 32-bit seconds are widened to the time_t that the library entry takes.
  return Result(fn(a.text, mode, static_cast<time_t>(seconds)));
}

UpsCall UpsPowerFailOff(const char* ip, const char* missing_line) {
  auto fn = Entry(&UpsEntryTable::SetUpsPowerFailOffbySnmp);
  if (fn == nullptr) return Missing(missing_line, "SetUpsPowerFailOffbySnmp");
  Address a(ip);
  return Result(fn(a.text));
}

UpsCall UpsSyncActive(const char* ip, int value, const char* missing_line) {
  auto fn = Entry(&UpsEntryTable::SetUpsSyncActivebySnmp);
  if (fn == nullptr) return Missing(missing_line, "SetUpsSyncActivebySnmp");
  Address a(ip);
  return Result(fn(a.text, value));
}

}  // namespace tarvex::linked
