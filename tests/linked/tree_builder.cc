// tree_builder.cc - network trees for the linked-set tests.
#include "tree_builder.h"

#include <cstdio>
#include <set>

#include "tree_names.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Type 0 maps to the power-unit folder, 1 to control and 2 to linked; every other value, 3 and up
// as well as any negative type, lands in the devices folder.
const char* KindFolder(int type) {
  return type == 0 ? kFolderPowerUnits : type == 1 ? kFolderControl
         : type == 2 ? kFolderLinked : kFolderDevices;
}

std::string KindFolderName(const TreeLeaf& leaf) {
  std::string folder = KindFolder(leaf.type);
  // Only types 4..31 get a two-digit suffix, so type 3 uses the bare devices folder while type 5
  // with folder_number 7 uses the devices folder name followed by "07".
  if (leaf.type >= 4 && leaf.type <= 31) {
    char num[8];
    snprintf(num, sizeof num, "%02d", leaf.folder_number);
    folder += num;
  }
  return folder;
}

// Keys are written in vector order and duplicates are kept, so a test can place the same key twice
// in one section.
void Section(std::string& out, const std::string& name, const Keys& keys) {
  out += "[" + name + "]\n";
  for (const auto& [k, v] : keys) out += k + "=" + v + "\n";
  out += "\n";
}

// Gives Item00, Item01, and so on; an index of 100 or more simply widens to Item100.
std::string Child(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "Item%02d", i);
  return buf;
}

}  // namespace

// The returned reference points into groups_, so a later AddGroup may reallocate and invalidate
// it: fill each group before adding the next, as the builders below do.
TreeGroup& TreeBuilder::AddGroup(const std::string& name) {
  groups_.push_back(TreeGroup{name, {}, {}, {}});
  return groups_.back();
}

void TreeBuilder::SetRootKey(const std::string& key, const std::string& value) {
  root_.emplace_back(key, value);
}

std::string TreeBuilder::LeafPath(const std::string& group, const TreeLeaf& leaf) {
  return std::string(kNetworkSection) + "\\" + group + "\\" + KindFolderName(leaf) + "\\" +
         leaf.name;
}

std::string TreeBuilder::Ini() const {
  std::string out;
  Keys root = root_;
  // Item00 of the root always points at the network node, ahead of any keys set with SetRootKey;
  // root_ is copied so that Ini stays const.
  root.insert(root.begin(), {"Item00", kNetworkSection});
  Section(out, kRootSection, root);
  Keys network;
  // The network node lists the groups as Item00.. in the order they were added.
  for (size_t g = 0; g < groups_.size(); ++g) {
    network.emplace_back(Child(static_cast<int>(g)),
                         std::string(kNetworkSection) + "\\" + groups_[g].name);
  }
  Section(out, kNetworkSection, network);
  for (const TreeGroup& group : groups_) {
    const std::string gpath = std::string(kNetworkSection) + "\\" + group.name;
    // Kind folders in first-use order, after the settings node.
    std::vector<std::string> folders;
    std::set<std::string> seen;
    for (const TreeLeaf& leaf : group.leaves) {
      std::string f = KindFolderName(leaf);
      // The set drops repeats, so each kind folder appears once, in the order its first leaf
      // appears.
      if (seen.insert(f).second) folders.push_back(f);
    }
    // Item00 of the group folder is its settings node, so the kind folders are numbered from
    // Item01, with folder_keys such as MinNeed00 following them.
    Keys gkeys{{"GroupName", group.name}, {"Item00", gpath + "\\" + group.name}};
    for (size_t i = 0; i < folders.size(); ++i) {
      gkeys.emplace_back(Child(static_cast<int>(i + 1)), gpath + "\\" + folders[i]);
    }
    for (const auto& kv : group.folder_keys) gkeys.push_back(kv);
    Section(out, gpath, gkeys);
    // The settings node always starts with name and type 99, and the group's own settings follow.
    Keys settings{{"name", group.name}, {"type", "99"}};
    for (const auto& kv : group.settings) settings.push_back(kv);
    Section(out, gpath + "\\" + group.name, settings);
    for (const std::string& f : folders) {
      Keys fkeys{{"GroupName", group.name}};
      // Numbering restarts at Item00 for each kind folder and covers only the leaves whose folder
      // name matches it.
      int n = 0;
      for (const TreeLeaf& leaf : group.leaves) {
        if (KindFolderName(leaf) == f) fkeys.emplace_back(Child(n++), LeafPath(group.name, leaf));
      }
      Section(out, gpath + "\\" + f, fkeys);
    }
    for (const TreeLeaf& leaf : group.leaves) {
      // Every leaf gets name, IpAddress, type and a "<name> msg" message before its own keys.
      Keys lkeys{{"name", leaf.name}, {"IpAddress", leaf.ip}, {"type", std::to_string(leaf.type)},
                 {"message", leaf.name + " msg"}};
      for (const auto& kv : leaf.keys) lkeys.push_back(kv);
      Section(out, LeafPath(group.name, leaf), lkeys);
    }
  }
  // Extra sections come after all generated ones, in the map's sorted order; a name already used
  // produces a second section with the same header.
  for (const auto& [name, keys] : extra) Section(out, name, keys);
  return out;
}

namespace {

TreeBuilder OneGroup() {
  TreeBuilder t;
  t.SetRootKey("report_wait", "2");
  TreeGroup& g = t.AddGroup("GroupA");
  g.settings = {{"SendIp", "192.168.10.255"}, {"Port", "6100"}, {"Security", "alphaCode"},
                {"Communtiy", "pubA"}, {"SnmpErrorShutdown", "Y"}, {"SnmpErrorTime", "90"}};
  g.folder_keys = {{"MinNeed00", "2"}};
  g.leaves = {
      {"srva", "192.168.10.1", 1, 0, {{"Cluster", "0"}, {"BoxID", "1"}, {"SlotID", "2"}}},
      {"clia", "192.168.10.2", 2, 0, {{"Clinux", "1"}, {"Oldlinux", "1"}}},
      {"upsa1", "192.168.10.101", 0, 0,
       {{"HighTransferVolt", "110"}, {"LowTransferVolt", "80"}, {"ConfigAlarm", "2"},
        {"Sensitivity", "4"}, {"TestDiagnosticSchedule", "3"}, {"MinReturnCapacity", "15"},
        {"PowerFailWatchTime", "30"}, {"AutoReturn", "1"}}},
      {"upsa2", "192.168.10.102", 0, 0, {{"PowerFailWatchTime", "40"}}},
  };
  return t;
}

TreeBuilder TwoGroups() {
  TreeBuilder t = OneGroup();
  TreeGroup& a = t.AddGroup("GroupB");
  a.settings = {{"Security", "betaCode"}};
  a.leaves = {
      {"srvb", "192.168.20.1", 1, 0, {}},
      {"upsb1", "192.168.20.101", 0, 0, {{"PowerFailWatchTime", "50"}}},
      {"devb1", "192.168.20.201", 3, 0, {{"WarmUpTime", "30"}, {"WarmUpNumber", "2"}}},
  };
  return t;
}

// Takes two numbers even when the format uses one, and the unused one is ignored:
// Numbered("Group%02d", 3, 0) gives "Group03".
std::string Numbered(const char* format, int a, int b) {
  char buf[48];
  snprintf(buf, sizeof buf, format, a, b);
  return buf;
}

TreeLeaf FullSetUps(int g, int u) {
  // UPS u of group g is named like ups0305 and sits at 10.20.g.(101+u).
  return {Numbered("ups%02d%02d", g, u), Numbered("10.20.%d.%d", g, 101 + u), 0, 0,
          {{"HighTransferVolt", "110"}, {"LowTransferVolt", "85"}, {"Sensitivity", "3"},
           {"ConfigAlarm", "1"}, {"ConfigAlarmTimer", "30"}, {"MinReturnCapacity", "15"},
           {"LowBatteryRunTime", "120"}, {"BattExhaustThresh", "5"},
           {"TestDiagnosticSchedule", "2"}, {"PowerFailWatchTime", "30"},
           {"ShutoffDelay", "90"}, {"ReturnDelay", "0"}}};
}

TreeLeaf FullSetServer(int g, int s) {
  // Slot 0 is the control terminal (type 1, "srvGGc"), and slots 1..9 are linked terminals (type
  // 2) at 10.10.g.(1+s).
  const bool control = s == 0;
  TreeLeaf leaf{control ? Numbered("srv%02dc", g, 0) : Numbered("srv%02d%02d", g, s),
                Numbered("10.10.%d.%d", g, 1 + s), control ? 1 : 2, 0,
                {{"BoxID", "1"}, {"SlotID", std::to_string(s)}, {"OS", "Linux"},
                 {"IP[0]", Numbered("10.10.%d.%d", g, 1 + s)},
                 {"SubNetMask[0]", "255.255.255.0"}}};
  // Only linked terminals get Clinux and Oldlinux, and these are placed first among their keys.
  if (!control) leaf.keys.insert(leaf.keys.begin(), {{"Clinux", "1"}, {"Oldlinux", "0"}});
  return leaf;
}

}  // namespace

std::string FullSetTree() {
  TreeBuilder t;
  t.SetRootKey("report_wait", "1");
  // With 13 groups, group 12's slot 0 yields "srv12c", the last control terminal, which matches
  // kFullSetSelf.
  for (int g = 0; g < 13; ++g) {
    TreeGroup& group = t.AddGroup(Numbered("Group%02d", g, 0));
    group.settings = {{"SendIp", Numbered("10.10.%d.255", g, 0)}, {"Port", "6000"},
                      {"Security", Numbered("code%02d", g, 0)}, {"Communtiy", "public"},
                      {"SnmpErrorShutdown", "N"}, {"SnmpErrorTime", "60"}};
    group.folder_keys = {{"MinNeed00", "1"}};
    for (int s = 0; s < 10; ++s) group.leaves.push_back(FullSetServer(g, s));
    for (int u = 0; u < 10; ++u) group.leaves.push_back(FullSetUps(g, u));
  }
  return t.Ini();
}

const std::vector<std::string>& FixtureNames() {
  static const std::vector<std::string> names{"one_group", "two_groups", "subordinate"};
  return names;
}

std::string FixtureTree(const std::string& name) {
  if (name == "one_group") return OneGroup().Ini();
  if (name == "two_groups") return TwoGroups().Ini();
  if (name == "subordinate") {
    // What the console sends a subordinate server before it knows its group:
    // a root and an empty network node.
    return "[\\]\nreport_wait=1\n\n[\\\\network]\n\n";
  }
  // An unknown name yields an empty string, not an error.
  return "";
}

}  // namespace tarvex::test
