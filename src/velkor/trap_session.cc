// trap_session.cc - the blocking wait of the UPS trap thread (KibVeskGet)
// with its SNMP trap session on UDP 162, its stop (KibVeskStop), and the
// session's callback and trap names.
//
// The session only holds the trap port while the daemon runs: received
// traps are drained from the socket and dropped, never parsed.
//
// The wait sleeps in poll() on the trap socket and a stop descriptor (an
// eventfd): it wakes for a datagram or for KibVeskStop, never on a timer.
// The stop flag and the descriptor's count change together under
// g_hMutexKibVeskStopControl, so a stop that lands between the waiter's
// look at the flag and its poll() still wakes it.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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
// Stop flag checks while the port is held, only when no stop descriptor
// could be made.
constexpr int kStopPollMs = 250;
constexpr int kRecordLength = 48;

// Guarded by g_hMutexKibVeskStopControl.
int KibVeskStopFlag = 0;
int TrapRetStatus = 0;
int running = 0;
// The stop descriptor: made on first use, closed at unload; its count is
// non-zero exactly while KibVeskStopFlag is 1.
int g_stop_fd = -1;

std::atomic<int> KibVeskGet_RunFlag{0};
// The trap session record, its published pointer and the open session.
// Trap_sess and Trap_ss belong to the thread inside KibVeskGet.
netsnmp_session Trap_sess;
std::atomic<netsnmp_session*> Trap_session{nullptr};
void* Trap_ss = nullptr;
// The open session's socket (-1 when none); belongs to the waiter too.
int Trap_fd = -1;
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
  const int sock = transport->sock;
  // On failure the session layer closes and frees the transport itself.
  void* session = snmp_sess_add(&Trap_sess, transport, nullptr, nullptr);
  if (session != nullptr) Trap_fd = sock;
  return session;
}

void CloseTrapSession() {
  if (Trap_ss == nullptr) return;  // never close what was not opened
  snmp_sess_close(Trap_ss);
  Trap_ss = nullptr;
  Trap_fd = -1;
}

// The stop descriptor, made when missing; -1 when it cannot be (the wait
// then falls back to looking at the flag every kStopPollMs). Mutex held.
int StopDescriptorLocked() {
  int fd = g_stop_fd;
  if (fd >= 0) return fd;
  fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  if (KibVeskStopFlag == 1) {
    const uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
  g_stop_fd = fd;
  return fd;
}

// Empties the stop descriptor's count. Mutex held.
void DrainStopLocked() {
  const int fd = g_stop_fd;
  if (fd < 0) return;
  uint64_t count = 0;
  (void)!read(fd, &count, sizeof count);
}

// Sets or clears the stop flag with the descriptor's count. Mutex held.
void SetStopLocked() {
  KibVeskStopFlag = 1;
  const int fd = StopDescriptorLocked();
  if (fd < 0) return;
  const uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}
void ClearStopLocked() {
  KibVeskStopFlag = 0;
  DrainStopLocked();
}

// Takes and clears the stop flag; true when it was set.
bool TakeStopFlag() {
  StopControlLock lock;
  if (KibVeskStopFlag != 1) return false;
  ClearStopLocked();
  return true;
}

// Reads and drops what waits on the trap socket (traps are not used), a
// bounded number at a time so a flood cannot keep a stop waiting.
void DrainTrapSocket(int fd) {
  constexpr int kDatagramsPerWake = 64;
  char datagram[2048];
  for (int i = 0; i < kDatagramsPerWake; ++i) {
    if (recv(fd, datagram, sizeof datagram, MSG_DONTWAIT) < 0) return;
  }
}

// Sleeps until the stop descriptor or the trap socket has something.
void WaitForStopOrTrap(int stop_fd) {
  if (stop_fd < 0) {
    tarvex::SleepMs(kStopPollMs);
    return;
  }
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {Trap_fd, POLLIN, 0}};
  const nfds_t n = Trap_fd >= 0 ? 2 : 1;
  if (poll(fds, n, -1) < 0) return;  // EINTR: the caller looks again
  // The stop descriptor's count is taken with the flag, under the mutex.
  if (n < 2 || fds[1].revents == 0) return;
  if ((fds[1].revents & POLLNVAL) != 0) {
    tarvex::SleepMs(kStopPollMs);  // never spin on a socket gone bad
    return;
  }
  DrainTrapSocket(Trap_fd);  // a datagram, or an error that recv clears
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

void CloseTrapStopDescriptor() {
  StopControlLock lock;
  if (g_stop_fd >= 0) close(g_stop_fd);
  g_stop_fd = -1;
}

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
    int stop_fd;
    {
      StopControlLock lock;
      if (TrapRetStatus != 0) {
        TrapRetStatus = 0;
        VeskLocalLog("---->KibVeskGet end...", 0);
        KibVeskGet_RunFlag.store(0);
        return 0;
      }
      if (KibVeskStopFlag == 1) break;
      stop_fd = StopDescriptorLocked();
    }
    WaitForStopOrTrap(stop_fd);
  }
  {
    StopControlLock lock;
    TrapRetStatus = 0;
    ClearStopLocked();
  }
  const int rc = ReturnStopped(sVeskReceiveData);
  CloseTrapSession();
  return rc;
}

VELKOR_EXPORT int KibVeskStop(void) {
  VeskLocalLog("KibVeskStop...", 0);
  velkor::StopControlLock lock;
  velkor::SetStopLocked();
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
