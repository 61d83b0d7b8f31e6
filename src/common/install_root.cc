/*
 * Resolves the install root, in order: an override stored by SetInstallRoot under g_root_mu, then
 * TARVEX_ROOT when it is absolute, then the default. InstallPath, DataDir and DataPath build every
 * path on that result.
 */
#include "install_root.h"

#include <cstdlib>
#include <mutex>

namespace tarvex {
namespace {

std::mutex g_root_mu;
std::string g_root_override;  // guarded by g_root_mu

// Strips only while more than one character remains, so "/opt/x//" becomes "/opt/x" and "/" stays
// "/".
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string InstallRoot() {
  {
    std::lock_guard<std::mutex> lock(g_root_mu);
    if (!g_root_override.empty()) return g_root_override;
  }
  const char* env = std::getenv(kInstallRootEnv);
  // An empty or relative value falls through to the default.
  if (env != nullptr && env[0] == '/') return StripTrailingSlashes(env);
  return kDefaultInstallRoot;
}

void SetInstallRoot(std::string_view root) {
  std::lock_guard<std::mutex> lock(g_root_mu);
  g_root_override = StripTrailingSlashes(std::string(root));
}

std::string InstallPath(std::string_view rel) {
  std::string path = InstallRoot();
  path += '/';
  path += rel;
  return path;
}

std::string DataDir() { return InstallPath("data"); }

std::string DataPath(std::string_view rel) {
  std::string path = DataDir();
  path += '/';
  path += rel;
  return path;
}

}  // namespace tarvex
