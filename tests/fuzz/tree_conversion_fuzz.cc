// tree_conversion_fuzz.cc - libFuzzer harness of the network tree
// conversion: any data/yr_e_net.ini turned into the runtime item list
// (yr_e_net.vsk) and the linked-set table, as at every start.
//
// Input: one selector byte (this server's name among a few, subordinate or
// full service, the trace switch), then the tree file's bytes. The data
// directory starts empty for every input (the lasting UPS index too).
// Checks: the table the set-up builds is sound: every server's items list
// it back exactly once and the counts match, every item's servers list it,
// the indexes are in range, and every lasting index entry names the item's
// address in UPS/UPSinfo.ini.
#include <ftw.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "install_root.h"
#include "linked_context.h"
#include "linked_ini.h"
#include "linked_setup.h"
#include "net_item.h"
#include "tree_conversion.h"
#include "tree_names.h"

namespace {

using namespace tarvex::linked;

constexpr const char* kNames[] = {"srva", "clia", "srvb", "upsa1"};

int RemoveEntry(const char* path, const struct stat*, int, struct FTW* f) {
  return f->level == 0 ? 0 : ::remove(path);
}

void EmptyDataDir() {
  const std::string data = tarvex::DataPath("");
  nftw(data.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void WriteTree(const uint8_t* data, size_t size) {
  tarvex::fuzz::WriteFileOrAbort(tarvex::DataPath("yr_e_net.ini"),
                                 std::string_view(reinterpret_cast<const char*>(data), size));
}

void Check(const NetItem& t) {
  if (!(t.myIndex == kNoItem || ValidIndex(t.myIndex, kMaxServers))) abort();
  for (int s = 0; s < kMaxServers; ++s) {
    const NetItemServer& srv = t.ServerList[s];
    if (srv.name[0] == '\0') continue;
    if (memchr(srv.name, '\0', sizeof srv.name) == nullptr) abort();
    int used = 0;
    for (int i = 0; i < kMaxSnmp; ++i) {
      if (srv.snmp[i] == kNoItem) continue;
      if (!ValidIndex(srv.snmp[i], kMaxSnmp)) abort();
      ++used;
      const NetItemSnmp& item = t.SnmpList[srv.snmp[i]];
      int back = 0;
      for (int k = 0; k < item.serverCount; ++k) back += item.server[k] == s;
      if (back != 1) abort();
    }
    if (used != srv.snmpCount) abort();
  }
  for (int k = 0; k < kMaxSnmp; ++k) {
    const NetItemSnmp& item = t.SnmpList[k];
    if (item.sameCount < 0 || item.sameCount > kMaxSame) abort();
    if (item.serverCount < 0 || item.serverCount > kMaxServers) abort();
    for (int i = 0; i < item.serverCount; ++i) {
      if (!ValidIndex(item.server[i], kMaxServers)) abort();
      const NetItemServer& srv = t.ServerList[item.server[i]];
      bool listed = false;
      for (int j = 0; j < srv.snmpCount; ++j) listed = listed || srv.snmp[j] == k;
      if (!listed) abort();
    }
  }
  for (int n = 0; n < kUpsInfoSlots; ++n) {
    const int32_t k = t.UPSinfoIndexToSnmpListIndex[n];
    if (k == -1) continue;
    if (!ValidIndex(k, kMaxSnmp)) abort();
    if (std::to_string(kUpsInfoBase + n) != IniRead(kUpsInfoFile, "index", t.SnmpList[k].IpAddress)) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  EmptyDataDir();
  WriteTree(data + 1, size - 1);
  LinkedContext ctx;
  ctx.CName = kNames[selector & 3];
  ctx.service = (selector & 4) != 0 ? 1 : 900;
  ctx.TraceMode = (selector >> 3) & 1;
  ctx.child_wait_ms = 0;
  ctx.other_child_wait_ms = 0;
  auto table = std::make_unique<NetItem>();
  auto save = std::make_unique<NetItem>();
  ConvertNetworkTree(ctx);
  SetupLinkedSet(ctx, *table, *save);
  Check(*table);
  return 0;
}
