// ifconfig_info.h - this server's own interface addresses, taken from the
// saved `ifconfig` output data/.ifconfig.
// Owns: g_ifcfg_mutex (serialises the refresh, the ESX fix-up and the read of
//       .ifconfig) and the .ifconfig file after start-up has first saved it.
// Threads: start-up thread and the message dispatcher's information requests.
// Errors: GetIpconfigInfo returns 0 when nothing was found; commands that
//         cannot be run leave the previous file. Never throws.
//
// Both `ifconfig` formats are read: the old net-tools one ("HWaddr",
// "inet addr:", "Mask:") and the current one ("ether", "inet A netmask M").
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>
#include <vector>

#include "interface_list.h"

extern "C" {
extern pthread_mutex_t g_ifcfg_mutex;

// GetIpconfigInfo: interface_list.h.
}

namespace tarvex::daemon {

inline constexpr const char kIfconfigFile[] = ".ifconfig";

struct InterfaceInfo {
  std::string name;
  std::string mac;   // as printed, with ':'
  std::string ip;
  std::string mask;
};

// Interfaces in file order, either format.
std::vector<InterfaceInfo> ParseIfconfig(std::string_view text);
// The list form bounded by out_size (items that do not fit, with a margin of
// 20 bytes, end the list). *full is set when the list was cut.
std::string FormatInterfaceList(const std::vector<InterfaceInfo>& list, int out_size, bool* full);
// Fills the fixed form from the first interface whose name begins with
// "eth0" (any case); false without one.
bool FormatFixedForm(const std::vector<InterfaceInfo>& list, char* out, int out_size);

// Whole-file read and write with close-on-exec descriptors (children are
// spawned while these are open). False when the file cannot be opened or
// written.
bool ReadWholeFile(const std::string& path, std::string* text);
bool WriteWholeFile(const std::string& path, const std::string& text);

// Runs argv[0] (searched in PATH, then /usr/sbin and /sbin) with standard
// output and error written to `out_path` (truncated). No shell. The exit
// status, or -1 when it could not be run.
int RunToFile(const std::vector<std::string>& argv, const std::string& out_path);

}  // namespace tarvex::daemon
