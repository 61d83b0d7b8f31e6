// ring_log.cc - one record per call: open, read the header, write the
// record and the new header, close. Nothing is buffered between records so
// writers in other processes see each record at once.
#include "ring_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "clock.h"

namespace tarvex {
namespace {

constexpr int kTimeFieldLength = 19;   // "YYYY/MM/DD hh:mm:ss"
constexpr int kValueFieldLength = 11;  // " [%08x]"

int PrefixLength(const RingLogFormat& format) {
  if (format.prefix == nullptr) return 0;
  size_t len = strnlen(format.prefix, kRingTextWidth);
  return static_cast<int>(len);
}

int MessageWidth(const RingLogFormat& format) { return kRingTextWidth - PrefixLength(format); }

bool WriteAll(int fd, const char* data, size_t len, off_t offset) {
  while (len > 0) {
    ssize_t n = pwrite(fd, data, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Opens the log for update, creating it with the writer's own header when
// it is missing. A file another writer created in between is simply used.
int OpenForUpdate(const std::string& path, const RingLogFormat& format) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) return fd;
  int created = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (created < 0 && errno != EEXIST) return -1;
  if (created >= 0) {
    const char* header = format.new_file_header ? format.new_file_header : "";
    bool ok = WriteAll(created, header, strlen(header), 0);
    close(created);
    if (!ok) return -1;
  }
  return open(path.c_str(), O_RDWR | O_CLOEXEC);
}

int TwoDigits(int v) { return ((v % 100) + 100) % 100; }

}  // namespace

int RingRecordLength(const RingLogFormat& format) {
  int len = kTimeFieldLength + PrefixLength(format) + 1 + MessageWidth(format) + 1;
  if (format.value_field) len += kValueFieldLength;
  return len;
}

uint32_t ClampRingSize(uint32_t n, const RingLogFormat& format) {
  if (format.wrap_factor == 0) return n;
  // Every header value lies below the wrap point, so a wrap point of at
  // most 10^8 keeps the header within eight digits.
  const int64_t max_n = (kRingMaxHeaderValue + 1) / format.wrap_factor;
  return static_cast<int64_t>(n) > max_n ? static_cast<uint32_t>(max_n) : n;
}

int64_t RingNextOffset(const char* header_text, int record_length, int64_t wrap_point) {
  if (header_text == nullptr || record_length <= 0) return 0;
  char digits[kRingHeaderSize] = {};
  // Only the eight header digits count; whatever follows belongs to a record.
  strncpy(digits, header_text, kRingHeaderSize - 1);
  char* end = nullptr;
  long long value = strtoll(digits, &end, 10);
  if (end == digits) return 0;
  if (value < 0 || value % record_length != 0 || value >= wrap_point) return 0;
  return value;
}

void RingFormatRecord(const RingLogFormat& format, const struct tm& when, const char* msg,
                      uint32_t value, char* out) {
  char head[64];
  int year = (when.tm_year + 1900) % 10000;
  if (year < 0) year += 10000;
  int n = snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d", year,
                   TwoDigits(when.tm_mon + 1), TwoDigits(when.tm_mday), TwoDigits(when.tm_hour),
                   TwoDigits(when.tm_min), TwoDigits(when.tm_sec));
  if (format.value_field) {
    n += snprintf(head + n, sizeof head - static_cast<size_t>(n), " [%08x]", value);
  }
  char* p = out;
  memcpy(p, head, static_cast<size_t>(n));
  p += n;
  const int prefix_len = PrefixLength(format);
  if (prefix_len > 0) {
    memcpy(p, format.prefix, static_cast<size_t>(prefix_len));
    p += prefix_len;
  }
  *p++ = ' ';
  const int width = MessageWidth(format);
  memset(p, ' ', static_cast<size_t>(width));
  if (msg != nullptr) memcpy(p, msg, strnlen(msg, static_cast<size_t>(width)));
  p += width;
  *p = '\n';
}

bool RingLogWrite(const std::string& path, uint32_t n, const RingLogFormat& format,
                  const char* msg, uint32_t value) {
  const int record_length = RingRecordLength(format);
  const int64_t wrap_point =
      static_cast<int64_t>(format.wrap_factor) * ClampRingSize(n, format);

  char record[kRingRecordSize + kValueFieldLength];
  static_assert(sizeof record >= kTimeFieldLength + kValueFieldLength + 2 + kRingTextWidth);
  struct tm now = LocalNow();
  RingFormatRecord(format, now, msg, value, record);

  int fd = OpenForUpdate(path, format);
  if (fd < 0) return false;

  char header[kRingHeaderSize] = {};
  ssize_t got;
  do {
    got = pread(fd, header, kRingHeaderSize - 1, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) got = 0;
  header[got] = '\0';
  const int64_t offset = RingNextOffset(header, record_length, wrap_point);

  bool ok = WriteAll(fd, record, static_cast<size_t>(record_length), kRingHeaderSize + offset);
  if (ok) {
    int64_t next = offset + record_length;
    if (next >= wrap_point || next > kRingMaxHeaderValue) next = 0;
    char new_header[32];
    snprintf(new_header, sizeof new_header, "%08lld\n", static_cast<long long>(next));
    ok = WriteAll(fd, new_header, kRingHeaderSize, 0);
  }
  close(fd);
  return ok;
}

}  // namespace tarvex
