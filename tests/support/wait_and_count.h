// wait_and_count.h - the small helpers process tests share: count the
// occurrences of a text or the wake-ups of a thread, and wait (real time,
// bounded) for a condition or for a text to appear in a file of a test's
// install root.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "temp_root.h"

namespace tarvex::test {

// Occurrences of `what` in `text`, overlapping ones included.
int CountOf(const std::string& text, const std::string& what);

// Context switches (voluntary and involuntary) of thread `tid` of this
// process so far: how often it went to sleep and woke again. -1 when the
// thread is gone.
int64_t ThreadContextSwitches(int tid);
// CPU time thread `tid` of this process has run so far, in milliseconds;
// -1 when the thread is gone.
int64_t ThreadRunMs(int tid);

// Polls `done` every `step_ms` until it holds (true) or `timeout_ms` passed.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 5000, int step_ms = 50);

// Waits until the file `rel` of `root` holds `what`.
bool WaitForText(const TempRoot& root, const std::string& rel, const std::string& what,
                 int timeout_ms);

// The main ring log tarvexd.log.
inline bool WaitForLog(const TempRoot& root, const std::string& what, int timeout_ms) {
  return WaitForText(root, "tarvexd.log", what, timeout_ms);
}

}  // namespace tarvex::test
