// trap_session.cc - the blocking wait of the UPS trap thread (KibVeskGet)
// with its SNMP trap session on UDP 162, its stop (KibVeskStop), and the
// session's callback and trap names.
//
// The session only holds the trap port while the daemon runs: received
// traps are never read (the kernel drops what its buffer cannot hold).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "clock.h"
#include "mutex_sites.h"
#include "mutex_wrappers.h"
#include "snmp_session_cache.h"
#include "trap_state.h"
#include "velkor_globals.h"
#include "velkor_log.h"

#include "velkor_export.h"

namespace velkor {

std::atomic<int> g_trap_checker{0};
std::atomic<int> g_other_x1_total{0};

namespace {

constexpr char kTrapPort[] = "udp:162";
constexpr int kStopPollMs = 250;  // stop flag checks while the port is held
constexpr int kRecordLength = 48;

// Guarded by g_hMutexKibVeskStopControl.
int KibVeskStopFlag = 0;
int TrapRetStatus = 0;
int running = 0;

std::atomic<int> KibVeskGet_RunFlag{0};
// The trap session record, its published pointer and the open session.
// Trap_sess and Trap_ss belong to the thread inside KibVeskGet.
netsnmp_session Trap_sess;
std::atomic<netsnmp_session*> Trap_session{nullptr};
void* Trap_ss = nullptr;
std::atomic<char*> forTrapVeskReceiveData{nullptr};
// The port could not be had on the last try: its lines are written once
// per change, not on every call.
std::atomic<bool> g_port_refused{false};

class StopControlLock : public PavyrMutexLock {
 public:
  StopControlLock()
      : PavyrMutexLock(&g_hMutexKibVeskStopControl, mutex_site::kTrapStopControl) {}
};

void WriteRecord(char* buffer, const std::string& record) {
  if (buffer == nullptr) return;
  std::memcpy(buffer, record.c_str(), record.size() + 1);
}

// Opens the trap session: SNMPv1, the library's community, UDP 162 held.
void* OpenTrapSession() {
  snmp_sess_init(&Trap_sess);
  Trap_sess.peername = nullptr;
  Trap_sess.version = SNMP_VERSION_1;
  Trap_sess.community = reinterpret_cast<u_char*>(UpsCommunity);
  Trap_sess.community_len = std::strlen(UpsCommunity);
  Trap_sess.local_port = 162;
  Trap_sess.callback = snmp_input;
  Trap_sess.callback_magic = nullptr;
  Trap_session.store(&Trap_sess);
  {
    StopControlLock lock;
    running = 0;
    TrapRetStatus = 0;
  }
  netsnmp_transport* transport = netsnmp_transport_open_server("snmptrap", kTrapPort);
  if (transport == nullptr) return nullptr;
  SetCloseOnExec(transport->sock);
  // On failure the session layer closes and frees the transport itself.
  return snmp_sess_add(&Trap_sess, transport, nullptr, nullptr);
}

void CloseTrapSession() {
  if (Trap_ss == nullptr) return;  // never close what was not opened
  snmp_sess_close(Trap_ss);
  Trap_ss = nullptr;
}

// Takes and clears the stop flag; true when it was set.
bool TakeStopFlag() {
  StopControlLock lock;
  if (KibVeskStopFlag != 1) return false;
  KibVeskStopFlag = 0;
  return true;
}

int ReturnStopped(char* buffer) {
  VeskLocalLog("KibVeskGet Break! by KibVeskStopFlag", 0);
  KibVeskGet_RunFlag.store(0);
  WriteRecord(buffer, StopRecord());
  VeskLocalLog("<====KibVeskGet error", 0);
  return 1;
}

bool Configured(int slot) { return IsUpsAddress(UpsIp[slot]); }
bool Excluded(int slot) { return (ups_X1[slot][1] & kExcludedBit) != 0; }
bool PowerFailed(int slot) { return (ups_X1[slot][0] & kPowerFailBit) != 0; }

// The port is not available: report what the watch found, if anything.
int WithoutTrapPort(char* buffer) {
  if (TakeStopFlag()) return ReturnStopped(buffer);
  if ((g_other_x1_total.load() & kPowerFailBit) != 0) {
    KibVeskGet_RunFlag.store(0);
    WriteRecord(buffer, PowerFailRecord(ups_X1[0], g_other_x1_total.load()));
    VeskLocalLog("<****KibVeskGet return", 1);
    return 0;
  }
  bool still_watched = false;
  for (int i = 0; i < kUpsSlots; ++i) {
    if (Configured(i) && !Excluded(i) && !PowerFailed(i)) still_watched = true;
  }
  if (still_watched) {
    // Power is reported only when every UPS still watched has failed.
    for (int i = 0; i < kUpsSlots; ++i) {
      if (Configured(i) && !Excluded(i) && PowerFailed(i)) ups_X1[i][1] |= kExcludedBit;
    }
  } else {
    for (int i = 0; i < kUpsSlots; ++i) {
      if (!Configured(i) || Excluded(i) || !PowerFailed(i)) continue;
      KibVeskGet_RunFlag.store(0);
      WriteRecord(buffer, PowerFailRecord(ups_X1[i], g_other_x1_total.load()));
      VeskLocalLog("<----KibVeskGet return", 1);
      return 0;
    }
  }
  const bool first = !g_port_refused.exchange(true);
  if (first) VeskLocalLog("---->KibVeskGet error...[sleep start]", 0);
  tarvex::SleepSeconds(1);
  if (first) VeskLocalLog("---->KibVeskGet error...[sleep end]", 0);
  KibVeskGet_RunFlag.store(0);
  return -1;
}

}  // namespace

void ClearTrapSessionPointer() { Trap_session.store(nullptr); }

std::string StopRecord() { return std::string(kRecordLength - 1, '0') + "8"; }

std::string PowerFailRecord(const int (&row)[9], int other_total) {
  std::string record = "8010012";
  char field[16];
  for (int word : row) {
    std::snprintf(field, sizeof field, "%02x", static_cast<unsigned>(word));
    record += field;
  }
  std::snprintf(field, sizeof field, "%02x", static_cast<unsigned>(other_total));
  record += field;
  return record + std::string(21, '0');
}

}  // namespace velkor

using velkor::LogF;

VELKOR_EXPORT int KibVeskGet(int /*dummyVeskComPort*/, unsigned short* /*dummyVeskUa*/,
                             char* sVeskReceiveData) {
  using namespace velkor;
  KibVeskGet_RunFlag.store(1);
  // While the port stays refused the call repeats every second: its start
  // line is written once, with the refusal.
  if (!g_port_refused.load()) VeskLocalLog("---->KibVeskGet start...", 0);
  forTrapVeskReceiveData.store(sVeskReceiveData);

  if (Trap_ss == nullptr && NO_TRAP_SERVICE == 0) {
    Trap_ss = OpenTrapSession();
    if (Trap_ss == nullptr) return WithoutTrapPort(sVeskReceiveData);
    if (g_port_refused.exchange(false)) VeskLocalLog("---->KibVeskGet trap port open again", 0);
    if (g_bDebugMode == 1) VeskLocalLog(" snmp_open end", 0);
  }

  for (;;) {
    {
      StopControlLock lock;
      if (TrapRetStatus != 0) {
        TrapRetStatus = 0;
        VeskLocalLog("---->KibVeskGet end...", 0);
        KibVeskGet_RunFlag.store(0);
        return 0;
      }
      if (KibVeskStopFlag == 1) break;
    }
    tarvex::SleepMs(kStopPollMs);
  }
  {
    StopControlLock lock;
    TrapRetStatus = 0;
    KibVeskStopFlag = 0;
  }
  const int rc = ReturnStopped(sVeskReceiveData);
  CloseTrapSession();
  return rc;
}

VELKOR_EXPORT int KibVeskStop(void) {
  VeskLocalLog("KibVeskStop...", 0);
  velkor::StopControlLock lock;
  velkor::KibVeskStopFlag = 1;
  return 0;
}

VELKOR_EXPORT int snmp_input(int /*op*/, struct snmp_session* /*session*/, int /*reqid*/,
                             struct snmp_pdu* /*pdu*/, void* /*magic*/) {
  if (g_bDebugMode == 1) {
    int now;
    {
      velkor::StopControlLock lock;
      now = velkor::running;
    }
    VeskLocalLog(" [snmp_input] end", now);
  }
  return 0;
}

VELKOR_EXPORT const char* trap_description(int trap) {
  static const char* const kNames[] = {
      "Cold Start",        "Warm Start",         "Link Down", "Link Up", "Authentication Failure",
      "EGP Neighbor Loss", "Enterprise Specific"};
  if (trap < 0 || trap >= static_cast<int>(sizeof kNames / sizeof kNames[0])) return "Unknown Type";
  return kNames[trap];
}
