/*
 * Runs a private snmpd on a free loopback UDP port, answering only the given OIDs through a pass
 * script that reads objects.json from a fresh temporary directory. The constructor writes the JSON
 * and snmpd.conf there, spawns snmpd with its standard streams on /dev/null, and polls until the
 * port shows as bound or the process exits. Sets() and Log() read files back from that directory.
 * The destructor sends SIGTERM, then SIGKILL after 5 s, reaps snmpd and removes the directory.
 */
#include "ups_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "temp_root.h"

#ifndef MORVAT_TEST_DIR
#error "MORVAT_TEST_DIR must name tests/morvat"
#endif

namespace tarvex::test {
namespace {

constexpr char kSnmpd[] = "/usr/sbin/snmpd";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kUpsSubtree[] = ".1.3.6.1.4.1.318.1.1.1";

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A free unprivileged UDP port on 127.0.0.1 (the kernel's choice).
int FreeUdpPort() {
  // Binding port zero lets the kernel choose; 0 is returned on any failure, and the constructor
  // then gives up with started_ false.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Whether some socket is bound to 127.0.0.1:port (read from /proc, so the
// check itself never takes the port).
bool UdpPortBound(int port) {
  char wanted[32];
  // /proc/net/udp shows the local address as eight hex digits and the port as four upper-case hex
  // digits, so port 40000 is searched as 0100007F:9C40.
  snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::istringstream lines(ReadFile("/proc/net/udp"));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

UpsAgent::UpsAgent(const std::map<std::string, AgentValue>& objects) {
  std::string tmpl = "/tmp/morvat-agent-XXXXXX";
  // On failure dir_ stays empty, so the destructor removes nothing and started_ stays false.
  if (mkdtemp(tmpl.data()) == nullptr) return;
  dir_ = tmpl;

  std::string json = "{";
  for (const auto& [oid, v] : objects) {
    // The size is above one only once an entry follows the opening brace, so each entry except the
    // first is preceded by a comma.
    if (json.size() > 1) json += ",\n";
    json += JsonString(oid) + ": [" + JsonString(v.type) + ", " + JsonString(v.value) + "]";
  }
  WriteFile(dir_ + "/objects.json", json + "}\n");

  port_ = FreeUdpPort();
  if (port_ == 0) return;
  std::ostringstream conf;
  conf << "agentaddress udp:127.0.0.1:" << port_ << "\n"
       << "com2sec ups_sec 127.0.0.1 " << kCommunity << "\n"
       << "group ups_grp v1 ups_sec\n"
       << "view ups_view included .1.3.6.1.4.1.318\n"
       << "access ups_grp \"\" v1 noauth exact ups_view ups_view none\n"
       << "pass " << kUpsSubtree << " " << kPython << " " << MORVAT_TEST_DIR "/ups_pass.py "
       << dir_ << "\n";
  WriteFile(dir_ + "/snmpd.conf", conf.str());

  const std::string conf_path = dir_ + "/snmpd.conf";
  const std::string log_path = dir_ + "/snmpd.log";
  // -f keeps snmpd in the foreground so pid is snmpd itself and waitpid can reap it; -C skips the
  // default config files and -m "" loads no MIB modules.
  std::vector<std::string> args = {kSnmpd, "-f", "-C", "-c", conf_path, "-Lf", log_path,
                                   "-m", ""};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string persistent = "SNMP_PERSISTENT_DIR=" + dir_;
  std::string path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  // The child gets only these two variables, so snmpd keeps its persistent files in the temporary
  // directory.
  char* envp[] = {persistent.data(), path.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kSnmpd, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  pid_ = pid;

  // If snmpd exits it is reaped here and pid_ is cleared. On a time-out pid_ stays set, so the
  // destructor still stops it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // died during start-up
      return;
    }
    if (UdpPortBound(port_)) {
      started_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

UpsAgent::~UpsAgent() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void UpsAgent::Stop() {
  // Does nothing when snmpd was never spawned or has already been reaped.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After 5 s without an exit, SIGKILL and a blocking wait ensure the child is reaped.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string UpsAgent::peer() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<AgentSet> UpsAgent::Sets() const {
  std::vector<AgentSet> sets;
  // Each line holds an OID, a type and a value separated by tabs; the value takes the rest of the
  // line, and missing fields stay empty.
  std::istringstream lines(ReadFile(dir_ + "/sets.log"));
  std::string line;
  while (std::getline(lines, line)) {
    AgentSet s;
    std::istringstream fields(line);
    std::getline(fields, s.oid, '\t');
    std::getline(fields, s.type, '\t');
    std::getline(fields, s.value);
    sets.push_back(std::move(s));
  }
  return sets;
}

std::string UpsAgent::Log() const { return ReadFile(dir_ + "/snmpd.log"); }

}  // namespace tarvex::test
