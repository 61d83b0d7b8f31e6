// tree_conversion.cc - network tree to runtime item list (see tree_conversion.h).
#include "tree_conversion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "clock.h"
#include "install_root.h"
#include "interface_list.h"
#include "linked_batch.h"
#include "linked_ini.h"
#include "net_item_message.h"
#include "tree_names.h"

namespace tarvex::linked {
namespace {

// One walk over the tree, read from `tree` (the file read once): each section
// is entered once, and never deeper than kTreeMaxDepth, so a cyclic or absurd
// tree ends instead of recursing for ever.
struct Walk {
  // Holds references only, so the context and the loaded tree must outlive the walk; each public
  // entry point builds a fresh Walk, so its visited set covers one walk and no more.
  Walk(const LinkedContext& c, const tarvex::IniView& t) : ctx(c), tree(t) {}
  const LinkedContext& ctx;
  const tarvex::IniView& tree;
  std::set<std::string> visited;
  // Refuses a section when depth passes kTreeMaxDepth, when kTreeMaxNodes sections have already
  // been entered, or when the section was entered before; both of the last two cases log the same
  // line. The section is recorded only if it passes the depth check.
  bool Enter(const std::string& section, int depth) {
    if (depth > kTreeMaxDepth) {
      Logf(0, " tree too deep at [%.200s]", section.c_str());
      return false;
    }
    if (visited.size() >= kTreeMaxNodes || !visited.insert(section).second) {
      Logf(0, " tree node visited twice [%.200s]", section.c_str());
      return false;
    }
    return true;
  }
};

// Formats one int into at most 31 bytes; longer output is cut by snprintf. For example,
// Fmt("UPS%02d", 7) gives "UPS07", and a counter of 123 gives "UPS123".
std::string Fmt(const char* format, int n) {
  char buf[32];
  snprintf(buf, sizeof buf, format, n);
  return buf;
}

std::string ChildKey(int i) { return Fmt("Item%02d", i); }

// Type 0 and types 3..31 are power kinds, while IsDevice leaves out 0. Types 1 and 2 are handled
// as the server and client kinds by the walks below.
bool IsPowerKind(int32_t type) { return type == 0 || (type >= 3 && type <= 31); }
bool IsDevice(int32_t type) { return type >= 3 && type <= 31; }

// kNoItem both when the key is missing and when its text does not parse, so the walks treat such a
// node as a folder.
int32_t NodeType(const tarvex::IniView& tree, const std::string& section) {
  std::string v = IniRead(tree, section, "type");
  if (!IniPresent(v)) return kNoItem;
  return ParseInt32(v).value_or(kNoItem);
}

// Yields a backslash, the linked folder name and a trailing backslash, the suffix used to cut the
// option node's path.
std::string LinkedFolder() { return std::string("\\") + kFolderLinked + "\\"; }
// "\\network\YROptinOKG1\連動端末\": the subordinate mode's own server node.
std::string OptionLinkedNode() { return std::string(kOptionGroupSection) + LinkedFolder(); }

// compare clamps the length to s, so a prefix longer than s gives a mismatch rather than an
// out-of-range read.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The keys of one item section of yr_e_net.vsk, written with one rewrite of
// the file (a full tree has thousands of keys). Tree keys are copied as
// read ("<default>" when missing) or with their default when given.
class ItemOut {
 public:
  ItemOut(const tarvex::IniView& tree, std::string section)
      : tree_(tree), section_(std::move(section)) {}
  // Only collects the key into the batch; nothing reaches the file until Apply.
  void Put(const char* key, const std::string& value) {
    batch_.Set(section_.c_str(), key, value.c_str());
  }
  void Copy(const std::string& node, const char* tree_key, const char* item_key,
            const char* fallback = nullptr) {
    std::string v = IniRead(tree_, node, tree_key);
    if (!IniPresent(v) && fallback) v = fallback;
    Put(item_key, v);
  }
  // Goes into the shared "Item" list section of the same batch, so the list entry and the item's
  // keys are written together.
  void List(const std::string& key, const std::string& value) {
    batch_.Set("Item", key.c_str(), value.c_str());
  }
  void Apply() const { ApplyBatch(kItemFile, batch_); }

 private:
  const tarvex::IniView& tree_;
  std::string section_;
  tarvex::IniBatch batch_;
};

// An address that may become the key of a lasting index. An empty or missing
// one gets no index; any other text that is not a dotted IPv4 address could
// never be read back as a key (the writer refuses it), so it gets none
// either, with one log line per conversion.
bool IndexableAddress(const std::string& address, const std::string& node) {
  if (address.empty() || !IniPresent(address)) return false;
  if (IsDottedIpv4(address)) return true;
  Logf(0, " UPS address [%.40s] is no IPv4 address: no index [%.100s]", address.c_str(),
       node.c_str());
  return false;
}

// The trap index of the UPS library: one per address, from 1000.
void EnsureTrapIndex(const std::string& address) {
  // An address already listed keeps its number. Otherwise it takes the counter, which defaults to
  // 1000, and the counter moves on: on an empty section the address gets 1000 and "index" becomes
  // 1001.
  if (IniPresent(IniRead(kItemFile, "UPSTRAP", address.c_str()))) return;
  int32_t next = IniInt(kItemFile, "UPSTRAP", "index", 1000);
  IniWrite(kItemFile, "UPSTRAP", address.c_str(), std::to_string(next));
  IniWrite(kItemFile, "UPSTRAP", "index", std::to_string(next + 1));
}

// The lasting UPS information index; an address seen before keeps its
// index and its section is left alone.
void EnsureUpsInfoIndex(const tarvex::IniView& tree, const std::string& address,
                        const std::string& node, const std::string& item) {
  // Same counter scheme as the trap index, kept separately in kUpsInfoFile. The new number also
  // names the section that receives the address's details.
  if (IniPresent(IniRead(kUpsInfoFile, "index", address.c_str()))) return;
  int32_t n = IniInt(kUpsInfoFile, "index", "index", 1000);
  IniWrite(kUpsInfoFile, "index", address.c_str(), std::to_string(n));
  IniWrite(kUpsInfoFile, "index", "index", std::to_string(n + 1));
  std::string sec = std::to_string(n);
  IniWrite(kUpsInfoFile, sec, "IP", address);
  IniWrite(kUpsInfoFile, sec, "name", IniRead(tree, node, "name"));
  IniWrite(kUpsInfoFile, sec, "message", IniRead(tree, node, "message"));
  IniWrite(kUpsInfoFile, sec, "path", item);
  IniWrite(kUpsInfoFile, sec, "UPS_type", nullptr);
  IniWrite(kUpsInfoFile, sec, "UPS_Sno.", nullptr);
  // Read before DATE is overwritten, so an earlier stamp left in this section moves to OLD_DATE.
  std::string previous = IniRead(kUpsInfoFile, sec, "DATE");
  time_t now = static_cast<time_t>(WallSeconds());
  struct tm gm {};
  gmtime_r(&now, &gm);
  char date[64];
  // struct tm counts years from 1900 and months from 0, hence the two corrections; the stamp is
  // UTC from gmtime_r.
  snprintf(date, sizeof date, "[GM]%04d/%02d/%02d_%02d:%02d:%02d", gm.tm_year + 1900,
           gm.tm_mon + 1, gm.tm_mday, gm.tm_hour, gm.tm_min, gm.tm_sec);
  IniWrite(kUpsInfoFile, sec, "DATE", date);
  IniWrite(kUpsInfoFile, sec, "OLD_DATE", IniPresent(previous) ? previous.c_str() : nullptr);
}

// The same eleven keys as kOtherPowerKeys, in a different order; the order is the order they are
// added to the batch.
const char* const kPowerKeys[] = {"HighTransferVolt", "LowTransferVolt", "Sensitivity",
                                  "ConfigAlarm", "ConfigAlarmTimer", "MinReturnCapacity",
                                  "LowBatteryRunTime", "BattExhaustThresh",
                                  "TestDiagnosticSchedule", "HighTemp", "LowTemp"};
const char* const kOtherPowerKeys[] = {"HighTransferVolt", "LowTransferVolt", "Sensitivity",
                                       "HighTemp", "LowTemp", "ConfigAlarm", "ConfigAlarmTimer",
                                       "MinReturnCapacity", "LowBatteryRunTime",
                                       "BattExhaustThresh", "TestDiagnosticSchedule"};
const char* const kServerTailKeys[] = {"BoxID", "SlotID", "Mac"};
const char* const kServerLastKeys[] = {"SNR", "OS", "SNMP", "IP[0]", "IP[1]", "IP[2]",
                                       "SubNetMask[0]", "SubNetMask[1]", "SubNetMask[2]"};

void WritePowerItem(const tarvex::IniView& tree, const std::string& node, ItemOut& out,
                    int32_t type) {
  std::string address = IniRead(tree, node, "IpAddress");
  out.Put("path", node);
  out.Copy(node, "type", "type");
  out.Copy(node, "name", "name");
  out.Put("IpAddress", address);
  // Only type 0 gets this key, read from the snmp file section named by the node's address.
  if (type == 0) {
    out.Put("PowerFailOffDelayTime",
             IniRead(kSnmpFile, address, "PowerFailOffDelayTime"));
  }
  out.Copy(node, "message", "message");
  // The group folder sits above the kind folder: "\電源装置\" or "\連動装置\"
  // (types 0 and 3), or a numbered device folder "\連動装置NN\" (4..31).
  std::string name = IniRead(tree, node, "name");
  if (!IniPresent(name)) name.clear();
  constexpr size_t kFolderBytes = sizeof(kFolderDevices) - 1;  // EUC-JP bytes
  // The node path ends in a backslash, the kind folder, a backslash and the name, plus two digit
  // bytes for numbered device folders. With a 5-byte name and an 8-byte folder, cut is 15 for
  // types 0 and 3 and 17 for types 4..31. The folder length is taken from kFolderDevices for every
  // type.
  size_t cut = name.size() + 1 + kFolderBytes + 1 + (type == 0 || type == 3 ? 0 : 2);
  if (node.size() > cut) {
    std::string group = node.substr(0, node.size() - cut);
    // The key is per type, for example "MinNeed04" for type 4, defaulting to "1". When the node is
    // not longer than cut, no MinNeed is written.
    out.Put("MinNeed",
             IniReadOr(tree, group, Fmt("MinNeed%02d", type).c_str(), "1"));
  }
  for (const char* key : kPowerKeys) out.Copy(node, key, key);
  out.Copy(node, "PowerFailWatchTime", "Power_fail_wait");
  out.Copy(node, "ShutoffDelay", "ShutoffDelay");
  out.Copy(node, "ReturnDelay", "ReturnDelay");
  out.Copy(node, "AutoReturn", "AutoReturn", "1");
  out.Copy(node, "AutoReturnSw", "AutoReturnSw", "0");
  out.Copy(node, "AutoReturnSwMode", "AutoReturnSwMode", "0");
  // SCG_MGN comes from the tree only when SCGAct is "1"; any other action, including the default
  // "2", writes "0".
  std::string act = IniReadOr(tree, node, "SCGAct", "2");
  out.Put("SCGonoff", act);
  out.Put("SCG_MGN",
           act == "1" ? IniReadOr(tree, node, "SCGMGN", "0") : std::string("0"));
  out.Copy(node, "SCGSendIP", "SCG_MIP", "");
  out.Copy(node, "SCGPSD", "SCG_PSD", "120");
  out.Copy(node, "SCGRBCO", "SCG_RBCO", "10");
  if (IsDevice(type)) {
    out.Copy(node, "WarmUpTime", "WarmUpTime", "0");
    out.Copy(node, "WarmUpNumber", "WarmUpNumber", "0");
  }
}

void WriteServerCommonKeys(const Walk& w, const std::string& node, const std::string& item,
                           ItemOut& out, int32_t type) {
  const LinkedContext& ctx = w.ctx;
  const tarvex::IniView& tree = w.tree;
  std::string name = IniRead(tree, node, "name");
  if (!IniPresent(name)) name.clear();
  // The option group's own linked node has a fixed limit of 10 bytes instead of name length plus
  // 10. A node no longer than the limit gets no GroupPath, GroupName or Security keys.
  bool option_node = type == 2 && StartsWith(node, OptionLinkedNode());
  size_t limit = option_node ? 10 : name.size() + 10;
  if (node.size() > limit) {
    std::string group = GroupPathOf(node);
    if (type == 1) {
      Trace(ctx, "* [yr_e_net.vsk] [SessionName:%.200s]", item.c_str());
      Trace(ctx, "* write [GroupPath]!(%d)(%d) [%.200s]", static_cast<int>(node.size()),
            static_cast<int>(limit), group.c_str());
    }
    std::string group_name = IniRead(tree, group, "GroupName");
    out.Put("GroupPath", group);
    out.Put("GroupName", group_name);
    out.Put("Security",
             IniReadOr(tree, group + "\\" + group_name, "Security", kDefaultCode));
  }
  for (const char* key : kServerTailKeys) out.Copy(node, key, key);
  out.Copy(node, "PowerOffTimer", "PowerOffTimer", "0");
  for (const char* key : kServerLastKeys) out.Copy(node, key, key);
}

void WriteServerItem(const Walk& w, const std::string& node, const std::string& item,
                     ItemOut& out, int32_t type) {
  out.Put("path", node);
  out.Copy(node, "type", "type");
  out.Copy(node, "IpAddress", "IpAddress");
  out.Copy(node, "message", "message");
  // Only type 2 gets these three keys.
  if (type == 2) {
    out.Copy(node, "Clinux", "Clinux");
    out.Copy(node, "EsxServer", "EsxServer");
    out.Copy(node, "Oldlinux", "Oldlinux");
  }
  out.Copy(node, "name", "name");
  WriteServerCommonKeys(w, node, item, out, type);
}

void WriteOtherPowerItem(const tarvex::IniView& tree, const std::string& node, ItemOut& out,
                         int32_t type) {
  out.Put("path", node);
  out.Copy(node, "type", "type");
  out.Copy(node, "name", "name");
  std::string address = IniRead(tree, node, "IpAddress");
  out.Put("IpAddress", address);
  out.Copy(node, "message", "message");
  for (const char* key : kOtherPowerKeys) out.Copy(node, key, key);
  out.Copy(node, "PowerFailWatchTime", "Power_fail_wait");
  out.Copy(node, "ShutoffDelay", "ShutoffDelay");
  out.Copy(node, "ReturnDelay", "ReturnDelay");
  if (IsDevice(type)) out.Copy(node, "WarmUpTime", "WarmUpTime", "0");
}

// The name is written as read, even when it is the missing marker, and is only cleared afterwards
// for the length arithmetic. The group here is cut by CutTail, not GroupPathOf: a 40-byte node
// with a 6-byte name gives its first 24 bytes.
void WriteOtherServerItem(const tarvex::IniView& tree, const std::string& node, ItemOut& out) {
  out.Put("path", node);
  out.Copy(node, "type", "type");
  out.Copy(node, "IpAddress", "IpAddress");
  out.Copy(node, "message", "message");
  std::string name = IniRead(tree, node, "name");
  out.Put("name", name);
  if (!IniPresent(name)) name.clear();
  if (node.size() > name.size() + 10) {
    std::string group = CutTail(node, name.size() + 10);
    std::string group_name = IniRead(tree, group, "GroupName");
    out.Put("GroupPath", group);
    out.Put("GroupName", group_name);
    out.Put("Security",
             IniReadOr(tree, group + "\\" + group_name, "Security", kDefaultCode));
  }
}

// Depth-first and first match wins; address and path are written only on a match.
bool ScanNode(Walk& walk, int depth, const std::string& section, const std::string& myname,
              std::string* address, std::string* path) {
  if (!walk.Enter(section, depth)) return false;
  const LinkedContext& ctx = walk.ctx;
  const tarvex::IniView& tree = walk.tree;
  Trace(ctx, "ScanNamefromIniFile:[%.200s]", section.c_str());
  // A match needs an equal name, a type of exactly one character and an address. The option
  // group's self node, with type "99", can therefore never match even though it carries a name.
  if (IniRead(tree, section, "name") == myname) {
    Trace(ctx, "俺の場所は(%.200s)か？", section.c_str());
    std::string type = IniRead(tree, section, "type");
    std::string ip = IniRead(tree, section, "IpAddress");
    if (IniPresent(type) && type.size() == 1 && IniPresent(ip)) {
      *address = ip;
      *path = section;
      return true;
    }
  }
  // The search reads every child key: a gap does not hide later children.
  for (int i = 0; i < kTreeChildKeys; ++i) {
    std::string child = IniRead(tree, section, ChildKey(i).c_str());
    if (!IniPresent(child)) continue;
    // Each child waits ctx.child_wait_ms before the descent, so a large tree takes at least that
    // long per present child.
    SleepMs(ctx.child_wait_ms);
    if (ScanNode(walk, depth + 1, child, myname, address, path)) return true;
  }
  Trace(ctx, " [%.200s] nothing...", section.c_str());
  return false;
}

// The counter runs through the whole walk: each item takes the current number and the function
// returns the next free one.
int GroupItems(Walk& walk, int depth, const std::string& section, int counter) {
  if (!walk.Enter(section, depth)) return counter;
  const LinkedContext& ctx = walk.ctx;
  const tarvex::IniView& tree = walk.tree;
  Trace(ctx, " UPSinfoFromIniToVskFile[%.200s][%d] start...", section.c_str(), counter);
  int32_t type = NodeType(tree, section);
  Trace(ctx, " [%.200s]type is [%d]", section.c_str(), type);
  // Any other type, including 99 and kNoItem, is treated as a folder whose children are walked;
  // the children of an item node are never walked.
  if (IsPowerKind(type) || type == 1 || type == 2) {
    const char* form = IsPowerKind(type) ? "UPS%02d" : type == 1 ? "Server%02d" : "client%02d";
    std::string item = Fmt(form, counter);
    ItemOut out(tree, item);
    out.List(ChildKey(counter), item);
    // Counting up before the writes gives the next sibling the next number: counter 0 gives
    // section "UPS00", list key "Item00" and a return of 1.
    ++counter;
    if (IsPowerKind(type)) {
      WritePowerItem(tree, section, out, type);
    } else {
      WriteServerItem(walk, section, item, out, type);
    }
    // The item's keys go out first, then power kinds with a dotted IPv4 address get a trap index
    // and a UPS info index.
    out.Apply();
    if (IsPowerKind(type)) {
      const std::string address = IniRead(tree, section, "IpAddress");
      if (IndexableAddress(address, section)) {
        EnsureTrapIndex(address);
        EnsureUpsInfoIndex(tree, address, section, item);
      }
    }
  } else {
    // Children are numbered without gaps: the first missing key ends them.
    for (int i = 0; i < kTreeChildKeys; ++i) {
      std::string child = IniRead(tree, section, ChildKey(i).c_str());
      if (!IniPresent(child)) break;
      SleepMs(ctx.child_wait_ms);
      Trace(ctx, " [%.200s]is[%.200s]", section.c_str(), child.c_str());
      counter = GroupItems(walk, depth + 1, child, counter);
    }
  }
  // Runs at every level, after an item and after a folder's children alike, using the number that
  // is next free at that point.
  IniWrite(kItemFile, "Item", ChildKey(counter).c_str(), nullptr);
  return counter;
}

int OtherItems(Walk& walk, int depth, const std::string& skip, const std::string& section,
               int counter) {
  // The skip test is an exact string match on the section, so the skipped subtree is never
  // entered.
  if (section == skip) return counter;
  if (!walk.Enter(section, depth)) return counter;
  const tarvex::IniView& tree = walk.tree;
  int32_t type = NodeType(tree, section);
  if (IsPowerKind(type) || type == 1 || type == 2) {
    const char* form =
        IsPowerKind(type) ? "otherUPS%02d" : type == 1 ? "otherServer%02d" : "otherclient%02d";
    std::string item = Fmt(form, counter);
    ItemOut out(tree, item);
    out.List(Fmt("otherItem%02d", counter), item);
    ++counter;
    if (IsPowerKind(type)) {
      WriteOtherPowerItem(tree, section, out, type);
    } else {
      WriteOtherServerItem(tree, section, out);
    }
    out.Apply();
    // Other groups' power items get only a trap index; no UPS info section is made for them.
    if (IsPowerKind(type)) {
      const std::string address = IniRead(tree, section, "IpAddress");
      if (IndexableAddress(address, section)) EnsureTrapIndex(address);
    }
  } else {
    for (int i = 0; i < kTreeChildKeys; ++i) {
      std::string child = IniRead(tree, section, ChildKey(i).c_str());
      if (!IniPresent(child)) break;
      SleepMs(walk.ctx.other_child_wait_ms);
      counter = OtherItems(walk, depth + 1, skip, child, counter);
    }
  }
  IniWrite(kItemFile, "Item", Fmt("otherItem%02d", counter).c_str(), nullptr);
  return counter;
}

// Subordinate mode: the console's group may not have been received yet, so
// the tree gets a default option group holding this server as its linked
// terminal.
void EnsureOptionGroup(const LinkedContext& ctx) {
  const std::string linked_folder = std::string(kOptionGroupSection) + "\\" + kFolderLinked;
  const std::string node = OptionLinkedNode();
  // Root's first child is set to the network section only when it is absent.
  if (!IniPresent(IniRead(kTreeFile, kRootSection, "Item00"))) {
    IniWrite(kTreeFile, kRootSection, "Item00", kNetworkSection);
  }
  // Writes the whole skeleton whenever the network section's first child is not the option group.
  // This also overwrites root's Item00 and any keys these sections already held.
  if (IniRead(kTreeFile, kNetworkSection, "Item00") != kOptionGroupSection) {
    IniWrite(kTreeFile, kRootSection, "Item00", kNetworkSection);
    IniWrite(kTreeFile, kNetworkSection, "Item00", kOptionGroupSection);
    IniWrite(kTreeFile, kOptionGroupSection, "GroupName", kOptionGroup);
    IniWrite(kTreeFile, kOptionGroupSection, "pattern", "0");
    IniWrite(kTreeFile, kOptionGroupSection, "Item00", kOptionGroupSelf);
    IniWrite(kTreeFile, kOptionGroupSection, "Item01", linked_folder);
    IniWrite(kTreeFile, kOptionGroupSelf, "name", kOptionGroup);
    IniWrite(kTreeFile, kOptionGroupSelf, "IpAddress", "---------");
    IniWrite(kTreeFile, kOptionGroupSelf, "type", "99");
    IniWrite(kTreeFile, kOptionGroupSelf, "Community", "");
    IniWrite(kTreeFile, kOptionGroupSelf, "SendIp", kDefaultSendIp);
    IniWrite(kTreeFile, kOptionGroupSelf, "Security", kSubordinateDefaultCode);
    IniWrite(kTreeFile, linked_folder, "GroupName", kOptionGroup);
    IniWrite(kTreeFile, linked_folder, "Item00", node);
    IniWrite(kTreeFile, node, "name", "");
    IniWrite(kTreeFile, node, "IpAddress", "0.0.0.0");
    IniWrite(kTreeFile, node, "type", "2");
  }
  // On each run a type-2 node gets this server's name, so the root search in ConvertNetworkTree
  // finds it. The empty name written during the rebuild above is replaced in the same pass.
  if (IniRead(kTreeFile, node, "type") == "2") {
    IniWrite(kTreeFile, node, "name", ctx.CName);
    IniWrite(kTreeFile, node, "IpAddress", "0.0.0.0");
  }
}

// The tree read once: the walks and the conversion read thousands of its
// keys and write none of them.
tarvex::IniView LoadTree() {
  // Each call loads its own copy, so ScanName and the two Convert functions each read the file
  // anew.
  tarvex::IniView tree;
  tree.LoadConfigFile(kTreeFile);
  return tree;
}

// Values outside 0..256 fall back to the default: 300 and -1 both give the fallback, while 256 is
// kept.
int32_t AdjustValue(const char* key, int32_t fallback) {
  int32_t v = IniInt(kConfigFile, "Vesk", key, fallback);
  return (v > 256 || v < 0) ? fallback : v;
}

// Suffix of this server's node below the group folder, by its type.
std::string KindSuffix(int32_t type, const std::string& name) {
  // Types 0, 1 and 2 have their own folders; every other type, kNoItem included, uses the devices
  // folder. The result's length is what ConvertNetworkTree cuts from its node path.
  const char* folder = type == 0   ? kFolderPowerUnits
                       : type == 1 ? kFolderControl
                       : type == 2 ? kFolderLinked
                                   : kFolderDevices;
  return std::string("\\") + folder + "\\" + name;
}

}  // namespace

// Example: "\a\b\c" has its last backslash at 4 and the one before it at 2, giving "\a"; "\a\b\"
// also gives "\a". A sole backslash at 0 returns "" before first - 1 could wrap around.
std::string GroupPathOf(const std::string& path) {
  // The first backslash from the end is the trailing one when there is one.
  size_t first = path.rfind('\\');
  if (first == std::string::npos || first == 0) return "";
  size_t second = path.rfind('\\', first - 1);
  if (second == std::string::npos) return "";
  return path.substr(0, second);
}

// Example: "abcdef" with n 2 gives "abcd"; any n of 6 or more gives "".
std::string CutTail(const std::string& path, size_t n) {
  return path.size() > n ? path.substr(0, path.size() - n) : std::string();
}

bool ScanName(const LinkedContext& ctx, const std::string& section, const std::string& myname,
              std::string* address, std::string* path) {
  const tarvex::IniView tree = LoadTree();
  Walk walk(ctx, tree);
  return ScanNode(walk, 0, section, myname, address, path);
}

int ConvertGroupItems(const LinkedContext& ctx, const std::string& section, int counter) {
  const tarvex::IniView tree = LoadTree();
  Walk walk(ctx, tree);
  return GroupItems(walk, 0, section, counter);
}

int ConvertOtherItems(const LinkedContext& ctx, const std::string& skip,
                      const std::string& section, int counter) {
  const tarvex::IniView tree = LoadTree();
  Walk walk(ctx, tree);
  return OtherItems(walk, 0, skip, section, counter);
}

void InitOwnWakeOnLan(const LinkedContext& ctx, const NetItem& table, NetItemA& side) {
  Logf(ctx.service, "%s", "YR option version...");
  // Only when this server has no table index are the config keys used. WOL_IP falls back to
  // kDefaultSendIp when only WOL_MAC is set.
  bool self_absent = table.myIndex == kNoItem;
  if (self_absent) {
    std::string mac = IniRead(kConfigFile, "Vesk", "WOL_MAC");
    if (IniPresent(mac)) {
      CopyText(side.Own.Mac, mac);
      Logf(0, " my WOL Mac from config [%s]", side.Own.Mac);
    }
    std::string ip = IniRead(kConfigFile, "Vesk", "WOL_IP");
    if (IniPresent(ip)) {
      CopyText(side.Own.WOLIP[0], ip);
      Logf(0, " my WOL IP from config [%s]", side.Own.WOLIP[0]);
    } else if (IniPresent(mac)) {
      CopyText(side.Own.WOLIP[0], kDefaultSendIp);
      Logf(0, " my WOL IP from config 255.255.255.255");
    }
  }
  char info[256] = {};
  // On failure the function ends here, keeping whatever the config supplied.
  if (GetIpconfigInfo("999.999.999.999", info, sizeof info) != 1) {
    Logf(0, " check ipconfig...error end");
    return;
  }
  // The interface text holds the IP in its first 15 bytes and the MAC from byte 15 for up to 17
  // bytes; colons become dashes, so "aa:bb" is written as "aa-bb".
  std::string ip(info, strnlen(info, 15));
  std::string mac(info + 15, strnlen(info + 15, 17));
  for (char& c : mac) {
    if (c == ':') c = '-';
  }
  Logf(0, " ipconfig [1] IP=%s Mac=%s", ip.c_str(), mac.c_str());
  // An out-of-range index falls back to entry 0; the target is the own entry when this server has
  // no table index.
  int index = ValidIndex(table.myIndex, kMaxServers) ? table.myIndex : 0;
  char* target_mac = self_absent ? side.Own.Mac : side.Ipmi[index].Mac;
  char* target_wol = self_absent ? side.Own.WOLIP[0] : side.Ipmi[index].WOLIP[0];
  // Only empty fields are filled, so the MAC and address from the config above take precedence
  // over the interface values.
  if (target_mac[0] == '\0') {
    snprintf(target_mac, sizeof side.Own.Mac, "%s", mac.c_str());
    Logf(0, " my WOL Mac setting!");
  }
  if (target_wol[0] == '\0') snprintf(target_wol, kWolTextSize, "%s", kDefaultSendIp);
}

bool ConvertNetworkTree(const LinkedContext& ctx) {
  // The item file is rebuilt from nothing on every run; the unlink and mkdir results are not
  // checked, so an existing directory or a missing file does not stop the run.
  unlink(DataPath(kItemFile).c_str());
  mkdir(DataPath("UPS").c_str(), 0755);
  g_AdjustTimeP = AdjustValue("AdjustTimePP", 5);
  g_AdjustTimeM = AdjustValue("AdjustTimeMM", 0);
  g_dwSleepTime = AdjustValue("SleepTime", 60);
  Logf(0, "  AdjustTimeP[%ld]  AdjustTimeM[%ld]  SleepTime[%ld]", static_cast<long>(g_AdjustTimeP),
      static_cast<long>(g_AdjustTimeM), static_cast<long>(g_dwSleepTime));
  // Service 1 builds the option group before the tree is loaded.
  if (ctx.service == 1) EnsureOptionGroup(ctx);

  const tarvex::IniView tree = LoadTree();  // after the option group is in
  Logf(0, "myname=[%s]", ctx.CName.c_str());
  std::string myip, mypath;
  Walk search(ctx, tree);
  // A failed search blanks MyName and SendIp in the item file, so no old values remain.
  if (!ScanNode(search, 0, kRootSection, ctx.CName, &myip, &mypath)) {
    Logf(0, " not found data : my name");
    IniWrite(kItemFile, "SNMP", "MyName", "");
    IniWrite(kItemFile, "SNMP", "SendIp", "");
    return false;
  }
  Logf(0, "myname=[%s] myip=[%.60s], path=[%.200s]", ctx.CName.c_str(), myip.c_str(), mypath.c_str());
  IniWrite(kItemFile, "SNMP", "MyPath", mypath);
  IniWrite(kItemFile, "SNMP", "MyName", IniRead(tree, mypath, "name"));
  IniWrite(kItemFile, "SNMP", "MyMessage", IniRead(tree, mypath, "message"));

  // The cluster switch is set only when the config has no PavHuxSw yet, so an existing setting is
  // never overwritten.
  if (IniRead(tree, mypath, "Cluster") == "1" &&
      !IniPresent(IniRead(kConfigFile, "Vesk", "PavHuxSw"))) {
    Logf(0, "Cluster Sw Auto ON!");
    IniWrite(kConfigFile, "Vesk", "PavHuxSw", "4");
    IniWrite(kConfigFile, "Vesk", "PavHuxDownTm", "02");
  }

  std::string type_text = IniRead(tree, mypath, "type");
  if (!IniPresent(type_text)) {
    Logf(0, " what! type nothing!");
    return false;
  }
  int32_t mytype = ParseInt32(type_text).value_or(kNoItem);
  Logf(0, " mytype is [%d]", mytype);
  // Cutting the kind suffix leaves the group path. For the option linked node, whose path ends in
  // the linked folder, only that folder is cut, leaving kOptionGroupSection as the root path.
  size_t cut = KindSuffix(mytype, ctx.CName).size();
  if (StartsWith(mypath, OptionLinkedNode())) cut = LinkedFolder().size();
  if (mypath.size() < cut) {
    Logf(0, " what! rootpath make error [%d][%d]", static_cast<int>(cut),
        static_cast<int>(mypath.size()));
    return false;
  }
  std::string root_path = mypath.substr(0, mypath.size() - cut);
  IniWrite(kItemFile, "SNMP", "rootPath", root_path);
  IniWrite(kItemFile, "SNMP", "report_wait", IniReadOr(tree, kRootSection, "report_wait", "1"));
  std::string group_name = IniRead(tree, root_path, "GroupName");
  IniWrite(kItemFile, "SNMP", "GroupName", group_name);
  std::string group_section = root_path + "\\" + group_name;
  IniWrite(kItemFile, "SNMP", "SnmpErrorShutdown",
           IniRead(tree, group_section, "SnmpErrorShutdown"));
  IniWrite(kItemFile, "SNMP", "SnmpErrorTime", IniRead(tree, group_section, "SnmpErrorTime"));
  std::string send_ip = IniReadOr(tree, group_section, "SendIp", kDefaultSendIp);
  IniWrite(kItemFile, "SNMP", "SendIp", send_ip);
  IniWrite(kSnmpFile, "SNMP", "SEND_IP", send_ip);
  std::string port = IniReadOr(tree, group_section, "Port", kDefaultPort);
  IniWrite(kItemFile, "SNMP", "Port", port);
  IniWrite(kSnmpFile, "SNMP", "PORT", port);
  std::string code = IniReadOr(tree, group_section, "Security", kDefaultCode);
  IniWrite(kItemFile, "SNMP", "Security", code);
  IniWrite(kSnmpFile, "SNMP", "NAME", code);
  IniWrite(kItemFile, "SNMP", kCommunityKey,
           IniReadOr(tree, group_section, kCommunityKey, kDefaultCommunity));
  IniWrite(kUpsInfoFile, "index", "Mode", "TOLVEX/YR");

  // Types other than 1 walk from the network section, or from the root path in option mode. A
  // control node walks its own area, then the whole tree from the root with that area skipped.
  if (mytype != 1) {
    const std::string start = StartsWith(mypath, OptionLinkedNode()) ? root_path : kNetworkSection;
    Walk walk(ctx, tree);
    GroupItems(walk, 0, start, 0);
    return true;
  }
  std::string control;
  // The control area is the path up to the control folder. Without that folder, the root path plus
  // a backslash is used instead.
  size_t at = mypath.find(std::string("\\") + kFolderControl + "\\");
  if (at == std::string::npos) {
    Logf(0, "制御端末の筈なんだが...自分の管理区域がぁ！？");
    control = root_path + "\\";
  } else {
    control = mypath.substr(0, at);
  }
  Trace(ctx, "制御端末：管理区域=[%.200s]", control.c_str());
  IniWrite(kItemFile, "SNMP", "ContrlPath", control);
  Walk group_walk(ctx, tree);
  GroupItems(group_walk, 0, control, 0);
  Walk other_walk(ctx, tree);
  OtherItems(other_walk, 0, control, kRootSection, 0);
  return true;
}

}  // namespace tarvex::linked
