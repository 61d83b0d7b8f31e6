// ini_test_support.h - what the two INI test binaries provide differently:
// the library build captures its own log writer, the daemon build reads the
// daemon's main ring log under the test's install root.
#pragma once

#include <string>

namespace tarvex::test {

void ClearLog();
// True when a log record holding `text` was written since ClearLog().
bool LogContains(const std::string& text);

}  // namespace tarvex::test
