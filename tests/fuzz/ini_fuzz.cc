// ini_fuzz.cc - libFuzzer harness of the INI-file layer: reads of any file,
// and a write into it. velkor_ini_fuzz.cc builds the same harness with the
// libraries' key rule.
//
// Input: one selector byte, then NUL-separated parts: the file's text, a
// section, a key, a value and a second key. The file is read by the
// profile call, by ReadConfigFileEx (relative to the data directory) and
// by IniView; then the key is written (or, with selector bit 0, deleted)
// and read again.
// Checks: the three reads answer alike; a write that succeeded reads back
// as its value (cut at a line end, leading blanks and tabs skipped, as a
// read returns it) and a delete as the default; another key of the same
// section keeps its value; a write that changes nothing leaves the file's
// bytes alone.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "inifile_io.h"
#include "install_root.h"

namespace {

constexpr char kFile[] = "fuzz.ini";
constexpr int kOut = INI_VALUE_SIZE;

std::string Path() { return tarvex::DataPath(kFile); }

void WriteText(const std::string& text) { tarvex::fuzz::WriteFileOrAbort(Path(), text); }

std::string ReadText() { return tarvex::fuzz::ReadFileOrEmpty(Path()); }

// GetPrivateProfileString's answer: its result and the text.
struct Read {
  int length;
  std::string text;
  bool operator==(const Read&) const = default;
};

Read Profile(const char* section, const char* key) {
  char out[kOut] = {};
  const int n = GetPrivateProfileString(section, key, "<none>", out, kOut, Path().c_str());
  if (memchr(out, '\0', kOut) == nullptr) abort();
  return {n, out};
}

Read Viewed(const tarvex::IniView& view, const char* section, const char* key) {
  char out[kOut] = {};
  const int n = view.GetString(section, key, "<none>", out, kOut);
  if (memchr(out, '\0', kOut) == nullptr) abort();
  return {n, out};
}

std::string Config(const char* section, const char* key) {
  char value[INI_VALUE_SIZE + 6] = {};
  ReadConfigFileEx(kFile, section, key, value);
  if (memchr(value, '\0', INI_VALUE_SIZE) == nullptr) abort();
  return value;
}

std::string ViewedConfig(const tarvex::IniView& view, const char* section, const char* key) {
  char value[INI_VALUE_SIZE + 6] = {};
  view.ReadConfig(section, key, value);
  if (memchr(value, '\0', INI_VALUE_SIZE) == nullptr) abort();
  return value;
}

// What a read returns of a value written as `value`.
std::string AsRead(std::string_view value) {
  const size_t cut = value.find_first_of("\r\n");
  if (cut != std::string_view::npos) value = value.substr(0, cut);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (value.size() > static_cast<size_t>(kOut - 1)) value = value.substr(0, kOut - 1);
  return std::string(value);
}

void CheckReadsAgree(const char* section, const char* key) {
  tarvex::IniView view;
  if (!view.Load(Path())) abort();
  const Read p = Profile(section, key);
  if (!(Viewed(view, section, key) == p)) abort();
  const std::string c = Config(section, key);
  // ReadConfigFileEx removes an empty file; the view was loaded before.
  if (c != ViewedConfig(view, section, key)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  std::vector<std::string> parts;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (parts.size() < 4) {
    const size_t nul = rest.find('\0');
    parts.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) {
      rest = {};
      break;
    }
    rest.remove_prefix(nul + 1);
  }
  parts.emplace_back(rest.substr(0, rest.find('\0')));
  parts.resize(5);
  const std::string& text = parts[0];
  const char* section = parts[1].c_str();
  const char* key = parts[2].c_str();
  const char* value = (selector & 1) != 0 ? nullptr : parts[3].c_str();
  const char* other = parts[4].c_str();

  WriteText(text);
  CheckReadsAgree(section, key);
  WriteText(text);
  CheckReadsAgree(section, other);

  WriteText(text);
  const Read other_before = Profile(section, other);
  const Read before = Profile(section, key);
  const int written = WritePrivateProfileString(section, key, value, Path().c_str());
  const std::string after_text = ReadText();
  if (written == 1) {
    const Read after = Profile(section, key);
    if (value != nullptr) {
      if (after.text != AsRead(value)) abort();
    } else if (after.text != "<none>") {
      abort();  // deleted under the daemon's rules
    }
    if (parts[4] != parts[2] && !parts[4].empty() && !(Profile(section, other) == other_before)) {
      abort();
    }
    // Writing the same again changes nothing.
    if (WritePrivateProfileString(section, key, value, Path().c_str()) != 1) abort();
    if (ReadText() != after_text) abort();
  } else if (after_text != text || !(Profile(section, key) == before)) {
    abort();  // a refused write leaves the file alone
  }
  return 0;
}
