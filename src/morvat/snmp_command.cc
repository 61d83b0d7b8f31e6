// snmp_command.cc - YrSnmpCmd: one SNMPv1 GET or SET of a fixed command,
// with the failing variable dropped and the request sent again until the
// card answers cleanly or nothing is left.
//
// Values and operator messages go to standard error, the trace to the UPS
// library's log. The session's time-out and retries are net-snmp's defaults;
// the variable TARVEX_TEST_SNMP_TIMEOUT_MS (set only by the tests) replaces
// them with one try of that many milliseconds, so a silent card does not
// hold a test for the default six seconds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "argument_check.h"
#include "clock.h"
#include "command_table.h"
#include "morvat.h"
#include "morvat_log.h"

namespace tarvex::morvat {
namespace {

constexpr char kInvalidCommandText[] = "不正な命令が渡されました\n";
constexpr char kInvalidArgumentText[] = "不正な引数が渡されました\n";
constexpr char kTestTimeoutEnv[] = "TARVEX_TEST_SNMP_TIMEOUT_MS";
constexpr uint32_t kSetObjectSpacingMs = 1000;

struct SessionCloser {
  void operator()(netsnmp_session* s) const { snmp_close(s); }
};
using SessionPtr = std::unique_ptr<netsnmp_session, SessionCloser>;

struct PduFree {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

// One command object with its OID in binary form.
struct ParsedObject {
  const CommandObject* object = nullptr;
  oid name[MAX_OID_LEN];
  size_t name_length = 0;
  bool parsed = false;
};

struct AddVarError {
  int code;
  const char* log_text;
};

constexpr AddVarError kAddVarErrors[] = {
    {SNMPERR_VAR_TYPE, "  snmp_add_var error! <SNMPERR_VAR_TYPE> "},
    {SNMPERR_NULL_PDU, "  snmp_add_var error! <SNMPERR_NULL_PDU> "},
    {SNMPERR_UNKNOWN_OBJID, "  snmp_add_var error! <SNMPERR_UNKNOWN_OBJID> "},
    {SNMPERR_VALUE, "  snmp_add_var error! <SNMPERR_VALUE> "},
    {SNMPERR_BAD_NAME, "  snmp_add_var error! <SNMPERR_BAD_NAME> "},
    {SNMPERR_LONG_OID, "  snmp_add_var error! <SNMPERR_LONG_OID> "},
    {SNMPERR_RANGE, "  snmp_add_var error! <SNMPERR_RANGE> "},
};

const char* AddVarErrorText(int code) {
  for (const AddVarError& e : kAddVarErrors) {
    if (e.code == code) return e.log_text;
  }
  return "  snmp_add_var error!  ";
}

void ReportInvalid(const ArgSelection& sel, int argc, char** argv) {
  if (sel.status == ArgStatus::kInvalidArgument) {
    fputs(kInvalidArgumentText, stderr);
    LogF("invalid argument : cmd_argc=%d ", argc);
    return;
  }
  fputs(kInvalidCommandText, stderr);
  const BoundedText verb = Bounded(ArgAt(argc, argv, 1));
  if (sel.verb == Verb::kSet) {
    const BoundedText name = Bounded(ArgAt(argc, argv, 2));
    LogF("invalid command : cmd_argv(1)=%s cmd_argv(2)=%s ", verb.text, name.text);
  } else {
    LogF("invalid command : cmd_argv(1)=%s ", verb.text);
  }
}

// The tests' replacement of the default time-out; 0 when unset or invalid.
long TestTimeoutMs() {
  const char* text = getenv(kTestTimeoutEnv);
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long ms = strtol(text, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 60000) return 0;
  return ms;
}

SessionPtr OpenSession(const BoundedText& peer, const BoundedText& community) {
  netsnmp_session session;
  snmp_sess_init(&session);
  // Debian's net-snmp defaults to version 3; the cards speak version 1.
  session.version = SNMP_VERSION_1;
  session.peername = const_cast<char*>(peer.text);
  session.community = reinterpret_cast<u_char*>(const_cast<char*>(community.text));
  session.community_len = strlen(community.text);
  if (long ms = TestTimeoutMs(); ms > 0) {
    session.timeout = ms * 1000;
    session.retries = 0;
  }
  netsnmp_session* opened = snmp_open(&session);
  if (opened == nullptr) {
    snmp_sess_perror("morvat", &session);
    LogF("snmp open error : %s", peer.text);
    return nullptr;
  }
  LogF("snmp_open (%d) : %s", static_cast<int>(opened->version), peer.text);
  return SessionPtr(opened);
}

bool ParseObject(ParsedObject& p) {
  p.name_length = MAX_OID_LEN;
  p.parsed = xp_snmp_parse_oid(p.object->oid, p.name, &p.name_length) != nullptr;
  if (!p.parsed) {
    LogF("  xp_snmp_parse_oid error! ");
    snmp_perror(p.object->oid);
  }
  return p.parsed;
}

// Builds the SET request; false when any object failed.
bool BuildSet(netsnmp_pdu* pdu, std::vector<ParsedObject>& objects, const Command& command,
              int argc, char** argv, const BoundedText& peer) {
  const int count = static_cast<int>(objects.size());
  int failures = 0;
  for (int k = 0; k < count; ++k) {
    if (k > 0) SleepMs(kSetObjectSpacingMs);
    ParsedObject& p = objects[k];
    LogF("  current_name=%d ", count);
    LogF("  names[%d]=%s  ", k, p.object->oid);
    const BoundedText value = Bounded(command.fixed_value != nullptr
                                          ? command.fixed_value
                                          : ArgAt(argc, argv, kFirstValueArg + k));
    if (!ParseObject(p)) {
      ++failures;
    } else if (int rc = snmp_add_var(pdu, p.name, p.name_length, p.object->type, value.text);
               rc != 0) {
      LogF("%s", AddVarErrorText(rc));
      snmp_perror(p.object->oid);
      ++failures;
    }
    LogF("  param_names[%d]=%s  name_length=%d", k, value.text, static_cast<int>(p.name_length));
  }
  LogF("snmp_pdu_create (%d) :%d : %s", count, failures, peer.text);
  if (failures > 0) {
    LogF(" snmp_pdu_create other error...%s", peer.text);
    return false;
  }
  return true;
}

bool BuildGet(netsnmp_pdu* pdu, std::vector<ParsedObject>& objects, const BoundedText& peer) {
  int failures = 0;
  for (ParsedObject& p : objects) {
    if (!ParseObject(p)) {
      ++failures;
      continue;
    }
    snmp_add_null_var(pdu, p.name, p.name_length);
  }
  if (failures > 0) {
    LogF(" Get:snmp_pdu_create other error...%s", peer.text);
    return false;
  }
  return true;
}

// The command object a returned variable belongs to, by OID: once a
// variable has been dropped, positions no longer line up.
const ParsedObject* MatchByOid(const std::vector<ParsedObject>& objects,
                               const netsnmp_variable_list* var) {
  for (const ParsedObject& p : objects) {
    if (p.parsed && snmp_oid_compare(var->name, var->name_length, p.name, p.name_length) == 0) {
      return &p;
    }
  }
  return nullptr;
}

const netsnmp_variable_list* VariableAt(const netsnmp_pdu* pdu, long index) {
  long i = 1;
  for (const netsnmp_variable_list* v = pdu->variables; v != nullptr; v = v->next_variable, ++i) {
    if (i == index) return v;
  }
  return nullptr;
}

bool IsIntegerAnswer(const netsnmp_variable_list* var) {
  switch (var->type) {
    case ASN_INTEGER:
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      return var->val.integer != nullptr && var->val_len >= sizeof(long);
    default:
      return false;
  }
}

// Prints one returned variable; false for a type the command cannot show.
bool PrintVariable(const netsnmp_variable_list* var, const ParsedObject* match) {
  const char type = match != nullptr ? match->object->type : '?';
  switch (type) {
    case 'a':
    case 'i':
    case 't':
    case 'u':
      if (!IsIntegerAnswer(var)) break;
      fprintf(stderr, "%s = %s\n", match->object->print_name,
              std::to_string(*var->val.integer).c_str());
      return true;
    case 'd':
    case 'o':
    case 's':
    case 'x': {
      BoundedText value;
      size_t len = var->val.string != nullptr ? var->val_len : 0;
      if (len > kMaxText) len = kMaxText;
      if (len > 0) memcpy(value.text, var->val.string, len);
      value.text[len] = '\0';
      fprintf(stderr, "%s = %s\n", match->object->print_name, value.text);
      return true;
    }
    case 'n':
      fprintf(stderr, "%s = \n", match->object->print_name);
      return true;
    default:
      break;
  }
  LogF(" get = ?\?(type=?:[%c])", type);
  return false;
}

int Run(int argc, char** argv) {
  LogF("morvat start!");
  {
    const BoundedText a1 = Bounded(ArgAt(argc, argv, 1));
    const BoundedText a2 = Bounded(ArgAt(argc, argv, 2));
    const BoundedText a3 = Bounded(ArgAt(argc, argv, 3));
    const BoundedText a4 = Bounded(ArgAt(argc, argv, 4));
    LogF("argv(1)=%s argv(2)=%s argv(3)=%s argv(4)=%s ", a1.text, a2.text, a3.text, a4.text);
  }
  const ArgSelection sel = SelectCommand(argc, argv);
  if (sel.status != ArgStatus::kOk) {
    ReportInvalid(sel, argc, argv);
    return 1;
  }
  const Command& command = *sel.command;
  const BoundedText peer = Bounded(ArgAt(argc, argv, 3));
  const BoundedText community = Bounded(ArgAt(argc, argv, 4));

  SessionPtr session = OpenSession(peer, community);
  if (!session) return 1;

  std::vector<ParsedObject> objects(command.objects.size());
  for (size_t k = 0; k < objects.size(); ++k) objects[k].object = &command.objects[k];

  const int pdu_type = sel.verb == Verb::kSet ? SNMP_MSG_SET : SNMP_MSG_GET;
  PduPtr request(snmp_pdu_create(pdu_type));
  if (!request) return 1;
  const bool built = sel.verb == Verb::kSet
                         ? BuildSet(request.get(), objects, command, argc, argv, peer)
                         : BuildGet(request.get(), objects, peer);
  if (!built) return 1;

  for (;;) {
    // What was asked: the next round drops the failing variable from it, so
    // a request only ever holds the command's own objects and values (never
    // what a card's answer named), and each round has one variable fewer.
    PduPtr asked(snmp_clone_pdu(request.get()));
    if (!asked) return 1;
    netsnmp_pdu* raw_answer = nullptr;
    // The library takes the request whether or not it is sent.
    const int status = snmp_synch_response(session.get(), request.release(), &raw_answer);
    PduPtr answer(raw_answer);
    if (status == STAT_TIMEOUT) {
      fprintf(stderr, "Timeout: No Response from %s\n", peer.text);
      return 1;
    }
    if (status != STAT_SUCCESS || !answer) {
      snmp_sess_perror("morvat", session.get());
      return 1;
    }
    if (answer->errstat == SNMP_ERR_NOERROR) {
      int printed = 0;
      for (const netsnmp_variable_list* var = answer->variables; var != nullptr;
           var = var->next_variable) {
        if (!PrintVariable(var, MatchByOid(objects, var))) return 1;
        ++printed;
      }
      LogF("snmp_synch_response (%d) :%d :%s", status, printed, peer.text);
      return 0;
    }
    LogF("  Error in packet. Reason: %s", snmp_errstring(answer->errstat));
    if (answer->errstat == SNMP_ERR_NOSUCHNAME) {
      fputs("This name doesn't exist: ", stderr);
      const netsnmp_variable_list* failing = VariableAt(answer.get(), answer->errindex);
      if (failing != nullptr) {
        fprint_objid(stderr, failing->name, failing->name_length);  // ends the line
      } else {
        fputc('\n', stderr);
      }
    }
    asked->command = SNMP_MSG_RESPONSE;
    asked->errstat = answer->errstat;
    asked->errindex = answer->errindex;
    request.reset(snmp_fix_pdu(asked.get(), pdu_type));
    if (!request) return 1;  // nothing left to send, or no variable named
  }
}

}  // namespace
}  // namespace tarvex::morvat

extern "C" __attribute__((visibility("default"))) int YrSnmpCmd(int cmd_argc, char** cmd_argv) {
  return tarvex::morvat::Run(cmd_argc, cmd_argv);
}
