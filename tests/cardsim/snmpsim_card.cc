// snmpsim_card.cc - starting, probing and stopping snmpsimd.
#include "snmpsim_card.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "fake_card.h"
#include "snmp_codec.h"

extern char** environ;

namespace tarvex::cardsim {
namespace {

constexpr char kSnmpsimd[] = "/usr/bin/snmpsimd";
constexpr char kVariationDir[] = "/usr/share/snmpsim/variation";

// Splits normalised dotted text into numeric arcs; an empty arc, as from a leading dot, makes
// std::stoul throw.
std::vector<uint32_t> Arcs(const std::string& oid) {
  std::vector<uint32_t> arcs;
  size_t pos = 0;
  while (pos < oid.size()) {
    const size_t dot = oid.find('.', pos);
    arcs.push_back(static_cast<uint32_t>(std::stoul(oid.substr(pos, dot - pos))));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return arcs;
}

// One snmprec line, OID|tag|value, with the ASN.1 tag in decimal. Writable objects use the
// writecache variation so SETs are kept and read back; octet strings are always written in hex,
// read-only ones with the x tag suffix.
std::string RecordLine(const CardObject& o) {
  const Value& v = o.value;
  const std::string tag = std::to_string(v.type);
  std::string text;
  switch (v.type) {
    case kAsnOctetString:
      return o.oid + "|" + tag + (o.writable ? ":writecache|hexvalue=" : "x|") + HexBytes(v.bytes);
    case kAsnIpAddress:
      text = v.bytes;
      break;
    default:
      // Integers, the unsigned types and any other tag are written as the decimal number.
      text = std::to_string(v.number);
      break;
  }
  return o.oid + "|" + tag + (o.writable ? ":writecache|value=" : "|") + text;
}

// A free UDP port on this process's loopback address.
uint16_t FreePort(const std::string& host) {
  // Binding port 0 lets the kernel choose a free port; the socket is closed again so snmpsimd can
  // bind that port. 0 means none was found.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Only an answer with no error status counts, so an agent still answering noSuchName is not yet
// ready; each probe waits 300 ms.
bool Answers(const std::string& host, uint16_t port, const std::string& community) {
  Message q;
  q.community = community;
  q.request_id = 4242;
  q.binds.push_back({"1.3.6.1.2.1.1.1.0", Value::Null()});
  Message a;
  return Exchange(host, port, q, &a, 300) && a.error_status == 0;
}

}  // namespace

// Two lowercase hex digits per byte; bytes 0x41 0x0A give 410a.
std::string HexBytes(const std::string& bytes) {
  std::string out;
  char b[3];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string SnmpSimCard::Snmprec(const std::vector<CardObject>& objects) {
  std::map<std::vector<uint32_t>, const CardObject*> sorted;
  // Keyed by numeric arcs rather than text, so .9 sorts before .10; a repeated OID keeps the last
  // object.
  for (const CardObject& o : objects) sorted[Arcs(o.oid)] = &o;
  std::string text;
  for (const auto& [arcs, o] : sorted) text += RecordLine(*o) + "\n";
  return text;
}

SnmpSimCard::SnmpSimCard(int endpoints, std::string community,
                         const std::vector<CardObject>& extra) {
  char tmpl[] = "/tmp/tarvex-snmpsim-XXXXXX";
  // An early return here or below starts no process and never sets ok_ true.
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  // snmpsimd drops to nobody when started as root: it must read the data
  // and write its index cache.
  std::filesystem::create_directories(dir_ + "/data");
  std::filesystem::create_directories(dir_ + "/cache");
  chmod(dir_.c_str(), 0755);
  chmod((dir_ + "/data").c_str(), 0755);
  // The cache directory is world-writable for the same reason.
  chmod((dir_ + "/cache").c_str(), 0777);

  std::vector<CardObject> objects = StandardUpsObjects();
  // An extra object replaces the standard object with the same normalised OID, or is appended.
  for (const CardObject& e : extra) {
    auto it = std::find_if(objects.begin(), objects.end(),
                           [&](const CardObject& o) { return o.oid == NormaliseOid(e.oid); });
    CardObject copy = e;
    copy.oid = NormaliseOid(e.oid);
    if (it != objects.end()) *it = copy;
    else objects.push_back(copy);
  }
  // The data file is named after the community, which is how snmpsimd picks the records it serves
  // for that community.
  std::ofstream(dir_ + "/data/" + community + ".snmprec") << Snmprec(objects);

  const std::string host = ProcessLoopbackAddress();
  std::vector<std::string> args = {kSnmpsimd,
                                   "--data-dir=" + dir_ + "/data",
                                   "--cache-dir=" + dir_ + "/cache",
                                   std::string("--variation-modules-dir=") + kVariationDir,
                                   "--logging-method=null"};
  if (geteuid() == 0) {
    args.push_back("--process-user=nobody");
    args.push_back("--process-group=nogroup");
  }
  std::vector<uint16_t> ports;
  for (int i = 0; i < endpoints; ++i) {
    // Ports are found before spawning; a failure here returns before any process starts.
    const uint16_t port = FreePort(host);
    if (port == 0) return;
    ports.push_back(port);
    addresses_.push_back(host + ":" + std::to_string(port));
    args.push_back("--agent-udpv4-endpoint=" + host + ":" + std::to_string(port));
  }
  std::vector<char*> argv;
  // argv points into the strings of args, which must outlive the spawn call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&pid_, kSnmpsimd, nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t ready = 0;
  // Endpoints are probed in order, each until it answers, all within one 20-second deadline; a
  // failed probe costs up to 300 ms plus a 100 ms sleep.
  while (ready < ports.size() && std::chrono::steady_clock::now() < deadline) {
    // If the process exits early it is reaped here and pid_ is cleared, so Stop has nothing to
    // kill.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    if (Answers(host, ports[ready], community)) {
      ++ready;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // On a time-out ok_ is false but the process may still run; the destructor stops it.
  ok_ = ready == ports.size();
}

SnmpSimCard::~SnmpSimCard() {
  Stop();
  // The directory is removed only after the process has been stopped.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void SnmpSimCard::Stop() {
  // pid_ is -1 after a stop or a failed start, so repeated calls do nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Up to 50 checks 100 ms apart, about 5 s, after SIGTERM; then SIGKILL and a blocking wait reap
  // the process.
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tarvex::cardsim
