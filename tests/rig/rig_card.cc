// rig_card.cc - snmpsimd in the bridge namespace, and changing its values.
#include "rig_card.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "process_runner.h"
#include "snmp_codec.h"
#include "snmpsim_card.h"
#include "temp_root.h"

namespace tarvex::rig {
namespace {

using cardsim::CardObject;
using cardsim::HexBytes;
using cardsim::Message;
using cardsim::Value;

constexpr char kSnmpsimd[] = "/usr/bin/snmpsimd";
constexpr char kVariationDir[] = "/usr/share/snmpsim/variation";
constexpr char kSysDescr[] = "1.3.6.1.2.1.1.1.0";

// snmpsim's delay variation drops the answer of a record held longer than
// this many milliseconds.
constexpr int kDropDelayMs = 100000;

// The data file of a card whose every answer is held: each record through
// the delay variation (sorted by OID, as snmpsimd wants them).
std::string DelayedRecords(const std::vector<CardObject>& objects, int delay_ms,
                           const std::vector<std::string>& dropped) {
  // Each line is kept with its OID split into numeric arcs, so the sort below orders by number and
  // not by text. For example, 1.3.6.1.10 comes after 1.3.6.1.9, where a string sort would put it
  // first.
  std::vector<std::pair<std::vector<uint32_t>, std::string>> lines;
  for (const CardObject& o : objects) {
    // An OID listed in dropped is held kDropDelayMs instead of delay_ms, so its answer is never
    // sent. The match is by exact string, which is why SetAnswerDelay normalises the dropped OIDs
    // first.
    const bool drop = std::find(dropped.begin(), dropped.end(), o.oid) != dropped.end();
    const std::string wait = ",wait=" + std::to_string(drop ? kDropDelayMs : delay_ms);
    const Value& v = o.value;
    std::string settings;
    // Octet strings are written as hex so that any byte survives the text file; IP addresses pass
    // their bytes as they are, and every other type is written as its number.
    if (v.type == cardsim::kAsnOctetString) {
      settings = "hexvalue=" + HexBytes(v.bytes);
    } else if (v.type == cardsim::kAsnIpAddress) {
      settings = "value=" + v.bytes;
    } else {
      settings = "value=" + std::to_string(v.number);
    }
    std::vector<uint32_t> arcs;
    // Splits the OID at each dot and parses each arc. On the last arc find returns npos, so substr
    // takes the rest and the loop ends; for example, 1.3.6 gives arcs {1,3,6}.
    for (size_t pos = 0; pos < o.oid.size();) {
      const size_t dot = o.oid.find('.', pos);
      arcs.push_back(static_cast<uint32_t>(std::stoul(o.oid.substr(pos, dot - pos))));
      if (dot == std::string::npos) break;
      pos = dot + 1;
    }
    // The line reads oid|T:delay|settings,wait=N and routes the object through the delay variation
    // with its value and hold time. For example, an object of type T holding 2 and held 3000 ms
    // gives oid|T:delay|value=2,wait=3000.
    lines.emplace_back(arcs, o.oid + "|" + std::to_string(v.type) + ":delay|" + settings + wait);
  }
  // Pairs compare their arcs first, so the lines come out in numeric OID order.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += l.second + "\n";
  return text;
}

// The card's nftables table: dropping what reaches its address from any
// other interface than loopback (the bridge namespace's own requests).
std::string SilenceRules(const std::string& address, bool on) {
  std::string table = "rig_silent_" + address;
  std::replace(table.begin(), table.end(), '.', '_');
  // Declaring the table empty and then deleting it lets the delete succeed whether or not the
  // table existed, so each call starts from no table. With on false that is all the file does,
  // which lifts the silence.
  std::string rules = "table inet " + table + " {}\ndelete table inet " + table + "\n";
  if (on) {
    // Only UDP to port 161 at the card's address is dropped, and only when it arrives on an
    // interface other than lo.
    rules += "table inet " + table + " {\n chain input {\n"
             "  type filter hook input priority 0; policy accept;\n"
             "  iifname != \"lo\" ip daddr " + address + " udp dport 161 drop\n }\n}\n";
  }
  return rules;
}

// Wall-clock seconds, the clock in which file modification times are kept.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RigCard::RigCard(const std::string& bridge_sandbox_dir, const std::string& netns_path,
                 const std::string& dir, const std::string& address,
                 const std::string& community, const std::vector<CardObject>& extra,
                 bool relayed)
    : sandbox_dir_(bridge_sandbox_dir),
      netns_path_(netns_path),
      dir_(dir),
      address_(address),
      community_(community),
      objects_(cardsim::StandardUpsObjects()) {
  // Extras are matched by normalised OID. One equal to a standard object replaces it whole, value
  // and writable flag included; any other is appended.
  for (const CardObject& e : extra) {
    CardObject copy = e;
    copy.oid = cardsim::NormaliseOid(e.oid);
    auto it = std::find_if(objects_.begin(), objects_.end(),
                           [&](const CardObject& o) { return o.oid == copy.oid; });
    if (it != objects_.end()) *it = copy;
    else objects_.push_back(copy);
  }
  // snmpsimd drops to nobody: it must read the data and write its index.
  std::filesystem::create_directories(dir_ + "/data");
  std::filesystem::create_directories(dir_ + "/cache");
  chmod(dir_.c_str(), 0755);
  chmod((dir_ + "/data").c_str(), 0755);
  chmod((dir_ + "/cache").c_str(), 0777);
  // The data file must exist before Start so that snmpsimd finds the community's records. The
  // relay is only built here; Start starts it.
  WriteData();
  // The relay takes port 161 of the card's address and forwards to snmpsimd on kBackendPort of the
  // same address, inside the bridge namespace.
  if (relayed) {
    relay_ = std::make_unique<cardsim::UdpRelay>(address_, port(), address_, kBackendPort,
                                                 netns_path_);
  }
}

// Ends snmpsimd first, then the relay that fed it.
RigCard::~RigCard() {
  Stop();
  if (relay_) relay_->Stop();
}

bool RigCard::WriteData() {
  // The data file's base name is the community, which is how snmpsimd matches requests to records.
  const std::string path = dir_ + "/data/" + community_ + ".snmprec";
  const std::string temp = path + ".new";
  {
    // Writes to a side file that is renamed over the old one, so snmpsimd never reads a
    // half-written data file.
    std::ofstream out(temp, std::ios::trunc);
    // The delay form is used only while a delay or a dropped list is set; otherwise the plain
    // records are written.
    out << (delay_ms_ > 0 || !dropped_.empty() ? DelayedRecords(objects_, delay_ms_, dropped_)
                                               : cardsim::SnmpSimCard::Snmprec(objects_));
    // If the stream has already failed, returns before the rename, so the old data file stays
    // served.
    if (!out) return false;
  }
  // 0644 lets snmpsimd, running as nobody, read the file whatever the umask gave it.
  chmod(temp.c_str(), 0644);
  // snmpsimd notices a new data file by its modification time, in whole
  // seconds, and rebuilds its index only when the file is not older than
  // the index: each version gets a time past both.
  data_mtime_ = std::max(NowSeconds(), data_mtime_) + 2;
  timeval times[2] = {{static_cast<time_t>(data_mtime_), 0}, {static_cast<time_t>(data_mtime_), 0}};
  utimes(temp.c_str(), times);
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

bool RigCard::Start() {
  // The relay is started before the check for a running snmpsimd, so every Start call reaches it,
  // and a relay that fails fails the whole call.
  if (relay_ && !relay_->Start()) return false;
  if (process_.ok()) return true;
  // ok() stays false from here until WaitReady sees an answer.
  ready_ = false;
  // Behind a relay snmpsimd takes the backend port and leaves 161 to the relay.
  const uint16_t agent_port = relay_ ? kBackendPort : port();
  // Runs in the bridge namespace's sandbox, with its output going to snmpsimd.out in the card
  // directory.
  process_ = BackgroundProcess(
      sandbox_dir_,
      {kSnmpsimd, "--data-dir=" + dir_ + "/data", "--cache-dir=" + dir_ + "/cache",
       std::string("--variation-modules-dir=") + kVariationDir, "--logging-method=null",
       "--process-user=nobody", "--process-group=nogroup",
       "--agent-udpv4-endpoint=" + address_ + ":" + std::to_string(agent_port)},
      dir_ + "/snmpsimd.out");
  return process_.ok();
}

bool RigCard::WaitReady(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Gives up early if snmpsimd exits. Each Get may use its whole 300 ms exchange time-out plus the
  // 50 ms sleep, so the deadline can be passed by that much.
  while (process_.Running() && std::chrono::steady_clock::now() < deadline) {
    if (Get(kSysDescr).has_value()) {
      ready_ = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void RigCard::Stop() {
  // Only snmpsimd ends; a relay, if any, is left running until the destructor.
  process_.Stop();
  ready_ = false;
}

const CardObject* RigCard::Find(const std::string& oid) const {
  // Looks up by normalised OID, so the OID is found with or without a leading dot; returns null
  // when unknown.
  const std::string key = cardsim::NormaliseOid(oid);
  for (const CardObject& o : objects_) {
    if (o.oid == key) return &o;
  }
  return nullptr;
}

std::optional<Value> RigCard::Get(const std::string& oid) const {
  Message q;
  q.community = community_;
  // Each kind of request the card makes for itself has its own fixed id: 7001 here, 7002 in Set,
  // 7003 in SetWritable.
  q.request_id = 7001;
  q.binds.push_back({cardsim::NormaliseOid(oid), Value::Null()});
  Message a;
  bool got = false;
  // Goes straight to snmpsimd and bypasses the relay, so relay faults never slow or drop the
  // test's own reads.
  const uint16_t to = relay_ ? kBackendPort : port();
  // The exchange is made from inside the bridge namespace, with a 300 ms time-out.
  RunInNetns(netns_path_, [&] { got = cardsim::Exchange(address_, to, q, &a, 300); });
  // A lost answer, an error status, or a reply with other than one binding all read as no value.
  if (!got || a.error_status != 0 || a.binds.size() != 1) return std::nullopt;
  return a.binds[0].value;
}

bool RigCard::Set(const std::string& oid, const Value& value) {
  const CardObject* known = Find(oid);
  // Known writable objects change by SET through snmpsimd's write cache. Read-only ones, and
  // unknown OIDs, go through the data file, so an unknown OID becomes a new read-only object.
  if (known != nullptr && known->writable) {
    Message q;
    q.community = community_;
    q.pdu_type = cardsim::kPduSet;
    q.request_id = 7002;
    q.binds.push_back({cardsim::NormaliseOid(oid), value});
    Message a;
    bool got = false;
    const uint16_t to = relay_ ? kBackendPort : port();
    RunInNetns(netns_path_, [&] { got = cardsim::Exchange(address_, to, q, &a, 1000); });
    // A refused or unanswered SET returns false at once, without the wait below.
    if (!got || a.error_status != 0) return false;
  } else {
    const std::string key = cardsim::NormaliseOid(oid);
    auto it = std::find_if(objects_.begin(), objects_.end(),
                           [&](const CardObject& o) { return o.oid == key; });
    // objects_ is updated first so that later rewrites of the data file, by SetAnswerDelay or
    // SetWritable, keep the value.
    if (it != objects_.end()) it->value = value;
    else objects_.push_back({key, value, false});
    if (!WriteData()) return false;
  }
  // Both ways end by polling Get every 20 ms for up to 5 s until it returns a value equal to the
  // one set.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::optional<Value> now = Get(oid);
    if (now.has_value() && *now == value) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool RigCard::SetWritable(const std::string& oid, bool writable) {
  const std::string key = cardsim::NormaliseOid(oid);
  auto it = std::find_if(objects_.begin(), objects_.end(),
                         [&](const CardObject& o) { return o.oid == key; });
  // Only known objects can be changed; an unknown OID returns false and the data file is not
  // touched.
  if (it == objects_.end()) return false;
  it->writable = writable;
  // A write-cache value survives the new data file (the cache belongs to
  // the running snmpsimd), so the other objects keep what was set.
  if (!WriteData()) return false;
  // The probe SETs the object's own current value, so whether it is taken or refused the value
  // stays. It goes to port(), which on a relayed card is the relay.
  Message q;
  q.community = community_;
  q.pdu_type = cardsim::kPduSet;
  q.request_id = 7003;
  q.binds.push_back({key, it->value});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    Message a;
    bool got = false;
    RunInNetns(netns_path_, [&] { got = cardsim::Exchange(address_, port(), q, &a, 1000); });
    // Succeeds when the outcome matches the wish: no error while writable, an error status while
    // read-only. A lost answer is retried.
    if (got && (a.error_status == 0) == writable) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool RigCard::Silence(bool on) {
  const std::string rules_file = dir_ + "/silence.nft";
  // The rules are loaded by nft -f run in the bridge sandbox, so the table lives in the bridge
  // namespace; the wait limit is 20 s.
  test::WriteFile(rules_file, SilenceRules(address_, on));
  const test::RunResult r = test::SandboxExec(sandbox_dir_, {"/usr/sbin/nft", "-f", rules_file},
                                              false, 20000);
  if (r.rc != 0) std::fprintf(stderr, "rig: nft failed: %s\n", r.err.c_str());
  return r.rc == 0;
}

bool RigCard::SetAnswerDelay(int delay_ms, const std::vector<std::string>& dropped) {
  // Negative delays count as 0. A delay of 0 with no dropped OIDs makes WriteData go back to the
  // plain records.
  delay_ms_ = delay_ms < 0 ? 0 : delay_ms;
  dropped_.clear();
  // Normalised so that they match the OIDs of objects_ in DelayedRecords' exact comparison.
  for (const std::string& oid : dropped) dropped_.push_back(cardsim::NormaliseOid(oid));
  return WriteData();
}

bool RigCard::SetRelayFaults(const cardsim::RelayFaults& faults) {
  // Faults need a relay, so a card built without one returns false.
  if (!relay_) return false;
  relay_->SetFaults(faults);
  return true;
}

std::vector<cardsim::RelayedRequest> RigCard::Requests() const {
  return relay_ ? relay_->Requests() : std::vector<cardsim::RelayedRequest>{};
}

// Without a relay no SETs are counted, so the result is 0.
size_t RigCard::SetsOf(const std::string& oid) const { return relay_ ? relay_->SetsOf(oid) : 0; }

bool RigCard::SetNumber(const std::string& oid, int64_t number) {
  const CardObject* known = Find(oid);
  // Starts from the known object's value so that its type stays, and only the number is replaced:
  // a Gauge of 50 set to 80 stays a Gauge. An unknown OID becomes an INTEGER.
  Value v = known != nullptr ? known->value : Value::Integer(0);
  v.number = number;
  return Set(oid, v);
}

}  // namespace tarvex::rig
