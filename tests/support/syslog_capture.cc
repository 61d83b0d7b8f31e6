/*
 * Collects syslog datagrams from code under test without touching the machine's /dev/log. The
 * constructor binds a datagram socket in a fresh temporary directory; EnterNamespace, run in a
 * forked process, gives it a private mount namespace whose /dev is a tmpfs rebuilt from the real
 * entries, with /dev/log bound to that socket. RunInChild runs fn in such a child while the parent
 * drains the socket into lines_, and Parse splits each datagram.
 */
#include "syslog_capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tarvex::test {
namespace {

constexpr char kDev[] = "/dev";

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool CreateEmptyFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Re-creates one entry of the real /dev (seen at `from`) at `to`.
bool CopyEntry(const std::string& from, const std::string& to) {
  struct stat st;
  // lstat, not stat, so a symlink is re-created as a link rather than followed.
  if (lstat(from.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return symlink(target, to.c_str()) == 0;
  }
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(to.c_str(), st.st_mode & 07777) != 0) return false;
    return mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
  }
  // Device nodes and other files need an existing file as bind target, so an empty regular file is
  // made first.
  if (!CreateEmptyFile(to)) return false;
  return mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

namespace {

std::string TempParent() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
}

}  // namespace

SyslogCapture::SyslogCapture() : SyslogCapture(TempParent()) {}

SyslogCapture::SyslogCapture(const std::string& parent) {
  std::string tmpl = parent + "/tvxlog-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("syslog capture: mkdtemp failed");
  dir_ = tmpl;
  socket_path_ = dir_ + "/log";
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path plus its terminating NUL must fit sun_path, or bind would get a cut address.
  if (fd_ < 0 || socket_path_.size() >= sizeof addr.sun_path) {
    throw std::runtime_error("syslog capture: socket failed");
  }
  memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
  if (bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("syslog capture: bind failed");
  }
  // Opened up so processes running as another user can still send to the socket.
  chmod(socket_path_.c_str(), 0666);
}

SyslogCapture::~SyslogCapture() {
  if (fd_ >= 0) close(fd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool SyslogCapture::EnterNamespace() const {
  if (unshare(CLONE_NEWNS) != 0) return false;
  // Nothing done below may reach the machine's own mount table.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;

  const std::string staged = dir_ + "/dev";
  if (mkdir(staged.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // The real /dev is bound under the capture directory before the tmpfs covers /dev, so its
  // entries can still be copied from there.
  if (mount(kDev, staged.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return false;
  if (mount("tmpfs", kDev, "tmpfs", MS_NOSUID, "mode=0755") != 0) return false;

  DIR* dir = opendir(staged.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  while (struct dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "log") continue;
    // An entry that cannot be re-created (a busy or odd node) is left out;
    // the code under test needs the common ones.
    CopyEntry(staged + "/" + name, std::string(kDev) + "/" + name);
  }
  closedir(dir);

  const std::string log = std::string(kDev) + "/log";
  ok = ok && CreateEmptyFile(log) &&
       mount(socket_path_.c_str(), log.c_str(), nullptr, MS_BIND, nullptr) == 0;
  umount2(staged.c_str(), MNT_DETACH);
  // A connection glibc made before the fork points at the old /dev/log.
  closelog();
  return ok;
}

int SyslogCapture::RunInChild(const std::function<int()>& fn, int timeout_ms) {
  // Flushed before fork so buffered output is not written twice, once by each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return kSetupFailed;
  if (pid == 0) {
    // _exit skips the atexit handlers and static destructors the child copied from the parent.
    if (!EnterNamespace()) _exit(kSetupFailed);
    int rc = fn();
    fflush(nullptr);
    // Only the low 8 bits reach the parent: fn returning 256 reads as 0.
    _exit(rc & 0xFF);
  }
  const int64_t deadline = NowMs() + timeout_ms;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return kSetupFailed;
    if (NowMs() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return kTimedOut;
    }
    Drain();  // keeps a chatty child from filling the socket buffer
    struct pollfd pfd {fd_, POLLIN, 0};
    poll(&pfd, 1, 5);
  }
  Drain();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

void SyslogCapture::Drain() {
  char buf[65536];
  for (;;) {
    // Each recv takes one datagram, so each becomes one line; the loop ends once the queue is
    // empty and recv fails.
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return;
    lines_.push_back(Parse(std::string(buf, static_cast<size_t>(n))));
  }
}

std::vector<SyslogLine> SyslogCapture::Lines(size_t count, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  Drain();
  // count is the total held so far, not new datagrams, and earlier lines are returned again.
  while (lines_.size() < count) {
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    struct pollfd pfd {fd_, POLLIN, 0};
    poll(&pfd, 1, static_cast<int>(left));
    Drain();
  }
  return lines_;
}

SyslogLine SyslogCapture::Parse(const std::string& datagram) {
  SyslogLine line;
  line.raw = datagram;
  size_t pos = 0;
  if (!datagram.empty() && datagram[0] == '<') {
    size_t close = datagram.find('>');
    if (close != std::string::npos) {
      line.priority = atoi(datagram.substr(1, close - 1).c_str());
      pos = close + 1;
    }
  }
  // "Mmm dd hh:mm:ss " then the tag, which ends at the first ": ".
  pos = std::min(pos + 16, datagram.size());
  size_t colon = datagram.find(": ", pos);
  line.message = colon == std::string::npos ? datagram.substr(pos) : datagram.substr(colon + 2);
  return line;
}

}  // namespace tarvex::test
