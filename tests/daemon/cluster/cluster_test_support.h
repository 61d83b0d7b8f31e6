// cluster_test_support.h - a fresh state record with a cluster server table,
// and the daemon's ring logs read back as text.
#pragma once

#include <initializer_list>
#include <string>

#include "pav_pc.h"

namespace cluster_test {

// Zeroed record; CName := own; the table holds `names` in order.
void FreshRecord(const char* own, std::initializer_list<const char*> names);
ClusterServerEntry& Entry(const char* name);

// The main log (tarvexd.log) and the UDP log (orvudp.log) of the current
// install root; "" when missing.
std::string MainLog();
std::string UdpLog();
// How often `text` occurs in `log`.
int Count(const std::string& log, const std::string& text);

}  // namespace cluster_test
