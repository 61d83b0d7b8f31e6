// tree_compare.h - a directory tree as a map of relative path to content
// ("<dir>" for directories), for comparing an install against the tree
// expected after it.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "temp_root.h"

namespace tarvex::test {

using Tree = std::map<std::string, std::string>;

// Every file and directory under `dir`, paths relative to it; the ring logs
// and their companions are left out.
inline Tree ReadTree(const std::string& dir) {
  Tree t;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    if (rel.ends_with(".log")) continue;
    t[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return t;
}

inline void WriteTree(const std::string& dir, const Tree& t) {
  for (const auto& [rel, content] : t) {
    if (content == "<dir>") {
      std::filesystem::create_directories(dir + "/" + rel);
    } else {
      WriteFile(dir + "/" + rel, content);
    }
  }
}

inline std::string Describe(const Tree& t) {
  std::string s;
  for (const auto& [rel, content] : t) s += rel + " = [" + content + "]\n";
  return s;
}

}  // namespace tarvex::test
