// ipmi_answers.cc - the bytes of the IPMI address and information answers.
#include "ipmi_answers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tarvex::linked {
namespace {

// These one-byte tags go into the answers: 'M' or 'I' in byte 1 of answer 203 says whether an
// interface matched, 'S' comes before its mask, and 'L' opens the information block of answer 201.
constexpr uint8_t kMacTag = 'M';
constexpr uint8_t kInterfaceTag = 'I';
constexpr uint8_t kMaskTag = 'S';
constexpr uint8_t kInfoTag = 'L';
// This is the 17 characters of "xx-xx-xx-xx-xx-xx" plus a terminator. BuildMacAnswer copies at
// most 17 bytes, so the last byte always stays zero.
constexpr size_t kMacTextBytes = 18;     // bytes 36-53 of answer 197

// Splits a comma list and drops empty items. For example, "MAC=a,,IP=b," gives two items: "MAC=a"
// (0..5), the empty item at 6 is skipped, "IP=b" (7..11), and the loop then ends at start 12.
std::vector<std::string> Items(const std::string& list) {
  std::vector<std::string> items;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) items.push_back(list.substr(start, end - start));
    // When no comma was left, end is size, so start becomes size + 1 and the loop stops.
    start = end + 1;
  }
  return items;
}

bool StartsWith(const std::string& s, const char* prefix) {
  // A prefix longer than s compares unequal, so a short item never matches.
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// "xx-xx-xx-xx-xx-xx" into six bytes.
bool ParseMac(const std::string& text, uint8_t out[6]) {
  // tail only receives a character when text goes on past the sixth group. That raises the count
  // to 7, so text with trailing characters is refused.
  unsigned b[6];
  char tail = 0;
  if (text.size() != 17 ||
      sscanf(text.c_str(), "%2x-%2x-%2x-%2x-%2x-%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
             &tail) != 6) {
    return false;
  }
  // Each value fits a byte because %2x reads at most two hex digits.
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(b[i]);
  return true;
}

NetItemMessage Answer(const std::string& code, const std::string& name, int32_t type) {
  return MakeNetItemMessage(code.c_str(), name.c_str(), type, 0);
}

}  // namespace

std::string MessageField(const char (&field)[16]) {
  // The length is bounded by kNetItemTextMax, so a field with no NUL still gives a bounded string.
  return std::string(field, strnlen(field, kNetItemTextMax));
}

Requester CheckIpmiRequester(const NetItemMessage& msg, const std::string& own_name,
                             const std::string& own_code) {
  const std::string code = MessageField(msg.code);
  // The expected console code depends on the request type: the second information request checks
  // kConsoleCode2, and every other type checks kConsoleCode.
  const char* console =
      msg.type == PAVYR_REQUEST_INFO_SECOND ? kConsoleCode2 : kConsoleCode;
  if (code == console) return Requester::kConsole;
  // A peer must name this server and give this server's own code. An empty own name refuses every
  // peer, so a message with an empty name field can never match an unnamed server.
  if (!own_name.empty() && MessageField(msg.name) == own_name && code == own_code) {
    return Requester::kPeer;
  }
  return Requester::kRefused;
}

bool MacRequestAddress(const NetItemMessage& msg, std::string* address) {
  char text[kNetItemMessageSize] = {};
  ReadPayloadText(msg, kNetItemPayloadFirst, text, sizeof text);
  const std::string s = text;
  if (!StartsWith(s, kMacRequestPrefix)) return false;
  *address = s.substr(strlen(kMacRequestPrefix));
  return true;
}

int CountMacEntries(const std::string& list) {
  int n = 0;
  // Every item starting with "MAC=" counts, even one that ParseMac would refuse.
  for (const std::string& item : Items(list)) n += StartsWith(item, "MAC=") ? 1 : 0;
  return n;
}

bool ParseDotted(const std::string& text, uint8_t out[4]) {
  in_addr a{};
  if (text.size() > 15 || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  memcpy(out, &a.s_addr, 4);
  return true;
}

InterfaceMatch FindInterface(const std::string& list, const std::string& requested) {
  InterfaceMatch m;
  uint8_t current[6] = {};
  // current holds the most recent MAC item. An unreadable MAC item clears have_current, so a later
  // address is not paired with an older MAC.
  bool have_current = false;
  const std::vector<std::string> items = Items(list);
  for (size_t k = 0; k < items.size(); ++k) {
    const std::string& item = items[k];
    if (StartsWith(item, "MAC=")) {
      have_current = ParseMac(item.substr(4), current);
      // The first readable MAC is kept as the fallback that answer 203 carries when no address
      // matches.
      if (have_current && !m.any_mac) {
        m.any_mac = true;
        memcpy(m.mac, current, sizeof m.mac);
      }
      continue;
    }
    // Only the first IP item whose text equals the request exactly is taken; later matches are
    // skipped.
    if (m.found || !StartsWith(item, "IP=") || item.substr(3) != requested) continue;
    uint8_t ip[4];
    if (!ParseDotted(item.substr(3), ip)) continue;
    m.found = true;
    memcpy(m.ip, ip, sizeof m.ip);
    // The address is paired with the MAC item just before it. If none was readable, m.mac keeps
    // the first readable MAC, or zeros.
    if (have_current) memcpy(m.mac, current, sizeof m.mac);
    for (size_t j = k + 1; j < items.size(); ++j) {
      if (!StartsWith(items[j], "MASK=")) continue;
      m.mask_found = ParseDotted(items[j].substr(5), m.mask);
      break;
    }
  }
  return m;
}

NetItemMessage BuildMacAnswer(const std::string& code, const std::string& name,
                              const std::string& mac, bool daemon_form, int mac_count) {
  NetItemMessage msg = Answer(code, name, PAVYR_IPMI_REQUEST_MAC_ANS);
  uint8_t text[kMacTextBytes] = {};
  // A longer MAC text is cut to 17 bytes. An empty one leaves all 18 bytes zero.
  memcpy(text, mac.data(), std::min(mac.size(), kMacTextBytes - 1));
  WritePayload(&msg, kNetItemPayloadFirst, text, sizeof text);
  if (daemon_form) {
    // The count is clamped to one byte: 300 MAC entries are sent as 255. The tail goes at offset
    // 54, right after the 18 text bytes.
    const uint8_t tail[2] = {kMacTag, static_cast<uint8_t>(mac_count > 255 ? 255 : mac_count)};
    WritePayload(&msg, 54, tail, sizeof tail);
  }
  return msg;
}

NetItemMessage BuildMacAnswer2(const std::string& code, const std::string& name,
                               const InterfaceMatch& m) {
  NetItemMessage msg = Answer(code, name, PAVYR_IPMI_REQUEST_MAC_ANS_2);
  uint8_t p[20] = {};
  p[0] = 1;
  // GetIPMIreqMACans2 acts only on 'I' in this byte, and it reads the address from p + 9 and the
  // mask from p + 14, matching this layout.
  p[1] = m.found ? kInterfaceTag : kMacTag;
  memcpy(p + 2, m.mac, 6);
  if (m.found) {
    p[8] = kInterfaceTag;
    memcpy(p + 9, m.ip, 4);
    p[13] = kMaskTag;
    memcpy(p + 14, m.mask, 4);
  }
  WritePayload(&msg, kNetItemPayloadFirst, p, sizeof p);
  return msg;
}

NetItemMessage BuildWolAnswer(const std::string& code, const std::string& name,
                              const char (&slot0)[kWolTextSize]) {
  NetItemMessage msg = Answer(code, name, PAVYR_IPMI_REQUEST_WOLIP_ANS);
  // Only the first 16 bytes of slot 0 are written, at offset 40.
  WritePayload(&msg, 40, slot0, 16);
  return msg;
}

NetItemMessage BuildInfoAnswer(const std::string& code, const std::string& name,
                               const InfoInput& in) {
  NetItemMessage msg = Answer(code, name, PAVYR_REQUEST_INFO_ANS);
  uint8_t v[16] = {};
  v[0] = kInfoTag;
  v[1] = in.editions;
  memcpy(v + 2, in.version, 6);
  // Here the ICMB goes low byte first, the reverse of the library record: 0x1234 becomes v[8] =
  // 0x34 and v[9] = 0x12.
  v[8] = static_cast<uint8_t>(in.icmb & 0xFF);
  v[9] = static_cast<uint8_t>(in.icmb >> 8);
  v[10] = in.box;
  v[11] = in.slot;
  v[12] = in.third;
  v[13] = in.factory_editions;
  v[14] = in.rack;
  // Bit 0 is full mode and bit 1 is a known local controller, so both give 3.
  v[15] = static_cast<uint8_t>((in.full_mode ? 1 : 0) | (in.local_ipmi ? 2 : 0));
  WritePayload(&msg, 40, v, sizeof v);
  return msg;
}

NetItemMessage BuildInfo2Answer(const std::string& code, const std::string& name,
                                int32_t run_flag, const char (&version)[6],
                                int32_t shutdown_request2) {
  // The answer's type is the caller's RunFlag, not a fixed answer code.
  NetItemMessage msg = Answer(code, name, run_flag);
  uint8_t v[16] = {};
  // v[0] and v[1] stay zero; only the version and the number are filled.
  memcpy(v + 2, version, 6);
  // Eight bytes with the NUL: a value wider than seven digits is cut.
  char number[8];
  // 42 becomes "0000042". The NUL lands in v[15] with the copy of all 8 bytes.
  snprintf(number, sizeof number, "%07d", static_cast<int>(shutdown_request2));
  memcpy(v + 8, number, sizeof number);
  WritePayload(&msg, 40, v, sizeof v);
  return msg;
}

uint8_t EditionBitmap(const InstalledEdition (&editions)[kEditionCount]) {
  uint8_t bits = 0;
  for (int k = 0; k < kEditionCount; ++k) {
    // Bit k stands for entry k. For example, entries 0 and 2 installed give 0x05.
    if (editions[k].installed != 0) bits = static_cast<uint8_t>(bits | (1u << k));
  }
  return bits;
}

uint8_t FactoryEditionBitmap(const InstalledEdition (&editions)[kEditionCount]) {
  uint8_t bits = 0;
  for (int k = 0; k < kEditionCount; ++k) {
    const InstalledEdition& e = editions[k];
    if (e.installed == 0) continue;
    const std::string o1(e.origin1, strnlen(e.origin1, sizeof e.origin1));
    const std::string o2(e.origin2, strnlen(e.origin2, sizeof e.origin2));
    // An installed entry counts as factory-set when both origin texts are empty or the first
    // equals kOriginFactory; the second origin is not looked at otherwise.
    if ((o1.empty() && o2.empty()) || o1 == kOriginFactory) {
      bits = static_cast<uint8_t>(bits | (1u << k));
    }
  }
  return bits;
}

}  // namespace tarvex::linked
