// reqfile_test_util.h - raw access to the request file for the tests, the
// way a client program sees it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "drasen_records.h"

namespace reqfile_test {

inline PavPcApiDataArea_t ReadRecord(const std::string& path) {
  PavPcApiDataArea_t rec;
  std::memset(&rec, 0xEE, sizeof rec);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    if (pread(fd, &rec, sizeof rec, 0) != static_cast<ssize_t>(sizeof rec)) {
      std::memset(&rec, 0xEE, sizeof rec);
    }
    close(fd);
  }
  return rec;
}

inline bool WriteRecord(const std::string& path, const PavPcApiDataArea_t& rec) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = pwrite(fd, &rec, sizeof rec, 0) == static_cast<ssize_t>(sizeof rec);
  close(fd);
  return ok;
}

// A record as a client posts it.
inline PavPcApiDataArea_t Posted(uint32_t toservice, uint32_t senddata) {
  PavPcApiDataArea_t rec{};
  rec.DataAreaSize = 48;
  rec.ServiceRunningFlag = 2;
  rec.toservice = toservice;
  rec.senddata = senddata;
  return rec;
}

}  // namespace reqfile_test
