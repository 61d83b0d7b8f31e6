// snmp_transport.cc - SnmpGetR / SnmpSetR and their slot-indexed forms.
#include "snmp_transport.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "oid_parser.h"
#include "snmp_session_cache.h"
#include "ups_objects.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {
namespace {

// These are the numeric ASN types whose value net-snmp keeps behind val.integer. Any of them fits
// 'i', 'u', 't' and the fallback of 'a', so a Gauge answer suits 'i' just as well as 'u'.
bool IsNumericType(u_char t) {
  return t == ASN_INTEGER || t == ASN_COUNTER || t == ASN_GAUGE || t == ASN_TIMETICKS ||
         t == ASN_UINTEGER;
}

// Writes the low 32 bits of the library's long through memcpy, so `out` needs no int32_t
// alignment. The integer letters always write 4 bytes, whatever `capacity` says.
void StoreInt32(const netsnmp_variable_list* v, void* out) {
  const uint32_t bits = static_cast<uint32_t>(*v->val.integer);
  std::memcpy(out, &bits, sizeof bits);
}

// Copies at most capacity - 1 bytes, then terminates; a zero capacity writes nothing. For example,
// len 10 and capacity 8 copy 7 bytes and put the NUL at index 7.
void StoreBytes(const void* data, size_t len, void* out, size_t capacity) {
  if (capacity == 0) return;
  const size_t n = len < capacity - 1 ? len : capacity - 1;
  if (n > 0 && data != nullptr) std::memcpy(out, data, n);
  static_cast<char*>(out)[n] = '\0';
}

// Stores one answer by the caller's letter. An answer whose type does not
// fit the letter (exceptions and NULL included) is not stored.
AnswerFit DecodeAnswer(const netsnmp_variable_list* v, char letter, void* out, size_t capacity) {
  switch (letter) {
    case 'i':
    case 'u':
    case 't':
      if (!IsNumericType(v->type) || v->val.integer == nullptr) return AnswerFit::kMismatch;
      StoreInt32(v, out);
      return AnswerFit::kStored;
    // An IpAddress of exactly 4 bytes is stored as the raw bytes received; any other numeric
    // answer is stored as 'i' would store it.
    case 'a':
      if (v->type == ASN_IPADDRESS && v->val_len == 4 && v->val.string != nullptr) {
        std::memcpy(out, v->val.string, 4);
        return AnswerFit::kStored;
      }
      if (!IsNumericType(v->type) || v->val.integer == nullptr) return AnswerFit::kMismatch;
      StoreInt32(v, out);
      return AnswerFit::kStored;
    // All three text letters accept only an OCTET STRING and store it cut to `capacity` and
    // terminated.
    case 's':
    case 'x':
    case 'd':
      if (v->type != ASN_OCTET_STR) return AnswerFit::kMismatch;
      StoreBytes(v->val.string, v->val_len, out, capacity);
      return AnswerFit::kStored;
    case 'o':
      if (v->type != ASN_OBJECT_ID) return AnswerFit::kMismatch;
      // The byte count is val_len, so the sub-identifiers are copied as raw oid values and can be
      // cut short by `capacity`.
      StoreBytes(v->val.objid, v->val_len, out, capacity);
      return AnswerFit::kStored;
    // 'n' stores nothing; it only checks that the card gave a real value rather than NULL or an
    // exception.
    case 'n':
      if (v->type == ASN_NULL || v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE ||
          v->type == SNMP_ENDOFMIBVIEW) {
        return AnswerFit::kMismatch;
      }
      return AnswerFit::kStored;
    default:
      // Kept apart from a mismatch, so HandleGetAnswer can return 1 for a letter it does not know.
      return AnswerFit::kUnknownLetter;
  }
}

// Integer letters are read back as signed, so a 'u' or 't' value above 2147483647 prints negative
// (0xFFFFFFFF prints -1). Only 'n' reaches the default, because unknown letters never get here.
void LogStoredValue(char letter, const void* out) {
  int32_t n = 0;
  switch (letter) {
    case 'i':
      std::memcpy(&n, out, sizeof n);
      LogF(0, "get = %d (type=i)", n);
      break;
    case 'u':
      std::memcpy(&n, out, sizeof n);
      LogF(0, "get = %d (type=u)", n);
      break;
    case 't':
      std::memcpy(&n, out, sizeof n);
      LogF(0, "get = %d(type=t)", n);
      break;
    case 'a':
      std::memcpy(&n, out, sizeof n);
      LogF(0, "get = %d(type=a)", n);
      break;
    case 's':
    case 'x':
    case 'd':
      LogF(0, "get = %s (type=s, x, d)", static_cast<const char*>(out));
      break;
    case 'o':
      LogF(0, "get = ?(type=o)");
      break;
    default:
      LogF(0, "get = null(type=n)");
      break;
  }
}

// Frees a PDU answer at the end of a scope.
struct PduGuard {
  // Starts null, so paths that never received an answer free nothing.
  netsnmp_pdu* pdu = nullptr;
  ~PduGuard() {
    if (pdu != nullptr) snmp_free_pdu(pdu);
  }
};

// `asked`: the parsed object of the request.
uint32_t HandleGetAnswer(const char* ip, const char* oid_text, const oid* asked,
                         size_t asked_length, char type, void* out, size_t capacity, int logflag,
                         const netsnmp_pdu* answer) {
  // The error status is checked before the variables, so `out` is left untouched.
  if (answer->errstat != SNMP_ERR_NOERROR) {
    if (g_bDebugMode == 1) {
      LogF(0, " get [%s][%s]", ip, oid_text);
      LogF(0, "  error: %s", snmp_errstring(static_cast<int>(answer->errstat)));
    }
    return UPS_E_CANT_ACCESS;
  }
  // Each varbind is compared and decoded in turn, into the same `out`. The request asks for one
  // object.
  for (const netsnmp_variable_list* v = answer->variables; v != nullptr; v = v->next_variable) {
    if (logflag == 1) LogF(0, " get [%s][%s]", ip, oid_text);
    // The value of another object is no value of the asked one (a card
    // answers a GET with the object it was asked for).
    if (snmp_oid_compare(v->name, v->name_length, asked, asked_length) != 0) {
      return UPS_E_CANT_ACCESS;
    }
    switch (DecodeAnswer(v, type, out, capacity)) {
      case AnswerFit::kStored:
        if (logflag == 1) LogStoredValue(type, out);
        break;
      case AnswerFit::kUnknownLetter:
        // When logflag is 1, the request line was already written at the top of the loop. An
        // unknown letter is logged either way.
        if (logflag != 1) LogF(0, " get [%s][%s]", ip, oid_text);
        LogF(type, " get = \?\?(type=\?:[%c])", type);
        return 1;
      case AnswerFit::kMismatch:
        if (logflag == 1) LogF(v->type, " get = mismatch(type=%c asn=0x%02x)", type, v->type);
        return UPS_E_CANT_ACCESS;
    }
  }
  // An answer without the object is no value either.
  return answer->variables != nullptr ? 0 : UPS_E_CANT_ACCESS;
}

struct AddVarError {
  int code;
  const char* text;
};

// Maps snmp_add_var return codes to log lines. A code not listed keeps the generic line set in
// SnmpSetValue.
constexpr AddVarError kAddVarErrors[] = {
    {SNMPERR_VAR_TYPE, "  snmp_add_var error! <SNMPERR_VAR_TYPE> "},
    {SNMPERR_NULL_PDU, "  snmp_add_var error! <SNMPERR_NULL_PDU> "},
    {SNMPERR_UNKNOWN_OBJID, "  snmp_add_var error! <SNMPERR_UNKNOWN_OBJID> "},
    {SNMPERR_VALUE, "  snmp_add_var error! <SNMPERR_VALUE> "},
    {SNMPERR_BAD_NAME, "  snmp_add_var error! <SNMPERR_BAD_NAME> "},
    {SNMPERR_LONG_OID, "  snmp_add_var error! <SNMPERR_LONG_OID> "},
    {SNMPERR_RANGE, "  snmp_add_var error! <SNMPERR_RANGE> "},
};

struct SetErrorRow {
  long errstat;
  const char* text;
  uint32_t result;
};

constexpr SetErrorRow kSetErrors[] = {
    {SNMP_ERR_TOOBIG, "[s]SNMP Error: SNMP_ERR_TOOBIG, errorIndex=%d", UPS_E_CANT_ACCESS},
    {SNMP_ERR_NOSUCHNAME, "[s]SNMP Error: SNMP_ERR_NOSUCHNAME, errorIndex=%d", UPS_E_CANT_ACCESS},
    {SNMP_ERR_BADVALUE, "[s]SNMP Error: SNMP_ERR_BADVALUE, errorIndex=%d", UPS_E_INVALID_PARAM},
    {SNMP_ERR_READONLY, "[s]SNMP Error: SNMP_ERR_READONLY, errorIndex=%d", UPS_E_CANT_ACCESS},
    {SNMP_ERR_GENERR, "[s]SNMP Error: SNMP_ERR_GENERR, errorIndex=%d", UPS_E_CANT_ACCESS},
};

// Linear search of kSetErrors; any status not listed logs "other" and maps to UPS_E_CANT_ACCESS.
uint32_t HandleSetError(long errstat) {
  for (const SetErrorRow& row : kSetErrors) {
    if (row.errstat == errstat) {
      LogF(0, row.text, static_cast<int>(errstat));
      return row.result;
    }
  }
  LogF(0, "[s]SNMP Error: other, errorIndex=%d", static_cast<int>(errstat));
  return UPS_E_CANT_ACCESS;
}

// Runs only in debug mode, after a successful SET. Text answers pass through a 128-byte buffer, so
// at most 127 characters appear; non-text answers print as an integer, or as 0 when not numeric.
void LogSetOk(int status, const netsnmp_pdu* answer, char type) {
  for (const netsnmp_variable_list* v = answer->variables; v != nullptr; v = v->next_variable) {
    if (type == 's' && v->type == ASN_OCTET_STR) {
      char text[128];
      StoreBytes(v->val.string, v->val_len, text, sizeof text);
      LogF(0, " snmp:OK(%d.%d) Val=[%s]", status, static_cast<int>(answer->errstat), text);
    } else {
      const int n = v->val.integer != nullptr && IsNumericType(v->type)
                        ? static_cast<int>(*v->val.integer)
                        : 0;
      LogF(0, " snmp:OK(%d.%d) Val=[%d]", status, static_cast<int>(answer->errstat), n);
    }
  }
}

// g_transport starts at this table, so no setup call is needed. The acquire/release pair makes a
// test table's contents visible to the thread that loads the pointer.
const Transport kRealTransport{SnmpGetValue, SnmpSetValue};
std::atomic<const Transport*> g_transport{&kRealTransport};

}  // namespace

uint32_t SnmpGetValue(const char* ip, const char* oid_text, char type, void* out, size_t capacity,
                      int logflag) {
  // A null `out` is refused before a session is leased, so no entry mutex is taken for a request
  // that could not store anything.
  if (out == nullptr) return UPS_E_NO_SERVER;  // nowhere to put the answer
  // The lease holds this card's entry mutex until the function returns, so GETs and SETs to one
  // card never overlap.
  SessionLease lease = AcquireSession(ip);
  if (!lease) return UPS_E_NO_SERVER;
  // From here on, only the parse-failure branch frees the request PDU itself; otherwise it is
  // handed to snmp_sess_synch_response.
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  oid name[MAX_OID_LEN];
  // On input, `name_length` is the capacity of `name`; on output, it is the parsed length that is
  // used for the request and for the comparison in HandleGetAnswer.
  size_t name_length = MAX_OID_LEN;
  if (oid_text == nullptr || xp_snmp_parse_oid(oid_text, name, &name_length) == nullptr) {
    // errno is saved before snmp_perror, which can change it.
    const int err = errno;
    snmp_perror(oid_text != nullptr ? oid_text : "(null)");
    if (logflag == 1) LogF(0, " Get:create err:%s", ErrorText(err).c_str());
    snmp_free_pdu(pdu);
    return UPS_E_NO_SERVER;
  }
  // A GET varbind carries the name with a NULL value.
  snmp_add_null_var(pdu, name, name_length);

  // Declared after the lease, so it is destroyed first: the answer is freed while the entry mutex
  // is still held.
  PduGuard answer;
  const int status = snmp_sess_synch_response(lease.handle(), pdu, &answer.pdu);
  // STAT_SUCCESS with no answer PDU falls through to the failure path and counts as no server.
  if (status == STAT_SUCCESS && answer.pdu != nullptr) {
    return HandleGetAnswer(ip, oid_text, name, name_length, type, out, capacity, logflag,
                           answer.pdu);
  }
  // Transport failures of a GET are logged only when logflag is 1; SnmpSetValue logs them every
  // time.
  if (logflag == 1) {
    const int err = errno;
    LogF(0, " get [%s][%s]", ip, oid_text);
    if (status == STAT_TIMEOUT) {
      LogF(0, " Get Timeout: No Response from %s : %s", ip, ErrorText(err).c_str());
    } else {
      LogF(0, " Get ERROR:%d", status);
    }
  }
  return UPS_E_NO_SERVER;
}

// The value is turned into text first, because snmp_add_var takes a string with the type letter.
// This happens before a session is leased, so no entry mutex is held while formatting.
uint32_t SnmpSetValue(const char* ip, const char* oid_text, char type, const void* value) {
  char number[32];
  const char* text;
  // The integer letters need 4 readable bytes. Text with no value becomes an empty string at the
  // line below.
  if (value == nullptr && (type == 'i' || type == 't')) return UPS_E_NO_SERVER;
  if (type == 'i') {
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    // For example, the bytes of int32 -5 give "-5", and 't' with 0xFFFFFFFF gives "4294967295".
    std::snprintf(number, sizeof number, "%ld", static_cast<long>(v));
    text = number;
  } else if (type == 't') {
    uint32_t v;
    std::memcpy(&v, value, sizeof v);
    std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(v));
    text = number;
  } else {
    // Any other letter, such as 'a' or 'x', still goes to snmp_add_var with the raw text; only
    // this log line marks it.
    if (type != 's') LogF(0, "SnmpSetR: unknown type? : (%c)", type);
    text = value != nullptr ? static_cast<const char*>(value) : "";
  }

  SessionLease lease = AcquireSession(ip);
  if (!lease) return UPS_E_NO_SERVER;
  if (oid_text == nullptr) return UPS_E_NO_SERVER;
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_SET);
  // SETs of kUpsBasicIdentName are logged only in debug mode; every other SET is always logged.
  if (g_bDebugMode == 1 || std::strcmp(oid_text, mib::kUpsBasicIdentName) != 0) {
    LogF(0, " Set[%d] names=[%s] types=[%c] val=[%s]", 0, oid_text, type, text);
  }

  // Parse and add-var errors take the same exit: the PDU is freed and UPS_E_NO_SERVER is returned.
  int failures = 0;
  oid name[MAX_OID_LEN];
  size_t name_length = MAX_OID_LEN;
  if (xp_snmp_parse_oid(oid_text, name, &name_length) == nullptr) {
    LogF(0, "  xp_snmp_parse_oid error! ");
    snmp_perror(oid_text);
    ++failures;
  } else if (const int rc = snmp_add_var(pdu, name, name_length, type, text); rc != 0) {
    const char* line = "  snmp_add_var error!  ";
    for (const AddVarError& e : kAddVarErrors) {
      // The loop has no break, so the last matching row wins; with distinct codes, at most one row
      // matches.
      if (e.code == rc) line = e.text;
    }
    VeskLocalLog(line, rc);
    snmp_perror(oid_text);
    ++failures;
  }
  if (failures > 0) {
    // errno here is whatever the failed parse or add-var left behind.
    LogF(failures, " snmp create err:%s", ErrorText(errno).c_str());
    snmp_free_pdu(pdu);
    return UPS_E_NO_SERVER;
  }

  PduGuard answer;
  const int status = snmp_sess_synch_response(lease.handle(), pdu, &answer.pdu);
  if (status == STAT_SUCCESS && answer.pdu != nullptr) {
    // A SET answer with noError returns 0 without looking at the echoed value, except for the
    // debug log.
    if (answer.pdu->errstat == SNMP_ERR_NOERROR) {
      if (g_bDebugMode == 1) LogSetOk(status, answer.pdu, type);
      return 0;
    }
    return HandleSetError(answer.pdu->errstat);
  }
  // SET transport failures are logged regardless of any flag.
  const int err = errno;
  if (status == STAT_TIMEOUT) {
    LogF(err, "  Timeout: No Response from %s : %s", ip, ErrorText(err).c_str());
  } else {
    LogF(err, "  ERROR:%d", status);
  }
  return UPS_E_NO_SERVER;
}

// The pointer is read once per call; a reference kept across SetTransportForTest keeps the table
// it was taken from.
const Transport& ActiveTransport() { return *g_transport.load(std::memory_order_acquire); }

void SetTransportForTest(const Transport* transport) {
  // Null maps back to the real table, so g_transport is never null and ActiveTransport can always
  // dereference it.
  g_transport.store(transport != nullptr ? transport : &kRealTransport, std::memory_order_release);
}

}  // namespace velkor

// The exported forms assume `Value` holds VELKOR_VALUE_CAPACITY bytes.
VELKOR_EXPORT DWORD SnmpGetR(char* IP, char* OID, char type, char* Value, int logflag) {
  return velkor::SnmpGetValue(IP, OID, type, Value, VELKOR_VALUE_CAPACITY, logflag);
}

VELKOR_EXPORT DWORD SnmpSetR(char* IP, char* OID, char type, char* Value) {
  return velkor::SnmpSetValue(IP, OID, type, Value);
}

// The slot is checked against kUpsSlots before indexing UpsIp. `msgf` is passed as logflag, so
// only 1 turns the lines on.
VELKOR_EXPORT DWORD SnmpGet(char* OID, char type, char* Value, unsigned char msgf, int index) {
  if (index < 0 || index >= kUpsSlots) return UPS_E_NO_SERVER;
  return velkor::SnmpGetValue(UpsIp[index], OID, type, Value, VELKOR_VALUE_CAPACITY, msgf);
}

// Same slot check as SnmpGet. An out-of-range slot never reaches the network.
VELKOR_EXPORT DWORD SnmpSet(char* OID, char type, char* Value, int ups_index) {
  if (ups_index < 0 || ups_index >= kUpsSlots) return UPS_E_NO_SERVER;
  return velkor::SnmpSetValue(UpsIp[ups_index], OID, type, Value);
}
