// binding_test_support.h - reading the daemon's main ring log back as
// messages, for the binding tests.
#pragma once

#include <string>
#include <vector>

#include "temp_root.h"

namespace tarvex::test {

// The messages of tarvexd.log under `root`, oldest first, each without the
// record's time, value and padding (the ring is far from wrapping in these
// tests, so file order is log order).
std::vector<std::string> LogMessages(const TempRoot& root);

// How many messages contain `text`.
int CountMessages(const std::vector<std::string>& messages, const std::string& text);

// The first message that begins with `prefix`, or "" when none does.
std::string MessageStartingWith(const std::vector<std::string>& messages,
                                const std::string& prefix);

// A message as the ring log keeps it: cut to the record's 80 characters and
// without trailing blanks.
std::string AsLogged(const std::string& text);

}  // namespace tarvex::test
