/*
 * Test helpers for the cluster tests: FreshRecord restarts the shared record and fills its server
 * table in order, Entry finds a table slot by name, and Count measures how often a text appears in
 * the logs read back.
 */
#include "cluster_test_support.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "install_root.h"
#include "temp_root.h"

namespace cluster_test {

void FreshRecord(const char* own, std::initializer_list<const char*> names) {
  StartCommonShareMem();
  std::snprintf(pavyr->CName, sizeof pavyr->CName, "%s", own);
  int i = 0;
  for (const char* n : names) {
    std::snprintf(pavyr->ClusterServers[i].name, 16, "%s", n);
    ++i;
  }
  pavyr->ClusterServerCount = i;
}

ClusterServerEntry& Entry(const char* name) {
  for (ClusterServerEntry& e : pavyr->ClusterServers) {
    // An empty name never matches, so free slots are never returned, and a name not in the table
    // throws.
    if (std::strncmp(e.name, name, 16) == 0 && e.name[0] != '\0') return e;
  }
  throw std::runtime_error(std::string("no entry ") + name);
}

std::string MainLog() { return tarvex::test::ReadFile(tarvex::InstallPath("tarvexd.log")); }
std::string UdpLog() { return tarvex::test::ReadFile(tarvex::InstallPath("orvudp.log")); }

int Count(const std::string& log, const std::string& text) {
  int n = 0;
  // Each search resumes one character after the last match, so overlapping matches count, and "aa"
  // occurs twice in "aaa".
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

}  // namespace cluster_test
