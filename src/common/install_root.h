// install_root.h - the one place every absolute path of the system comes from.
// Owns: the install root ("/usr/local/KELVAN" unless overridden).
// Threads: read from any thread; SetInstallRoot only before threads start.
// Errors: none; an empty override falls back to the default.
//
// The override order is: SetInstallRoot() in this copy of the layer, then the
// environment variable TARVEX_ROOT (so a library loaded into a test process,
// which has its own copy of this layer, follows the test too), then the
// default. Sandboxed daemons and every test point the root at a temporary
// directory; nothing in a test may touch the real install root.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

inline constexpr const char kDefaultInstallRoot[] = "/usr/local/KELVAN";
inline constexpr const char kInstallRootEnv[] = "TARVEX_ROOT";

// The install root without a trailing slash.
std::string InstallRoot();
// Overrides the root for this copy of the layer; "" restores env/default.
void SetInstallRoot(std::string_view root);

// root + "/" + rel
std::string InstallPath(std::string_view rel);
// root + "/data"
std::string DataDir();
// root + "/data/" + rel
std::string DataPath(std::string_view rel);

}  // namespace tarvex
