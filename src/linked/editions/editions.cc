// editions.cc - installed editions, the service mode and message 240.
#include "editions.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "install_root.h"
#include "linked_context.h"
#include "linked_control.h"
#include "net_item.h"
#include "vesk_log.h"

namespace tarvex::linked {
namespace {

// The default origin texts, written into every entry by FillInstalledEditions.
constexpr char kOriginFirst[] = "Linux";
constexpr char kOriginSecond[] = "CD-ROM";
constexpr char kLibraryPrefix[] = "libvelkor";
constexpr char kLibrarySuffix[] = ".so";
// A param above this names the second origin text of entry (param AND 15).
constexpr int32_t kSecondTextFlag = 15;
// Bytes of the value field taken into an entry's text. The copy adds a terminator, so a text is at
// most 16 characters.
constexpr size_t kValueBytes = 16;

// Each line as the start-up log shows it, in table order.
constexpr const char* kEditionLines[kEditionCount] = {
    "YR    [%d][%s][%s]", "YR_E  [%d][%s][%s]", "YR_M  [%d][%s][%s]", "YRB_E [%d][%s][%s]",
    "YRB_M [%d][%s][%s]", "YRL   [%d][%s][%s]", "YRL_M [%d][%s][%s]"};

// True for a name such as libvelkor.so. Prefix and suffix must both fit, so a name shorter than 12
// characters never qualifies.
bool IsLibraryBuild(const std::string& name) {
  const size_t prefix = sizeof kLibraryPrefix - 1;
  const size_t suffix = sizeof kLibrarySuffix - 1;
  return name.size() >= prefix + suffix && name.compare(0, prefix, kLibraryPrefix) == 0 &&
         name.compare(name.size() - suffix, suffix, kLibrarySuffix) == 0;
}

// Anything stat can reach counts, directories included. A failed stat, for any reason, counts as
// missing.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void LogEntry(const char* format, const InstalledEdition& e) {
  char line[256];
  // snprintf cuts a line longer than 255 characters.
  snprintf(line, sizeof line, format, e.installed, e.origin1, e.origin2);
  VeskLocalLog(line, 0);
}

}  // namespace

EditionFiles ScanEditionFiles(const std::string& root) {
  EditionFiles files;
  // An unreadable root leaves has_library_build false, which selects the non-library editions
  // below.
  if (DIR* dir = opendir(root.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (IsLibraryBuild(e->d_name)) files.has_library_build = true;
    }
    closedir(dir);
  }
  // These marker files are checked under data/ whatever the directory scan found.
  files.ordemix = Exists(root + "/data/.Ordemix.vsk");
  files.ordemix_m = Exists(root + "/data/.OrdemixM.vsk");
  return files;
}

void DetectEditions(const EditionFiles& files, int32_t installed[kEditionCount]) {
  // Every entry starts at 0, so each branch below marks only its own editions.
  for (int i = 0; i < kEditionCount; ++i) installed[i] = 0;
  // The library build wins over the marker files. With it, YR and YR_E are installed, plus YRL
  // when .Ordemix.vsk exists. Without it, .OrdemixM.vsk gives YRL_M, and otherwise YR_M is set.
  if (files.has_library_build) {
    installed[kEditionYR] = 1;
    installed[kEditionYR_E] = 1;
    if (files.ordemix) installed[kEditionYRL] = 1;
  } else if (files.ordemix_m) {
    installed[kEditionYRL_M] = 1;
  } else {
    installed[kEditionYR_M] = 1;
  }
}

// Checked in order: YR or YR_E gives full service, then YR_M or YRL_M gives subordinate. A table
// with neither, such as YRL alone or all zeros, gives none.
int32_t DecideServiceMode(const int32_t installed[kEditionCount]) {
  if (installed[kEditionYR] || installed[kEditionYR_E]) return kServiceFull;
  if (installed[kEditionYR_M] || installed[kEditionYRL_M]) return kServiceSubordinate;
  return kServiceNone;
}

void FillInstalledEditions(const std::string& root, InstalledEdition table[kEditionCount]) {
  int32_t installed[kEditionCount];
  DetectEditions(ScanEditionFiles(root), installed);
  for (int i = 0; i < kEditionCount; ++i) {
    table[i].installed = installed[i];
    // Origin texts are reset on every call, replacing any text SetOwnByWEX stored earlier.
    snprintf(table[i].origin1, sizeof table[i].origin1, "%s", kOriginFirst);
    snprintf(table[i].origin2, sizeof table[i].origin2, "%s", kOriginSecond);
  }
  // YRL and YRL_M are logged twice: once here, indented, and once more in the table loop.
  LogEntry("   YRL   [%d][%s][%s]", table[kEditionYRL]);
  LogEntry("   YRL_M [%d][%s][%s]", table[kEditionYRL_M]);
  for (int i = 0; i < kEditionCount; ++i) LogEntry(kEditionLines[i], table[i]);
}

OwnByWexDecision DecideOwnByWex(const NetItemMessage& msg, const OwnIdentity& me) {
  OwnByWexDecision d;
  const std::string code(msg.code, strnlen(msg.code, sizeof msg.code));
  const std::string name(msg.name, strnlen(msg.name, sizeof msg.name));
  // The console code is accepted whatever the name. Otherwise the requester must be this server,
  // in the set, with matching name and code. Any other requester gets the decision as
  // default-built.
  const bool console = code == kConsoleIdentityCode;
  if (!console && !(me.in_set && name == me.own_name && code == me.own_code)) return d;
  // An accepted requester must still carry the same name as me.cname.
  if (name != me.cname) {
    d.outcome = OwnByWexOutcome::kRefusedName;
    return d;
  }
  if (msg.param < 0) {
    d.outcome = OwnByWexOutcome::kRefusedParam;
    return d;
  }
  // A param from 0 to 15 picks that entry's first text. Above 15, the low four bits pick the entry
  // for the second text, so 18 gives entry 2, second text.
  d.second = msg.param > kSecondTextFlag;
  d.index = d.second ? (msg.param & kSecondTextFlag) : msg.param;
  // With 7 entries, a param of 15 or 31 gives index 15, which is out of range and is reported as
  // kNoSuchEntry.
  if (d.index >= kEditionCount) {
    d.outcome = OwnByWexOutcome::kNoSuchEntry;
    return d;
  }
  char text[kValueBytes + 1] = {};
  // Exactly 16 bytes are copied and text[16] stays 0, so the value needs no terminator of its own.
  // The string stops at its first zero byte.
  memcpy(text, msg.value, kValueBytes);
  d.text = text;
  d.outcome = OwnByWexOutcome::kSet;
  return d;
}

}  // namespace tarvex::linked

using namespace tarvex::linked;

extern "C" void GetInstallOwn(void) {
  // Without the shared pavyr block there is no table to fill.
  if (pavyr == nullptr) return;
  FillInstalledEditions(tarvex::InstallRoot(), pavyr->InstalledEditions);
}

extern "C" int Check_yr_option_reg(void) {
  if (pavyr == nullptr) return kServiceNone;
  int32_t installed[kEditionCount];
  // The mode comes from the table as it stands, not from a fresh scan of the install root.
  for (int i = 0; i < kEditionCount; ++i) installed[i] = pavyr->InstalledEditions[i].installed;
  return DecideServiceMode(installed);
}

// Accepts every call and stores nothing, so SetOwnByWEX always goes on to update the table itself.
extern "C" int SetInstallOwn(int, int, const char*) { return 1; }

extern "C" int SetOwnByWEX(NetItemMessage* msg, const char* addr, int port) {
  if (msg == nullptr || pavyr == nullptr) return 0;
  const bool trace = (pavyr->DebugBits & 1) != 0;
  // The message's code and name are terminated in place, changing the caller's buffer, so the %s
  // log below and the comparisons stay within the arrays.
  msg->code[sizeof msg->code - 1] = '\0';
  msg->name[sizeof msg->name - 1] = '\0';
  if (trace) {
    Logf(msg->param, "SetOwnByWEX: from [%s.%d] code[%s] name[%s] param(%d)", addr ? addr : "",
         port, msg->code, msg->name, msg->param);
  }
  OwnIdentity me;
  // Own name and code are filled only when this server is in the set; DecideOwnByWex checks in_set
  // before comparing them.
  me.in_set = SelfInSet(netItem);
  if (me.in_set) {
    const NetItemServer& own = netItem.ServerList[netItem.myIndex];
    me.own_name.assign(own.name, strnlen(own.name, sizeof own.name));
    me.own_code.assign(own.Code, strnlen(own.Code, sizeof own.Code));
  }
  me.cname.assign(pavyr->CName, strnlen(pavyr->CName, sizeof pavyr->CName));
  const OwnByWexDecision d = DecideOwnByWex(*msg, me);
  switch (d.outcome) {
    case OwnByWexOutcome::kRefusedRequester:
    case OwnByWexOutcome::kRefusedName:
    case OwnByWexOutcome::kRefusedParam:
      if (trace) Logf(static_cast<int>(d.outcome), "SetOwnByWEX: refused");
      return 0;
    case OwnByWexOutcome::kNoSuchEntry:
      // An out-of-range entry is not a refusal: it returns 1 with nothing changed.
      return 1;
    case OwnByWexOutcome::kSet:
      break;
  }
  const int which = d.second ? 2 : 1;
  if (SetInstallOwn(d.index, which, d.text.c_str()) != 1) return 1;
  InstalledEdition& e = pavyr->InstalledEditions[d.index];
  char* field = d.second ? e.origin2 : e.origin1;
  // The text replaces the chosen origin field, cut to fit. The next FillInstalledEditions resets
  // it to the default.
  snprintf(field, sizeof e.origin1, "%s", d.text.c_str());
  if (trace) Logf(d.index, "SetOwnByWEX: [%d][%d][%s]", d.index, which, field);
  return 1;
}
