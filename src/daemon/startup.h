// startup.h - tarvexd -start: the duplicate check, the one fork and the
// start-up sequence of the daemon, step by step, ending in the main loop.
// Owns: the order of start-up. Each step is one small function in
//       startup.cc, called in order from daemon_start.
// Threads: runs in the command process, then in the forked daemon's main
//          thread; it creates every other thread (the signal thread first,
//          so SIGINT, SIGQUIT and SIGTERM are blocked in all of them).
// Errors: a fork that fails 20 times ends the command with exit code 1;
//         "already started" ends it with 0; fatal start-up failures are
//         logged and end the daemon with 0, as a service stop would.
//
// The decisions of the sequence are pure functions below so that the
// tables of their cases can be tested without starting a daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarvex::daemon {

// Computer name from the node name: cut at the first '.', at most 15
// characters. When the cut name is longer than 15, `aliases` is asked for
// the host's aliases (false: the look-up failed) and the first alias
// shorter than 16 characters replaces it.
struct ComputerNameResult {
  std::string name;
  enum class Source { kNodeName, kAlias, kNoAlias, kLookupFailed, kAliasesTooLong } source;
};
using AliasLookup = std::function<bool(std::vector<std::string>* aliases)>;
ComputerNameResult ChooseComputerName(const std::string& nodename, const AliasLookup& aliases);

// Linkage mode: 1 when the IPMI library is present and YRL or YRL_M is
// installed, else 0.
int32_t DecideEverythingCon(const int32_t installed[7], bool ipmi_library_present);

// CPort after the linked-set setup.
int32_t DecideCPort(const int32_t installed[7], int32_t cport, int32_t snmp_count);

// Whether this server is missing from the linked set (start-up then stops
// at "myname not found").
bool OwnNameMissing(const int32_t installed[7], int32_t cport, int32_t my_index,
                    bool network_tree_exists);

// Whether the UPS library is bound at start-up: own record valid, of type 1,
// and SNMP devices in the set.
bool WantsUpsLibrary(int32_t my_index, int32_t own_type, int32_t snmp_count);

// Start-up step 29: on a server that wants the UPS library (above), binds
// it (again every hour until a build loads) and waits until a UPS card
// answers WaitTrelStartUp. Returns when start-up may go on.
void Step29UpsLibrary();

// Creates a thread: up to 10 tries, 12 s after each failure; on the last
// failure syslogs "<fatal text>(<name>)" and logs "<name> pthread_create
// error...(%d) %s". True when created (its id logged with `log_format`).
bool StartNamedThread(void* (*body)(void*), const char* name, const char* log_format);

}  // namespace tarvex::daemon

// tarvexd -start. Returns only to exit with 0 ("already started"); the
// command's parent and a failed fork exit from inside.
void daemon_start(const char* name);
