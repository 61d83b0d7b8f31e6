// inifile_io.cc - profile-string reads and whole-file rewrites of INI files.
// Compiled once per deliverable with TARVEX_INI_LIBRARY_RULES selecting the
// key rule and what a NULL value means (see inifile_io.h).
#include "inifile_io.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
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

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// The first word of a line: ended by a blank, a tab, CR or LF.
std::string_view FirstWord(std::string_view line) {
  size_t end = 0;
  while (end < line.size() && !IsBlankOrTab(line[end]) && !IsLineEnd(line[end])) ++end;
  return line.substr(0, end);
}

// A header of `section`: '[' first, and the first word is exactly
// "[section]" regardless of (ASCII) case.
bool IsAppName(std::string_view line, std::string_view section) {
  if (line.empty() || line[0] != '[') return false;
  const std::string_view word = FirstWord(line);
  if (word.size() != section.size() + 2 || word.back() != ']') return false;
  return EqualsIgnoringAsciiCase(word.substr(1, section.size()), section);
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

constexpr size_t kNoSection = std::string_view::npos;

// Where the lines of the first `section` of `text` begin (just after its
// header), or kNoSection.
size_t SectionBody(std::string_view text, std::string_view section) {
  size_t pos = 0;
  std::string_view line;
  while (NextLine(text, &pos, &line)) {
    if (IsAppName(line, section)) return pos;
  }
  return kNoSection;
}

// The first value of `key` among the section lines from `pos` on, leading
// blanks and tabs skipped.
std::optional<std::string_view> KeyValueFrom(std::string_view text, size_t pos,
                                             std::string_view key) {
  std::string_view line;
  while (NextLine(text, &pos, &line)) {
    if (line[0] == '[') return std::nullopt;  // any '[' line ends the section
    std::string_view value;
    if (GetKeyName(line, key, &value)) {
      while (!value.empty() && IsBlankOrTab(value.front())) value.remove_prefix(1);
      return value;
    }
  }
  return std::nullopt;
}

// The first value of `key` in the first `section` of the file, or nothing.
std::optional<std::string> LookUp(const char* path, std::string_view section,
                                  std::string_view key) {
  std::string text;
  bool missing = false;
  if (!ReadWholeFile(path, &text, &missing) || missing) return std::nullopt;
  const size_t body = SectionBody(text, section);
  if (body == kNoSection) return std::nullopt;
  const std::optional<std::string_view> value = KeyValueFrom(text, body, key);
  if (!value) return std::nullopt;
  return std::string(*value);
}

// What GetPrivateProfileString puts into `out` for a found value or, when
// there is none, for the default.
int CopyProfileString(const std::optional<std::string_view>& value, const char* default_value,
                      char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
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

// A display key's line as this layer writes it: the key exactly, then '='.
bool IsOwnDisplayLine(std::string_view line, std::string_view key) {
  return line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
         line[key.size()] == '=';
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

// The start of the first line at or after the line start `pos` that begins
// with '[', or the end of the text.
size_t NextBracketLine(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] == '[') return pos;
  const size_t at = text.find("\n[", pos);
  return at == std::string_view::npos ? text.size() : at + 1;
}

// The file text with one key set (value) or deleted (no value): every
// matching line of every occurrence of the section replaced or dropped, a
// missing key added at the end of the first occurrence, a missing section
// appended. Lines not touched keep their bytes.
std::string ApplyKey(std::string_view text, std::string_view section, std::string_view key,
                     const std::optional<std::string_view>& value, bool display) {
  const std::string key_line = value ? KeyLine(key, *value) : std::string();
  std::string out;
  out.reserve(text.size() + key_line.size() + section.size() + 4);
  bool in_section = false;
  bool seen = false;
  bool written = false;
  size_t pos = 0;
  std::string_view line;
  while (pos < text.size()) {
    if (!in_section) {
      // Outside the section only a line that begins with '[' can matter:
      // the lines before the next one are copied in one piece.
      const size_t next = NextBracketLine(text, pos);
      out.append(text.substr(pos, next - pos));
      pos = next;
      if (!NextLine(text, &pos, &line)) break;
      out.append(line);
      if (IsAppName(line, section)) in_section = seen = true;
      continue;
    }
    NextLine(text, &pos, &line);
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
    const bool match = display ? IsOwnDisplayLine(line, key) : GetKeyName(line, key, &old_value);
    if (match) {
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

// Why a section or key name is refused, or nullptr. A name the reader can
// never match back would make every write of it add another copy: the
// header word ends at a blank or tab; the key text ends at the first '=' and
// at a blank (a tab too under the library rules); a line that begins with
// '[' ends the section instead of being a key line; an empty key would take
// over the lines of other keys (daemon rules) or never be found (library
// rules). Line breaks would add lines of their own. Section names holding
// '[' or ']' elsewhere, or no text at all, read back and are kept.
// Display keys (IniBatch::SetDisplayKey) are matched by their exact text and
// so may hold blanks and '='.
const char* NameFault(const char* section, const char* key, bool display) {
  if (strpbrk(section, "\r\n") != nullptr) return "line break in section";
  if (strpbrk(section, " \t") != nullptr) return "blank in section";
  if (strpbrk(key, "\r\n") != nullptr) return "line break in key";
  if (key[0] == '\0') return "empty key";
  if (key[0] == '[') return "key starts with [";
  if (display) return nullptr;
  if (strchr(key, '=') != nullptr) return "= in key";
  if (strchr(key, ' ') != nullptr) return "blank in key";
  if (kLibraryRules && strchr(key, '\t') != nullptr) return "tab in key";
  return nullptr;
}

// One log line for a refused write; `where` names the file.
bool AcceptName(const char* where, const char* section, const char* key, bool display) {
  const char* fault = NameFault(section, key, display);
  if (fault == nullptr) return true;
  char msg[200];
  snprintf(msg, sizeof msg, "[%.40s] refused, %s [%.40s][%.60s]", where, fault, section, key);
  for (char* p = msg; *p != '\0'; ++p) {
    if (*p == '\r' || *p == '\n') *p = ' ';
  }
  VeskLocalLog(msg, 0);
  return false;
}

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

bool WriteKeys(const char* path, const std::vector<IniBatch::Entry>& entries) {
  std::string text;
  bool missing = false;
  if (!ReadWholeFile(path, &text, &missing)) return false;
  std::string result = text;
  for (const IniBatch::Entry& e : entries) {
    std::optional<std::string_view> value;
    if (!e.remove) value = e.value;
    result = ApplyKey(result, e.section, e.key, value, e.display);
  }
  // Deleting from a file that does not exist leaves it not existing, and a
  // write that changes nothing (a key deleted that was not there, a value
  // written again) leaves the file as it is.
  if (missing ? result.empty() : result == text) return true;
  return ReplaceFile(path, result);
}

std::string FullPath(const char* file) { return DataPath(file == nullptr ? "" : file); }

}  // namespace

bool IniView::Load(const std::string& path) {
  text_.clear();
  sections_.clear();
  bool missing = false;
  std::string text;
  if (!ReadWholeFile(path.c_str(), &text, &missing)) return false;  // reads as missing
  text_ = std::move(text);
  // Each header word "[name]" under its name without case; the first header
  // of a name is the one the file reader finds (IsAppName compares the same
  // word the same way).
  size_t pos = 0;
  std::string_view line;
  while (NextLine(text_, &pos, &line)) {
    if (line[0] != '[') continue;
    const std::string_view word = FirstWord(line);
    if (word.size() < 2 || word.back() != ']') continue;
    std::string name(word.substr(1, word.size() - 2));
    for (char& c : name) c = AsciiLower(c);
    sections_.emplace(std::move(name), pos);
  }
  return true;
}

bool IniView::LoadConfigFile(const char* file) {
  if (file == nullptr) {
    text_.clear();
    sections_.clear();
    return false;
  }
  PavyrMutexLock lock(&g_hLocalIniFileMutex, mutex_site::kIniRead);
  FileCheck(file);
  return Load(FullPath(file));
}

std::optional<std::string_view> IniView::Find(std::string_view section,
                                              std::string_view key) const {
  std::string name(section);
  for (char& c : name) c = AsciiLower(c);
  const auto it = sections_.find(name);
  if (it == sections_.end()) return std::nullopt;
  return KeyValueFrom(text_, it->second, key);
}

int IniView::GetString(const char* section, const char* key, const char* default_value,
                       char* out, int size) const {
  std::optional<std::string_view> value;
  if (section != nullptr && key != nullptr) value = Find(section, key);
  return CopyProfileString(value, default_value, out, size);
}

int IniView::ReadConfig(const char* section, const char* key, char* value) const {
  if (value == nullptr) return 0;
  strcpy(value, INI_DEFAULT_MARKER);
  return GetString(section, key, INI_DEFAULT_MARKER, value, INI_VALUE_SIZE);
}

bool IniBatch::Set(const char* section, const char* key, const char* value) {
  return Add(section, key, value, false);
}

bool IniBatch::SetDisplayKey(const char* section, const char* key, const char* value) {
  if (value == nullptr) return false;
  return Add(section, key, value, true);
}

bool IniBatch::Add(const char* section, const char* key, const char* value, bool display) {
  if (section == nullptr || key == nullptr) return false;
  if (!AcceptName("batch", section, key, display)) return false;
  if (value == nullptr && kLibraryRules) return false;  // the libraries never delete
  Entry e;
  e.section = section;
  e.key = key;
  e.remove = value == nullptr;
  if (value != nullptr) e.value = value;
  e.display = display;
  entries_.push_back(std::move(e));
  return true;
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
  std::optional<std::string_view> found;
  if (value) found = *value;
  return tarvex::CopyProfileString(found, default_value, out, size);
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
  if (!tarvex::AcceptName(tarvex::BaseName(path), section, key, false)) return 0;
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

namespace tarvex {

bool IniReadKey(const char* file, const char* section, const char* key, std::string* out) {
  char value[INI_VALUE_SIZE + 1] = {};
  ReadConfigFileEx(file, section, key, value);
  value[INI_VALUE_SIZE] = '\0';
  if (strcmp(value, INI_DEFAULT_MARKER) == 0) {
    out->clear();
    return false;
  }
  *out = value;
  return true;
}

}  // namespace tarvex
