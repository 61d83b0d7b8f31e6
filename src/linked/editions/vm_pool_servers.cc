// vm_pool_servers.cc - learnt Wake-on-LAN addresses and pool-server swaps
// written into the network tree.
#include "vm_pool_servers.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bounded_text.h"
#include "clock.h"
#include "install_root.h"
#include "linked_batch.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "main_helpers.h"
#include "pav_pc.h"
#include "wake_on_lan.h"

namespace tarvex::linked {
namespace {

// Matches the tree keys IP[0..2] and SubNetMask[0..2].
constexpr int kInfoSlots = 3;
// At most five copies, with 500 ms between tries: at most 2 s of pauses.
constexpr int kCopyTries = 5;
constexpr uint32_t kCopyPauseMs = 500;
constexpr int kProgramKeys = 64;  // PP00 .. PP63

// One server record as the checks read it, copied under mymutex.
struct Host {
  int index = 0;
  std::string name, address, path, mac, learnt_mac, learnt_ip, learnt_mask;
};

std::vector<Host> ReadHosts(const NetItem& table, const NetItemA& side) {
  // Every record is copied, empty ones included, so the checks and tree writes run without
  // mymutex.
  std::vector<Host> hosts;
  MyMutexLock lock(mutex_site::kVmMaintenance);
  for (int i = 0; i < kMaxServers; ++i) {
    const NetItemServer& s = table.ServerList[i];
    const NetItemIpmi& a = side.Ipmi[i];
    Host h;
    h.index = i;
    h.name = FieldString(s.name);
    h.address = FieldString(s.IpAddress);
    h.path = FieldString(s.path);
    h.mac = FieldString(a.Mac);
    h.learnt_mac = FieldString(a.LearntMac);
    h.learnt_ip = FieldString(a.LearntIp);
    h.learnt_mask = FieldString(a.LearntMask);
    hosts.push_back(std::move(h));
  }
  return hosts;
}

// Learnt texts come from other servers' answers; only plain dotted IPv4
// texts are written into the tree.
bool IsDottedIpv4(const std::string& text) {
  in_addr a;
  // The length is checked first; inet_pton then refuses short forms such as "10.1".
  return text.size() <= 15 && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

std::string Key(const char* format, int k) {
  char key[32];
  // Example: Key("IP[%d]", 2) gives "IP[2]", and Key("PP%02d", 7) gives "PP07".
  snprintf(key, sizeof key, format, k);
  return key;
}

void CheckOneHost(const NetItem& table, NetItemA& side, const Host& h) {
  std::array<std::string, kInfoSlots> ip;
  std::array<std::string, kInfoSlots> mask;
  for (int k = 0; k < kInfoSlots; ++k) {
    ip[k] = IniRead(kTreeFile, h.path, Key("IP[%d]", k).c_str());
    mask[k] = IniRead(kTreeFile, h.path, Key("SubNetMask[%d]", k).c_str());
  }
  const int k = ChooseWakeOnLanInfoSlot(ip, h.learnt_ip);
  // Nothing is written when every slot holds another address, or when the chosen slot's mask
  // already equals the learnt mask.
  if (k < 0 || mask[k] == h.learnt_mask) return;
  Logf(h.index, "Add WOL Info! [%s][%s]:[%s]", h.learnt_ip.c_str(), h.learnt_mask.c_str(),
       h.address.c_str());
  tarvex::IniBatch batch;
  // The address and the mask of one slot are written together in one batch.
  batch.Set(h.path.c_str(), Key("IP[%d]", k).c_str(), h.learnt_ip.c_str());
  batch.Set(h.path.c_str(), Key("SubNetMask[%d]", k).c_str(), h.learnt_mask.c_str());
  ApplyBatch(kTreeFile, batch);
  // The rebuild runs after the tree write, so the side table follows the file.
  RebuildWakeOnLanSlots(table, side, h.path, h.index);
}

// How a missing value of a host key is carried to the other section.
enum class Missing { kEmpty, kZero, kYes, kSkip, kDelete };

// One tree key of a host section and what its partner section gets when the key is absent.
struct SwapKey {
  const char* key;
  Missing missing;
};

// The host keys exchanged, in order, around the PP00..PP63 program keys.
constexpr SwapKey kKeysBefore[] = {
    {"name", Missing::kEmpty},      {"IpAddress", Missing::kEmpty}, {"message", Missing::kEmpty},
    {"type", Missing::kSkip},       {"URLinfo", Missing::kEmpty},   {"Clinux", Missing::kZero},
    {"EsxServer", Missing::kZero},  {"Oldlinux", Missing::kZero},   {"NAME_COV", Missing::kYes},
    {"PowerOffTimer", Missing::kZero}, {"SNR", Missing::kEmpty},    {"OS", Missing::kEmpty},
};
constexpr SwapKey kKeysAfter[] = {
    {"SNMP", Missing::kEmpty},          {"ICMBaddr", Missing::kEmpty},
    {"IP[0]", Missing::kEmpty},         {"IP[1]", Missing::kEmpty},
    {"IP[2]", Missing::kEmpty},         {"SubNetMask[0]", Missing::kEmpty},
    {"SubNetMask[1]", Missing::kEmpty}, {"SubNetMask[2]", Missing::kEmpty},
};

// Writes `value` (read from the other section) under `key` of `section`.
void Carry(tarvex::IniBatch& batch, const std::string& section, const char* key,
           const std::string& value, Missing missing) {
  // A present value is copied as is; an absent one follows the key's rule.
  if (IniPresent(value)) {
    batch.Set(section.c_str(), key, value.c_str());
    return;
  }
  switch (missing) {
    case Missing::kEmpty: batch.Set(section.c_str(), key, ""); break;
    case Missing::kZero: batch.Set(section.c_str(), key, "0"); break;
    case Missing::kYes: batch.Set(section.c_str(), key, "y"); break;
    case Missing::kDelete: batch.Set(section.c_str(), key, nullptr); break;
    // A "type" key that is absent on one side leaves the other side's "type" unchanged.
    case Missing::kSkip: break;
  }
}

void Exchange(tarvex::IniBatch& batch, const std::string& a, const std::string& b,
              const char* key, Missing missing) {
  // Both values come from the file as it is before this batch, so the two writes cannot see each
  // other.
  const std::string va = IniRead(kTreeFile, a, key);
  const std::string vb = IniRead(kTreeFile, b, key);
  Carry(batch, a, key, vb, missing);
  Carry(batch, b, key, va, missing);
}

// The edited tree becomes the received configuration, installed at the
// next start.
void CopyTreeToReceived() {
  const std::string from = tarvex::DataPath(kTreeFile);
  const std::string to = tarvex::DataPath("RCVDATA/yr_e_net.cfg");
  int err = 0;
  for (int attempt = 1; attempt <= kCopyTries; ++attempt) {
    // Returns on the first copy that answers 1; the error of the last failure is logged only after
    // all five tries fail.
    if (CopyFile(from.c_str(), to.c_str(), 0) == 1) return;
    err = GetLastError();
    if (attempt < kCopyTries) SleepMs(kCopyPauseMs);
  }
  Logf(err, "PoolServer Change Action file copy error");
}

// The first host with a tree path whose configured MAC is `mac`.
const Host* FindByMac(const std::vector<Host>& hosts, const std::string& mac) {
  for (const Host& b : hosts) {
    // MACs match without regard to case, and the lowest index wins; a host without a path or MAC
    // is never chosen.
    if (!b.path.empty() && !b.mac.empty() && strcasecmp(b.mac.c_str(), mac.c_str()) == 0) {
      return &b;
    }
  }
  return nullptr;
}

}  // namespace

int ChooseWakeOnLanInfoSlot(const std::array<std::string, 3>& ip, const std::string& learnt) {
  for (int k = 0; k < kInfoSlots; ++k) {
    if (ip[k] == learnt) return k;
  }
  for (int k = 0; k < kInfoSlots; ++k) {
    // Any slot that is absent or empty is free; -1 means all three hold other addresses.
    if (!IniPresent(ip[k]) || ip[k].empty()) return k;
  }
  return -1;
}

void CheckWakeOnLanInfo(const NetItem& table, NetItemA& side) {
  for (const Host& h : ReadHosts(table, side)) {
    if (h.name.empty() || h.address.empty() || h.path.empty()) continue;
    if (h.learnt_ip.empty() || h.learnt_mask.empty()) continue;
    // Learnt texts that are not dotted IPv4 are skipped, never written.
    if (!IsDottedIpv4(h.learnt_ip) || !IsDottedIpv4(h.learnt_mask)) continue;
    CheckOneHost(table, side, h);
  }
}

tarvex::IniBatch PoolSwapBatch(const std::string& a, const std::string& b) {
  tarvex::IniBatch batch;
  // Order: 12 host keys, then PP00 to PP63 with a null value when absent, then 8 keys.
  for (const SwapKey& k : kKeysBefore) Exchange(batch, a, b, k.key, k.missing);
  for (int n = 0; n < kProgramKeys; ++n) {
    Exchange(batch, a, b, Key("PP%02d", n).c_str(), Missing::kDelete);
  }
  for (const SwapKey& k : kKeysAfter) Exchange(batch, a, b, k.key, k.missing);
  return batch;
}

int CheckPoolServers(const NetItem& table, NetItemA& side, PoolCheckState& state) {
  Logf(0, "PoolServerActionCheck() IN!!");
  std::vector<Host> hosts = ReadHosts(table, side);
  int swaps = 0;
  for (Host& a : hosts) {
    if (a.name.empty() || a.address.empty() || a.learnt_mac.empty()) continue;
    // A learnt MAC equal to the configured one, without regard to case, is no mismatch.
    if (strcasecmp(a.learnt_mac.c_str(), a.mac.c_str()) == 0) continue;
    std::string& reported = state.unmatched[a.index];
    // The same unmatched MAC is reported once; a different learnt MAC or a found partner reopens
    // the check.
    if (reported == a.learnt_mac) continue;
    Logf(a.index, "Mac Unmach [%s][%s][%d] C[%s]G[%s]", a.name.c_str(), a.address.c_str(),
         a.index, a.mac.c_str(), a.learnt_mac.c_str());
    Logf(a.index, "Mac Search start");
    // A host without a tree path is never searched and is logged as not found.
    const Host* b = a.path.empty() ? nullptr : FindByMac(hosts, a.learnt_mac);
    if (b == nullptr) {
      Logf(a.index, "Mac not found [%s][%s][%d] G[%s]", a.name.c_str(), a.address.c_str(),
           a.index, a.learnt_mac.c_str());
      reported = a.learnt_mac;
      continue;
    }
    reported.clear();
    Logf(b->index, "Mac found [%s][%s][%d] [%s]", b->name.c_str(), b->address.c_str(), b->index,
         b->mac.c_str());
    {
      MyMutexLock lock(mutex_site::kVmMaintenance);
      CopyText(side.Ipmi[a.index].Mac, a.learnt_mac);
    }
    // The local copy follows too, so a later host in this pass that learnt the same MAC finds this
    // one.
    a.mac = a.learnt_mac;
    // Each swap is its own batch, applied before the next host is checked.
    ApplyBatch(kTreeFile, PoolSwapBatch(a.path, b->path));
    ++swaps;
  }
  if (swaps == 0) return 0;
  Logf(swaps, "PoolServer Change Action...");
  // One copy after all swaps; a pass without swaps copies nothing.
  CopyTreeToReceived();
  return swaps;
}

}  // namespace tarvex::linked

using namespace tarvex::linked;

extern "C" void WakeOnLanInfoCheck(void) { CheckWakeOnLanInfo(netItem, netItem_a); }

extern "C" void PoolServerActionCheck(void) {
  // The worker is the only caller; the memory lives as long as the daemon.
  static PoolCheckState state;
  // The state keeps the reported MACs from one call to the next.
  CheckPoolServers(netItem, netItem_a, state);
}
