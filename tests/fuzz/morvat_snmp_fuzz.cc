// morvat_snmp_fuzz.cc - libFuzzer harness of the SNMP command library's
// handling of a card's answers: each fixed command of YrSnmpCmd (every GET
// and SET of its table) against a card that answers anything.
//
// The card is faked at the one call that would reach the network: this
// harness defines snmp_synch_response, so the library's own request, answer
// printing and retry-without-the-failing-variable code runs unchanged and
// each request is answered from the input (fuzz_snmp_answer.h). Nothing is
// ever sent. What the library prints for the operator goes to /dev/null
// while it runs; sanitizer reports still reach the real standard error.
//
// Input: one selector byte (which command), then the card's answers in
// request order.
// Checks: the call ends with 0 or 1; every request after the first holds
// only variables of the first one (the same object, the same value), so it
// never sends what a card's answer named; there are no more requests than
// the command has objects.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "clock.h"
#include "command_table.h"
#include "fuzz_snmp_answer.h"
#include "fuzz_support.h"
#include "morvat.h"

namespace {

int g_requests = 0;
// The first request's variables: name and value bytes.
std::vector<std::string> g_first;

std::string VariableKey(const netsnmp_variable_list* v) {
  std::string key(reinterpret_cast<const char*>(v->name), v->name_length * sizeof(oid));
  key += '|';
  if (v->val.string != nullptr) key.append(reinterpret_cast<const char*>(v->val.string), v->val_len);
  return key + static_cast<char>(v->type);
}

int64_t FakeMonotonic() {
  static int64_t ms = 0;
  return ms += 1;
}
int64_t FixedWall() { return 1700000000; }
int64_t FakeUptime() { return 1000; }
void NoSleep(uint32_t) {}
const tarvex::ClockSource kClock{FakeMonotonic, FixedWall, FakeUptime, NoSleep};

// Entries of the SET commands that take theirs from the command line.
constexpr const char* kSetValues[] = {"UPS_NAME", "20", "0", "253", "196", "1",
                                      "1", "30", "2", "0", "120", "0"};

int g_devnull = -1;
int g_stderr = -1;

}  // namespace

// The card (see fuzz_snmp_answer.h).
extern "C" int snmp_synch_response(netsnmp_session*, netsnmp_pdu* pdu, netsnmp_pdu** response) {
  if (++g_requests == 1) {
    g_first.clear();
    for (const netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) {
      g_first.push_back(VariableKey(v));
    }
  } else {
    for (const netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable) {
      if (std::find(g_first.begin(), g_first.end(), VariableKey(v)) == g_first.end()) abort();
    }
  }
  return tarvex::fuzz::AnswerFromInput(pdu, response);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  tarvex::SetClockSource(&kClock);
  g_devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  g_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (g_devnull < 0 || g_stderr < 0) abort();
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_stderr)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto commands = tarvex::morvat::AllCommands();
  const tarvex::morvat::Command& c = commands[data[0] % commands.size()];
  tarvex::fuzz::Answers() = {data + 1, size - 1};
  std::vector<std::string> args = {"morvat", c.verb, c.name, "10.0.0.1", "public"};
  if (c.fixed_value == nullptr && c.verb == std::string("-SET")) {
    args.insert(args.end(), std::begin(kSetValues), std::end(kSetValues));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_requests = 0;
  fflush(stderr);
  dup2(g_devnull, 2);
  const int rc = YrSnmpCmd(static_cast<int>(args.size()), argv.data());
  fflush(stderr);
  dup2(g_stderr, 2);
  if (rc != 0 && rc != 1) abort();
  if (g_requests > static_cast<int>(c.objects.size())) abort();
  return 0;
}
