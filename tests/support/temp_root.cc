/*
 * Makes a temporary install root with a data directory, publishes it through both the
 * kInstallRootEnv variable and SetInstallRoot, and removes it on destruction. Write, Read and
 * Exists take paths relative to that root; ReadFile and WriteFile do the file work.
 */
#include "temp_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "install_root.h"

namespace tarvex::test {

TempRoot::TempRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tarvex-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  std::filesystem::create_directories(path_ + "/data");
  setenv(kInstallRootEnv, path_.c_str(), 1);
  SetInstallRoot(path_);
}

// The root is withdrawn before the tree is removed, and removal errors are swallowed so the
// destructor never throws.
TempRoot::~TempRoot() {
  SetInstallRoot("");
  unsetenv(kInstallRootEnv);
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void TempRoot::Write(std::string_view rel, std::string_view content) const {
  WriteFile(Path(rel), content);
}

std::string TempRoot::Read(std::string_view rel) const { return ReadFile(Path(rel)); }

bool TempRoot::Exists(std::string_view rel) const { return std::filesystem::exists(Path(rel)); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // A missing file reads as an empty string.
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::path p(path);
  // Missing parent directories are created first; existing content is replaced.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace tarvex::test
