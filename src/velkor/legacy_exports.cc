// legacy_exports.cc - the settings query PavYrGetInfo and the small entry
// points kept from the serial UPS-controller library's interface.
#include <cstring>

#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {
namespace {

// One setting PavYrGetInfo copies: where it is and how many bytes.
struct InfoItem {
  // The number a caller passes to pick this item; each index occurs once in the table.
  int index;
  const void* data;
  // The whole global is copied, so index 2 gives every UpsIpServer slot at once, while index 1
  // gives only UpsIp slot 0.
  size_t size;
};

const InfoItem kInfoItems[] = {
    {1, UpsIp[0], sizeof UpsIp[0]},
    {2, UpsIpServer, sizeof UpsIpServer},
    {3, UpsIpOther, sizeof UpsIpOther},
    {4, UpsCommunity, sizeof UpsCommunity},
    {5, UpsOffMode, sizeof UpsOffMode},
    {6, &OtherUpsOnWait, sizeof OtherUpsOnWait},
    {7, &SnmpTrapInt, sizeof SnmpTrapInt},
    {8, SecurityName, sizeof SecurityName},
    {9, &CommunicationPortNo, sizeof CommunicationPortNo},
    {10, &HuxPortNo, sizeof HuxPortNo},
    {11, SendIp, sizeof SendIp},
    {12, ServerIP, sizeof ServerIP},
};

}  // namespace
}  // namespace velkor

using velkor::LogF;

// data must hold the matching item's size; an unknown index or a null data copies nothing, and the
// result is 1 either way, so a caller cannot tell a miss from a hit.
VELKOR_EXPORT BOOL PavYrGetInfo(char* data, int index) {
  if (data == nullptr) return 1;
  for (const velkor::InfoItem& item : velkor::kInfoItems) {
    if (item.index == index) std::memcpy(data, item.data, item.size);
  }
  return 1;
}

// Ignores its arguments, sends nothing and reports 0 after one log line.
VELKOR_EXPORT int KibVeskSendOnly(int /*dummy1*/, unsigned char /*dummy2*/, char* /*dummy3*/) {
  VeskLocalLog(" xxxx KibVeskSendOnly xxxx", 0);
  return 0;
}

// Version must hold six bytes, the text and its NUL; the status read below only feeds the log, and
// the result is 1 either way.
VELKOR_EXPORT BOOL GetTrelveskDllVersion(char* Version) {
  VeskLocalLog(" xxxx GetTrelveskDllVersion xxxx", 0);
  if (Version != nullptr) std::memcpy(Version, "3.009", 6);
  int mgn = 0, onoff = 0, psd = 0, rbco = 0, members = 0;
  // Zeroed so the logged state text is empty when the read leaves it unfilled.
  char state[VELKOR_VALUE_CAPACITY] = {};
  // Nothing to ask when the own slot holds no UPS.
  if (velkor::IsUpsAddress(UpsIp[0]) &&
      GetUpsDetailStatusFromSnmp3(UpsIp[0], &mgn, &onoff, &psd, &rbco, &members, state) == 1) {
    LogF(0, "----[%s] SCGM[%d] E/D[%d] PSD[%d] RBCO[%d] SCGN[%d]", UpsIp[0], mgn, onoff, psd, rbco,
         members);
    LogF(0, "----[%s] sts[%s]", UpsIp[0], state);
  }
  return 1;
}

VELKOR_EXPORT int GetUpscApiSupportLevel(void) {
  VeskLocalLog(" xxxx GetUpscApiSupportLevel xxxx", 0);
  return UpscApiSupportLevel;  // 9612 from load
}

// This and the reserve and shutdown-mode calls below ignore their arguments and write nothing
// back.
VELKOR_EXPORT BOOL UpsShutDownReserve(int /*WaitTime*/) {
  VeskLocalLog(" xxxx UpsShutDownReserve xxxx", 0);
  return 1;
}

VELKOR_EXPORT BOOL SetOsShutdownReserveTime(DWORD /*ReserveTime*/) {
  VeskLocalLog(" xxxx SetOsShutdownReserveTime xxxx", 0);
  return 1;
}

VELKOR_EXPORT BOOL GetOsShutdownReserveTime(DWORD* /*ReserveTime*/) {
  VeskLocalLog(" xxxx GetOsShutdownReserveTime xxxx", 0);
  return 1;
}

VELKOR_EXPORT BOOL SetEventCommandReserveTime(int /*ReserveTime*/) { return 1; }

VELKOR_EXPORT BOOL GetEventCommandReserveTime(int /*ReserveTime*/) { return 1; }

VELKOR_EXPORT BOOL GetPowerFailLastTime(time_t /*LastTime*/) { return 1; }

VELKOR_EXPORT DWORD YRUpsOsShutdownMode(DWORD /*CmdLevel*/, DWORD* /*OffMode*/) {
  VeskLocalLog(" xxxx YRUpsOsShutdownMode xxxx", 0);
  return 0;
}

VELKOR_EXPORT BOOL PavYrLifeReport(void) {
  VeskLocalLog(" xxxx PavYrLifeReport xxxx", 0);
  return 1;
}

// Empty: nothing is reread here.
VELKOR_EXPORT void update_config(void) {}
