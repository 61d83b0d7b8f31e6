// Bad input to a running set: a flood of random and mutated datagrams on
// the linked-set port and on the cluster packet port, and corrupted request,
// status and INI files.
//
// The set: srva, a control terminal with the cluster linkage on (the
// cluster manager's API is the stand-in library, so its cluster packet
// receiver listens on port 4000), and srvb, a linked terminal, fed by the
// rig's card, which stays on line. Whatever arrives, the daemons keep
// running and answering, nobody shuts down, the memory of each daemon stays
// within a small bound once warmed up, and the status file keeps a record
// for every member of the set.
//
// Mutated messages never carry a valid command: a message with the group's
// code names nobody of the tree, and one that names a member has a broken
// code; everything else is random.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "faults_fixture.h"

namespace tarvex::rig::faults {
namespace {

constexpr uint16_t kClusterPort = 4000;
constexpr char kCode[] = "rigCode";

std::string ClusterConfig() {
  return "[Vesk]\nSendPort=6000\nTraceMode=ON\nSleepTime=1\nPavHuxSw=1\n"
         "[Hux]\nPort=" + std::to_string(kClusterPort) + "\nSendAddress=" + kSubnetBroadcast + "\n";
}

RigOptions InputSet() {
  RigOptions o{.servers = {{"srva", kControl}, {"srvb", kLinked}}, .cards = 1};
  o.servers[0].files = {{"data/config.vsk", ClusterConfig()},
                        {"hux_standin.ini", "cluster_name=CL\nservers=srva,peer\n"}};
  o.servers[0].env = {std::string("TARVEX_CLUSTER_LIB=") + HUX_STANDIN_PATH};
  o.servers[1].config = {{"SleepTime", "1"}};
  return o;
}

// Resident memory of a process in kB (0 when unknown).
long VmRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The sections of a status file: one per member of the set.
int Records(const std::string& text) {
  int n = 0;
  for (const char* address : {"[10.77.0.11]", "[10.77.0.12]", "[10.77.0.201]"}) {
    n += text.find(address) != std::string::npos ? 1 : 0;
  }
  return n;
}

// Datagrams a server's UDP stack dropped for a full receive buffer (its
// network namespace's count): the flood outruns the receivers by design.
long ReceiveBufferDrops(const RigServer& s) {
  const std::string snmp = s.Exec({"/bin/cat", "/proc/net/snmp"}).out;
  const size_t head = snmp.find("Udp: ");
  const size_t values = snmp.find("Udp: ", head + 1);
  if (head == std::string::npos || values == std::string::npos) return -1;
  std::istringstream names(snmp.substr(head, snmp.find('\n', head) - head));
  std::istringstream numbers(snmp.substr(values, snmp.find('\n', values) - values));
  for (std::string name, number; names >> name && numbers >> number;) {
    if (name == "RcvbufErrors") return std::atol(number.c_str());
  }
  return -1;
}

NetItemMessage StatusCheck(const std::string& name) {
  return MakeNetItemMessage(kCode, name.c_str(), PAVYR_SNMP_REQUEST_ACTION, kSubCodeStatusCheck);
}

// Both daemons still answer a status check about srvb.
bool BothAnswer(Rig& rig) {
  const size_t mark = rig.observer().Mark();
  if (!rig.injector().Send(StatusCheck("srvb"), kLimitedBroadcast)) return false;
  const auto answers = rig.observer().WaitForCount(
      [](const Frame& f) {
        return f.is_message && f.msg.type == PAVYR_SNMP_REQUEST_OK && f.dst == kInjectorAddress;
      },
      2, std::chrono::seconds(15), mark);
  return answers.size() == 2;
}

// The datagrams of the flood, from one seed.
class Garbage {
 public:
  explicit Garbage(uint32_t seed) : rng_(seed) {}

  // The next datagram and its port.
  std::vector<uint8_t> Next(uint16_t* port) {
    const int kind = Pick(10);
    if (kind == 0) {  // the cluster port: packets of our cluster or not
      *port = kClusterPort;
      std::vector<uint8_t> p(Pick(4) == 0 ? Pick(100) : 48);
      for (auto& b : p) b = static_cast<uint8_t>(Pick(256));
      if (p.size() == 48 && Pick(2) == 0) {
        std::memset(p.data(), 0, 16);
        std::memcpy(p.data(), "CL", 2);
        if (Pick(2) == 0) std::memcpy(p.data() + 16, "srva\0", 5);  // itself, any status
      }
      return p;
    }
    *port = 6000;
    if (kind == 1) {  // any length, any bytes
      std::vector<uint8_t> p(Pick(700));
      for (auto& b : p) b = static_cast<uint8_t>(Pick(256));
      return p;
    }
    if (kind == 2) {  // 56 random bytes
      std::vector<uint8_t> p(56);
      for (auto& b : p) b = static_cast<uint8_t>(Pick(256));
      return p;
    }
    // A message of any type; the group's code with a name nobody has, or a
    // member's name with a broken code; then a few bytes changed, and now
    // and then a byte too few or too many.
    static const char* const kMembers[] = {"srva", "srvb", "ups1"};
    const bool right_code = Pick(2) == 0;
    std::string code = kCode;
    std::string name;
    if (right_code) {
      name = "x" + std::to_string(Pick(100000));
    } else {
      code[Pick(code.size())] ^= static_cast<char>(1 + Pick(127));
      name = kMembers[Pick(3)];
    }
    const NetItemMessage msg =
        MakeNetItemMessage(code.c_str(), name.c_str(), static_cast<int32_t>(Pick(256)),
                           static_cast<int32_t>(Pick(4) == 0 ? rng_() : Pick(256)));
    std::vector<uint8_t> p(kNetItemMessageSize);
    EncodeNetItemMessage(msg, p.data());
    for (int flips = static_cast<int>(Pick(4)); flips > 0; --flips) {
      const size_t at = 16 + Pick(p.size() - 16);  // the code stays as chosen
      p[at] = static_cast<uint8_t>(Pick(256));
    }
    if (Pick(8) == 0) p.resize(Pick(2) == 0 ? 55 : 57, 0xAB);
    return p;
  }

 private:
  size_t Pick(size_t n) { return n == 0 ? 0 : rng_() % n; }
  std::mt19937 rng_;
};

uint32_t Seed() {
  const char* env = std::getenv("FAULTS_SEED");
  return env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 19u;
}

TEST(FaultsInput, HundredThousandBadDatagramsLeaveTheSetRunningWithinItsMemory) {
  Rig rig(InputSet());
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  ASSERT_TRUE(a.WaitForLog(kMasterReady, 30000)) << Explain(rig);
  ASSERT_TRUE(a.WaitForText("orvudp.log", "bind(4000)", 20000)) << a.Read("orvudp.log");
  ASSERT_TRUE(test::WaitFor([&] { return Records(a.Read("data/yr_e_net_d.vsk")) == 3; }, 30000));
  const std::vector<pid_t> pids = {a.DaemonPids().at(0), b.DaemonPids().at(0)};
  const std::string targets[] = {a.address(), b.address(), kLimitedBroadcast};

  const uint32_t seed = Seed();
  Garbage garbage(seed);
  int failed_sends = 0;
  const auto flood = [&](int count) {
    for (int i = 0; i < count; ++i) {
      uint16_t port = 0;
      const std::vector<uint8_t> p = garbage.Next(&port);
      const std::string& to = port == kClusterPort ? targets[i % 2 == 0 ? 0 : 2] : targets[i % 3];
      failed_sends += rig.injector().SendBytes(p, to, port) ? 0 : 1;
    }
  };
  // A warm-up share first: the memory the receivers settle at is the base.
  constexpr int kWarmUp = 10000, kTotal = 100000;
  Stopwatch t;
  flood(kWarmUp);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long base[2];
  for (int i = 0; i < 2; ++i) base[i] = VmRssKb(pids[static_cast<size_t>(i)]);
  const double warm = t.Now();
  flood(kTotal - kWarmUp);
  const double sent = t.Now() - warm;
  std::this_thread::sleep_for(std::chrono::seconds(3));

  for (int i = 0; i < 2; ++i) {
    RigServer& s = rig.server(i);
    SCOPED_TRACE(s.name());
    ASSERT_EQ(s.DaemonPids(), std::vector<pid_t>{pids[static_cast<size_t>(i)]}) << LogTail(s);
    EXPECT_TRUE(s.ShutdownCommands().empty());
    const long now = VmRssKb(pids[static_cast<size_t>(i)]);
    std::printf("%s VmRSS %ld kB after the warm-up, %ld kB at the end; %ld datagrams dropped"
                " for a full receive buffer\n",
                s.name().c_str(), base[i], now, ReceiveBufferDrops(s));
    EXPECT_LE(now - base[i], 4096) << "grew by " << now - base[i] << " kB";
  }
  EXPECT_TRUE(BothAnswer(rig)) << rig.observer().Dump(0, 20);
  EXPECT_EQ(b.Log().find("-> Master is me!"), std::string::npos);
  EXPECT_EQ(Records(a.Read("data/yr_e_net_d.vsk")), 3) << a.Read("data/yr_e_net_d.vsk");
  EXPECT_LT(failed_sends, kTotal / 100);
  std::printf("flood (seed %u): %d datagrams, %d sends failed, %.0f datagrams/s\n", seed, kTotal,
              failed_sends, (kTotal - kWarmUp) / sent);
}

// ---- corrupted files ----------------------------------------------------------

// The request record's words (little-endian, as the file holds them).
constexpr size_t kToService = 24, kToLibrary = 32, kResult = 36;

std::string Record(uint32_t toservice) {
  std::string r(48, '\0');
  const uint32_t size = 48;
  std::memcpy(&r[0], &size, 4);
  std::memcpy(&r[kToService], &toservice, 4);
  return r;
}

int32_t Word(const std::string& record, size_t at) {
  int32_t v = 0;
  if (record.size() >= at + 4) std::memcpy(&v, record.data() + at, 4);
  return v;
}

std::string Junk(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string j(n, '\0');
  for (char& c : j) c = static_cast<char>(rng() % 256);
  return j;
}

// An INI file spoilt around its good keys: binary bytes, a section header
// that never closes, keys without a section or a name, a 20,000-character
// line, a duplicate section and no line end at the end.
std::string SpoiltConfig() {
  return Junk(300, 7) + "\n[Vesk\nnokey\n=value\n" + std::string(20000, 'x') +
         "\n[Vesk]\nSendPort=6000\nTraceMode=ON\nSleepTime=1\n[Keep]\nA=1\n" + Junk(50, 8) +
         "\n[Keep]\nB=2\nC=3";
}

TEST(FaultsInput, CorruptedRequestStatusAndIniFilesNeitherStopTheDaemonsNorLoseRecords) {
  Rig rig({.servers = {{"srva", kControl, {{"SleepTime", "1"}}}, {"srvb", kLinked, {{"SleepTime", "1"}}}},
           .cards = 1});
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& a = rig.server("srva");
  RigServer& b = rig.server("srvb");
  ASSERT_TRUE(a.WaitForLog(kMasterReady, 30000)) << Explain(rig);
  for (RigServer* s : {&a, &b}) {
    ASSERT_TRUE(test::WaitFor([&] { return Records(s->Read("data/yr_e_net_d.vsk")) == 3; }, 30000))
        << s->name();
  }
  Stopwatch t;

  // Status files spoilt on both, and srvb's INI file. A running daemon
  // writes only what changed into its status file; both start again on
  // the spoilt files (the master first, as after a power cut) and write
  // whole records again.
  a.Write("data/yr_e_net_d.vsk", Junk(4000, 1) + "\n[10.77.0.11\nRunFlag=\n" + Junk(100, 2));
  b.Write("data/yr_e_net_d.vsk", "[10.77.0.12]\n" + std::string(100000, '=') + Junk(64, 3));
  b.Write("data/config.vsk", SpoiltConfig());
  ASSERT_TRUE(a.Restart()) << LogTail(a);
  ASSERT_TRUE(b.Restart()) << LogTail(b);
  ASSERT_TRUE(a.WaitForLog(kMasterReady, 30000)) << LogTail(a);
  for (RigServer* s : {&a, &b}) {
    EXPECT_TRUE(test::WaitFor(
        [&] {
          const std::string status = s->Read("data/yr_e_net_d.vsk");
          return Records(status) == 3 && status.find("name=srva") != std::string::npos &&
                 status.find("name=srvb") != std::string::npos &&
                 status.find("name=ups1") != std::string::npos;
        },
        60000))
        << s->name() << ":\n" << s->Read("data/yr_e_net_d.vsk").substr(0, 2000);
  }
  // srvb's worker wrote its console keys into the spoilt file and kept
  // every key it had.
  ASSERT_TRUE(b.WaitForText("data/config.vsk", "NextOffTime", 30000));
  const std::string config = b.Read("data/config.vsk");
  for (const char* key : {"SendPort=6000", "SleepTime=1", "A=1", "B=2", "C=3"}) {
    EXPECT_NE(config.find(key), std::string::npos) << key;
  }
  EXPECT_TRUE(BothAnswer(rig));
  t.Lap("status and INI files");

  // The request file of srvb: an unknown command is answered as one, and
  // junk, a cut-short record and a missing file are survived.
  b.Write("DrasenMemory", Record(0x7fffffff));
  ASSERT_TRUE(test::WaitFor([&] { return Word(b.Read("DrasenMemory"), kToLibrary) == 1; }, 15000))
      << LogTail(b);
  EXPECT_EQ(Word(b.Read("DrasenMemory"), kResult), -1);
  std::string junk = Junk(65536, 4);
  std::memcpy(&junk[kToService], "\x10\x00\x00\x70", 4);  // no command of the table
  for (const std::string& content : {junk, std::string("\x30\x00\x00", 3), std::string()}) {
    b.Write("DrasenMemory", content);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(b.DaemonPids().size(), 1u) << LogTail(b);
  }
  std::filesystem::remove(b.Path("DrasenMemory"));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(BothAnswer(rig));
  for (RigServer* s : {&a, &b}) EXPECT_TRUE(s->ShutdownCommands().empty()) << s->name();
  t.Lap("request file");

  // And srvb still stops as it should.
  ASSERT_TRUE(b.Stop());
  EXPECT_TRUE(test::WaitFor([&] { return b.DaemonPids().empty(); }, 20000));
  EXPECT_NE(b.Log().find(kStopLine), std::string::npos) << LogTail(b);
  t.Print("corrupted files");
}

}  // namespace
}  // namespace tarvex::rig::faults
