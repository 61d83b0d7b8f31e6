// inifile_io.cc - profile-string reads and whole-file rewrites of INI files.
// Compiled once per deliverable with TARVEX_INI_LIBRARY_RULES selecting the
// key rule and what a NULL value means (see inifile_io.h).
#include "inifile_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "install_root.h"
#include "mutex_sites.h"
#include "mutex_wrappers.h"
#include "vesk_log.h"

#ifndef TARVEX_INI_LIBRARY_RULES
#error "TARVEX_INI_LIBRARY_RULES must be 0 (daemon rules) or 1 (library rules)"
#endif

extern "C" {
TARVEX_EXPORT pthread_mutex_t g_hLocalIniFileMutex = PTHREAD_MUTEX_INITIALIZER;
}

namespace tarvex {
namespace {

constexpr bool kLibraryRules = TARVEX_INI_LIBRARY_RULES != 0;
constexpr const char kTempPrefix[] = "_um";

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }
bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// The next line of text starting at *pos, with its LF (the last line may
// lack one); false at the end.
bool NextLine(std::string_view text, size_t* pos, std::string_view* line) {
  if (*pos >= text.size()) return false;
  const size_t nl = text.find('\n', *pos);
  const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
  *line = text.substr(*pos, end - *pos);
  *pos = end;
  return true;
}

// A header of `section`: '[' first, and the first word (ended by a blank, a
// tab, CR or LF) is exactly "[section]" regardless of case.
bool IsAppName(std::string_view line, std::string_view section) {
  if (line.empty() || line[0] != '[') return false;
  size_t end = 0;
  while (end < line.size() && !IsBlankOrTab(line[end]) && !IsLineEnd(line[end])) ++end;
  const std::string_view word = line.substr(0, end);
  if (word.size() != section.size() + 2 || word.back() != ']') return false;
  return strncasecmp(word.data() + 1, section.data(), section.size()) == 0;
}

// The key text of a key line (a line holding '='), with `eq` its first '='.
// Daemon rules: everything before the first blank, the '=' counting as one.
// Library rules: the first word delimited by blanks, tabs and line ends, the
// '=' counting as a blank.
std::string_view KeyText(std::string_view line, size_t eq) {
  if (!kLibraryRules) {
    const size_t blank = line.find(' ');
    return line.substr(0, blank < eq ? blank : eq);
  }
  auto delimits = [&](size_t i) {
    return i == eq || IsBlankOrTab(line[i]) || IsLineEnd(line[i]);
  };
  size_t begin = 0;
  while (begin < line.size() && delimits(begin)) ++begin;
  size_t end = begin;
  while (end < line.size() && !delimits(end)) ++end;
  return line.substr(begin, end - begin);
}

// True when `line` is a key line for `key`; *value gets the text after the
// '=' without its line end (LF, CR LF or LF CR), trailing blanks kept.
bool GetKeyName(std::string_view line, std::string_view key, std::string_view* value) {
  if (line.empty()) return false;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  if (KeyText(line, eq) != key) return false;
  std::string_view v = line.substr(eq + 1);
  for (int i = 0; i < 2 && !v.empty() && IsLineEnd(v.back()); ++i) v.remove_suffix(1);
  *value = v;
  return true;
}

// Whole file into *text. A missing file is empty and sets *missing.
bool ReadWholeFile(const char* path, std::string* text, bool* missing) {
  text->clear();
  *missing = false;
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    if (errno != ENOENT) return false;
    *missing = true;
    return true;
  }
  char buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

// The first value of `key` in the first `section` of the file, or nothing.
std::optional<std::string> LookUp(const char* path, std::string_view section,
                                  std::string_view key) {
  std::string text;
  bool missing = false;
  if (!ReadWholeFile(path, &text, &missing) || missing) return std::nullopt;
  size_t pos = 0;
  std::string_view line;
  while (NextLine(text, &pos, &line)) {
    if (IsAppName(line, section)) break;
  }
  while (NextLine(text, &pos, &line)) {
    if (line[0] == '[') return std::nullopt;  // any '[' line ends the section
    std::string_view value;
    if (GetKeyName(line, key, &value)) {
      while (!value.empty() && IsBlankOrTab(value.front())) value.remove_prefix(1);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string KeyLine(std::string_view key, std::string_view value) {
  // Values reach these files from network messages: a line end inside one
  // would add lines of the sender's choosing.
  const size_t cut = value.find_first_of("\r\n");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  std::string line;
  line.reserve(key.size() + value.size() + 2);
  line.append(key).append("=").append(value).append("\n");
  return line;
}

// The file text with one key set (value) or deleted (no value): every
// matching line of every occurrence of the section replaced or dropped, a
// missing key added at the end of the first occurrence, a missing section
// appended. Lines not touched keep their bytes.
std::string ApplyKey(std::string_view text, std::string_view section, std::string_view key,
                     const std::optional<std::string_view>& value) {
  const std::string key_line = value ? KeyLine(key, *value) : std::string();
  std::string out;
  out.reserve(text.size() + key_line.size() + section.size() + 4);
  bool in_section = false;
  bool seen = false;
  bool written = false;
  size_t pos = 0;
  std::string_view line;
  while (NextLine(text, &pos, &line)) {
    if (!in_section) {
      out.append(line);
      if (IsAppName(line, section)) in_section = seen = true;
      continue;
    }
    if (line[0] == '[') {
      if (!written && value) out.append(key_line);
      written = true;
      in_section = false;
      // This line is copied as plain text even when it repeats the section
      // header: the lines under it are left alone.
      out.append(line);
      continue;
    }
    std::string_view old_value;
    if (GetKeyName(line, key, &old_value)) {
      if (value) out.append(key_line);
      written = true;
      continue;
    }
    out.append(line);
  }
  if (value && in_section && !written) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out.append(key_line);
  }
  if (value && !seen) {
    out.append("\n[").append(section).append("]\n").append(key_line);
  }
  return out;
}

// Replaces the file at `path` with `text` through a temporary file in the
// same directory and rename(2), so no reader ever sees a half-written file.
bool ReplaceFile(const char* path, const std::string& text) {
  const char* slash = strrchr(path, '/');
  const std::string dir = slash == nullptr ? std::string(".")
                          : slash == path ? std::string("/")
                                          : std::string(path, slash - path);
  char tmp[260];
  if (GetTempFileName(dir.c_str(), kTempPrefix, 0, tmp) == 0) return false;
  bool ok = false;
  const int fd = open(tmp, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    ok = true;
    size_t done = 0;
    while (ok && done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) ok = false;
  }
  if (ok && rename(tmp, path) == 0) return true;
  unlink(tmp);
  return false;
}

// Section and key names end up as whole lines of the file.
bool IsValidName(const char* name) { return name != nullptr && strpbrk(name, "\r\n") == nullptr; }

bool WriteKeys(const char* path, const std::vector<IniBatch::Entry>& entries) {
  std::string text;
  bool missing = false;
  if (!ReadWholeFile(path, &text, &missing)) return false;
  std::string result = text;
  for (const IniBatch::Entry& e : entries) {
    std::optional<std::string_view> value;
    if (!e.remove) value = e.value;
    result = ApplyKey(result, e.section, e.key, value);
  }
  // Deleting from a file that does not exist leaves it not existing.
  if (missing && result.empty()) return true;
  return ReplaceFile(path, result);
}

std::string FullPath(const char* file) { return DataPath(file == nullptr ? "" : file); }

}  // namespace

void IniBatch::Set(const char* section, const char* key, const char* value) {
  if (!IsValidName(section) || !IsValidName(key)) return;
  if (value == nullptr && kLibraryRules) return;  // the libraries never delete
  Entry e;
  e.section = section;
  e.key = key;
  e.remove = value == nullptr;
  if (value != nullptr) e.value = value;
  entries_.push_back(std::move(e));
}

bool IniBatch::Apply(const std::string& path) const {
  if (entries_.empty()) return true;
  return WriteKeys(path.c_str(), entries_);
}

bool IniBatch::ApplyConfigFile(const char* file) const {
  if (file == nullptr) return false;
  PavyrMutexLock lock(&g_hLocalIniFileMutex, mutex_site::kIniWrite);
  FileCheck(file);
  return Apply(FullPath(file));
}

}  // namespace tarvex

extern "C" {

int GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                            char* out, int size, const char* path) {
  if (out == nullptr || size <= 0) return 0;
  std::optional<std::string> value;
  if (section != nullptr && key != nullptr && path != nullptr) {
    value = tarvex::LookUp(path, section, key);
  }
  if (value) {
    const size_t n = value->size() < static_cast<size_t>(size) ? value->size()
                                                               : static_cast<size_t>(size) - 1;
    memcpy(out, value->data(), n);
    out[n] = '\0';
    return static_cast<int>(n);
  }
  // Not found: the default, and a length that does not tell its size.
  const char* def = default_value == nullptr ? "" : default_value;
  const size_t n = strnlen(def, static_cast<size_t>(size) - 1);
  memcpy(out, def, n);
  out[n] = '\0';
  out[size - 1] = '\0';
  return size - 1;
}

int GetPrivateProfileInt(const char* section, const char* key, int default_value,
                         const char* path) {
  if (section == nullptr || key == nullptr || path == nullptr) return default_value;
  const std::optional<std::string> value = tarvex::LookUp(path, section, key);
  if (!value) return default_value;
  const char* p = value->c_str();
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long n = 0;
  bool any = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    any = true;
    n = n * 10 + (*p - '0');
    if (n > INT_MAX) return 0;  // out of range reads as no number
  }
  if (!any || negative) return 0;
  return static_cast<int>(n);
}

int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const char* path) {
  if (section == nullptr || key == nullptr || path == nullptr) return 0;
  if (value == nullptr && tarvex::kLibraryRules) return 0;
  if (!tarvex::IsValidName(section) || !tarvex::IsValidName(key)) return 0;
  tarvex::IniBatch::Entry e;
  e.section = section;
  e.key = key;
  e.remove = value == nullptr;
  if (value != nullptr) e.value = value;
  return tarvex::WriteKeys(path, {e}) ? 1 : 0;
}

void FileCheck(const char* file) {
  if (file == nullptr) return;
  const std::string path = tarvex::FullPath(file);
  struct stat st;
  char msg[320];
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      const int err = errno;
      snprintf(msg, sizeof msg, "[%s] stat err... ", file);
      VeskLocalLog(msg, err);
    }
    return;
  }
  // An empty file reads as missing and is made afresh by the next write.
  if (S_ISREG(st.st_mode) && st.st_size == 0) {
    snprintf(msg, sizeof msg, "[%s]delete...", file);
    VeskLocalLog(msg, 0);
    unlink(path.c_str());
  }
}

int ReadConfigFileEx2(const char* file, const char* section, const char* key, char* value) {
  if (value == nullptr) return 0;
  strcpy(value, INI_DEFAULT_MARKER);
  if (file == nullptr) return INI_VALUE_SIZE - 1;
  const std::string path = tarvex::FullPath(file);
  return GetPrivateProfileString(section, key, INI_DEFAULT_MARKER, value, INI_VALUE_SIZE,
                                 path.c_str());
}

int ReadConfigFileEx3(const char* file, const char* section, const char* key, char* value) {
  FileCheck(file);
  return ReadConfigFileEx2(file, section, key, value);
}

int ReadConfigFileEx(const char* file, const char* section, const char* key, char* value) {
  PavyrMutexLock lock(&g_hLocalIniFileMutex, mutex_site::kIniRead);
  FileCheck(file);
  ReadConfigFileEx2(file, section, key, value);
  return 0;
}

int WriteConfigFileEx2(const char* file, const char* section, const char* key,
                       const char* value) {
  if (file == nullptr) return 0;
  const std::string path = tarvex::FullPath(file);
  return WritePrivateProfileString(section, key, value, path.c_str());
}

int WriteConfigFileEx3(const char* file, const char* section, const char* key,
                       const char* value) {
  FileCheck(file);
  return WriteConfigFileEx2(file, section, key, value);
}

int WriteConfigFileEx(const char* file, const char* section, const char* key,
                      const char* value) {
  PavyrMutexLock lock(&g_hLocalIniFileMutex, mutex_site::kIniWrite);
  FileCheck(file);
  WriteConfigFileEx2(file, section, key, value);
  return 0;
}

}  // extern "C"
