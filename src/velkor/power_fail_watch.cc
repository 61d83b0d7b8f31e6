// power_fail_watch.cc - the power-fail watch (PavYrSnmpCheck): on-battery
// timing of every configured UPS and of the other UPS units from SNMP
// reads, and the rotation of the per-UPS status lines.
#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "snmp_transport.h"
#include "trap_state.h"
#include "ups_objects.h"
#include "ups_info.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {
namespace {

constexpr int kTrapCheckerLimit = 5;
constexpr int kBatteryRunningSeconds = 10;
constexpr int kOtherBase = 100;
constexpr int kOwnReportBase = 9000;

std::atomic<int> WatchingCounter{0};

uint32_t ReadNumber(const char* ip, const char* oid, char letter, int logflag, int* out) {
  int32_t v = 0;
  const uint32_t rc = ActiveTransport().get(ip, oid, letter, &v, sizeof v, logflag);
  if (rc == 0) *out = v;
  return rc;
}

// Seconds on battery of one card, or -1 when the card did not tell.
int SecondsOnBattery(const char* ip, int logflag) {
  int ticks = 0;
  if (ReadNumber(ip, mib::kUpsBasicBatteryTimeOnBattery, 't', logflag, &ticks) != 0) return -1;
  int seconds = static_cast<int>(static_cast<uint32_t>(ticks) / 100u);
  int cause = 0;
  // A transfer made by the self test is no power failure.
  if (ReadNumber(ip, mib::kUpsAdvInputLineFailCause, 'i', logflag, &cause) != 0 ||
      cause == mib::kFailCauseSelfTest) {
    seconds = 0;
  }
  return seconds;
}

// Log texts of one kind of UPS.
struct WatchTexts {
  const char* back_on_line;  // %d index
  const char* started;       // own: %d seconds; other: index, seconds
  const char* timed_out;
  const char* running;
};

constexpr WatchTexts kOwnTexts{" UPS[%d] is not switched battery", " UPS Battery running [%dsec]!?",
                               "**** PowerFail[%dsec] TimeOut! -->shutdown ! ****",
                               " UPS Battery running [%dsec]"};
constexpr WatchTexts kOtherTexts{" other_UPS[%d] is not switched battery",
                                 " UPS[%d] Battery running [%dsec]!?",
                                 "**** UPS[%d} PowerFail[%dsec] TimeOut! -->shutdown ! ****",
                                 " UPS[%d] Battery running [%dsec]"};

// One watch step of a flag word. `with_index`: the texts carry the index.
void Watch(int* word, int seconds, uint32_t wait, int index, const WatchTexts& t, bool with_index) {
  if (seconds == 0) {
    if ((*word & kOnBatteryBit) != 0) {
      *word &= ~(kOnBatteryBit | kPowerFailBit);
      LogF(0, t.back_on_line, index);
    }
    return;
  }
  if (seconds < kBatteryRunningSeconds) return;
  if ((*word & kOnBatteryBit) == 0) {
    *word |= kOnBatteryBit;
    with_index ? LogF(0, t.started, index, seconds) : LogF(0, t.started, seconds);
  } else if (static_cast<uint32_t>(seconds) > wait) {
    *word |= kPowerFailBit;
    with_index ? LogF(0, t.timed_out, index, seconds) : LogF(0, t.timed_out, seconds);
  } else {
    *word &= ~kPowerFailBit;
    with_index ? LogF(0, t.running, index, seconds) : LogF(0, t.running, seconds);
  }
}

void WatchOwnSlots() {
  for (int i = 0; i < kUpsSlots; ++i) {
    if (!IsUpsAddress(UpsIp[i])) continue;
    int volts = 0;
    if (ReadNumber(UpsIp[i], mib::kUpsAdvOutputVoltage, 'u', 1, &volts) == 0) {
      if (volts == 0) {
        ups_X1[i][1] |= kExcludedBit;
      } else {
        ups_X1[i][1] &= ~kExcludedBit;
      }
    }
    const int seconds = SecondsOnBattery(UpsIp[i], 1);
    if (seconds < 0) continue;
    Watch(&ups_X1[i][0], seconds, PowerFailWait, i, kOwnTexts, false);
  }
}

void WatchOtherUnits() {
  int total = 0;
  for (int k = 0; k < kSideSlots; ++k) {
    if (IsUpsAddress(UpsIpOther[k])) {
      const int seconds = SecondsOnBattery(UpsIpOther[k], 0);
      if (seconds >= 0) {
        Watch(&ups_Other_X1[0][k], seconds, PowerFailWaitOther, kOtherBase + k, kOtherTexts, true);
      }
    }
    total |= ups_Other_X1[0][k];
  }
  g_other_x1_total.store(total);
}

// True when the own UPS has an index of its own in UPSinfo.ini, so its
// status lines go to that index's log instead.
bool OwnUpsListed() {
  if (!IsUpsAddress(UpsIp[0])) return false;
  const auto v = ReadIniValue(kUpsInfoFile, "index", UpsIp[0]);
  if (!v) return false;
  const long n = std::strtol(v->c_str(), nullptr, 10);
  return n >= 1000 && n <= 8999;
}

// Report indexes of one rotation step (counter 1 to 10).
const std::vector<int> kRotation[] = {
    {},
    {0, 8},
    {1, 9},
    {2, 10, 107, 115},
    {3, 11, 106, 114},
    {4, 12, 105, 113},
    {5, 13, 104, 112},
    {6, 14, 103, 111},
    {7, 15, 102, 110},
    {101, 109},
    {100, 108},
};

std::vector<int> ReportIndexes(int counter) {
  if (counter != 0) return kRotation[counter];
  std::vector<int> own;
  if (OwnUpsListed()) return own;
  for (int slot = 0; slot < 4; ++slot) {
    if (IsUpsAddress(UpsIp[slot])) own.push_back(kOwnReportBase + slot);
  }
  return own;
}

void WriteRotationReports() {
  int counter = WatchingCounter.load();
  if (counter < 0 || counter > 10) counter = 0;
  for (const int index : ReportIndexes(counter)) {
    char msg[160] = {};
    if (SnmpGetReport(index, msg) != 0) ReportLog(index, msg);
  }
  WatchingCounter.store(counter >= 10 ? 0 : counter + 1);
}

}  // namespace
}  // namespace velkor

VELKOR_EXPORT BOOL PavYrSnmpCheck(void) {
  using namespace velkor;
  const int checks = g_trap_checker.fetch_add(1) + 1;
  if (checks > kTrapCheckerLimit && IsUpsAddress(UpsIp[0])) {
    VeskLocalLog("!!!!!! what! Trap watcher is STOP!? !!!!!!", checks);
    g_trap_checker.store(0);
  }
  WatchOwnSlots();
  WatchOtherUnits();
  WriteRotationReports();
  return 1;
}
