// tree_builder.h - writes network trees (yr_e_net.ini) the way the
// management console lays them out, for the linked-set tests: a root, the
// network node, group folders with their settings node, the kind folders
// (EUC-JP names) and the leaves.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::test {

using Keys = std::vector<std::pair<std::string, std::string>>;

struct TreeLeaf {
  std::string name;
  std::string ip;
  int type = 0;          // 0 UPS, 1 control, 2 linked terminal, 3..31 device
  int folder_number = 0;  // devices of type 4..31: "連動装置NN" folder
  Keys keys;             // further keys of the leaf
};

struct TreeGroup {
  std::string name;
  Keys settings;         // keys of the "<group>\<group>" settings node
  Keys folder_keys;      // keys of the group folder (MinNeedNN)
  std::vector<TreeLeaf> leaves;
};

class TreeBuilder {
 public:
  TreeGroup& AddGroup(const std::string& name);
  void SetRootKey(const std::string& key, const std::string& value);
  // The INI text, EUC-JP kind folders.
  std::string Ini() const;
  // Section name of a leaf, as the tree holds it.
  static std::string LeafPath(const std::string& group, const TreeLeaf& leaf);

  // Raw sections, appended after the generated ones (for broken trees).
  std::map<std::string, Keys> extra;

 private:
  Keys root_;
  std::vector<TreeGroup> groups_;
};

// A full linked set as large as the console makes it: 13 groups of one
// control terminal, nine linked terminals and ten UPS units each (130
// servers, 130 UPS units, about 38 kB), every leaf with the keys the console
// writes. This server is kFullSetSelf, the control terminal of the last
// group, so the search for it walks the whole tree.
inline constexpr char kFullSetSelf[] = "srv12c";
std::string FullSetTree();

// The checked-in fixture trees, by name: "one_group", "two_groups",
// "subordinate".
std::string FixtureTree(const std::string& name);
const std::vector<std::string>& FixtureNames();

}  // namespace tarvex::test
