// ups_status.cc - the status reads the linked-set worker polls.
#include <cstring>

#include "clock.h"
#include "snmp_transport.h"
#include "ups_objects.h"
#include "ups_requests.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {
namespace {

// Retry counts and pauses for WriteTest's name read and write-back. kTextBuffer sizes every text
// buffer here (131 bytes with the terminator), kStateFlags is how many output-state flags are
// passed on or logged, and kGroupNumberErrorLimit bounds the shared failure count checked in
// GetUpsDetailStatusFromSnmp3.
constexpr int kNameTries = 4;
constexpr uint32_t kNameGetPauseMs = 100;
constexpr uint32_t kNameSetPauseMs = 400;
constexpr size_t kTextBuffer = 130;
constexpr size_t kStateFlags = 64;
constexpr int kGroupNumberErrorLimit = 30;

// Proves the card takes the community for writing: upsBasicIdentName is
// read and written back. 0, or the failing code with *check 1 when the
// read worked and the write did not.
uint32_t WriteTest(const char* ip, int* check) {
  char name[kTextBuffer + 1] = {};
  uint32_t rc = 0;
  *check = 0;
  for (int i = 0; i < kNameTries; ++i) {
    // Cleared on every try so a failed read leaves nothing behind that the set could write back.
    std::memset(name, 0, sizeof name);
    rc = GetText(ip, mib::kUpsBasicIdentName, name, sizeof name, ReadLogFlag());
    if (rc == 0) break;
    // No pause follows the last try, so four failed reads cost three 100 ms pauses.
    if (i + 1 < kNameTries) tarvex::SleepMs(kNameGetPauseMs);
  }
  if (rc != 0) return rc;
  *check = 1;
  for (int i = 0; i < kNameTries; ++i) {
    // The name just read is sent back unchanged as a text ('s'), so a passing test leaves the
    // card's name as it was.
    rc = ActiveTransport().set(ip, mib::kUpsBasicIdentName, 's', name);
    if (rc == 0) return 0;
    if (i + 1 < kNameTries) tarvex::SleepMs(kNameSetPauseMs);
  }
  // All four sets failed: rc is the last set's code and *check stays 1.
  return rc;
}

// Shared by the detail exports below. The write test runs first, so a card that refuses writes
// with this community gives 0 before any status is read. Outputs read before a failure keep their
// new values; the rest keep what the caller preset.
BOOL DetailStatus(const char* ip, int* outsts, int* involt, int* charge, int* Battrun,
                  int* BatteryCause) {
  int check = 0;
  uint32_t rc = WriteTest(ip, &check);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "GetUpsDetailStatusFromSnmp(outsts)[%s] name error! check=%d", ip,
         check);
    return 0;
  }
  // Output status is read before the fail cause because the cause is only asked for when the UPS
  // runs on battery.
  rc = GetInt(ip, mib::kUpsBasicOutputStatus, 'i', outsts);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "GetUpsDetailStatusFromSnmp(outsts)[%s] error!", ip);
    return 0;
  }
  // Time on battery comes as timeticks (hundredths of a second). It is made unsigned before
  // dividing by 100, so 1500 ticks gives 15 seconds and a count above INT32_MAX is not taken as
  // negative.
  int ticks = 0;
  rc = GetInt(ip, mib::kUpsBasicBatteryTimeOnBattery, 't', &ticks);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "GetUpsDetailStatusFromSnmp(Battrun)[%s] error!", ip);
    return 0;
  }
  *Battrun = static_cast<int>(static_cast<uint32_t>(ticks) / 100u);
  if (*outsts == mib::kOutputOnBattery) {
    int cause = 0;
    // A failed cause read is only logged: the call goes on and *BatteryCause keeps its preset
    // value.
    rc = GetInt(ip, mib::kUpsAdvInputLineFailCause, 'i', &cause);
    if (rc != 0) {
      LogF(static_cast<int>(rc), "GetUpsDetailStatusFromSnmp(InputLineFailCause)[%s] error!", ip);
    } else {
      *BatteryCause = cause;
      // A self-test is always logged; other causes only when the battery time is 14 seconds or
      // less, so 1500 ticks (15 s) is not logged.
      if (cause == mib::kFailCauseSelfTest) {
        LogF(cause, "[%s] self-test!!", ip);
      } else if (*Battrun <= 14) {
        LogF(cause, " [%s] is OnBattery. Input is (%d)!", ip, cause);
      }
    }
  }
  rc = GetInt(ip, mib::kUpsAdvBatteryCapacity, 'u', charge);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "GetUpsDetailStatusFromSnmp(charge)[%s] error!", ip);
    return 0;
  }
  rc = GetInt(ip, mib::kUpsAdvInputLineVoltage, 'u', involt);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "GetUpsDetailStatusFromSnmp(involt)[%s] error!", ip);
    return 0;
  }
  // 1 only when the write test and all four required reads succeeded.
  return 1;
}

// Gives every output VELKOR_NOT_ANSWERED before any read, so a field a failure cuts off keeps that
// value.
void PresetDetail(int* outsts, int* involt, int* charge, int* Battrun, int* BatteryCause) {
  *outsts = *involt = *charge = *Battrun = *BatteryCause = VELKOR_NOT_ANSWERED;
}

// A fault recorded for this address (nothing in the system records one).
bool RecordedFault(const char* ip, int* fault) {
  // UpsIp slot 0 is matched only against ups_Falut[0][0]; a zero entry counts as no fault.
  if (std::strcmp(ip, UpsIp[0]) == 0 && ups_Falut[0][0] != 0) {
    *fault = ups_Falut[0][0];
    return true;
  }
  // The lowest matching index wins, the server table first at an equal index.
  for (int i = 0; i < kSideSlots; ++i) {
    if (std::strcmp(ip, UpsIpServer[i]) == 0 && ups_Server_Falut[0][i] != 0) {
      *fault = ups_Server_Falut[0][i];
      return true;
    }
    if (std::strcmp(ip, UpsIpOther[i]) == 0 && ups_Other_Falut[0][i] != 0) {
      *fault = ups_Other_Falut[0][i];
      return true;
    }
  }
  return false;
}

}  // namespace
}  // namespace velkor

using velkor::GetInt;
using velkor::LogF;

// On a failed read *sts is left untouched and 0 is returned; success is also logged.
VELKOR_EXPORT BOOL GetUpsStatusFromSnmp(char* ip, int* sts) {
  if (ip == nullptr || sts == nullptr) return 0;
  const uint32_t rc = GetInt(ip, velkor::mib::kUpsBasicOutputStatus, 'i', sts);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "GetUpsStatusFromSnmp[%s] error!", ip);
    return 0;
  }
  LogF(0, "GetUpsStatusFromSnmp[%s] success!", ip);
  return 1;
}

// A recorded fault gives the fault with bit 0x100 set, above every read code. Otherwise: 2 for no
// input voltage, 5 at or above the high transfer voltage, 6 at or below the low one, and between
// them 3 or 1 from battery capacity against upsAdvConfigMinReturnCapacity.
VELKOR_EXPORT BOOL GetUpsInputStatusFromSnmp(char* ip, int* sts) {
  if (ip == nullptr || sts == nullptr) return 0;
  int fault = 0;
  if (velkor::RecordedFault(ip, &fault)) {
    *sts = fault | 0x100;
    return 1;
  }
  int volt = 0;
  uint32_t rc = GetInt(ip, velkor::mib::kUpsAdvInputLineVoltage, 'u', &volt);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "GetUpsInputStatusFromSnmp(1)[%s] error!", ip);
    return 0;
  }
  // 0 V is tested first, so it gives 2 whatever the band. With high 253 and low 196: 253 V gives
  // 5, 196 V gives 6, 230 V goes on to read the capacity.
  if (volt == 0) {
    *sts = 2;
  } else if (volt >= upsAdvConfigHighTransferVolt) {
    *sts = 5;
  } else if (volt <= upsAdvConfigLowTransferVolt) {
    *sts = 6;
  } else {
    // Only a voltage inside the band costs a second read; capacity 40 against a minimum of 50
    // gives 3, exactly 50 gives 1.
    int capacity = 0;
    rc = GetInt(ip, velkor::mib::kUpsAdvBatteryCapacity, 'u', &capacity);
    if (rc != 0) {
      LogF(static_cast<int>(rc), "GetUpsInputStatusFromSnmp(2)[%s] error!", ip);
      return 0;
    }
    *sts = capacity < upsAdvConfigMinReturnCapacity ? 3 : 1;
  }
  return 1;
}

VELKOR_EXPORT BOOL GetUpsDetailStatusFromSnmp(char* ip, int* outsts, int* involt, int* charge,
                                              int* Battrun, int* BatteryCause) {
  if (ip == nullptr || !outsts || !involt || !charge || !Battrun || !BatteryCause) return 0;
  velkor::PresetDetail(outsts, involt, charge, Battrun, BatteryCause);
  return velkor::DetailStatus(ip, outsts, involt, charge, Battrun, BatteryCause);
}

// temp and BatteryNeeds are not preset, so they keep the caller's values when their reads fail or
// are never reached.
VELKOR_EXPORT BOOL GetUpsDetailStatusFromSnmp2(char* ip, int* outsts, int* involt, int* charge,
                                               int* Battrun, int* temp, int* BatteryNeeds,
                                               int* BatteryCause) {
  if (ip == nullptr || !outsts || !involt || !charge || !Battrun || !temp || !BatteryNeeds ||
      !BatteryCause) {
    return 0;
  }
  velkor::PresetDetail(outsts, involt, charge, Battrun, BatteryCause);
  // Flags not sent by the card read as '0'.
  char flags[velkor::kTextBuffer + 1];
  std::memset(flags, '0', velkor::kTextBuffer);
  flags[velkor::kTextBuffer] = '\0';
  // Log flag 2 is passed here, not ReadLogFlag(). The serial-link test only runs when this read
  // works; a failed state read does not stop the call.
  if (velkor::GetText(ip, velkor::mib::kUpsBasicStateOutputState, flags, sizeof flags, 2) == 0) {
    // Flag index 5 must be '1'; anything else ends the call with 0 before any other read.
    const bool serial_link = flags[5] == '1';
    flags[velkor::kStateFlags] = '\0';
    if (!serial_link) {
      LogF(0, "not Serial Communication(%s)=[%s]", ip, flags);
      return 0;
    }
  }
  uint32_t rc = GetInt(ip, velkor::mib::kUpsAdvBatteryTemperature, 'u', temp);
  if (rc != 0) {
    LogF(static_cast<int>(rc), "GetUpsDetailStatusFromSnmp2(temp)[%s] error!", ip);
    return 0;
  }
  rc = GetInt(ip, velkor::mib::kUpsAdvBatteryReplaceIndicator, 'i', BatteryNeeds);
  // A failed replace-indicator read is only noted in the trace log; the call still goes on to
  // DetailStatus.
  if (rc != 0) VeskLocalLog("intValue no Status2", static_cast<int>(rc));
  return velkor::DetailStatus(ip, outsts, involt, charge, Battrun, BatteryCause);
}

// SyncSts must hold kStateFlags + 1 bytes. A failed state read returns 0 with every output
// untouched.
VELKOR_EXPORT BOOL GetUpsDetailStatusFromSnmp3(char* ip, int* MGN, int* SCGonoff, int* PSD,
                                               int* RBCO, int* SCGN, char* SyncSts) {
  if (ip == nullptr || !MGN || !SCGonoff || !PSD || !RBCO || !SCGN || !SyncSts) return 0;
  char flags[velkor::kTextBuffer + 1] = {};
  if (velkor::GetText(ip, velkor::mib::kUpsBasicStateOutputState, flags, sizeof flags, 2) != 0) {
    return 0;
  }
  // 64 bytes are copied whatever the reply's length; the zeroed buffer supplies NUL bytes past a
  // shorter reply.
  std::memcpy(SyncSts, flags, velkor::kStateFlags);
  SyncSts[velkor::kStateFlags] = '\0';
  // The count is shared across all units and only rises here: after the 31st failed group-number
  // read, every call stops at this point with 0, though SyncSts has already been filled.
  if (OID2upsSCGMembershipGroupNumberErrorCount.load() > velkor::kGroupNumberErrorLimit) return 0;

  uint32_t rc = GetInt(ip, velkor::mib::kUpsSCGMembershipGroupNumber, 'i', MGN);
  if (rc != 0) {
    // fetch_add returns the count before the increment, so the logged number is the new total.
    const int count = OID2upsSCGMembershipGroupNumberErrorCount.fetch_add(1) + 1;
    LogF(static_cast<int>(rc), "GetUpsDetailStatusFromSnmp3(MGN)[%s] error! Errcount:[%d]", ip,
         count);
    return 0;
  }
  struct GroupRead {
    const char* oid;
    int* out;
    const char* error_line;
  };
  // Read in table order; the first failure returns 0 and leaves the outputs already read filled.
  const GroupRead reads[] = {
      {velkor::mib::kUpsSCGActiveMembershipStatus, SCGonoff,
       "GetUpsDetailStatusFromSnmp3(SCGonoff)[%s] error!"},
      {velkor::mib::kUpsSCGPowerSynchronizationDelayTime, PSD,
       "GetUpsDetailStatusFromSnmp3(PSD)[%s] error!"},
      {velkor::mib::kUpsSCGReturnBatteryCapacityOffset, RBCO,
       "GetUpsDetailStatusFromSnmp3(RBCO)[%s] error!"},
      {velkor::mib::kUpsSCGNumOfGroupMembers, SCGN, "GetUpsDetailStatusFromSnmp3(SCGN)[%s] error!"},
  };
  for (const GroupRead& r : reads) {
    rc = GetInt(ip, r.oid, 'i', r.out);
    if (rc != 0) {
      LogF(static_cast<int>(rc), r.error_line, ip);
      return 0;
    }
  }
  return 1;
}
