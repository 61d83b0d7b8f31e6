// velkor_snmp_fuzz.cc - libFuzzer harness of the UPS library's handling of
// SNMP answers: any answer (error status, any number of variable bindings
// of any type and any size) as the card's reply to each request the status
// reads, the report line, the card and UPS identity check, the start-up
// detection and the power-fail watch send.
//
// The card is faked at the one call that would reach the network: this
// harness defines snmp_sess_synch_response, so the library's own GET and
// SET code (session cache, request PDU, answer decoding) runs unchanged and
// each request is answered from the input. Nothing is ever sent.
//
// Input: one selector byte (trace mode, which entry points run: the status
// reads, the report line, the identity check with or without a sync group,
// the start-up detection with the power-fail watch), then the card's answers in request order, as
// fuzz_snmp_answer.h reads them.
// Checks: every text result is terminated inside its buffer; the report
// line is at most 159 characters; the identity check never lets a card's
// text add a line or a section to UPS/UPSinfo.ini (the keys of the UPS's
// section are only those the library writes); the power-fail watch sets no
// flag bits but its own.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "clock.h"
#include "fuzz_snmp_answer.h"
#include "fuzz_support.h"
#include "install_root.h"
#include "velkor.h"
#include "trap_state.h"
#include "velkor_globals.h"

namespace {

constexpr char kCard[] = "10.0.0.1";  // never reached: every answer is the input's
constexpr int kInfoIndex = 1000;

}  // namespace

// The card (see fuzz_snmp_answer.h).
extern "C" int snmp_sess_synch_response(void*, netsnmp_pdu* pdu, netsnmp_pdu** response) {
  return tarvex::fuzz::AnswerFromInput(pdu, response);
}

namespace {

int64_t FakeMonotonic() {
  static int64_t ms = 0;
  return ms += 1;
}
int64_t RealWall() { return 1700000000; }
int64_t FakeUptime() { return 1000; }
void NoSleep(uint32_t) {}
const tarvex::ClockSource kClock{FakeMonotonic, RealWall, FakeUptime, NoSleep};

void WriteFile(const std::string& rel, const std::string& text) {
  tarvex::fuzz::WriteFileOrAbort(tarvex::DataPath(rel.c_str()), text);
}

std::string ReadFile(const std::string& rel) {
  return tarvex::fuzz::ReadFileOrEmpty(tarvex::DataPath(rel.c_str()));
}

void CheckText(const char* buf, size_t size) {
  if (memchr(buf, '\0', size) == nullptr) abort();
}

// The sections and the keys of UPSinfo.ini in file order.
std::set<std::string> Lines(const std::string& text, bool sections) {
  std::set<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (sections && !line.empty() && line[0] == '[') out.insert(line);
    if (!sections && (line.empty() || line[0] != '[')) out.insert(line.substr(0, line.find('=')));
  }
  return out;
}

const std::set<std::string> kInfoKeys = {
    "IP",       "path",         "UPS_type",   "UPS_Sno.",   "OLD_UPS_type", "OLD_UPS_Sno.",
    "DATE",     "OLD_DATE",     "DATE_card",  "CardInfo",   "OLD_CardInfo", "CardMIBrev",
    ""};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  mkdir(tarvex::DataPath("UPS").c_str(), 0755);
  mkdir(tarvex::DataPath("snmptrap").c_str(), 0755);
  WriteFile("snmp.vsk", std::string("[SNMP]\nUPS_IP=") + kCard + "\nSNMP_GET_RETRY=2\n");
  tarvex::SetClockSource(&kClock);
  velkor::LibInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  tarvex::fuzz::Answers() = {data + 1, size - 1};
  g_bDebugMode = (selector & 1) != 0 ? 1 : 0;
  char ip[64];
  snprintf(ip, sizeof ip, "%s", kCard);

  int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0;
  if ((selector & 2) != 0) {
    GetUpsStatusFromSnmp(ip, &a);
    GetUpsInputStatusFromSnmp(ip, &a);
    GetUpsDetailStatusFromSnmp(ip, &a, &b, &c, &d, &e);
    GetUpsDetailStatusFromSnmp2(ip, &a, &b, &c, &d, &e, &f, &g);
    char sync[130];
    memset(sync, 'x', sizeof sync);
    if (GetUpsDetailStatusFromSnmp3(ip, &a, &b, &c, &d, &e, sync)) CheckText(sync, 65);
  }
  if ((selector & 4) != 0) {
    char msg[160];
    memset(msg, 'x', sizeof msg);
    SnmpGetReport(9000, msg);
    CheckText(msg, sizeof msg);
  }
  if ((selector & 0x20) != 0) {
    // Start-up detection and the parameter push, then the power-fail watch.
    WaitTrelStartUp(0);
    memset(ups_X1, 0, sizeof ups_X1);
    memset(ups_Other_X1, 0, sizeof ups_Other_X1);
    if (PavYrSnmpCheck() != 1) abort();
    for (int i = 0; i < kUpsSlots; ++i) {
      if ((ups_X1[i][0] & ~(velkor::kOnBatteryBit | velkor::kPowerFailBit)) != 0) abort();
    }
  }
  if ((selector & 8) != 0) {
    const bool group = (selector & 0x10) != 0;
    WriteFile("UPS/UPSinfo.ini", std::string("[1000]\nIP=") + kCard +
                                     "\npath=\\\\network\\G\\ups\\u1\n"
                                     "UPS_type=Smart-UPS 1500\nUPS_Sno.=AS1234\n");
    WriteFile("yr_e_net.vsk", std::string("[\\\\network\\G\\ups\\u1]\nSCGonoff=") +
                                  (group ? "1" : "2") + "\nSCG_MGN=3\nSCG_PSD=120\n");
    UPSCheckSnmpRequest(kInfoIndex, 0);
    UPSCheckSnmpRequest2(kInfoIndex, 0);
    const std::string info = ReadFile("UPS/UPSinfo.ini");
    const std::set<std::string> sections = Lines(info, true);
    if (sections != std::set<std::string>{"[1000]"}) abort();
    for (const std::string& key : Lines(info, false)) {
      if (kInfoKeys.count(key) == 0) abort();
    }
  }
  return 0;
}
