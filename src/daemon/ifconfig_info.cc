// ifconfig_info.cc - interface information from the saved ifconfig output.
#include "ifconfig_info.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "esx_check.h"
#include "install_root.h"
#include "mutex_sites.h"
#include "mutex_wrappers.h"
#include "vesk_log.h"

// Passed to posix_spawn so children inherit the daemon's environment.
extern char** environ;

// Statically initialised, so it can be locked before any thread starts.
pthread_mutex_t g_ifcfg_mutex = PTHREAD_MUTEX_INITIALIZER;

namespace tarvex::daemon {
namespace {

// Text after `marker` up to a blank, CR, LF or the end.
std::string WordAfter(std::string_view line, std::string_view marker) {
  size_t at = line.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = line.substr(at + marker.size());
  size_t end = rest.find_first_of(" \t\r\n");
  return std::string(rest.substr(0, end));
}

std::string_view TrimLeft(std::string_view s) {
  size_t i = s.find_first_not_of(" \t");
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string FindProgram(const std::string& name) {
  // A name containing '/' is used as given. Otherwise PATH is searched (or "/usr/bin:/bin" when
  // PATH is unset), then /usr/sbin and /sbin. The first executable found wins, and "" means not
  // found.
  if (name.find('/') != std::string::npos) return name;
  const char* env = getenv("PATH");
  std::string dirs = std::string(env ? env : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace

std::vector<InterfaceInfo> ParseIfconfig(std::string_view text) {
  std::vector<InterfaceInfo> list;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Strips trailing CR and any other control characters, including tabs.
    while (!line.empty() && (line.back() == '\r' || static_cast<unsigned char>(line.back()) < 0x20)) {
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // An unindented line opens a new interface. The trailing ':' of the current format ("eth0:
    // flags=...") is dropped, and the old format carries the MAC on this same line.
    if (line[0] != ' ' && line[0] != '\t') {
      InterfaceInfo info;
      size_t end = line.find_first_of(" \t");
      info.name = std::string(line.substr(0, end));
      if (!info.name.empty() && info.name.back() == ':') info.name.pop_back();
      info.mac = WordAfter(line, "HWaddr ");
      list.push_back(info);
      continue;
    }
    // Indented lines before the first interface line belong to nothing and are ignored.
    if (list.empty()) continue;
    InterfaceInfo& cur = list.back();
    std::string_view body = TrimLeft(line);
    if (line.find("inet addr:") != std::string_view::npos) {
      cur.ip = WordAfter(line, "inet addr:");
      cur.mask = WordAfter(line, "Mask:");
    } else if (StartsWith(body, "inet ")) {
      cur.ip = WordAfter(body, "inet ");
      cur.mask = WordAfter(body, "netmask ");
    } else if (StartsWith(body, "ether ") && cur.mac.empty()) {
      cur.mac = WordAfter(body, "ether ");
    }
  }
  return list;
}

std::string FormatInterfaceList(const std::vector<InterfaceInfo>& list, int out_size, bool* full) {
  std::string text;
  *full = false;
  // Once one item does not fit, *full stays set and every later item is dropped, even a shorter
  // one. MAC colons become dashes.
  auto add = [&](const char* tag, std::string value, bool dash) {
    if (*full || value.empty()) return;
    if (dash) {
      for (char& c : value) {
        if (c == ':') c = '-';
      }
    }
    std::string item = std::string(tag) + value + ",";
    // Reserves 20 bytes plus the terminator. Example: out_size 64, text 30 bytes and a 20-byte
    // item gives 30 + 20 + 20 = 70 > 63, so the list ends.
    if (static_cast<long>(text.size() + item.size()) + 20 > static_cast<long>(out_size) - 1) {
      *full = true;
      return;
    }
    text += item;
  };
  for (const InterfaceInfo& info : list) {
    add("MAC=", info.mac, true);
    add("IP=", info.ip, false);
    add("MASK=", info.mask, false);
  }
  return text;
}

bool FormatFixedForm(const std::vector<InterfaceInfo>& list, char* out, int out_size) {
  // The fixed form has IP at offset 0 (15 bytes), MAC at 15 (17 bytes) and mask at 32 (15 bytes).
  // Fields are not NUL-terminated, and bytes past a shorter value keep what the caller had there.
  if (out_size < 48) return false;
  for (const InterfaceInfo& info : list) {
    // Only the first four characters are compared, so "ETH0" and "eth0:1" also match.
    if (strncasecmp(info.name.c_str(), "eth0", 4) != 0) continue;
    memcpy(out, info.ip.data(), std::min<size_t>(info.ip.size(), 15));
    memcpy(out + 15, info.mac.data(), std::min<size_t>(info.mac.size(), 17));
    memcpy(out + 32, info.mask.data(), std::min<size_t>(info.mask.size(), 15));
    return true;
  }
  return false;
}

bool ReadWholeFile(const std::string& path, std::string* text) {
  // The "e" mode sets close-on-exec. The text is cleared only after the open succeeds.
  FILE* f = fopen(path.c_str(), "rbe");
  if (f == nullptr) return false;
  text->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text->append(buf, n);
  bool ok = !ferror(f);
  fclose(f);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wbe");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose can report a write that failed while flushing, so both results must succeed.
  ok = fclose(f) == 0 && ok;
  return ok;
}

int RunToFile(const std::vector<std::string>& argv, const std::string& out_path) {
  if (argv.empty()) return -1;
  std::string program = FindProgram(argv[0]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Standard output goes to out_path, truncated with mode 0644, and standard error is then
  // duplicated onto it.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The daemon blocks its stop signals in every thread; the child must not
  // inherit that.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = program.empty() ? ENOENT
                           : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // Keep the shell's behaviour for a missing program: the output file
    // exists and says why.
    FILE* f = fopen(out_path.c_str(), "we");
    if (f) {
      fprintf(f, "%s: not found\n", argv[0].c_str());
      fclose(f);
    }
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal gives -1, the same as a spawn failure.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tarvex::daemon

extern "C" int GetIpconfigInfo(const char* filter, char* out, int out_size) {
  using namespace tarvex::daemon;
  if (out == nullptr || out_size <= 0) return 0;
  const std::string path = tarvex::DataPath(kIfconfigFile);
  // Only a file that start-up has already saved gets refreshed; without one there is nothing to
  // report.
  if (access(path.c_str(), F_OK) != 0) return 0;
  std::string text;
  bool opened = false;
  {
    PavyrMutexHold lock(&g_ifcfg_mutex, mutex_site::kInterfaceInfoRead);
    RunToFile({"ifconfig"}, path);
    // The unlocked form is needed because esx3_chk would lock g_ifcfg_mutex again while this
    // thread holds it.
    EsxCheckUnlocked();
    // Read under the same mutex, so a concurrent refresh never shows a
    // half-written file.
    opened = ReadWholeFile(path, &text);
  }
  if (!opened) {
    VeskLocalLog("Fail to open IPCNF.WRK", 0);
    return 0;
  }
  std::vector<InterfaceInfo> list = ParseIfconfig(text);
  // A null or empty filter selects the list form, which returns 1 even when no interface was
  // found. Any other filter selects the fixed eth0 form.
  if (filter == nullptr || filter[0] == '\0') {
    bool full = false;
    std::string listed = FormatInterfaceList(list, out_size, &full);
    if (full) VeskLocalLog("GetIpconfigInfo max len", 0);
    snprintf(out, static_cast<size_t>(out_size), "%s", listed.c_str());
    return 1;
  }
  if (!FormatFixedForm(list, out, out_size)) return 0;
  char line[128];
  // %.17s and %.15s bound the reads because the fixed fields are not terminated.
  snprintf(line, sizeof line, " eth0 MAC=%.17s", out + 15);
  VeskLocalLog(line, 0);
  snprintf(line, sizeof line, " eth0 IP=%.15s MASK=%.15s", out, out + 32);
  VeskLocalLog(line, 0);
  return 1;
}
