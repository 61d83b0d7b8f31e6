// A library loaded into a program that defines the shared helpers' names
// itself still calls its own copies.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "libraries_under_test.h"
#include "temp_root.h"

namespace {
std::atomic<int> program_log_calls{0};
std::atomic<int> program_read_calls{0};
std::atomic<int> program_sleep_calls{0};
}  // namespace

// The program's own helpers of the same names, exported from the program.
extern "C" __attribute__((visibility("default"))) int VeskLocalLog(const char*, int) {
  ++program_log_calls;
  return 0;
}
extern "C" __attribute__((visibility("default"))) int ReadConfigFileEx(const char*, const char*,
                                                                       const char*, char* value) {
  ++program_read_calls;
  strcpy(value, "program's copy");
  return 0;
}
extern "C" __attribute__((visibility("default"))) int Sleep(uint32_t) {
  ++program_sleep_calls;
  return 0;
}

namespace {

using ReadFn = int (*)(const char*, const char*, const char*, char*);

// True when `symbol` lies in the library file `file`.
bool InLibrary(void* symbol, const char* file) {
  Dl_info info;
  if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) return false;
  char a[PATH_MAX], b[PATH_MAX];
  return realpath(info.dli_fname, a) != nullptr && realpath(file, b) != nullptr &&
         strcmp(a, b) == 0;
}

TEST(OwnCopies, LibrariesIgnoreTheProgramsHelpers) {
  int checked = 0;
  for (const LibraryUnderTest& lib : kLibrariesUnderTest) {
    SCOPED_TRACE(lib.target);
    tarvex::test::TempRoot root;
    program_log_calls = program_read_calls = program_sleep_calls = 0;

    void* handle = dlopen(lib.file, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* own_log = dlsym(handle, "VeskLocalLog");
    void* own_read = dlsym(handle, "ReadConfigFileEx");
    void* own_sleep = dlsym(handle, "Sleep");
    for (void* sym : {own_log, own_read, own_sleep}) {
      if (sym != nullptr) {
        EXPECT_TRUE(InLibrary(sym, lib.file));
        ++checked;
      }
    }

    if (own_read != nullptr) {
      auto read = reinterpret_cast<ReadFn>(own_read);
      root.Write("data/probe.ini", "[Probe]\nKey=library value\n");
      root.Write("data/empty.ini", "");
      char value[256] = {};
      read("probe.ini", "Probe", "Key", value);
      EXPECT_STREQ(value, "library value");
      // An empty file is logged and removed by the library's file check:
      // the log line must go to the library's own writer.
      read("empty.ini", "Probe", "Key", value);
      EXPECT_STREQ(value, "<default>");
      EXPECT_FALSE(root.Exists("data/empty.ini"));
    }
    // Kept loaded, as the daemon keeps its UPS library: what the library
    // and its SNMP layer set up at load stays theirs until exit.

    EXPECT_EQ(program_log_calls, 0);
    EXPECT_EQ(program_read_calls, 0);
    EXPECT_EQ(program_sleep_calls, 0);
  }
  if (checked == 0) {
    GTEST_SKIP() << "no library exports VeskLocalLog, ReadConfigFileEx or Sleep yet; "
                    "nothing to check until one does";
  }
}

}  // namespace
