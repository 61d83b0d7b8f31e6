// status_file.cc - yr_e_net_d.vsk written from and restored into netItem.
//
// Sections are named by the item's address; an item whose address is no
// dotted IPv4 text has none (setup logs it once).
// Server keys: check, name, path, type, RunFlag, RunFlag_checker,
// request_RunFlag, Ontime, Offtime, and in an IPMI linkage mode rack, BoxID,
// SlotID, PowerOffTimer, GexMainteMode, Mac, ICMB, BoxSlot, IPMISts,
// DCLinkMachineType, IPMIaction, WOLIP. SNMP item keys: check, name, path,
// type, Power_fail_wait, status, Battrun, action, Ontime, Offtime,
// upsOfftime, and status_before/action_before from the restore.
#include "status_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "clock.h"
#include "linked_batch.h"
#include "linked_ini.h"
#include "ups_action.h"

namespace tarvex::linked {
namespace {

std::string Num(int32_t v) { return std::to_string(v); }
// Times are printed unsigned ("%lu" of a 32-bit time_t).
std::string Time(int32_t v) { return std::to_string(static_cast<uint32_t>(v)); }

// strncmp bounded by N stops at the first NUL, so bytes after a terminator never count as a
// change, and an array with no terminator is still compared only within its N bytes.
template <size_t N>
bool TextDiffers(const char (&a)[N], const char (&b)[N]) {
  return strncmp(a, b, N) != 0;
}

// Binds one section name to the shared batch. The section pointer is kept, not copied, so the
// record it points into must outlive the writer, as the per-record loops below ensure.
class SectionWriter {
 public:
  SectionWriter(tarvex::IniBatch& batch, const char* section) : batch_(batch), section_(section) {}
  void Put(const char* key, const std::string& value) {
    batch_.Set(section_, key, value.c_str());
  }
  // Keys whose value matches the last written copy are left out, so an unchanged record gets only
  // its check key.
  void PutIf(bool changed, const char* key, const std::string& value) {
    if (changed) Put(key, value);
  }

 private:
  tarvex::IniBatch& batch_;
  const char* section_;
};

std::string Hex(const char* format, ...) __attribute__((format(printf, 1, 2)));
// printf-style text into a fixed 128-byte buffer; vsnprintf cuts anything longer at 127 characters
// and always terminates it.
std::string Hex(const char* format, ...) {
  char buf[128];
  va_list args;
  va_start(args, format);
  vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// Unlike the status keys, these are put on every write without a comparison against the saved
// copy.
void WriteIpmiKeys(SectionWriter& w, const NetItemServer& srv, const NetItemIpmi& a) {
  w.Put("rack", Num(a.rack));
  w.Put("BoxID", Num(a.BoxID));
  w.Put("SlotID", Num(a.SlotID));
  w.Put("PowerOffTimer", Num(a.PowerOffTimer));
  std::string wol = Hex("(%.63s)(%.63s)(%.63s)(%.63s)(%.63s)", a.WOLIP[0], a.WOLIP[1],
                        a.WOLIP[2], a.WOLIP[3], a.WOLIP[4]);
  // Mac may fill its array with no terminator, so it is copied into one byte more of zeroes before
  // it is used as text; mode below is copied the same way.
  char mac[sizeof a.Mac + 1] = {};
  memcpy(mac, a.Mac, sizeof a.Mac);
  // A record with a real box and slot (neither is 255) gets the full IPMI key set. Otherwise only
  // Mac and WOLIP are written, and only when the server has no SNMP items.
  if (a.SlotID != 255 && a.BoxID != 255) {
    char mode[sizeof srv.GexMainteMode + 1] = {};
    memcpy(mode, srv.GexMainteMode, sizeof srv.GexMainteMode);
    w.Put("GexMainteMode", mode);
    w.Put("Mac", mac);
    // Four lowercase hex digits, e.g. ICMB 0x1a gives "001a".
    w.Put("ICMB", Hex("%04x", a.ICMB));
    // E.g. IcmbBox 2, IcmbSlot 5, IcmbRack 1 gives "2-5(1)".
    w.Put("BoxSlot", Hex("%d-%d(%d)", a.IcmbBox, a.IcmbSlot, a.IcmbRack));
    w.Put("IPMISts", Hex("Pow(%02x-%02x-%02x)ACPI(%02x-%02x)Restart(%02x-%02x)", a.PowerStatus[0],
                         a.PowerStatus[1], a.PowerStatus[2], a.ACPIStatus[0], a.ACPIStatus[1],
                         a.RestartCause[0], a.RestartCause[1]));
    w.Put("DCLinkMachineType", Hex("%02x-%02x", a.DCLink, a.MachineType));
    w.Put("IPMIaction", Hex("c:(%d)a:(%d-%d-%ld)", a.IpmiAction, a.IpmiState, a.IpmiCounter,
                            static_cast<long>(a.IpmiTime)));
    w.Put("WOLIP", wol);
  } else if (srv.snmpCount == 0) {
    w.Put("Mac", mac);
    w.Put("WOLIP", wol);
  }
}

std::string LocalDate(int32_t t) {
  // Widened through uint32_t so a time past 2^31 is not sign-extended into a date before 1970.
  time_t tt = static_cast<time_t>(static_cast<uint32_t>(t));
  struct tm lt {};
  localtime_r(&tt, &lt);
  char buf[48];
  snprintf(buf, sizeof buf, "%04d/%02d/%02d_%02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1,
           lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec);
  return buf;
}

// "%lu" into a 32-bit time field: parsed wide, stored only when it fits.
void ReadTime(const std::string& section, const char* key, int32_t* field) {
  std::string v = IniRead(kStatusFile, section, key);
  // A missing key leaves the field as setup filled it.
  if (!IniPresent(v)) return;
  char* end = nullptr;
  const char* p = v.c_str();
  while (*p == ' ') ++p;
  // A leading sign or other non-digit is refused, since strtoull would turn "-1" into a huge
  // value.
  if (*p < '0' || *p > '9') return;
  unsigned long long n = strtoull(p, &end, 10);
  // E.g. 4294967295 is stored as -1 in the int32_t field; 4294967296 is dropped and the field
  // keeps its value.
  if (n <= UINT32_MAX) *field = static_cast<int32_t>(static_cast<uint32_t>(n));
}

void ReadInt(const std::string& section, const char* key, int32_t* field) {
  std::string v = IniRead(kStatusFile, section, key);
  if (!IniPresent(v)) return;
  // Text that does not parse as an int32_t leaves the field unchanged.
  if (auto n = ParseInt32(v)) *field = *n;
}

}  // namespace

bool WriteStatusFile(const LinkedContext& ctx, const NetItem& t, const NetItemA& side,
                     NetItem& save, int64_t now) {
  tarvex::IniBatch batch;
  // now is cut to 32 bits before printing; the same check text stamps the data section and every
  // item section.
  const std::string check = "Linux time(" + std::to_string(static_cast<int32_t>(now)) + ")";
  batch.Set("data", "check", check.c_str());
  // Server records are packed: the first nameless one ends the list.
  for (int i = 0; i < kMaxServers && t.ServerList[i].name[0] != '\0'; ++i) {
    const NetItemServer& r = t.ServerList[i];
    const NetItemServer& o = save.ServerList[i];
    if (!IsDottedIpv4(r.IpAddress)) continue;  // no section to write it to
    SectionWriter w(batch, r.IpAddress);
    w.Put("check", check);
    w.PutIf(TextDiffers(r.name, o.name), "name", r.name);
    w.PutIf(TextDiffers(r.path, o.path), "path", r.path);
    w.PutIf(r.type != o.type, "type", Num(r.type));
    w.PutIf(r.RunFlag != o.RunFlag, "RunFlag", Num(r.RunFlag));
    w.PutIf(r.RunFlag_checker != o.RunFlag_checker, "RunFlag_checker", Num(r.RunFlag_checker));
    w.PutIf(r.request_RunFlag != o.request_RunFlag, "request_RunFlag", Num(r.request_RunFlag));
    w.PutIf(r.Ontime != o.Ontime, "Ontime", Time(r.Ontime));
    w.PutIf(r.Offtime != o.Offtime, "Offtime", Time(r.Offtime));
    if (ctx.everythingCon != 0) WriteIpmiKeys(w, r, side.Ipmi[i]);
  }
  // SNMP slots are all scanned and nameless ones skipped, rather than stopping at the first gap.
  for (int k = 0; k < kMaxSnmp; ++k) {
    const NetItemSnmp& r = t.SnmpList[k];
    const NetItemSnmp& o = save.SnmpList[k];
    if (r.name[0] == '\0' || !IsDottedIpv4(r.IpAddress)) continue;
    SectionWriter w(batch, r.IpAddress);
    w.Put("check", check);
    w.PutIf(TextDiffers(r.name, o.name), "name", r.name);
    w.PutIf(TextDiffers(r.path, o.path), "path", r.path);
    w.PutIf(r.type != o.type, "type", Num(r.type));
    w.PutIf(r.Power_fail_wait != o.Power_fail_wait, "Power_fail_wait", Num(r.Power_fail_wait));
    w.PutIf(r.status != o.status, "status", Num(r.status));
    w.PutIf(r.Battrun != o.Battrun, "Battrun", Num(r.Battrun));
    w.PutIf(r.action != o.action, "action", Num(r.action));
    w.PutIf(r.Ontime != o.Ontime, "Ontime", Time(r.Ontime));
    w.PutIf(r.Offtime != o.Offtime, "Offtime", Time(r.Offtime));
    w.PutIf(r.upsOfftime != o.upsOfftime, "upsOfftime", Time(r.upsOfftime));
  }
  // On a failed write save is left as it was, so the next call still sees every change since the
  // last success and sends it again.
  if (!ApplyBatch(kStatusFile, batch)) return false;
  // save becomes a byte copy of the whole table, the baseline for the next comparison.
  memcpy(&save, &t, sizeof save);
  return true;
}

void RestoreStatus(const LinkedContext& ctx, NetItem& t, const NetItemA& side) {
  Logf(0, " ===YRserverRestoreStatus start===");
  for (int i = 0; i < kMaxServers && t.ServerList[i].name[0] != '\0'; ++i) {
    NetItemServer& r = t.ServerList[i];
    // The own record, records with no section, and all server records outside an IPMI linkage mode
    // keep their setup values.
    if (i == t.myIndex || !IsDottedIpv4(r.IpAddress) || ctx.everythingCon == 0) continue;
    // A record with box 255 that carries SNMP items had no RunFlag or times written beyond the
    // status keys, so it is skipped.
    if (side.Ipmi[i].BoxID == 255 && r.snmpCount != 0) continue;
    const std::string sec = r.IpAddress;
    ReadInt(sec, "RunFlag", &r.RunFlag);
    std::string mode = IniRead(kStatusFile, sec, "GexMainteMode");
    if (IniPresent(mode)) CopyText(r.GexMainteMode, mode);
    ReadInt(sec, "request_RunFlag", &r.request_RunFlag);
    ReadTime(sec, "Ontime", &r.Ontime);
    ReadTime(sec, "Offtime", &r.Offtime);
    // This sentinel Ontime stands for a start when mains power returns, so it is logged by name
    // instead of as a date.
    if (r.Ontime == kOntimeMainsReturn) {
      Logf(0, " ====(%d:%s:%d) Ontime is (PAVYR_M_POWER_FAIL_OFF)", i, r.name, r.RunFlag);
    } else if (r.Ontime != 0) {
      Logf(0, " ====(%d:%s:%d) Ontime is (%s)", i, r.name, r.RunFlag, LocalDate(r.Ontime).c_str());
    }
  }
  tarvex::IniBatch batch;
  // Here the SNMP list ends at the first empty address, not the first empty name as in the write.
  for (int k = 0; k < kMaxSnmp && t.SnmpList[k].IpAddress[0] != '\0'; ++k) {
    NetItemSnmp& r = t.SnmpList[k];
    if (!IsDottedIpv4(r.IpAddress)) continue;  // it has no section
    const std::string sec = r.IpAddress;
    std::string status = IniRead(kStatusFile, sec, "status");
    // A parsed status sets both the live value and its before-copy; unparsable text leaves both
    // untouched.
    if (auto n = ParseInt32(status)) r.status = r.status_before = *n;
    // The text read is written back unchanged as status_before, parsed or not.
    batch.Set(sec.c_str(), "status_before", status.c_str());
    std::string action = IniRead(kStatusFile, sec, "action");
    if (auto n = ParseInt32(action)) r.action = r.action_before = *n;
    batch.Set(sec.c_str(), "action_before", action.c_str());
    // Watches and link errors of the last run do not carry over; a device's
    // disk watch does.
    if (r.action == kActionPowerFail || r.action == kActionDisk || r.action == kActionLinkError ||
        (r.action == kActionDiskWatch && r.type == kItemTypeUps)) {
      // Only action is cleared; action_before keeps the restored value.
      r.action = 0;
    }
    Logf(0, " UPS(%d)[%s] action is %d!", k, r.IpAddress, r.action);
    ReadTime(sec, "Ontime", &r.Ontime);
    ReadTime(sec, "Offtime", &r.Offtime);
    ReadTime(sec, "upsOfftime", &r.upsOfftime);
  }
  // All status_before and action_before keys go out in one rewrite after the loop.
  ApplyBatch(kStatusFile, batch);
  Logf(0, " ===YRserverRestoreStatus end===");
}

}  // namespace tarvex::linked
