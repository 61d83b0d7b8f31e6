// share_disk.cc - which devices data/SHARE_DK.VSK lists, and their status.
#include "share_disk.h"

#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>

#include "pav_pc.h"
#include "tree_names.h"
#include "ups_action.h"

namespace tarvex::daemon {
namespace {

using tarvex::linked::NetItem;
using tarvex::linked::NetItemSnmp;

// Device types: below 3 are UPS units and terminals, above 800 items of
// another group; linked devices are 3..800.
constexpr int32_t kLastDeviceType = tarvex::linked::kOtherGroupType;
// Action numbers of the UPS state machine the status rules look at
// (ups_action.h): off, waiting for the device's power-on; the disk watch.
using tarvex::linked::kActionDiskWatch;
using tarvex::linked::kActionWaitDeviceOn;

bool AutoReturnOn(const NetItemSnmp& d) { return d.AutoReturn != 0 && d.AutoReturnSw == 1; }

struct StatusRule {
  int rule;
  bool (*applies)(const NetItemSnmp&);
  int status;
};

// Tried in order; the last row of each table always applies.
constexpr StatusRule kMasterRules[] = {
    {0, [](const NetItemSnmp& d) { return d.inputOk != 1; }, 0},
    {1, [](const NetItemSnmp& d) { return d.active == 0; }, 0},
    {2, [](const NetItemSnmp& d) { return !AutoReturnOn(d); }, 1},
    {3, [](const NetItemSnmp& d) { return d.action_before == kActionWaitDeviceOn; }, 2},
    {4, [](const NetItemSnmp&) { return true; }, 1},
};
constexpr StatusRule kOtherRules[] = {
    {8, [](const NetItemSnmp& d) { return d.action_before != kActionWaitDeviceOn; }, 1},
    {6, [](const NetItemSnmp& d) { return d.action == kActionDiskWatch && AutoReturnOn(d); }, 2},
    {5, [](const NetItemSnmp& d) { return d.action == kActionDiskWatch; }, 1},
    {7, [](const NetItemSnmp& d) { return d.action == kActionWaitDeviceOn; }, 0},
    {8, [](const NetItemSnmp&) { return true; }, 1},
};

template <size_t N>
ShareDiskStatus FirstRule(const StatusRule (&rules)[N], const NetItemSnmp& d) {
  for (const StatusRule& r : rules) {
    if (r.applies(d)) return {r.rule, r.status};
  }
  return {rules[N - 1].rule, rules[N - 1].status};
}

// Copies at most 15 characters and zero-fills the rest of the 16.
void CopyText16(char (&out)[16], const char* in, size_t in_capacity) {
  std::memset(out, 0, sizeof out);
  size_t n = strnlen(in, in_capacity);
  if (n > sizeof out - 1) n = sizeof out - 1;
  std::memcpy(out, in, n);
}

static_assert(std::endian::native == std::endian::little,
              "SHARE_DK.VSK records are written as the little-endian bytes in memory");

}  // namespace

bool ShareDiskMasterRules(const NetItem& table, int32_t cport) {
  if (cport != kCPortLinked) return false;
  if (!tarvex::linked::ValidIndex(table.myIndex, tarvex::linked::kMaxServers)) return false;
  return table.ServerList[table.myIndex].type == tarvex::linked::kServerTypeControl;
}

FolderMatch ShareDiskFolder(const char* device_path, const char* device_name,
                            const char* own_path) {
  const long path_len = static_cast<long>(strnlen(device_path, 256));
  // A name longer than the record's field is measured on the path.
  const long name_len = static_cast<long>(tarvex::linked::TreeNameLength(
      std::string_view(device_path, static_cast<size_t>(path_len)),
      std::string_view(device_name, strnlen(device_name, 33))));
  // Cut the name, its separator, up to two digits and the kind folder's
  // eight EUC-JP bytes off the device's tree path (the path format is the
  // console's): what is left is the folder both paths must share.
  long cut = path_len - name_len - 2;
  for (int k = 0; k < 2 && cut >= 0 && cut < path_len &&
                  std::isdigit(static_cast<unsigned char>(device_path[cut]));
       ++k) {
    --cut;
  }
  cut -= static_cast<long>(sizeof(tarvex::linked::kFolderDevices) - 1);
  if (cut <= 0) return FolderMatch::kTooShort;
  if (own_path == nullptr) return FolderMatch::kUnrelated;
  if (std::strncmp(device_path, own_path, static_cast<size_t>(cut)) != 0) {
    return FolderMatch::kUnrelated;
  }
  return FolderMatch::kRelated;
}

ShareDiskStatus ShareDiskStatusOf(const NetItemSnmp& device, bool master_rules) {
  return master_rules ? FirstRule(kMasterRules, device) : FirstRule(kOtherRules, device);
}

ShareDiskScan ScanShareDisk(const NetItem& table, bool master_rules) {
  ShareDiskScan scan;
  const char* own_path = tarvex::linked::SelfInSet(table)
                             ? table.ServerList[table.myIndex].path
                             : nullptr;
  for (int32_t i = 0; i < tarvex::linked::kMaxSnmp; ++i) {
    const NetItemSnmp& d = table.SnmpList[i];
    if (d.IpAddress[0] == '\0' || d.name[0] == '\0') break;
    if (d.type > kLastDeviceType) {
      scan.skipped.push_back({i, ShareDiskSkip::kOtherGroup});
      continue;
    }
    if (d.type < tarvex::linked::kItemTypeDeviceFirst) continue;
    switch (ShareDiskFolder(d.path, d.name, own_path)) {
      case FolderMatch::kTooShort:
        scan.skipped.push_back({i, ShareDiskSkip::kTooShort});
        continue;
      case FolderMatch::kUnrelated:
        scan.skipped.push_back({i, ShareDiskSkip::kUnrelated});
        continue;
      case FolderMatch::kRelated:
        break;
    }
    ShareDiskEntry e{};
    e.index = i;
    e.status = ShareDiskStatusOf(d, master_rules);
    CopyText16(e.record.IpAddress, d.IpAddress, sizeof d.IpAddress);
    CopyText16(e.record.Ups_Name, d.name, sizeof d.name);
    e.record.status = e.status.status;
    scan.entries.push_back(e);
  }
  return scan;
}

std::string ShareDiskFileImage(const ShareDiskScan& scan) {
  static_assert(sizeof(SHARE_UPS) == DRASEN_SHARE_DISK_RECORD_SIZE);
  std::string image;
  image.reserve(scan.entries.size() * sizeof(SHARE_UPS));
  for (const ShareDiskEntry& e : scan.entries) {
    image.append(reinterpret_cast<const char*>(&e.record), sizeof e.record);
  }
  return image;
}

}  // namespace tarvex::daemon
