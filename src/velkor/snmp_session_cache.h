// snmp_session_cache.h - one open SNMPv1 session per (card address,
// community), kept for the life of the process.
// Owns: g_session_tbl (999 usable entries, no eviction) and the sessions in
//       it; SnmpEnd closes them.
// Threads: any thread. The table has one mutex (held for a look-up and an
//          open); each entry has its own, held by a SessionLease for a whole
//          exchange, so requests to one card are serialised while different
//          cards run in parallel. Only the single-session net-snmp API is
//          used.
// Errors: no session (address empty or too long, table full, open failed)
//         is an empty lease; callers turn it into UPS_E_NO_SERVER.
#pragma once

#include <pthread.h>

namespace velkor {

inline constexpr int kSessionTableSize = 1000;
inline constexpr int kSessionTableUsable = 999;
inline constexpr int kSessionKeySize = 64;

// The time-out and retry count of every session: net-snmp's own defaults,
// set on the session rather than left to net-snmp, whose "timeout" and
// "retries" lines in a site's snmp.conf would otherwise change them. The
// daemon bounds how long its worker may stay in one exchange by these two
// values (kSnmpRequestMs of the linked set's report thread): a longer
// request would take a master that merely waits on a card for a stuck one,
// and the set would elect a second master while the first still commands
// its UPS units.
inline constexpr long kSessionTimeoutUs = 1000000;
inline constexpr int kSessionRetries = 5;

// The use of one cached session for one exchange; releases it when destroyed.
class SessionLease {
 public:
  SessionLease() = default;
  SessionLease(pthread_mutex_t* lock, void* handle) : lock_(lock), handle_(handle) {}
  ~SessionLease() { Release(); }
  SessionLease(SessionLease&& other) noexcept;
  SessionLease& operator=(SessionLease&& other) noexcept;
  SessionLease(const SessionLease&) = delete;
  SessionLease& operator=(const SessionLease&) = delete;

  // The single-session handle for snmp_sess_* calls.
  void* handle() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  void Release();
  pthread_mutex_t* lock_ = nullptr;
  void* handle_ = nullptr;
};

// The session of `ip` for the configured community, opened when needed.
SessionLease AcquireSession(const char* ip);

// Number of entries in use (for tests and diagnostics).
int CachedSessionCount();

// Marks a socket close-on-exec: net-snmp opens its sockets without the flag,
// and the daemon's commands must not inherit the card sessions or the trap
// port. False when the flag could not be set.
bool SetCloseOnExec(int fd);

}  // namespace velkor
