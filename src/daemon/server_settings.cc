// The per-server rack, IPMI and Wake-on-LAN settings of the network tree and
// the send settings of snmp.vsk, read once at start-up (YR_SnmpVeskDataRead,
// declared in ups_binding.h).
#include <cstdio>
#include <cstring>
#include <string>

#include "daemon_log.h"
#include "inifile_io.h"
#include "linked_control.h"
#include "net_item.h"
#include "pav_pc.h"
#include "tree_names.h"
#include "ups_binding.h"

namespace tarvex::daemon {

// Maps missing text, text with no leading number, or a number outside 0..255 to kUnsetByteSetting;
// sscanf takes only a leading number, so "12x" gives 12 and "300" gives kUnsetByteSetting.
int32_t BoundedByteSetting(const char* text) {
  if (text == nullptr) return kUnsetByteSetting;
  int n = 0;
  if (sscanf(text, "%d", &n) != 1 || n < 0 || n > 255) return kUnsetByteSetting;
  return n;
}

// Returns false only for text present but unparseable or outside 0..65535; then *port keeps
// `current` and the caller logs it. With no text, a subordinate server whose current port is 0
// gets kDefaultSendPort; otherwise the current port stays.
bool DecideSendPortNo(const char* text, int32_t service, uint16_t current, uint16_t* port) {
  if (text == nullptr) {
    *port = current == 0 && service == kServiceSubordinate ? kDefaultSendPort : current;
    return true;
  }
  int n = 0;
  if (sscanf(text, "%d", &n) != 1 || n < 0 || n > 65535) {
    *port = current;
    return false;
  }
  *port = static_cast<uint16_t>(n);
  return true;
}

namespace {

using tarvex::linked::kRootSection;
using tarvex::linked::kSnmpFile;
using tarvex::linked::kTreeFile;
using tarvex::IniReadKey;
using tarvex::linked::kSnmpSection;
constexpr int32_t kDefaultWakeOnWait = 3;

int32_t ReadByteSetting(const char* section, const char* key) {
  std::string v;
  return BoundedByteSetting(IniReadKey(kTreeFile, section, key, &v) ? v.c_str() : nullptr);
}

// Copies a configured text into a fixed field; a text too long for it is cut
// (with a log line) rather than allowed past the field.
template <size_t N>
void StoreText(char (&field)[N], const std::string& value, const char* key) {
  if (value.size() >= N) Logf(0, "snmp.vsk %s longer than %d characters: cut", key, int(N - 1));
  snprintf(field, N, "%s", value.c_str());
}

// Fills Ipmi[index] from the tree-file section named by the server's path; the server's own record
// is only read.
void ReadServer(int index, int32_t everything_con) {
  const linked::NetItemServer& server = netItem.ServerList[index];
  linked::NetItemIpmi& ipmi = netItem_a.Ipmi[index];
  const char* section = server.path;
  std::string v;

  ipmi.rack = ReadByteSetting(section, "rack");
  ipmi.BoxID = static_cast<uint8_t>(ReadByteSetting(section, "BoxID"));
  ipmi.SlotID = static_cast<uint8_t>(ReadByteSetting(section, "SlotID"));

  int n = 0;
  const bool timer = IniReadKey(kTreeFile, section, "PowerOffTimer", &v);
  // A missing or non-numeric PowerOffTimer gives 0.
  ipmi.PowerOffTimer = timer && sscanf(v.c_str(), "%d", &n) == 1 ? n : 0;

  IniReadKey(kTreeFile, section, "Mac", &v);
  const std::string mac = v;
  // Under the blade-console linkage an empty Mac leaves the stored Mac as it was; in every other
  // case the read value, empty or not, replaces it.
  if (!(mac.empty() && everything_con == kLinkageBladeConsole)) {
    snprintf(ipmi.Mac, sizeof ipmi.Mac, "%s", mac.c_str());
  }
  // ICMBaddr is read only when a Mac is set, as hex (up to four digits), falling back to 0; with
  // an empty Mac the stored ICMB is left unchanged.
  if (!mac.empty()) {
    unsigned icmb = 0;
    if (!IniReadKey(kTreeFile, section, "ICMBaddr", &v) || sscanf(v.c_str(), "%04x", &icmb) != 1) {
      icmb = 0;
    }
    ipmi.ICMB = static_cast<uint16_t>(icmb);
  }
  MakeWOLfromINI(section, index);
}

void ReadWakeOnWait() {
  std::string v;
  int wait = kDefaultWakeOnWait;
  if (IniReadKey(kTreeFile, kRootSection, "WakeOnWait", &v)) {
    int n = 0;
    // Any parsed integer is taken, with no range check; otherwise the default of 3 stays.
    if (sscanf(v.c_str(), "%d", &n) == 1) wait = n;
  }
  // The same wait goes to every unit of the whole wake table, not only those of listed servers.
  for (auto& row : netItem_a.WakeTable) {
    for (linked::NetItemWakeUnit& unit : row) unit.WakeOnWait = wait;
  }
}

void ReadSendSettings(PavPc* pc) {
  std::string v;
  const bool has_port = IniReadKey(kSnmpFile, kSnmpSection, "PORT", &v);
  uint16_t port = pc->SendPortNo;
  if (!DecideSendPortNo(has_port ? v.c_str() : nullptr, pc->service, pc->SendPortNo, &port)) {
    Logf(0, "snmp.vsk PORT=[%s] is not a port: kept %d", v.c_str(), pc->SendPortNo);
  }
  pc->SendPortNo = port;

  if (!IniReadKey(kSnmpFile, kSnmpSection, "SEND_IP", &v)) v = tarvex::linked::kDefaultSendIp;
  StoreText(pc->SendIp, v, "SEND_IP");

  // NAME is taken as the INI layer gives it ("<default>" when missing), as
  // the library takes it.
  char name[INI_VALUE_SIZE + 1] = {};
  ReadConfigFileEx(kSnmpFile, kSnmpSection, "NAME", name);
  // Terminates the buffer even when the INI layer fills all INI_VALUE_SIZE bytes.
  name[INI_VALUE_SIZE] = '\0';
  StoreText(pc->SnmpName, name, "NAME");

  if (pc->TraceMode == 1) {
    Logf(0, "OptionPKG:%d info: port=%d send_ip=[%s] Code=[%s]", pc->service, pc->SendPortNo,
         pc->SendIp, pc->SnmpName);
  }
}

}  // namespace

}  // namespace tarvex::daemon

void YR_SnmpVeskDataRead() {
  using namespace tarvex::daemon;
  PavPc* pc = pavyr;
  Logf(0, "YR_SnmpVeskDataRead start");
  // Servers with an empty name are skipped; per-server settings come first, then the wake wait and
  // the snmp.vsk send settings, and only then is the server status restored.
  for (int i = 0; i < tarvex::linked::kMaxServers; ++i) {
    if (netItem.ServerList[i].name[0] == '\0') continue;
    ReadServer(i, pc->everythingCon);
  }
  ReadWakeOnWait();
  ReadSendSettings(pc);
  YRserverRestoreStatus();
  Logf(0, "YR_SnmpVeskDataRead end");
}
