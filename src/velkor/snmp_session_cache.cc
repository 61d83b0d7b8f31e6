// snmp_session_cache.cc - the session table and its exported calls.
#include "snmp_session_cache.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <fcntl.h>

#include <cstring>
#include <utility>

#include "velkor_globals.h"

#include "velkor_export.h"

namespace velkor {
namespace {

struct st_session_tbl {
  char IP[kSessionKeySize];            // free when IP[0] == '\0'
  char UPSCommunity[kSessionKeySize];  // the community it was opened with
  void* session;                       // single-session handle
  pthread_mutex_t lock;                // held for a whole exchange
};

// Plain data with constant initialisers: nothing runs at load or unload.
pthread_mutex_t g_session_tbl_mutex = PTHREAD_MUTEX_INITIALIZER;
st_session_tbl g_session_tbl[kSessionTableSize];
bool g_entry_locks_ready = false;

class TableLock {
 public:
  TableLock() { pthread_mutex_lock(&g_session_tbl_mutex); }
  ~TableLock() { pthread_mutex_unlock(&g_session_tbl_mutex); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// Entry mutexes are made on first use rather than by a static constructor.
void EnsureEntryLocks() {
  if (g_entry_locks_ready) return;
  for (st_session_tbl& e : g_session_tbl) pthread_mutex_init(&e.lock, nullptr);
  g_entry_locks_ready = true;
}

bool FitsKey(const char* text) { return std::strlen(text) < kSessionKeySize; }

void* OpenSession(const char* ip) {
  netsnmp_session session;
  snmp_sess_init(&session);
  session.peername = const_cast<char*>(ip);
  session.version = SNMP_VERSION_1;
  session.community = reinterpret_cast<u_char*>(UpsCommunity);
  session.community_len = std::strlen(UpsCommunity);
  session.timeout = g_snmp_timeout_us > 0 ? g_snmp_timeout_us : kSessionTimeoutUs;
  session.retries = g_snmp_retries >= 0 ? g_snmp_retries : kSessionRetries;
  void* handle = snmp_sess_open(&session);
  if (handle == nullptr) {
    snmp_sess_perror("libsnmp", &session);
    return nullptr;
  }
  if (const netsnmp_transport* t = snmp_sess_transport(handle); t != nullptr) {
    SetCloseOnExec(t->sock);
  }
  return handle;
}

// Finds or opens the entry of `ip`; its index, or -1. Table lock held.
int FindOrOpen(const char* ip) {
  EnsureEntryLocks();
  int free_entry = -1;
  for (int i = 0; i < kSessionTableUsable; ++i) {
    st_session_tbl& e = g_session_tbl[i];
    if (e.IP[0] == '\0') {
      if (free_entry < 0) free_entry = i;
      continue;
    }
    if (std::strcmp(e.IP, ip) == 0 && std::strcmp(e.UPSCommunity, UpsCommunity) == 0) return i;
  }
  if (free_entry < 0) return -1;
  void* handle = OpenSession(ip);
  if (handle == nullptr) return -1;  // nothing failed is cached
  st_session_tbl& e = g_session_tbl[free_entry];
  pthread_mutex_lock(&e.lock);
  std::strcpy(e.IP, ip);
  std::strcpy(e.UPSCommunity, UpsCommunity);
  e.session = handle;
  pthread_mutex_unlock(&e.lock);
  return free_entry;
}

}  // namespace

bool SetCloseOnExec(int fd) {
  if (fd < 0) return false;
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

SessionLease::SessionLease(SessionLease&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)), handle_(std::exchange(other.handle_, nullptr)) {}

SessionLease& SessionLease::operator=(SessionLease&& other) noexcept {
  if (this != &other) {
    Release();
    lock_ = std::exchange(other.lock_, nullptr);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void SessionLease::Release() {
  if (lock_ != nullptr) pthread_mutex_unlock(lock_);
  lock_ = nullptr;
  handle_ = nullptr;
}

SessionLease AcquireSession(const char* ip) {
  // An empty address would make net-snmp talk to this host; a key that does
  // not fit the table is refused rather than cut.
  if (ip == nullptr || ip[0] == '\0' || !FitsKey(ip) || !FitsKey(UpsCommunity)) return {};
  int index;
  {
    TableLock table;
    index = FindOrOpen(ip);
  }
  if (index < 0) return {};
  st_session_tbl& e = g_session_tbl[index];
  pthread_mutex_lock(&e.lock);
  // SnmpEnd may have closed the entry between the look-up and the lock.
  if (e.session == nullptr || std::strcmp(e.IP, ip) != 0) {
    pthread_mutex_unlock(&e.lock);
    return {};
  }
  return SessionLease(&e.lock, e.session);
}

int CachedSessionCount() {
  TableLock table;
  int n = 0;
  for (const st_session_tbl& e : g_session_tbl) n += e.IP[0] != '\0' ? 1 : 0;
  return n;
}

}  // namespace velkor

VELKOR_EXPORT LPSNMP_MGR_SESSION YR_SnmpMgrOpen(char* IP) {
  velkor::SessionLease lease = velkor::AcquireSession(IP);
  if (!lease) return nullptr;
  return snmp_sess_session(lease.handle());
}

VELKOR_EXPORT void SnmpEnd(void) {
  using namespace velkor;
  TableLock table;
  if (!g_entry_locks_ready) return;
  for (int i = 0; i < kSessionTableUsable; ++i) {
    st_session_tbl& e = g_session_tbl[i];
    if (e.IP[0] == '\0') continue;
    pthread_mutex_lock(&e.lock);  // waits for an exchange still running
    if (e.session != nullptr) snmp_sess_close(e.session);
    e.session = nullptr;
    e.IP[0] = '\0';
    e.UPSCommunity[0] = '\0';
    pthread_mutex_unlock(&e.lock);
  }
}
