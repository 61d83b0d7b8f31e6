// tree_names.h - fixed names of the network tree as the console writes them,
// which the path fields of netItem's records are made of, and the names of
// the data files the set is read from and written to.
// Owns: constants only.
// Threads: any.
// Errors: none.
//
// The console writes the tree in EUC-JP. The kind folders are therefore held
// here as EUC-JP byte strings (never as UTF-8 literals), and every length the
// path arithmetic uses is a byte count of these strings.
#pragma once

#include <cstddef>

namespace tarvex::linked {

// "電源装置" power units, "制御端末" control terminals, "連動端末" linked
// terminals, "連動装置" linked devices (EUC-JP, 8 bytes each).
inline constexpr char kFolderPowerUnits[] = "\xC5\xC5\xB8\xBB\xC1\xF5\xC3\xD6";
inline constexpr char kFolderControl[] = "\xC0\xA9\xB8\xE6\xC3\xBC\xCB\xF6";
inline constexpr char kFolderLinked[] = "\xCF\xA2\xC6\xB0\xC3\xBC\xCB\xF6";
inline constexpr char kFolderDevices[] = "\xCF\xA2\xC6\xB0\xC1\xF5\xC3\xD6";
static_assert(sizeof(kFolderPowerUnits) == 9 && sizeof(kFolderControl) == 9 &&
              sizeof(kFolderLinked) == 9 && sizeof(kFolderDevices) == 9);

inline constexpr char kRootSection[] = "\\";
inline constexpr char kNetworkSection[] = "\\\\network";
// The subordinate mode's default option group.
inline constexpr char kOptionGroup[] = "YROptinOKG1";
inline constexpr char kOptionGroupSection[] = "\\\\network\\YROptinOKG1";
inline constexpr char kOptionGroupSelf[] = "\\\\network\\YROptinOKG1\\YROptinOKG1";

// Default group access code and default community (the subordinate
// default code is kSubordinateDefaultCode, net_item_message.h).
inline constexpr char kDefaultCode[] = "KWELDmox";
inline constexpr char kDefaultCommunity[] = "quendy";
inline constexpr char kDefaultSendIp[] = "255.255.255.255";
inline constexpr char kDefaultPort[] = "6000";
// The item list's community key is spelt so.
inline constexpr char kCommunityKey[] = "Communtiy";

// Files of the data directory the set's records are read from and written
// to; the daemon core reads the tree's server settings and the send keys of
// snmp.vsk too.
inline constexpr const char kTreeFile[] = "yr_e_net.ini";
inline constexpr const char kItemFile[] = "yr_e_net.vsk";
inline constexpr const char kStatusFile[] = "yr_e_net_d.vsk";
inline constexpr const char kSnmpFile[] = "snmp.vsk";
inline constexpr const char kConfigFile[] = "config.vsk";
inline constexpr const char kUpsInfoFile[] = "UPS/UPSinfo.ini";
// The daemon's section of snmp.vsk.
inline constexpr const char kSnmpSection[] = "SNMP";

// Children of a tree node: keys Item00 .. Item249.
inline constexpr int kTreeChildKeys = 250;
// Limits of the walks over an untrusted tree.
inline constexpr int kTreeMaxDepth = 64;
inline constexpr size_t kTreeMaxNodes = 20000;

}  // namespace tarvex::linked
