// Tests of the shared Win32-named helpers and the libraries' mutex pair.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "ini_test_support.h"
#include "mutex_wrappers.h"
#include "temp_root.h"
#include "virtual_clock.h"
#include "win32_helpers.h"

namespace tarvex {
namespace {

// Only the permission bits, or 0 when stat fails, so a missing file never matches an expected
// mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Sets the umask for one scope so created modes are exactly the asked ones.
struct Umask {
  mode_t old;
  // umask returns the mask it replaces, which the destructor puts back.
  explicit Umask(mode_t m) : old(umask(m)) {}
  ~Umask() { umask(old); }
};

TEST(CreateFile, Dispositions) {
  // With umask 0 a created file's mode is exactly 0644, or 0444 with the read-only attribute, as
  // the table expects.
  Umask um(0);
  struct Case {
    const char* name;
    bool exists;          // file present before, holding "old"
    DWORD disposition;
    DWORD attributes;
    bool opens;
    const char* content;  // afterwards; nullptr: no file
    mode_t mode;          // of a created file, 0: not checked
  };
  // TRUNCATE_EXISTING opens nothing and keeps "old" even on an existing file, and disposition 9
  // behaves like OPEN_EXISTING.
  const Case cases[] = {
      {"create-new on missing", false, CREATE_NEW, 0, true, "", 0644},
      {"create-new on existing", true, CREATE_NEW, 0, false, "old", 0},
      {"create-always truncates", true, CREATE_ALWAYS, 0, true, "", 0},
      {"create-always on missing", false, CREATE_ALWAYS, 0, true, "", 0644},
      {"open-existing on missing", false, OPEN_EXISTING, 0, false, nullptr, 0},
      {"open-existing keeps content", true, OPEN_EXISTING, 0, true, "old", 0},
      {"open-always on missing", false, OPEN_ALWAYS, 0, true, "", 0644},
      {"open-always keeps content", true, OPEN_ALWAYS, 0, true, "old", 0},
      {"truncate-existing never opens", true, TRUNCATE_EXISTING, 0, false, "old", 0},
      {"truncate-existing creates nothing", false, TRUNCATE_EXISTING, 0, false, nullptr, 0},
      {"unknown disposition is plain open", true, 9, 0, true, "old", 0},
      {"unknown disposition creates nothing", false, 9, 0, false, nullptr, 0},
      {"read-only attribute", false, CREATE_NEW, FILE_ATTRIBUTE_READONLY, true, "", 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root per case, so a file left by one case cannot be seen by the next.
    test::TempRoot root;
    const std::string path = root.DataPath("f");
    if (c.exists) root.Write("data/f", "old");
    const int fd = CreateFile(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              c.disposition, c.attributes, 0);
    EXPECT_EQ(fd >= 0, c.opens);
    if (fd >= 0) {
      // Each descriptor returned must carry FD_CLOEXEC, so it is not inherited across exec.
      EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
      CloseHandle(fd);
    }
    if (c.content == nullptr) {
      EXPECT_FALSE(root.Exists("data/f"));
    } else {
      EXPECT_EQ(root.Read("data/f"), c.content);
    }
    if (c.mode != 0) {
      EXPECT_EQ(ModeOf(path), c.mode);
    }
  }
}

TEST(CreateFile, AccessWords) {
  test::TempRoot root;
  const std::string path = root.DataPath("f");
  root.Write("data/f", "abc");
  char buf[4];
  const struct {
    DWORD access;
    bool can_read;
    bool can_write;
  } cases[] = {{GENERIC_READ, true, false},
               {GENERIC_WRITE, false, true},
               {GENERIC_READ | GENERIC_WRITE, true, true},
               {0, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    const int fd = CreateFile(path.c_str(), c.access, 0, nullptr, OPEN_EXISTING, 0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read(fd, buf, 1) == 1, c.can_read);
    EXPECT_EQ(write(fd, "x", 1) == 1, c.can_write);
    CloseHandle(fd);
  }
}

TEST(WriteFile, OffsetAndFailure) {
  test::TempRoot root;
  root.Write("data/f", "0123456789");
  const std::string path = root.DataPath("f");
  const int fd = CreateFile(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_GE(fd, 0);
  // The OVERLAPPED puts "abc" at offset 5; the next write, with none, goes on at offset 8, so
  // "0123456789" becomes "01234abcZ9".
  OVERLAPPED at{5, 0};
  DWORD written = 99;
  EXPECT_EQ(WriteFile(fd, "abc", 3, &written, &at), 1);
  EXPECT_EQ(written, 3u);
  EXPECT_EQ(WriteFile(fd, "Z", 1, &written, nullptr), 1);  // goes on after the last write
  CloseHandle(fd);
  EXPECT_EQ(root.Read("data/f"), "01234abcZ9");

  written = 99;
  // On a bad descriptor the call returns 0 and sets written to 0, replacing the 99.
  EXPECT_EQ(WriteFile(-1, "abc", 3, &written, nullptr), 0);
  EXPECT_EQ(written, 0u);
}

TEST(GetTempFileName, NamesFromTheTickCount) {
  test::VirtualClock clock(1796000000, 1000);  // tick count 1,000,000 = 0xf4240
  test::TempRoot root;
  const std::string dir = root.DataPath("");
  // Drops the trailing slash DataPath("") ends with.
  const std::string d = dir.substr(0, dir.size() - 1);
  char out[260];

  // A given number only makes the name.
  EXPECT_EQ(GetTempFileName(d.c_str(), "_umXYZ", 0x2a, out), 0x2au);
  EXPECT_EQ(std::string(out), d + "/_um002a.TMP");
  EXPECT_FALSE(std::filesystem::exists(out));

  // Number 0: the tick count, counted on past a taken name.
  root.Write("data/_umf4240.TMP", "taken");
  // The tick-count name _umf4240.TMP is taken, so the number steps on to 0xf4241, that file is
  // created empty and the taken one keeps its content.
  EXPECT_EQ(GetTempFileName(d.c_str(), "_um", 0, out), 0xf4241u);
  EXPECT_EQ(std::string(out), d + "/_umf4241.TMP");
  EXPECT_EQ(root.Read("data/_umf4241.TMP"), "");
  EXPECT_TRUE(root.Exists("data/_umf4241.TMP"));
  EXPECT_EQ(root.Read("data/_umf4240.TMP"), "taken");

  // Short prefix and a tick count of 0 (uptime unknown): never the value 0.
  clock.FailUptime(true);
  // With the uptime failing the tick count is 0, which is replaced by 1; the one-letter prefix
  // stays as it is, giving a0001.TMP.
  EXPECT_EQ(GetTempFileName(d.c_str(), "a", 0, out), 1u);
  EXPECT_EQ(std::string(out), d + "/a0001.TMP");
}

TEST(GetTempFileName, GivesUpOnAnUnusableDirectory) {
  test::TempRoot root;
  char out[260];
  // A null, a missing and a non-directory path all give 0.
  EXPECT_EQ(GetTempFileName(nullptr, "_um", 0, out), 0u);
  EXPECT_EQ(GetTempFileName(root.DataPath("missing").c_str(), "_um", 0, out), 0u);
  root.Write("data/plainfile", "x");
  EXPECT_EQ(GetTempFileName(root.DataPath("plainfile").c_str(), "_um", 0, out), 0u);
  // A name that would not fit the 260-byte buffer is refused, not cut.
  const std::string deep(300, 'd');
  // 300 characters of directory alone already exceed the 260-byte buffer.
  EXPECT_EQ(GetTempFileName(deep.c_str(), "_um", 7, out), 0u);
}

TEST(GetTickCount, WholeSecondsOfUptime) {
  test::VirtualClock clock(1796000000, 1234);
  // 1234 whole seconds give 1234000; advancing by 999 leaves it, the next 1 reaches 1235000, and a
  // failing uptime reads as 0.
  EXPECT_EQ(GetTickCount(), 1234000u);
  clock.Advance(999);
  EXPECT_EQ(GetTickCount(), 1234000u);
  clock.Advance(1);
  EXPECT_EQ(GetTickCount(), 1235000u);
  clock.FailUptime(true);
  EXPECT_EQ(GetTickCount(), 0u);
}

TEST(ModulePaths, ProgramPathAndItsDirectory) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string dir = exe.substr(0, exe.rfind('/') + 1);
  char out[4096];
  // Returns the length without the terminator.
  EXPECT_EQ(GetModuleFileName(nullptr, out, sizeof out), exe.size());
  EXPECT_EQ(std::string(out), exe);
  EXPECT_EQ(GetModuleFileName(out, out, sizeof out), 0u);  // module must be NULL
  EXPECT_EQ(GetModuleFileName(nullptr, nullptr, 10), 0u);
  EXPECT_EQ(GetModuleFileName(nullptr, out, 0), 0u);
  memset(out, 'Q', sizeof out);
  // A size of 5 holds 4 characters plus the terminator, and 4 is returned.
  EXPECT_EQ(GetModuleFileName(nullptr, out, 5), 4u);  // cut to size - 1
  EXPECT_EQ(std::string(out), exe.substr(0, 4));

  if (dir.size() < 256) {
    memset(out, 'Q', sizeof out);
    // A buffer exactly the directory's length leaves no room for the terminator, so the call
    // returns 0 and writes nothing; one byte more returns 1, not a length.
    EXPECT_EQ(GetTempPath(static_cast<DWORD>(dir.size()), out), 0u);
    EXPECT_EQ(out[0], 'Q');  // untouched when it does not fit
    EXPECT_EQ(GetTempPath(static_cast<DWORD>(dir.size() + 1), out), 1u);
    EXPECT_EQ(std::string(out), dir);
  }
}

void* SetFlag(void* arg) {
  static_cast<std::atomic<int>*>(arg)->store(1);
  return nullptr;
}

TEST(SmallHelpers, ThreadsMemoryAndLengths) {
  std::atomic<int> flag{0};
  // The flag is polled for at most 500 times 10 ms; a null start function gives 0 and starts
  // nothing.
  EXPECT_NE(_beginthread(SetFlag, 2048, &flag), 0ul);
  for (int i = 0; i < 500 && flag.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(flag.load(), 1);
  EXPECT_EQ(_beginthread(nullptr, 0, nullptr), 0ul);

  EXPECT_EQ(pav_strlen(nullptr), 0);
  EXPECT_EQ(pav_strlen("abc"), 3);
  void* p = GlobalAlloc(0, 16);
  ASSERT_NE(p, nullptr);
  // GlobalFree reports success as 0.
  EXPECT_EQ(GlobalFree(p), 0);
  InitCfgParameterName();
}

TEST(LibMutex, ModesOfTheLockWrapper) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  // Mode 0 locks plainly, and the returned code is handed back to the unlock.
  g_iMutexMode = 0;
  int rc = pavyr_pthread_mutex_lock(&m, 1000);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(pavyr_pthread_mutex_unlock(&m, rc, 1000), 0);

  // Try-lock mode on a held mutex: 26 tries 200 ms apart, then the error.
  test::VirtualClock clock;
  test::ClearLog();
  g_iMutexMode = 1;
  pthread_mutex_lock(&m);
  rc = pavyr_pthread_mutex_lock(&m, 1001);
  EXPECT_EQ(rc, EBUSY);
  // 26 tries leave 25 gaps of 200, so 5000 is slept before EBUSY.
  EXPECT_EQ(clock.slept_ms(), 25 * 200);
  EXPECT_TRUE(test::LogContains(" [trylock error] p="));
  EXPECT_TRUE(test::LogContains(" c=1001 :"));
  // A failed lock must not unlock the holder's mutex.
  EXPECT_EQ(pavyr_pthread_mutex_unlock(&m, rc, 1001), 0);
  EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
  pthread_mutex_unlock(&m);
  rc = pavyr_pthread_mutex_lock(&m, 1001);
  EXPECT_EQ(rc, 0);
  pavyr_pthread_mutex_unlock(&m, rc, 1001);

  g_iMutexMode = 2;
  // Mode 2 refuses with -1 and leaves the mutex free.
  EXPECT_EQ(pavyr_pthread_mutex_lock(&m, 5), -1);
  EXPECT_EQ(pthread_mutex_trylock(&m), 0);  // not taken by the refused call
  pthread_mutex_unlock(&m);
  // The mode is a global, so it is reset for later tests.
  g_iMutexMode = 0;
}

}  // namespace
}  // namespace tarvex
