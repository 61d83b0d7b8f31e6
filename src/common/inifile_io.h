// inifile_io.h - the INI-file layer every configuration and status file of
// the system goes through.
// Owns: g_hLocalIniFileMutex (one per deliverable) and the line rules of the
//       files; no state between calls.
// Threads: the locked calls (ReadConfigFileEx, WriteConfigFileEx) serialise
//          all access of one deliverable through g_hLocalIniFileMutex; the
//          unlocked ones (Ex2, Ex3 and the profile calls) are for code that
//          runs before the mutex exists or in a single thread.
// Errors: int results as the callers expect ("<default>" for anything
//         missing); nothing throws.
//
// File names of the ConfigFileEx calls are relative to the data directory
// (tarvex::DataDir()) and may hold a subdirectory ("UPS/UPSinfo.ini").
// A write never edits in place: the file is copied into a temporary file
// next to it with the one key replaced, deleted or added, and renamed over
// the target, so readers in other processes see the old or the new file; a
// write that changes nothing leaves the file alone. A section or key name
// the reader could never match back is refused (see
// WritePrivateProfileString). IniView answers many reads of one file from a
// single read of it.
//
// Two rule sets, chosen at compile time by TARVEX_INI_LIBRARY_RULES:
//   0 (tarvexd): the key is the text before the first blank; a NULL value
//     deletes the key.
//   1 (libvelkor, libdrasen): the key is the first blank/tab-delimited word;
//     a NULL value is refused (0, file untouched).
#pragma once

#include <pthread.h>

#include "win32_helpers.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// A read's value when the file, section or key is missing.
#define INI_DEFAULT_MARKER "<default>"
// Value buffers given to ReadConfigFileEx* hold at least this many bytes.
#define INI_VALUE_SIZE 250

extern "C" {

TARVEX_EXPORT extern pthread_mutex_t g_hLocalIniFileMutex;

// Locked read (site 1000). value gets the value or "<default>". Returns 0.
TARVEX_EXPORT int ReadConfigFileEx(const char* file, const char* section, const char* key,
                                   char* value);
// Unlocked read: the length from GetPrivateProfileString.
TARVEX_EXPORT int ReadConfigFileEx2(const char* file, const char* section, const char* key,
                                    char* value);
// FileCheck and the unlocked read.
TARVEX_EXPORT int ReadConfigFileEx3(const char* file, const char* section, const char* key,
                                    char* value);
// Locked write (site 1001). Returns 0.
TARVEX_EXPORT int WriteConfigFileEx(const char* file, const char* section, const char* key,
                                    const char* value);
// Unlocked write: 1 written, 0 not.
TARVEX_EXPORT int WriteConfigFileEx2(const char* file, const char* section, const char* key,
                                     const char* value);
// FileCheck and the unlocked write.
TARVEX_EXPORT int WriteConfigFileEx3(const char* file, const char* section, const char* key,
                                     const char* value);

TARVEX_EXPORT int GetPrivateProfileString(const char* section, const char* key,
                                          const char* default_value, char* out, int size,
                                          const char* path);
TARVEX_EXPORT int GetPrivateProfileInt(const char* section, const char* key, int default_value,
                                       const char* path);
// 1 written, 0 not. A section or key name the reader could never match back
// (a blank in either, '=' or a leading '[' in the key, an empty key, a tab in
// the key under the library rules, a line break) is refused with one log
// line and nothing written: every write of it would add another copy.
TARVEX_EXPORT int WritePrivateProfileString(const char* section, const char* key,
                                            const char* value, const char* path);
// Logs a stat failure of the (relative) file; removes it when it is empty.
TARVEX_EXPORT void FileCheck(const char* file);

}  // extern "C"

namespace tarvex {

// ReadConfigFileEx as it is (trailing blanks kept) into *out; false, with
// *out emptied, when the key or the file is missing.
bool IniReadKey(const char* file, const char* section, const char* key, std::string* out);

// One file read once, for code that reads many keys of a file that nothing
// writes meanwhile (the network tree at start-up). Every look-up answers as
// GetPrivateProfileString would have answered on the file as loaded: the
// same header rule, this deliverable's key rule, the first occurrence of a
// section, the first matching key, "<default>" and the 249-character cut of
// the ConfigFileEx reads. Writes still go through the calls above; the view
// does not see them.
// Threads: Load* like the reads above; a loaded view is read-only and may be
// read from any thread.
class IniView {
 public:
  // Reads `path` (absolute). A missing file is an empty view; a file that
  // cannot be read too, and returns false.
  bool Load(const std::string& path);
  // The locked form, as ReadConfigFileEx does it: `file` is relative to the
  // data directory; takes g_hLocalIniFileMutex (site 1000) and checks the
  // file first (an empty file is removed).
  bool LoadConfigFile(const char* file);

  // The value of `key` in `section`, leading blanks and tabs skipped, or
  // nothing. Points into the view.
  std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;
  // GetPrivateProfileString on the view.
  int GetString(const char* section, const char* key, const char* default_value, char* out,
                int size) const;
  // ReadConfigFileEx2 on the view: `value` (at least INI_VALUE_SIZE bytes)
  // gets the value or "<default>".
  int ReadConfig(const char* section, const char* key, char* value) const;

 private:
  std::string text_;
  // Section name in lower case -> where the lines of its first header begin.
  std::unordered_map<std::string, size_t> sections_;
};

// Many keys of one file written with a single rewrite of the file, under the
// same line rules as WritePrivateProfileString (each key as if written alone,
// in the order added). Apply is not locked; ApplyConfigFile is.
class IniBatch {
 public:
  // A NULL value deletes the key (daemon rules) or is skipped (library rules).
  // A name the reader could never match back is refused (logged, false).
  bool Set(const char* section, const char* key, const char* value);
  // A key written for readers outside this layer (the console's view of the
  // status file), whose text may hold blanks and '=' that this layer's key
  // rule cannot match: its line is found again by its exact "key=" text, so
  // a later write replaces it instead of adding another copy. No delete.
  bool SetDisplayKey(const char* section, const char* key, const char* value);
  bool empty() const { return entries_.empty(); }
  // Applies every entry to `path` (absolute) in one temporary-file rewrite.
  // True when the file was replaced (or nothing was to be written).
  bool Apply(const std::string& path) const;
  // The locked form, as WriteConfigFileEx does it for one key: `file` is
  // relative to the data directory; takes g_hLocalIniFileMutex (site 1001)
  // and checks the file first.
  bool ApplyConfigFile(const char* file) const;

  struct Entry {
    std::string section;
    std::string key;
    std::string value;
    bool remove = false;
    bool display = false;  // matched by its exact text (SetDisplayKey)
  };

 private:
  bool Add(const char* section, const char* key, const char* value, bool display);
  std::vector<Entry> entries_;
};

}  // namespace tarvex
