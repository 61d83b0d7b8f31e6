// fuzz_support.h - what every libFuzzer harness of the suite shares: a
// private install root for the run (removed when the process ends), so no
// harness ever writes below the real install root.
#pragma once

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "install_root.h"

namespace tarvex::fuzz {

inline std::string& RootPath() {
  static std::string path;
  return path;
}

inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

inline void RemoveRoot() {
  if (!RootPath().empty()) nftw(RootPath().c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Creates <tmp>/tarvex-fuzz-XXXXXX with data/ inside and points the install
// root (and TARVEX_ROOT) at it.
inline void UsePrivateRoot() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tarvex-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  RootPath() = pattern;
  std::string data = pattern + "/data";
  if (mkdir(data.c_str(), 0755) != 0) abort();
  setenv(kInstallRootEnv, pattern.c_str(), 1);
  SetInstallRoot(pattern);
  atexit(RemoveRoot);
}

}  // namespace tarvex::fuzz
