// esx_check.cc - VMware ESX fix-up of the saved ifconfig output.
#include "esx_check.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "ifconfig_info.h"
#include "install_root.h"
#include "mutex_sites.h"
#include "mutex_wrappers.h"
#include "vesk_log.h"

namespace tarvex::daemon {
namespace {

// Upper bound on vswif entries taken from the saved output; VswifEntries stops collecting once it
// holds this many.
constexpr int kMaxEntries = 20;
// Uplink value for a port group whose listing row names no vmnic; entries holding it get no MAC
// and are left unpatched.
constexpr char kNoUplink[] = "=== Virtual Switch ===";
// Defaults to /etc/vmware-release; SetVmwareReleaseFile replaces it, and an empty path restores
// the default.
std::string g_release_file = "/etc/vmware-release";

struct VswifEntry {
  std::string name;
  std::string address;    // IPv4 text, "IPv6" or "0.0.0.0"
  std::string portgroup;
  std::string uplink;     // vmnic name or kNoUplink
  std::string mac;
  bool ipv6 = false;
};

// Splits on '\n' only, so a trailing '\r' stays in the line. A final newline adds no empty line,
// and an empty file gives no lines but still returns true.
bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
  std::string text;
  if (!ReadWholeFile(path, &text)) return false;
  lines->clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines->push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return true;
}

bool CopyWhole(const std::string& from, const std::string& to) {
  std::string text;
  return ReadWholeFile(from, &text) && WriteWholeFile(to, text);
}

// The listing commands exist when `which` names them.
bool CommandListing(const char* command, const std::string& out) {
  RunToFile({"which", command}, out);
  std::vector<std::string> lines;
  // `which` prints an absolute path when it finds the command, so the first line must begin with
  // '/'. The same file is then overwritten with the command's "-l" listing.
  if (!ReadLines(out, &lines) || lines.empty() || lines[0].empty() || lines[0][0] != '/') {
    return false;
  }
  RunToFile({command, "-l"}, out);
  return true;
}

// Returns the text from `from` up to the first character in `stops`, or to the end of the line.
std::string Word(const std::string& line, size_t from, const char* stops) {
  size_t end = line.find_first_of(stops, from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// Only the first line of the release copy is checked: "VMware ESX Server 3" gives 3, "VMware ESX
// 4" gives 4, and anything else gives 0. Version 0 then takes the non-3 branch of MatchPortGroups.
int VersionOf(const std::string& path) {
  std::vector<std::string> lines;
  if (!ReadLines(path, &lines) || lines.empty()) return 0;
  if (lines[0].find("VMware ESX Server 3") != std::string::npos) return 3;
  if (lines[0].find("VMware ESX 4") != std::string::npos) return 4;
  return 0;
}

// Step 4: the vswif interfaces of the saved output.
std::vector<VswifEntry> VswifEntries(const std::vector<std::string>& lines) {
  std::vector<VswifEntry> entries;
  // The address comes from the line after the vswif line. "inet addr:" is 10 characters, hence a +
  // 10.
  for (size_t i = 0; i < lines.size() && entries.size() < kMaxEntries; ++i) {
    size_t at = lines[i].find("vswif");
    if (at == std::string::npos) continue;
    VswifEntry e;
    e.name = Word(lines[i], at, " \r");
    const std::string next = i + 1 < lines.size() ? lines[i + 1] : "";
    size_t a = next.find("inet addr:");
    if (a != std::string::npos) {
      e.address = Word(next, a + 10, " \r");
    } else if (next.find("inet6 addr:") != std::string::npos) {
      e.address = "IPv6";
    } else {
      e.address = "0.0.0.0";
    }
    entries.push_back(e);
  }
  return entries;
}

// Step 5: port group of each entry from the vswif listing.
int MatchPortGroups(const std::vector<std::string>& lines, int version,
                    std::vector<VswifEntry>* entries) {
  // Entries are consumed in order. Only a line that mentions entry k's name advances k, so lines
  // for other names are skipped. Any malformed row sets error to 4 and the rest are still scanned.
  int error = 0;
  size_t k = 0;
  for (const std::string& line : lines) {
    if (k >= entries->size()) break;
    VswifEntry& e = (*entries)[k];
    if (line.find(e.name) == std::string::npos) continue;
    // The character at the name's length must be a blank; otherwise the row is logged as skipped
    // and the entry keeps no port group.
    if (line.size() > e.name.size() && line[e.name.size()] == ' ') {
      // The port group column starts at 9, or later for a longer name. Example: "vswif0" gives 9.
      // On version 3 it ends where the entry's address begins; otherwise it ends at "IPv4" padded
      // with blanks, and the text between is trimmed.
      const size_t column = std::max<size_t>(9, e.name.size());
      const std::string end_text = version == 3 ? e.address : std::string("IPv4      ");
      size_t end = line.size() > column ? line.find(end_text, column) : std::string::npos;
      if (end != std::string::npos && !end_text.empty()) {
        e.portgroup = Trim(line.substr(column, end - column));
      } else if (version == 3 && line.find("IPv6      ") != std::string::npos) {
        e.ipv6 = true;
      } else {
        error = 4;
      }
    } else {
      std::string msg = "(esxcfg-vswif) " + e.name + " skipped.";
      VeskLocalLog(msg.c_str(), 0);
    }
    ++k;
  }
  return error;
}

// Step 6: uplink NIC of each port group from the vswitch listing.
void MatchUplinks(const std::vector<std::string>& lines, std::vector<VswifEntry>* entries) {
  for (const std::string& line : lines) {
    // Port group rows of the vswitch listing are indented by two blanks; the column header row is
    // skipped.
    if (line.compare(0, 2, "  ") != 0 || line.find("PortGroup Name") != std::string::npos) continue;
    const std::string body = line.substr(2);
    for (VswifEntry& e : *entries) {
      if (e.ipv6 || e.portgroup.empty()) continue;
      if (body.compare(0, e.portgroup.size(), e.portgroup) != 0) continue;
      // The port group name must match the start of the row and be followed by a blank or the end,
      // so "VM" does not claim "VM Network". A later matching row overwrites an earlier uplink.
      if (body.size() > e.portgroup.size() && body[e.portgroup.size()] != ' ') continue;
      size_t at = body.find("vmnic", e.portgroup.size());
      e.uplink = at == std::string::npos ? std::string(kNoUplink) : Word(body, at, " ,\r");
    }
  }
}

// Step 7: the MAC of every vmnic.
void MatchNicMacs(const std::vector<std::string>& lines, std::vector<VswifEntry>* entries) {
  for (const std::string& line : lines) {
    if (line.compare(0, 5, "vmnic") != 0) continue;
    size_t hw = line.find("HWaddr ");
    if (hw == std::string::npos) continue;
    std::string nic = Word(line, 0, " ");
    // The MAC is the whole rest of the line after "HWaddr ", minus trailing CR and LF. Every entry
    // whose uplink is this NIC receives it.
    std::string mac = line.substr(hw + 7);
    while (!mac.empty() && (mac.back() == '\r' || mac.back() == '\n')) mac.pop_back();
    for (VswifEntry& e : *entries) {
      if (e.uplink == nic) e.mac = mac;
    }
  }
}

}  // namespace

void SetVmwareReleaseFile(const std::string& path) {
  g_release_file = path.empty() ? "/etc/vmware-release" : path;
}

int EsxFixup(const std::string& release_file) {
  const std::string ifconfig = DataPath(kIfconfigFile);
  const std::string org = DataPath(".ifconfig_org");
  const std::string tmp = DataPath(".ifconfig_tmp");
  const std::string vswif = DataPath(".esxcfg-vswif.txt");
  const std::string vswitch = DataPath(".esxcfg-vswitch.txt");
  const std::string release = DataPath(".esx_vmware_release.txt");
  // Either listing command missing means this is not an ESX service console, and -1 returns before
  // any file is touched.
  if (!CommandListing("esxcfg-vswif", vswif)) return -1;
  if (!CommandListing("esxcfg-vswitch", vswitch)) return -1;

  if (access(ifconfig.c_str(), R_OK) != 0) return 1;
  // .ifconfig_org is the backup that ifconfig_err_recover renames back over .ifconfig for codes 2
  // to 8; code 1 can occur before it exists.
  if (!CopyWhole(ifconfig, org) || !CopyWhole(org, tmp)) return 1;
  // The old release copy is removed first, so the F_OK check below sees only this run's copy.
  unlink(release.c_str());
  RunToFile({"cat", release_file}, release);
  if (access(release.c_str(), F_OK) != 0) return 8;
  const int version = VersionOf(release);

  std::vector<std::string> org_lines;
  if (!ReadLines(org, &org_lines)) return 1;
  std::vector<VswifEntry> entries = VswifEntries(org_lines);
  if (entries.empty()) return 2;

  std::vector<std::string> lines;
  if (!ReadLines(vswif, &lines)) return 3;
  // Any non-zero value here is 4.
  if (int error = MatchPortGroups(lines, version, &entries)) return error;
  if (!ReadLines(vswitch, &lines)) return 5;
  MatchUplinks(lines, &entries);
  if (!ReadLines(org, &lines)) return 6;
  MatchNicMacs(lines, &entries);

  // The patched output is written as a new file, then copied over .ifconfig.
  size_t cursor = 0;
  // Entries are in file order, so each search starts after the line patched last. The cursor also
  // advances past a matching line that has no "HWaddr ".
  for (const VswifEntry& e : entries) {
    if (e.uplink.empty() || e.uplink == kNoUplink || e.mac.empty()) continue;
    for (size_t i = cursor; i < org_lines.size(); ++i) {
      if (org_lines[i].find(e.name) == std::string::npos) continue;
      size_t hw = org_lines[i].find("HWaddr ");
      if (hw != std::string::npos) org_lines[i] = org_lines[i].substr(0, hw + 7) + e.mac;
      cursor = i + 1;
      break;
    }
  }
  std::string patched;
  for (const std::string& line : org_lines) patched += line + '\n';
  if (!WriteWholeFile(tmp, patched)) return 7;
  if (!CopyWhole(tmp, ifconfig)) return 7;
  return 0;
}

void EsxCheckUnlocked() {
  int code = EsxFixup(g_release_file);
  // Negative (not ESX) and zero (done) need no recovery.
  if (code > 0) ifconfig_err_recover(code);
}

}  // namespace tarvex::daemon

extern "C" void ifconfig_err_recover(int code) {
  // Code 1 leaves .ifconfig as it was. Every other code renames the backup over it, which also
  // removes .ifconfig_org.
  if (code != 1) {
    std::string org = tarvex::DataPath(".ifconfig_org");
    std::string ifconfig = tarvex::DataPath(tarvex::daemon::kIfconfigFile);
    rename(org.c_str(), ifconfig.c_str());
  }
  char line[64];
  snprintf(line, sizeof line, "esx ifconfig err ... 0x%x", code);
  VeskLocalLog(line, code);
}

extern "C" void esx3_chk(void) {
  // Holds g_ifcfg_mutex for the whole fix-up, so no reader of .ifconfig sees it half patched.
  PavyrMutexHold lock(&g_ifcfg_mutex, mutex_site::kInterfaceInfoRead);
  tarvex::daemon::EsxCheckUnlocked();
}
