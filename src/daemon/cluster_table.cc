// cluster_table.cc - statuses of the cluster servers and their ageing.
#include "cluster_table.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "daemon_log.h"

namespace tarvex::daemon {
namespace {

// Lines gathered under mymutex and written after it is released (at most
// one change line plus one per aged entry).
class PendingLines {
 public:
  // Formats the line into the next 96-byte slot, so longer lines are cut short by vsnprintf, and
  // stores `value` beside it for Logf. Once kMax lines are held, further lines are dropped without
  // notice.
  void Add(int value, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    if (count_ >= kMax) return;
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text_[count_], sizeof text_[count_], format, ap);
    va_end(ap);
    value_[count_++] = value;
  }
  // Writes the held lines in the order they were added. Callers run it only after their
  // MyMutexLock scope has closed, so no log write ever happens under mymutex.
  void Flush() const {
    for (int i = 0; i < count_; ++i) Logf(value_[i], "%s", text_[i]);
  }

 private:
  // One slot for the own status-change line plus one for each table entry that an ageing pass may
  // reset.
  static constexpr int kMax = kClusterServerMax + 1;
  char text_[kMax][96] = {};
  int value_[kMax] = {};
  int count_ = 0;
};

// Compares at most 16 characters. Two names that agree in their first 16 characters therefore
// count as the same server.
bool SameName(const char* a, const char* b) { return std::strncmp(a, b, 16) == 0; }

// Returns the index of the first named slot whose name matches, or -1. Empty slots are skipped and
// a null or empty `name` returns -1 at once, so an empty name never matches an unused slot.
int FindEntry(const ClusterServerEntry (&table)[kClusterServerMax], const char* name) {
  if (name == nullptr || name[0] == '\0') return -1;
  for (int i = 0; i < kClusterServerMax; ++i) {
    if (table[i].name[0] != '\0' && SameName(table[i].name, name)) return i;
  }
  return -1;
}

// Only Running sets `running` and only Normal clears it. Any other status leaves the flag as the
// last of those two set it.
void StoreStatus(ClusterServerEntry& e, int32_t status) {
  e.status = status;
  if (status == kClusterStatusRunning) e.running = 1;
  if (status == kClusterStatusNormal) e.running = 0;
}

// A status that a silent server keeps: it never asked for anything.
bool KeepsWhenSilent(int32_t status) {
  return status == kClusterStatusUnknown || status == kClusterStatusNormal;
}

// One ageing pass over every named entry.
void AgeTable(ClusterServerEntry (&table)[kClusterServerMax], PendingLines& lines) {
  // Each named entry with a countdown above zero loses one. At zero, a status other than Unknown
  // or Normal is logged and reset to Unknown (the logged target 0 is that value). For example, a
  // peer stored as DownRequest with countdown 3 survives three passes and is reset on the fourth.
  // The own entry is aged like any other.
  for (int i = 0; i < kClusterServerMax; ++i) {
    ClusterServerEntry& e = table[i];
    if (e.name[0] == '\0') continue;
    if (e.countdown > 0) {
      --e.countdown;
    } else if (!KeepsWhenSilent(e.status)) {
      // The separator before "(by" is an ideographic space in EUC-JP.
      lines.Add(0, "%s [%X] status change %X -> %X\xA1\xA1(by status timer)", e.name, i,
                static_cast<unsigned>(e.status), 0u);
      e.status = kClusterStatusUnknown;
    }
  }
}

// Records this server's own status; with `age`, counts the own countdown
// down and ages the table when it runs out.
void RecordOwnStatus(int status, const char* suffix, bool age, int site) {
  // Both the lookup and the update happen under one lock. When the own name is not in the table
  // the function returns with nothing logged, and the lock's destructor releases mymutex.
  PavPc* pc = pavyr;
  PendingLines lines;
  {
    MyMutexLock lock(site);
    const int own = FindEntry(pc->ClusterServers, pc->CName);
    if (own < 0) return;
    ClusterServerEntry& e = pc->ClusterServers[own];
    if (e.status != status) {
      lines.Add(0, "%s [%X] status change %X -> %X%s", e.name, own,
                static_cast<unsigned>(e.status), static_cast<unsigned>(status), suffix);
      // A change restarts the own countdown. For example, a change to PowerOff gives 40 and a
      // change to Running gives 2.
      e.countdown = ClusterOwnChangeCountdown(status);
    }
    StoreStatus(e, status);
    if (age) {
      // Never wraps: an own entry heard of only through the enumeration
      // starts at 0 and counts as run out.
      if (e.countdown > 0) --e.countdown;
      // Trace with `age` and a change to Running: the change sets 2 and this call lowers it to 1.
      // The next call reaches 0, reloads 5 and ages the table; from then on, every fifth call ages
      // it.
      if (e.countdown == 0) {
        e.countdown = ClusterOwnRestartCountdown(status);
        AgeTable(pc->ClusterServers, lines);
      }
    }
  }
  lines.Flush();
}

}  // namespace

// Power failure and power-off keep a new own status longer before the table is aged; every other
// status gets 2.
uint8_t ClusterOwnChangeCountdown(int32_t status) {
  if (status == kClusterStatusPowerFail) return 10;
  if (status == kClusterStatusPowerOff) return 40;
  return 2;
}

// Each value is one more than the change countdown for the same status, giving the pass length
// between ageings.
uint8_t ClusterOwnRestartCountdown(int32_t status) {
  if (status == kClusterStatusPowerFail) return 11;
  if (status == kClusterStatusPowerOff) return 41;
  return 5;
}

ClusterSummary SummariseClusterTable(const ClusterServerEntry (&table)[kClusterServerMax],
                                     const char* own_name) {
  // Indexed directly by status, so only statuses 1..5 are counted. Unknown, Normal (7) and
  // out-of-range values are left out.
  int counted[kClusterStatusPowerFail + 1] = {};  // by status 1..5
  int first_down_request = -1;
  for (int i = 0; i < kClusterServerMax; ++i) {
    const ClusterServerEntry& e = table[i];
    if (e.name[0] == '\0' || e.status == kClusterStatusUnknown) continue;
    if (e.status >= kClusterStatusOne && e.status <= kClusterStatusPowerFail) ++counted[e.status];
    // The DownRequest entry with the lowest index; result 3 needs it to be this server's own
    // entry.
    if (e.status == kClusterStatusDownRequest && first_down_request < 0) first_down_request = i;
  }
  const bool first_is_own = first_down_request >= 0 && own_name != nullptr &&
                            SameName(table[first_down_request].name, own_name);
  const int ones = counted[kClusterStatusOne];
  const int running = counted[kClusterStatusRunning];
  const int down_requests = counted[kClusterStatusDownRequest];
  // The checks run in order and the first match wins. For example, own Running plus a peer
  // PowerOff fails the first two checks and returns 4 at the third, because no DownRequest is
  // present.
  if (counted[kClusterStatusPowerFail] > 0 && ones == 0 && running == 0 && down_requests == 0) {
    return {kClusterStatusPowerFail, "PAVHUX_POWER_FAIL(ALL) recived!!"};
  }
  if (down_requests > 0 && ones == 0 && running == 0 && first_is_own) {
    return {kClusterStatusDownRequest, "all PAVHUX_DOWN_REQUEST!!"};
  }
  if (counted[kClusterStatusPowerOff] > 0 && down_requests == 0) {
    return {kClusterStatusPowerOff, "all PAVHUX_POWEROFF_REQUEST!!"};
  }
  // Without a decisive case, 1 outranks 2, and 0 means nothing countable was seen.
  if (ones > 0) return {kClusterStatusOne, nullptr};
  if (running > 0) return {kClusterStatusRunning, nullptr};
  return {kClusterStatusUnknown, nullptr};
}

}  // namespace tarvex::daemon


void SetMyServerStatus(int status) {
  // The only caller that ages the table; SetMyServerStatus2 records without ageing and locks under
  // its own mutex site.
  tarvex::daemon::RecordOwnStatus(status, " (MyStatus )", true, mutex_site::kClusterOwnStatus);
}

void SetMyServerStatus2(int status) {
  tarvex::daemon::RecordOwnStatus(status, " (MyStatus2)", false,
                                  mutex_site::kClusterOwnStatus2);
}

void SetMultiServerStatus(const char* name, int status, unsigned address) {
  using namespace tarvex::daemon;
  PavPc* pc = pavyr;
  PendingLines lines;
  {
    MyMutexLock lock(mutex_site::kClusterPeerStatus);
    const int i = FindEntry(pc->ClusterServers, name);
    if (i < 0) return;
    ClusterServerEntry& e = pc->ClusterServers[i];
    if (e.status != status) {
      lines.Add(0, "%s [%X] status change %X -> %X", e.name, i, static_cast<unsigned>(e.status),
                static_cast<unsigned>(status));
    }
    // Only peers get the fixed countdown. The own entry's countdown stays under RecordOwnStatus's
    // control even when its status arrives as a packet.
    if (!SameName(e.name, pc->CName)) e.countdown = kClusterPeerCountdown;
    StoreStatus(e, status);
    // The address is stored on every packet, even when the status is unchanged.
    e.address = address;
  }
  lines.Flush();
}

int CheckMultiServerStatus() {
  using namespace tarvex::daemon;
  PavPc* pc = pavyr;
  ClusterSummary summary;
  {
    MyMutexLock lock(mutex_site::kClusterSummary);
    // Only the summary is computed under the lock. Its static log text is written after the lock
    // is released.
    summary = SummariseClusterTable(pc->ClusterServers, pc->CName);
  }
  if (summary.log != nullptr) Logf(0, "%s", summary.log);
  return summary.result;
}
