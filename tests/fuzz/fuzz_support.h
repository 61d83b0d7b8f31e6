// fuzz_support.h - what every libFuzzer harness of the suite shares: a
// private install root for the run (removed when the process ends), so no
// harness ever writes below the real install root, and whole-file reads and
// writes of the files a harness feeds its code.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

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

// Replaces the file at `path` with `bytes`; a harness that cannot set up its
// input has nothing to test, so it aborts.
inline void WriteFileOrAbort(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    abort();
  }
  close(fd);
}

// The whole file at `path`; "" when there is none.
inline std::string ReadFileOrEmpty(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace tarvex::fuzz
