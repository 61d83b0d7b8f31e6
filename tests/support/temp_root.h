// temp_root.h - a private install root for one test.
// Creates <tmp>/tarvex-XXXXXX with data/ inside, points this process's copy
// of the install root and the TARVEX_ROOT variable (read by libraries and
// child processes) at it, and removes the whole tree when it goes away.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view rel) const { return path_ + "/" + std::string(rel); }
  std::string DataPath(std::string_view rel) const { return path_ + "/data/" + std::string(rel); }

  // Writes a file (relative to the root), creating its directories.
  void Write(std::string_view rel, std::string_view content) const;
  // Reads a whole file (relative to the root); "" when missing.
  std::string Read(std::string_view rel) const;
  bool Exists(std::string_view rel) const;

 private:
  std::string path_;
};

// Whole-file helpers for absolute paths.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);

}  // namespace tarvex::test
