// storage_monitor.cc - the storage monitor thread: polls every controller
// with the status query and turns changes of its status bits into events.
// With the bounded try-lock a cycle that cannot have mymutex changes
// nothing: it skips what needs the mutex and the next cycle tries again.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "daemon_log.h"
#include "linked_control.h"
#include "linked_seams.h"
#include "pav_pc.h"
#include "storage_zenthora.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

constexpr int kStatusTries = 3;          // while the exchange times out
constexpr uint32_t kStoppedPollS = 2;    // cycle while polling is stopped
constexpr uint32_t kEndedSleepS = 10;    // after the service phase ended

// What one cycle reads from the storage block before it polls.
struct CycleView {
  bool locked = false;  // read under mymutex; nothing else holds when false
  int count = 0;
  int port = 0;
  int debug = 0;
  bool stopped = false;
  bool stop_logged = false;
  char address[kMaxStorage][sizeof(NetItemStorage::Address)] = {};
};

// What one poll's result calls for, decided under the lock and carried out
// (events and log lines) after it.
struct PollReport {
  int index = 0;
  char address[sizeof(NetItemStorage::Address)] = {};
  bool ok = false;
  int error = 0;
  bool lost = false;        // 1501
  bool back = false;        // 1502
  bool first = false;
  bool changed = false;
  uint8_t old_stat1 = 0;
  uint8_t new_stat1 = 0;
  ZenthoraReply reply{};
  StatusBitsDecision bits{};
};

bool PhaseEnded() {
  if (pavyr == nullptr) return false;
  const int32_t phase = pavyr->PavPcStatus;
  return phase == kPhaseShuttingDown || phase == kPhaseStopping;
}

CycleView ReadCycleView() {
  CycleView v;
  MyMutexTry lock(mutex_site::kStorageMonitor2);
  if (!lock.locked()) return v;
  v.locked = true;
  const NetItemStorageBlock& b = netItem.StorageBlock;
  v.count = StorageEntries(b);
  v.port = b.StoragePort;
  v.debug = b.debugmode;
  v.stopped = b.PollingStopped == 1;
  v.stop_logged = b.PollingStopLogged == 1;
  for (int i = 0; i < v.count; ++i) {
    memcpy(v.address[i], b.entry[i].Address, sizeof v.address[i]);
    v.address[i][sizeof v.address[i] - 1] = '\0';
  }
  return v;
}

ExchangeOutcome PollOnce(const CycleView& v, int i) {
  ExchangeOutcome out;
  for (int attempt = 0; attempt < kStatusTries; ++attempt) {
    out = ZenthoraExchange(v.address[i], v.port, kZenthoraStatusQuery, v.debug);
    if (out.result != ExchangeResult::kFailed || out.error != ETIMEDOUT) break;
  }
  return out;
}

// Stores the poll's result into entry i (a failed poll stores 20 zero
// bytes) and decides what it calls for. mymutex held.
PollReport ApplyPoll(MonitorState& st, int i, const ExchangeOutcome& out) {
  NetItemStorage& e = netItem.StorageBlock.entry[i];
  PollReport r;
  r.index = i;
  memcpy(r.address, e.Address, sizeof r.address);
  r.address[sizeof r.address - 1] = '\0';
  r.ok = out.result == ExchangeResult::kOk;
  r.error = out.error;
  memcpy(e.Reply, out.reply, sizeof e.Reply);
  if (!r.ok) {
    r.lost = e.Connected == 1;
    e.Connected = 0;
    return r;
  }
  r.reply = DecodeZenthoraReply(out.reply);
  r.back = e.Connected == 0;
  if (e.FirstConnect == 0) {
    e.FirstConnect = 1;
    r.first = true;
    memcpy(st.previous[i], out.reply, sizeof st.previous[i]);
  }
  e.Connected = 1;
  e.LastAnswerTime = static_cast<int32_t>(WallSeconds());
  r.old_stat1 = st.previous[i][kZenthoraStat1Offset];
  r.new_stat1 = r.reply.stat1;
  if (r.new_stat1 != r.old_stat1) {
    r.changed = true;
    memcpy(st.previous[i], out.reply, sizeof st.previous[i]);
  }
  r.bits = DecideStatusBits(r.reply.stat1, e.Latched);
  e.Latched = r.bits.latched;
  return r;
}

void Report(const PollReport& r, int debug) {
  const LinkedSeams& seams = Seams();
  if (!r.ok) {
    if (!r.lost) return;
    seams.event(kEventStorageLost, r.address);
    if (r.error == ETIMEDOUT) {
      Logf(r.error, " Zenthora access timeout...[index=%d]", r.index);
    } else {
      Logf(r.error, " Zenthora cannot get status...[index=%d]", r.index);
    }
    return;
  }
  if (debug > 0) {
    Logf(r.index, " Zenthora[%d] id=0x%02x serial=%s stat1=0x%02x stat2=0x%02x", r.index,
         r.reply.id, SerialHex(r.reply).c_str(), r.reply.stat1, r.reply.stat2);
  }
  if (r.back) {
    seams.event(kEventStorageConnect, r.address);
    Logf(r.index, " Zenthora connect [index=%d]", r.index);
  }
  if (r.first) Logf(r.index, " Zenthora first connect OK [index=%d]", r.index);
  if (r.changed) {
    Logf(r.index, " Zenthora[%d] status change! [0x%02x]->[0x%02x]", r.index, r.old_stat1,
         r.new_stat1);
  }
  for (int n = 0; n < r.bits.count; ++n) {
    const BitNotice& notice = r.bits.notices[n];
    if (notice.event != 0) seams.event(notice.event, r.address);
    Logf(r.index, notice.line, r.index);
  }
}

// Sets PollingStopLogged; false when the mutex could not be had.
bool SetStopLogged(int32_t value) {
  MyMutexTry lock(mutex_site::kStorageMonitor2);
  if (!lock.locked()) return false;
  netItem.StorageBlock.PollingStopLogged = value;
  return true;
}

// Steps 3 of a cycle: the stop and restart lines of the polling, each once
// its mark is set.
bool PollingStopped(const CycleView& v) {
  if (v.stopped) {
    if (!v.stop_logged && SetStopLogged(1)) Logf(0, " Zenthora Status Porling Stop...");
    return true;
  }
  if (v.stop_logged && SetStopLogged(0)) Logf(0, " Zenthora Status Porling Restart...");
  return false;
}

// A flush that ended meanwhile has stopped the polls; without the mutex
// the rest of the cycle is left for the next.
bool StoppedNow() {
  MyMutexTry lock(mutex_site::kStorageMonitor2);
  return !lock.locked() || netItem.StorageBlock.PollingStopped == 1;
}

bool Stopped(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(); }

}  // namespace

int StorageEntries(const NetItemStorageBlock& b) {
  if (b.StorageCount < 0) return 0;
  return b.StorageCount > kMaxStorage ? kMaxStorage : b.StorageCount;
}

void StartZenthoraMonitor(MonitorState& st) {
  memset(st.previous, 0, sizeof st.previous);
  // The start cannot be skipped: it waits for the mutex.
  MyMutexLock lock(mutex_site::kStorageMonitor1);
  NetItemStorageBlock& b = netItem.StorageBlock;
  for (NetItemStorage& e : b.entry) e.Connected = 1;
  b.PollingStopped = 0;
  b.PollInterval = b.WatchInterval;
}

uint32_t ZenthoraMonitorCycle(MonitorState& st) {
  const CycleView v = ReadCycleView();
  if (!v.locked) return kStoppedPollS;
  if (PollingStopped(v)) return kStoppedPollS;
  for (int i = 0; i < v.count; ++i) {
    // A flush that ended meanwhile stopped the polls of this cycle too.
    if (i > 0 && StoppedNow()) break;
    const ExchangeOutcome out = PollOnce(v, i);
    PollReport report;
    {
      // A poll that cannot be stored is not reported; the next one is.
      MyMutexTry lock(mutex_site::kStorageMonitor1);
      if (!lock.locked()) continue;
      report = ApplyPoll(st, i, out);
    }
    Report(report, v.debug);
  }
  int32_t interval = kStoppedPollS;
  {
    MyMutexTry lock(mutex_site::kStorageMonitor2);
    if (lock.locked()) interval = netItem.StorageBlock.PollInterval;
  }
  // An interval of 0 or less from the configuration would poll without a pause.
  if (interval < 1) interval = 1;
  if (v.debug > 15) Logf(interval, " Zenthora poll sleep (%d)", interval);
  return static_cast<uint32_t>(interval);
}

void RunZenthoraMonitor(const std::atomic<bool>* stop) {
  MonitorState st;
  StartZenthoraMonitor(st);
  while (!Stopped(stop)) {
    if (PhaseEnded()) {
      // The daemon is going down: no more polls, for good.
      while (!Stopped(stop)) SleepSeconds(kEndedSleepS);
      return;
    }
    SleepSeconds(ZenthoraMonitorCycle(st));
  }
}

}  // namespace tarvex::linked

extern "C" void YrServerZenthoraMonitor(void*) { tarvex::linked::RunZenthoraMonitor(nullptr); }
