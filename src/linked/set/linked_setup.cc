// linked_setup.cc - YRserverSetup: the linked-set table from yr_e_net.vsk.
#include "linked_setup.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "linked_batch.h"
#include "linked_ini.h"
#include "tree_names.h"

namespace tarvex::linked {
namespace {

// Each list is read as key_format 00 to 259; reading stops at the first missing key.
constexpr int kItemKeys = 260;

std::string Fmt(const char* format, int n) {
  char buf[48];
  snprintf(buf, sizeof buf, format, n);
  return buf;
}

// One section of the item list, read from the list read once: setup reads
// thousands of its keys and writes none.
struct ItemSection {
  const tarvex::IniView& items;
  std::string name;
  // Raw keeps the "<default>" marker, so callers can tell a missing key apart. Text turns a
  // missing key into "", so a record never holds the marker.
  std::string Raw(const char* key) const { return IniRead(items, name, key); }
  std::string Text(const char* key) const {
    std::string v = Raw(key);
    return IniPresent(v) ? v : std::string();
  }
  int32_t Int(const char* key, int32_t fallback) const {
    return IniInt(items, name, key, fallback);
  }
};

bool StartsWith(const char* s, const std::string& prefix) {
  // An empty prefix matches nothing, so an empty pattern links no record.
  return !prefix.empty() && strncmp(s, prefix.c_str(), prefix.size()) == 0;
}

bool IsDevice(int32_t type) { return type >= 3 && type <= 31; }

void FillIndexes(int32_t* list, int n) {
  // kNoItem marks every link slot unused before any link is added.
  for (int i = 0; i < n; ++i) list[i] = kNoItem;
}

void FillSnmp(const LinkedContext& ctx, NetItem& t, int j, const ItemSection& sec, int32_t type,
              const std::string& community) {
  NetItemSnmp& r = t.SnmpList[j];
  r.type = type;
  CopyText(r.path, sec.Text("path"));
  CopyText(r.name, sec.Text("name"));
  CopyText(r.IpAddress, sec.Text("IpAddress"));
  r.Power_fail_wait = sec.Int("Power_fail_wait", 0);
  r.ShutoffDelay = sec.Int("ShutoffDelay", 0);
  r.LowBatteryRunTime = sec.Int("LowBatteryRunTime", 0);
  r.AutoReturn = sec.Int("AutoReturn", 0);
  r.AutoReturnSw = sec.Int("AutoReturnSw", 0);
  r.AutoReturnSwMode = sec.Int("AutoReturnSwMode", 0);
  r.shareDiskStatus = 99;
  r.infoErrors = 0;
  r.inputOk = 0;
  r.MinNeed = sec.Int("MinNeed", 1);
  r.HighTransferVolt = sec.Int("HighTransferVolt", 108);
  r.LowTransferVolt = sec.Int("LowTransferVolt", 85);
  r.HighTemp = sec.Int("HighTemp", 65);
  r.LowTemp = sec.Int("LowTemp", 0);
  // Only for type 0: the raw text is kept, so a present but unparsable delay is still logged, with
  // the value 0.
  if (type == 0) {
    std::string delay = sec.Raw("PowerFailOffDelayTime");
    r.PowerFailOffDelayTime = ParseInt32(delay).value_or(0);
    if (IniPresent(delay)) {
      Logf(0, " UPS(%d)[%s][%s] PowerFailOffDelayTime=%d", j, r.name, r.IpAddress,
          r.PowerFailOffDelayTime);
    }
  }
  r.PowerFailOffStartTime = 0;
  r.SCG_MGN = sec.Int("SCG_MGN", 0);
  r.SCGonoff = sec.Int("SCGonoff", 2);
  CopyText(r.SCG_MIP, sec.Text("SCG_MIP"));
  r.SCG_PSD = sec.Int("SCG_PSD", 120);
  r.SCG_RBCO = sec.Int("SCG_RBCO", 10);
  r.SCGN = 0;
  r.SCG_MGN_now = 0;
  // The warm-up keys are read only for types 3 to 31; other types keep the zero left by the memset
  // in SetupLinkedSet.
  if (IsDevice(type)) {
    r.WarmUpTime = sec.Int("WarmUpTime", 0);
    r.WarmUpNumber = sec.Int("WarmUpNumber", 0);
  }
  CopyText(r.Community, community);
  FillIndexes(r.server, kMaxServers);
  // Without a dotted IPv4 address there is no UPSinfo key to read; the record keeps its cleared
  // server links and no index mapping.
  if (!IsDottedIpv4(r.IpAddress)) return;  // no key to look up (see NoteAddress)
  int32_t n = IniInt(kUpsInfoFile, "index", r.IpAddress, 0);
  if (ctx.DebugBits != 0) {
    Trace(ctx, " ==== UPS(%d)[%s][%s] is UPSinfo(%d)", j, r.name, r.IpAddress, n);
  }
  // Only indexes inside the UPSinfo slot range map to this record. A missing key (0) or an index
  // outside the range leaves the 0xFF fill of that slot.
  if (n >= kUpsInfoBase && n < kUpsInfoBase + kUpsInfoSlots) {
    t.UPSinfoIndexToSnmpListIndex[n - kUpsInfoBase] = j;
  }
}

void FillServer(const LinkedContext& ctx, NetItem& t, int s, const ItemSection& sec,
                int32_t type) {
  NetItemServer& r = t.ServerList[s];
  r.type = type;
  CopyText(r.path, sec.Text("path"));
  CopyText(r.name, sec.Text("name"));
  CopyText(r.IpAddress, sec.Text("IpAddress"));
  r.Clinux = sec.Int("Clinux", 0);
  r.EsxServer = sec.Int("EsxServer", 0);
  r.wrongMaster = 0;
  r.pfailLogged = 1;
  r.Oldlinux = sec.Int("Oldlinux", 0);
  CopyText(r.Code, sec.Text("Security"));
  CopyText(r.GroupPath, sec.Text("GroupPath"));
  FillIndexes(r.snmp, kMaxSnmp);
  // The record whose name equals CName becomes myIndex, and a later match replaces an earlier one.
  // An empty CName matches no record.
  if (!ctx.CName.empty() && ctx.CName == r.name) t.myIndex = s;
}

// A record whose address is set but is no dotted IPv4 text keeps no status
// section and no UPS information index (its address cannot be a section or
// key name): said once per start, here.
void NoteAddress(const char* kind, int index, const char* name, const char* address) {
  // Records with no address are not logged.
  if (address[0] == '\0' || IsDottedIpv4(address)) return;
  Logf(0, " %s(%d)[%.32s] address [%.34s] is no IPv4 address", kind, index, name, address);
}

// Reads the items listed under `key_format` of [Item]. Power kinds become
// SNMP records, servers server records; `other` adds 800 to their types.
void ReadItems(const LinkedContext& ctx, const tarvex::IniView& items, NetItem& t, int* s, int* j,
               const char* key_format, bool other) {
  // One community string, read from [SNMP] of the item list, goes into every SNMP record of this
  // pass.
  const std::string community = ItemSection{items, "SNMP"}.Text(kCommunityKey);
  for (int n = 0; n < kItemKeys; ++n) {
    // The value of ItemNN under [Item] names the item's section. An item without a type key is
    // skipped and uses no slot.
    const ItemSection sec{items, IniRead(items, "Item", Fmt(key_format, n).c_str())};
    if (!IniPresent(sec.name)) break;
    std::string type_text = sec.Raw("type");
    if (!IniPresent(type_text)) continue;
    // An unparsable type becomes kNoItem, which is neither a power kind nor a server, so the item
    // is skipped.
    int32_t type = ParseInt32(type_text).value_or(kNoItem);
    // In the own group, types 0 and 3 to 31 are power kinds; in the other group only 0 and 3 are.
    // Types 1 and 2 are servers in both.
    bool power = other ? (type == 0 || type == 3) : (type == 0 || IsDevice(type));
    bool server = type == 1 || type == 2;
    if (power) {
      // A full list ends the whole pass (break, not continue), so items after this one, servers
      // included, are not read.
      if (*j >= kMaxSnmp) {
        Logf(0, "YRserverSetup: SNMP関連装置が多すぎる...");
        break;
      }
      if (other) {
        // Other-group records get only these fields, with kOtherGroupType added to their type;
        // every other field keeps its zero from the memset.
        NetItemSnmp& r = t.SnmpList[*j];
        r.type = type + kOtherGroupType;
        CopyText(r.path, sec.Text("path"));
        CopyText(r.name, sec.Text("name"));
        CopyText(r.IpAddress, sec.Text("IpAddress"));
        r.Power_fail_wait = sec.Int("Power_fail_wait", 0);
        CopyText(r.Community, community);
        FillIndexes(r.server, kMaxServers);
      } else {
        FillSnmp(ctx, t, *j, sec, type, community);
      }
      NoteAddress("SNMP", *j, t.SnmpList[*j].name, t.SnmpList[*j].IpAddress);
      ++*j;
    } else if (server) {
      if (*s >= kMaxServers) {
        Logf(0, "YRserverSetup: サーバ関連が多すぎる...");
        break;
      }
      if (other) {
        NetItemServer& r = t.ServerList[*s];
        r.type = type + kOtherGroupType;
        CopyText(r.path, sec.Text("path"));
        CopyText(r.name, sec.Text("name"));
        CopyText(r.IpAddress, sec.Text("IpAddress"));
        r.Oldlinux = sec.Int("Oldlinux", 0);
        CopyText(r.Code, sec.Text("Security"));
        CopyText(r.GroupPath, sec.Text("GroupPath"));
        FillIndexes(r.snmp, kMaxSnmp);
        // myIndex can also land on an other-group server whose name is CName.
        if (!ctx.CName.empty() && ctx.CName == r.name) t.myIndex = *s;
      } else {
        FillServer(ctx, t, *s, sec, type);
      }
      NoteAddress("Server", *s, t.ServerList[*s].name, t.ServerList[*s].IpAddress);
      // The counters live in the caller, so the other-group pass fills the slots after the
      // own-group records.
      ++*s;
    }
  }
}

// Links every server of this group to the UPS units under its group's
// power-unit folder, or else under its linked-device folder.
void LinkPowerUnits(const LinkedContext& ctx, NetItem& t) {
  // For each server, its group's power-unit folder is searched first; the linked-device folder is
  // searched only when that finds nothing (the break below).
  for (int o = 0; o < t.ServerCount; ++o) {
    NetItemServer& srv = t.ServerList[o];
    for (const char* folder : {kFolderPowerUnits, kFolderDevices}) {
      std::string pattern = std::string(srv.GroupPath) + "\\" + folder;
      Trace(ctx, " server(%d) check SNMP at [%.200s]", o, pattern.c_str());
      for (int k = 0; k < t.SnmpCount; ++k) {
        NetItemSnmp& item = t.SnmpList[k];
        // A server with an empty GroupPath links nothing.
        if (srv.GroupPath[0] == '\0' || !StartsWith(item.path, pattern)) continue;
        // A full list on either side ends this folder's scan for this server; both sides are
        // appended together, so the links stay symmetric.
        if (srv.snmpCount >= kMaxSnmp || item.serverCount >= kMaxServers) {
          Logf(0, "YRserverSetup: サーバに関連するSNMPが限界...");
          break;
        }
        Trace(ctx, "%s が自分の電源 %.200s をみっけ！", srv.name, item.path);
        srv.snmp[srv.snmpCount++] = k;
        item.server[item.serverCount++] = o;
      }
      // Example: a server with GroupPath G and a UPS under G\<power folder>\U1 is linked through
      // the first folder, and the device folder is not searched.
      if (srv.snmpCount > 0) break;
    }
  }
}

void LinkUsersAndPeers(const LinkedContext& ctx, NetItem& t) {
  for (int m = 0; m < t.SnmpCount; ++m) {
    NetItemSnmp& dev = t.SnmpList[m];
    // Type 0 records take no users or peers. Other records collect the servers under their user
    // pattern and the other SNMP records under their peer pattern.
    if (dev.type == 0) continue;
    DevicePatterns p = DevicePatternsOf(dev.path, dev.name);
    Trace(ctx, "%s が %.200s で検索！", dev.name, p.user.c_str());
    for (int s = 0; s < t.ServerCount && !p.user.empty(); ++s) {
      // Once the user list is full, further matches are skipped without a log line.
      if (!StartsWith(t.ServerList[s].path, p.user) || dev.userCount >= kMaxServers) continue;
      Trace(ctx, "%s が利用者 %s をみっけ！", dev.name, t.ServerList[s].name);
      dev.user[dev.userCount++] = s;
    }
    Trace(ctx, "%s が %.200s で検索！", dev.name, p.peer.c_str());
    for (int k = 0; k < t.SnmpCount && !p.peer.empty(); ++k) {
      // A record is never its own peer.
      if (k == m || !StartsWith(t.SnmpList[k].path, p.peer)) continue;
      if (dev.sameCount >= kMaxSame) {
        Logf(0, "YRserverSetup: 連携装置の同レベルSNMPが限界...");
        break;
      }
      Trace(ctx, "%s が 同僚 %.200s をみっけ！", dev.name, t.SnmpList[k].path);
      dev.same[dev.sameCount++] = k;
    }
  }
}

// The dump's keys hold blanks (they are for the console, not for this
// daemon's reader): display keys, replaced in place at every start.
void TraceDump(const NetItem& t) {
  // Every dump key goes into one batch, so the status file is rewritten once.
  tarvex::IniBatch batch;
  auto put = [&batch](const std::string& key, const char* value) {
    batch.SetDisplayKey("data", key.c_str(), value);
  };
  auto link = [](const char* format, int owner, int i) {
    char key[48];
    snprintf(key, sizeof key, format, owner, i);
    return std::string(key);
  };
  for (int s = 0; s < t.ServerCount; ++s) {
    const NetItemServer& r = t.ServerList[s];
    put(Fmt("Server(%02d) name     :", s), r.name);
    put(Fmt("Server(%02d) IpAddress:", s), r.IpAddress);
    put(Fmt("Server(%02d) Code :", s), r.Code);
    put(Fmt("Server(%02d) snmpCount:", s), std::to_string(r.snmpCount).c_str());
    for (int i = 0; i < r.snmpCount; ++i) {
      // The linked record's address is written, not its index.
      put(link("Server(%02d) snmp[%02d] :", s, i), t.SnmpList[r.snmp[i]].IpAddress);
    }
  }
  for (int k = 0; k < t.SnmpCount; ++k) {
    const NetItemSnmp& r = t.SnmpList[k];
    put(Fmt("SNMP(%02d) name     :", k), r.name);
    put(Fmt("SNMP(%02d) IpAddress:", k), r.IpAddress);
    put(Fmt("SNMP(%02d) Community:", k), r.Community);
    put(Fmt("SNMP(%02d) serverCount:", k), std::to_string(r.serverCount).c_str());
    for (int i = 0; i < r.serverCount; ++i) {
      put(link("SNMP(%02d) server[%02d] :", k, i), t.ServerList[r.server[i]].IpAddress);
    }
  }
  ApplyBatch(kStatusFile, batch);
}

void ReadStorage(NetItem& t) {
  NetItemStorageBlock& b = t.StorageBlock;
  b.Storage = IniInt(kConfigFile, "YrStorage", "Storage", 0);
  // The storage block is read only when Storage is 1. The count is clamped to 0..kMaxStorage; for
  // example, -3 becomes 0.
  if (b.Storage == 1) {
    int32_t count = IniInt(kConfigFile, "YrStorage", "StorageCount", 0);
    b.StorageCount = count < 0 ? 0 : count > kMaxStorage ? kMaxStorage : count;
    for (int i = 0; i < b.StorageCount; ++i) {
      std::string addr = IniRead(kConfigFile, "YrStorage", Fmt("Storage%02d", i).c_str());
      // A missing storage address is stored as empty.
      CopyText(b.entry[i].Address, IniPresent(addr) ? addr : std::string());
    }
    b.StoragePort = IniInt(kConfigFile, "YrStorage", "StoragePort", 6001);
    b.ActionPowerFailure = IniInt(kConfigFile, "YrStorage", "ActionPowerFailure", 0);
    b.CacheFlashWait = IniInt(kConfigFile, "YrStorage", "CacheFlashWait", 1200);
    b.CacheFlashWatchInterval = IniInt(kConfigFile, "YrStorage", "CacheFlashWatchInterval", 5);
    b.WatchInterval = IniInt(kConfigFile, "YrStorage", "WatchInterval", 60);
    b.ErrWaitTime = IniInt(kConfigFile, "YrStorage", "ErrWaitTime", 70);
    b.debugmode = IniInt(kConfigFile, "YrStorage", "debugmode", 0);
    // The labels follow the read order, with "CacheFlash" dropped as in "Wait".
    Logf(0, " Storage:[Count=%d][Port=%d][APowF=%d][Wait=%d][WatchInterval=%d][Interval=%d]"
        "[WaitTime=%d][debug=%d] ",
        b.StorageCount, b.StoragePort, b.ActionPowerFailure, b.CacheFlashWait,
        b.CacheFlashWatchInterval, b.WatchInterval, b.ErrWaitTime, b.debugmode);
  }
  t.SnmpPowerFail = IniInt(kConfigFile, "YrSnmp", "SnmpPowerFail", 0);
  t.SnmpAutoRunning = IniInt(kConfigFile, "YrSnmp", "SnmpAutoRunning", 0);

  // The values are written back to the status file even when Storage is not 1. In that case they
  // are the zeros from the memset, and a count of 0 writes no address keys.
  tarvex::IniBatch batch;
  auto num = [&](const char* section, const char* key, int32_t v) {
    batch.Set(section, key, std::to_string(v).c_str());
  };
  num("YrStorage", "Storage", b.Storage);
  num("YrStorage", "StorageCount", b.StorageCount);
  for (int i = 0; i < b.StorageCount; ++i) {
    batch.Set("YrStorage", Fmt("Storage%02d", i).c_str(), b.entry[i].Address);
  }
  num("YrStorage", "StoragePort", b.StoragePort);
  num("YrStorage", "ActionPowerFailure", b.ActionPowerFailure);
  num("YrStorage", "CacheFlashWait", b.CacheFlashWait);
  num("YrStorage", "CacheFlashWatchInterval", b.CacheFlashWatchInterval);
  num("YrStorage", "WatchInterval", b.WatchInterval);
  num("YrSnmp", "SnmpPowerFail", t.SnmpPowerFail);
  num("YrSnmp", "SnmpAutoRunning", t.SnmpAutoRunning);
  ApplyBatch(kStatusFile, batch);
}

// Tree value -> snmp.vsk key of the UPS library; a missing value deletes it.
struct UpsKeyRule {
  const char* tree_key;
  const char* snmp_key;
  const char* (*map)(const std::string&);
};
const char* MapAlarm(const std::string& v) {
  // Only the listed codes map to their words; any other value, "1" included, gives the first
  // fallback word.
  return v == "2" ? "atLowBattery" : v == "3" ? "never" : "timer";
}
const char* MapSensitivity(const std::string& v) {
  return v == "2" ? "low" : v == "3" ? "medium" : v == "4" ? "high" : "auto";
}
const char* MapSchedule(const std::string& v) {
  return v == "2" ? "biweekly" : v == "3" ? "weekly" : v == "4" ? "atTurnOn" : "never";
}
// Rules with a null map copy the tree value as it is.
constexpr UpsKeyRule kUpsKeys[] = {
    {"HighTransferVolt", "upsAdvConfigHighTransferVolt", nullptr},
    {"LowTransferVolt", "upsAdvConfigLowTransferVolt", nullptr},
    {"ConfigAlarm", "upsAdvConfigAlarm", MapAlarm},
    {"ConfigAlarmTimer", "upsAdvConfigAlarmTimer", nullptr},
    {"MinReturnCapacity", "upsAdvConfigMinReturnCapacity", nullptr},
    {"Sensitivity", "upsAdvConfigSensitivity", MapSensitivity},
    {"LowBatteryRunTime", "upsAdvConfigLowBatteryRunTime", nullptr},
    {"BattExhaustThresh", "upsAdvConfigBattExhaustThresh", nullptr},
    {"TestDiagnosticSchedule", "upsAdvTestDiagnosticSchedule", MapSchedule},
};

void WriteUpsKeys(const NetItem& t, tarvex::IniBatch& batch) {
  // Without an own server record, no UPS key is written.
  if (!ValidIndex(t.myIndex, kMaxServers)) return;
  const NetItemServer& me = t.ServerList[t.myIndex];
  if (me.snmpCount <= 0) {
    // With no linked UPS, only the community of SnmpList[0] is written, and only when it is not
    // empty; the UPS_IP keys stay deleted.
    if (t.SnmpList[0].Community[0] != '\0') batch.Set("SNMP", "UPS_Com", t.SnmpList[0].Community);
    return;
  }
  const NetItemSnmp& first = t.SnmpList[me.snmp[0]];
  batch.Set("SNMP", "UPS_IP", first.IpAddress);
  // Each further address once: the library polls every listed address.
  std::vector<std::string> listed{first.IpAddress};
  int number = 1;
  for (int i = 1; i < me.snmpCount; ++i) {
    const char* addr = t.SnmpList[me.snmp[i]].IpAddress;
    bool seen = false;
    for (const std::string& a : listed) seen = seen || a == addr;
    if (seen) continue;
    listed.emplace_back(addr);
    batch.Set("SNMP", Fmt("UPS_IP%d", number++).c_str(), addr);
  }
  batch.Set("SNMP", "UPS_Com", first.Community);
  batch.Set("SNMP", "UPS_Power_fail_wait", std::to_string(first.Power_fail_wait).c_str());
  for (const UpsKeyRule& rule : kUpsKeys) {
    // Each value is read from the tree file, in the section named by the first linked UPS's path.
    std::string v = IniRead(kTreeFile, first.path, rule.tree_key);
    if (!IniPresent(v)) {
      // A missing tree value deletes the snmp.vsk key, so a value removed from the tree does not
      // linger.
      batch.Set("SNMP", rule.snmp_key, nullptr);
      continue;
    }
    batch.Set("SNMP", rule.snmp_key, rule.map ? rule.map(v) : v.c_str());
  }
  // This comes after the rule loop, so AutoReturn 1 overrides whatever MinReturnCapacity the tree
  // gave.
  if (first.AutoReturn == 1) batch.Set("SNMP", "upsAdvConfigMinReturnCapacity", "200");
  batch.Set("SNMP", "UPS_Off", "S");
}

}  // namespace

DevicePatterns DevicePatternsOf(const std::string& path, const std::string& name) {
  DevicePatterns p;
  // Without a name, both patterns are cut at the device folder: for a path X\F\Y with folder F,
  // the user pattern is X and the peer pattern is X\F. A path without the folder gives empty
  // patterns, which match nothing.
  if (name.empty()) {
    const std::string folder = std::string("\\") + kFolderDevices;
    size_t at = path.find(folder);
    if (at == std::string::npos) return p;
    p.user = path.substr(0, at);
    p.peer = path.substr(0, at + folder.size());
    return p;
  }
  // k: last byte of the folder component above the item, before its number.
  long k = static_cast<long>(path.size()) - static_cast<long>(TreeNameLength(path, name)) - 2;
  auto digit = [&](long i) { return i >= 0 && path[i] >= '0' && path[i] <= '9'; };
  if (digit(k)) {
    --k;
    if (digit(k)) --k;
  }
  constexpr long kFolderBytes = sizeof(kFolderDevices) - 1;  // EUC-JP bytes of the folder name
  // A cut that cannot be made is not made: the pattern is the whole path
  // (an empty path stays empty and matches nothing).
  p.user = k - kFolderBytes > 0 ? path.substr(0, k - kFolderBytes) : path;
  p.peer = k > 0 ? path.substr(0, k + 1) : path;
  return p;
}

void SetupLinkedSet(LinkedContext& ctx, NetItem& t, NetItem& save) {
  tarvex::IniBatch snmp;
  snmp.Set("SNMP", "UPS_IP", nullptr);
  // UPS_IP and UPS_IP1 to UPS_IP129 are deleted first, so addresses from an earlier setup do not
  // survive; WriteUpsKeys then writes the current ones.
  for (int i = 1; i <= 129; ++i) snmp.Set("SNMP", Fmt("UPS_IP%d", i).c_str(), nullptr);
  ApplyBatch(kSnmpFile, snmp);

  Sleep_or_Off_actionTime = IniInt(kSnmpFile, "SNMP", "Sleep_or_Off_actionTime", 360);
  Logf(0, "Sleep_or_Off_actionTime=%d", Sleep_or_Off_actionTime);
  std::string debug = IniRead(kSnmpFile, "SNMP", "DEBUG");
  // The first character, taken as a digit, gives DebugBits; "3" gives 3.
  ctx.DebugBits = IniPresent(debug) ? static_cast<uint8_t>(debug.c_str()[0] - '0') : 0;

  Logf(0, " netItem 0 clear! [%dbyte]", static_cast<int>(sizeof t));
  // The table is zeroed and `save` is filled with 0xFF bytes. The UPSinfo map is then refilled
  // with 0xFF, so an unmapped slot is not read as record 0.
  memset(&t, 0, sizeof t);
  memset(&save, 0xFF, sizeof save);
  Logf(0, " netItem.UPSinfoIndexToSnmpListIndex FF set! [%dbyte]",
      static_cast<int>(sizeof t.UPSinfoIndexToSnmpListIndex));
  memset(t.UPSinfoIndexToSnmpListIndex, 0xFF, sizeof t.UPSinfoIndexToSnmpListIndex);
  // Every server slot, used or not, starts with disk_action set to kNoItem.
  for (NetItemServer& s : t.ServerList) s.disk_action = kNoItem;

  tarvex::IniView items;
  items.LoadConfigFile(kItemFile);
  const ItemSection snmp_section{items, "SNMP"};
  // Without MyName in [SNMP], setup stops here: the table keeps only the markers set above, and
  // the UPS keys stay deleted.
  if (!IniPresent(snmp_section.Raw("MyName"))) return;
  std::string shutdown = snmp_section.Raw("SnmpErrorShutdown");
  // Only "Y" or "y" turns this on; any other value turns it off.
  t.SnmpErrorShutdown = (shutdown == "Y" || shutdown == "y") ? 1 : 0;
  t.SnmpErrorTime = snmp_section.Int("SnmpErrorTime", 60);
  int32_t minutes = snmp_section.Int("report_wait", 1);
  // Minutes become seconds. Example: 5 gives 300, and a missing key gives 60. A negative value, or
  // one whose seconds would overflow, gives 60 seconds.
  t.report_wait = (minutes < 0 || minutes > INT32_MAX / 60) ? 60 : minutes * 60;
  // These are set after the memset, so no own server record and no master show as kNoItem rather
  // than record 0.
  t.myIndex = kNoItem;
  t.MasterIndex = kNoItem;

  int s = 0, j = 0;
  ReadItems(ctx, items, t, &s, &j, "Item%02d", false);
  // The counts are taken before the other-group pass and are not updated after it, so other-group
  // records lie past ServerCount and SnmpCount.
  t.ServerCount = s;
  t.SnmpCount = j;
  Logf(0, "YRserverSetup() Server:[%d] SNMP:[%d] (I am Item%02d)", s, j, t.myIndex);
  LinkPowerUnits(ctx, t);
  LinkUsersAndPeers(ctx, t);
  // The dump runs before the other-group pass, so it lists only the own group.
  if (ctx.TraceMode == 1) TraceDump(t);
  ReadItems(ctx, items, t, &s, &j, "otherItem%02d", true);
  ReadStorage(t);
  Trace(ctx, " myIndex=(%d) my.snmpCount=(%d)", t.myIndex,
        ValidIndex(t.myIndex, kMaxServers) ? t.ServerList[t.myIndex].snmpCount : 0);
  tarvex::IniBatch ups;
  WriteUpsKeys(t, ups);
  // The UPS keys are written last, once the own record's links are known.
  ApplyBatch(kSnmpFile, ups);
}

}  // namespace tarvex::linked
