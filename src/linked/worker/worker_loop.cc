// worker_loop.cc - YRServerCommunicationWorkman: the start sequence and the
// cycle, one small function per step, called in order.
#include "worker_loop.h"

#include <atomic>
#include <string>
#include <vector>

#include "action_exchange.h"
#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "linked_context.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "linked_seams.h"
#include "liveness.h"
#include "message_send.h"
#include "pav_pc.h"
#include "set_roles.h"
#include "status_file.h"
#include "ups_monitor.h"
#include "worker_progress.h"

namespace tarvex::linked {
namespace {

using daemon::Logf;

// Drives the linked set's worker thread: WorkerStart runs seven start steps once, then WorkerCycle
// runs the cycle steps in a fixed order until the end condition holds. Most steps copy what they
// need from netItem under mymutex, then make their sends, UPS reads, file writes and sleeps
// outside the lock, writing results back under it. State carried across cycles lives in netItem
// (CheckCounter, workerRound, roundWork, changeCounter, offCountdown) and in WorkerState (the
// probe clock and console-time state). g_stop ends both the cycle loop and the idle wait of the
// thread body.
std::atomic<bool> g_stop{false};

bool Capable() { return MasterCapable(netItem); }

// Sets this server's own status under lock site 2.
void Announce(int32_t status) {
  MyMutexLock lock(mutex_site::kWorker2);
  YRserverSetMyStatus(status);
}

// The storage monitor thread body, started by Start6OwnUpsAndStorage.
void* StorageMonitorBody(void*) {
  YrServerZenthoraMonitor(nullptr);
  return nullptr;
}

// ---- start, in order ------------------------------------------------------------

bool Start1Usable() {
  // An empty first server name means there is no set, and the worker stops before any other start
  // step.
  if (FieldEmpty(netItem.ServerList[0].name)) {
    Logf(0, "YRServerCommunicationWorkman not used...");
    return false;
  }
  return WorkerHasSet(netItem);
}

void Start2Delay() {
  int32_t master;
  {
    MyMutexLock lock(mutex_site::kWorker1);
    master = netItem.MasterIndex;
  }
  Logf(master, "YRServerCommunicationWorkman startup...(%d)", master);
  // Zero or a negative value skips the start delay.
  if (g_dwSleepTime > 0) {
    SleepSeconds(static_cast<uint32_t>(g_dwSleepTime));
    Logf(0, "  sleep end...");
  }
}

void Start3RunningPhase() {
  // Waits at most kPhaseWaitChecks seconds for the running phase, announcing starting or
  // not-running after each second. Start continues whether or not the phase was reached.
  for (int i = 0; i < kPhaseWaitChecks && pavyr->PavPcStatus.load() != kPhaseRunning; ++i) {
    SleepSeconds(1);
    const int32_t phase = pavyr->PavPcStatus.load();
    if (phase == kPhaseRunning) break;
    if (phase == 0 || phase == kPhaseStarting) {
      Announce(kRunFlagStarting);
    } else {
      Logf(phase, "YRserver WorkMan startup... but PavPcStatus is (%d)", phase);
      Announce(kRunFlagNotRunning);
    }
  }
}

void Start4Role() {
  MyMutexLock lock(mutex_site::kWorker2);
  // With no valid master index, a master-capable server declares itself master; otherwise a
  // non-normal own flag is reset to normal.
  if (!ValidIndex(netItem.MasterIndex, kMaxServers) && Capable()) {
    YRserverSetMyStatus(PAVYR_M_MASTER);
    Logf(0, "YRServerCommunicationWorkman [Master Mode]...");
  } else if (OwnRecord(netItem).RunFlag != kRunFlagNormal) {
    YRserverSetMyStatus(kRunFlagNormal);
    Logf(0, "YRServerCommunicationWorkman [normal Mode]...");
  }
}

void Start5WarmUpNumber() {
  MyMutexLock lock(mutex_site::kWorker1);
  netItem.WarmUpNumberSt =
      LowestWarmUpNumber(netItem, netItem.WarmUpNumberSt, pavyr->TraceMode == 1);
}

void Start6OwnUpsAndStorage() {
  if (!Capable()) return;
  bool storage;
  {
    MyMutexLock lock(mutex_site::kWorker1);
    const NetItemServer& me = OwnRecord(netItem);
    const int n = me.snmpCount < kMaxSnmp ? me.snmpCount : kMaxSnmp;
    for (int j = 0; j < n; ++j) {
      if (ValidIndex(me.snmp[j], kMaxSnmp)) {
        // Each own UPS unit gets kOwnPowerFailWaitExtra more seconds of power-fail wait; invalid
        // indices are skipped.
        netItem.SnmpList[me.snmp[j]].Power_fail_wait += kOwnPowerFailWaitExtra;
      }
    }
    storage = netItem.StorageBlock.Storage == 1;
  }
  if (!storage) return;
  // Thread creation is tried up to 40 times, 30 seconds apart. If every attempt fails, Storage is
  // set to 0.
  for (int attempt = 1; attempt <= kStorageMonitorTries; ++attempt) {
    pthread_t tid;
    if (Seams().create_thread(StorageMonitorBody, nullptr, &tid) == 0) return;
    if (attempt == 1) Logf(0, "YrServerZenthoraMonitor beginthread retry");
    if (attempt < kStorageMonitorTries) SleepMs(kStorageMonitorRetryMs);
  }
  Logf(0, "YrServerZenthoraMonitor beginthread error! (retry over...)");
  MyMutexLock lock(mutex_site::kWorker1);
  netItem.StorageBlock.Storage = 0;
}

void Start7Counters(WorkerState& st) {
  MyMutexLock lock(mutex_site::kWorker1);
  // The probe clock starts at report_wait, so a probe sweep can run in the first cycle.
  st.probe_clock = netItem.report_wait;
  netItem.workerRound = 0;
  netItem.CheckCounter = 0;
}

// ---- the cycle, in order ---------------------------------------------------------

int32_t Cycle2CheckCounter() {
  MyMutexLock lock(mutex_site::kWorker1);
  // Past 100 the counter restarts at 20, not 0: 101 becomes 21. This keeps the first-cycle log
  // from repeating and keeps the action threshold of 10 and the unfixed threshold of 16 passed.
  if (netItem.CheckCounter > kCheckCounterWrap) netItem.CheckCounter = kCheckCounterRestart;
  return ++netItem.CheckCounter;
}

void Cycle3MasterSelfCheck() {
  if (!Capable()) return;
  MyMutexLock lock(mutex_site::kWorker1);
  // Acts only when this server is the recorded master: a normal or cluster-normal own flag is
  // restored to master, and any other flag is only logged.
  if (netItem.MasterIndex != netItem.myIndex) return;
  NetItemServer& me = OwnRecord(netItem);
  if (me.RunFlag == PAVYR_M_MASTER) return;
  Logf(me.RunFlag, "Master RunFlag [(%d)(%02x)]", me.RunFlag, static_cast<unsigned>(me.RunFlag));
  if (me.RunFlag == kRunFlagClusterNormal || me.RunFlag == kRunFlagNormal) {
    Logf(me.RunFlag, "Master RunFlag Change (%d)", me.RunFlag);
    me.RunFlag = PAVYR_M_MASTER;
  }
}

// Step 4a: the old master is asked for every server's state, one request
// each 500 ms, so nothing it decided is lost.
void AskOldMaster(int32_t old_master) {
  struct Ask {
    NetItemMessage msg;
  };
  std::vector<Ask> asks;
  std::string to;
  int32_t count;
  {
    MyMutexLock lock(mutex_site::kWorker1);
    count = netItem.ServerCount;
    to = FieldText(netItem.ServerList[old_master].IpAddress).c_str();
    // Builds one request for each other server that has both a name and an address; the own record
    // is skipped.
    for (int i = 0; i < count && i < kMaxServers; ++i) {
      const NetItemServer& s = netItem.ServerList[i];
      if (FieldEmpty(s.name) || FieldEmpty(s.IpAddress) || i == netItem.myIndex) continue;
      asks.push_back({BuildActionDataRequest(FieldText(s.Code).c_str(), FieldText(s.name).c_str(), i)});
    }
  }
  Logf(0, " now Master is (%d). I am (%d). Master Data read(%d to %d)", old_master,
       netItem.myIndex, 0, count);
  for (const Ask& a : asks) {
    MarkWorkerProgress();
    // Every send is followed by the 500 ms gap, whether or not it succeeded.
    if (SendNetItem(to.c_str(), a.msg) != 1) {
      Logf(0, "UDP Send error<%d>[PAVYR_SNMP_REQUEST_ACTION_DATA](%s [%s.%d])", a.msg.param,
           a.msg.name, to.c_str(), pavyr->SendPortNo);
    }
    SleepMs(kTakeOverRequestGapMs);
  }
}

// Step 4c: every SNMP item is read at once.
void CheckEveryUps() {
  int32_t old_round;
  {
    MyMutexLock lock(mutex_site::kWorker1);
    old_round = netItem.workerRound;
  }
  Logf(0, " UPS check start! (oldindex=%d)", old_round);
  // Four passes with workerRound 0 to 3 cover every quarter of the items. The saved round is then
  // restored, so the regular rotation resumes where it was.
  for (int32_t round = 0; round < 4; ++round) {
    {
      MyMutexLock lock(mutex_site::kWorker1);
      netItem.workerRound = round;
    }
    RunUpsMonitorPass(MarkWorkerProgress);
  }
  MyMutexLock lock(mutex_site::kWorker1);
  netItem.workerRound = old_round;
  Logf(0, " UPS check end! (index=%d)", old_round);
}

void TakeOver(int32_t old_master) {
  // kNoItem means there is no previous master to ask.
  if (old_master != kNoItem) AskOldMaster(old_master);
  {
    MyMutexLock lock(mutex_site::kWorker2);
    Logf(0, " now Master is (%d). I am (%d). -> Master is me!", netItem.MasterIndex, netItem.myIndex);
    YRserverSetMyStatus(PAVYR_M_MASTER);
    // MasterIndex is claimed only if the status change actually left the own flag at master.
    if (OwnRecord(netItem).RunFlag == PAVYR_M_MASTER) netItem.MasterIndex = netItem.myIndex;
  }
  MarkWorkerProgress();
  SleepMs(kCycleSleepMs);
  // After the takeover sleep, every UPS item is checked at once instead of a quarter per cycle.
  CheckEveryUps();
}

void Cycle4Election() {
  ElectionInput in;
  {
    MyMutexLock lock(mutex_site::kWorker1);
    in.own_run_flag = OwnRecord(netItem).RunFlag;
    in.master_capable = Capable();
    in.my_index = netItem.myIndex;
    in.master_index = netItem.MasterIndex;
    // master_run_flag is read only for a valid index; otherwise it keeps its default.
    if (ValidIndex(in.master_index, kMaxServers)) {
      in.master_run_flag = netItem.ServerList[in.master_index].RunFlag;
    }
  }
  in.pav_status = pavyr->PavPcStatus.load();
  in.ctrl = pavyr->Ctrl.load();
  in.cluster_accepted = ClusterShutdownAccepted(*pavyr);
  // A recovery only announces a status, and a takeover runs the full takeover sequence. A lost
  // master clears MasterIndex afterwards and bumps changeCounter.
  const ElectionStep step = DecideElection(in);
  if (step.action == ElectionAction::kRecover) Announce(step.announce);
  if (step.action == ElectionAction::kTakeOver) TakeOver(step.old_master);
  if (!step.lost_master) return;
  MyMutexLock lock(mutex_site::kWorker1);
  Logf(0, " ... Master(%d) is [0x%x] ?", in.master_index, static_cast<unsigned>(in.master_run_flag));
  netItem.MasterIndex = kNoItem;
  ++netItem.changeCounter;
}

bool Cycle5EndCondition() {
  int32_t own;
  {
    MyMutexLock lock(mutex_site::kWorker1);
    own = OwnRecord(netItem).RunFlag;
  }
  const int32_t phase = pavyr->PavPcStatus.load();
  // The worker ends when its own record is ordered off or power-fail off, or when the phase is
  // shutting down or stopping; the status file is written once more first.
  if (own != PAVYR_POWEROFF_REQUEST && own != PAVYR_M_POWER_FAIL_OFF &&
      phase != kPhaseShuttingDown && phase != kPhaseStopping) {
    return false;
  }
  Logf(0, " last netItem_to_file() ");
  netItem_to_file();
  return true;
}

void Cycle6Liveness() {
  MyMutexLock lock(mutex_site::kWorker1);
  // CheckNetItemServerStatus requires the caller to hold mymutex.
  CheckNetItemServerStatus();
}

void Cycle7UpsCheck() {
  // Only master-capable servers run the UPS pass, covering one quarter of the items per cycle.
  if (Capable()) RunUpsMonitorPass(MarkWorkerProgress);
}

void Cycle8Action(int32_t cycle) {
  bool master;
  {
    MyMutexLock lock(mutex_site::kWorker1);
    master = IAmMaster(netItem);
  }
  // A master-capable master runs the action step only once the cycle count exceeds 10; every other
  // server polls for action data each cycle.
  if (Capable() && master) {
    if (cycle == 1) Logf(0, " I am Master or PowerFail Sub-Master. ready...");
    if (cycle > kActionFromCheckCounter) NetItemAction();
    return;
  }
  if (cycle == 1) {
    Logf(0, Capable() ? " I am sub-Master. Call GetNetItemAction..."
                      : " I am slave. Call GetNetItemAction...");
  }
  GetNetItemAction();
}

void Cycle9Round() {
  MyMutexLock lock(mutex_site::kWorker1);
  // workerRound runs from 0 to 130 and then wraps to 0; the own-status step can reset it earlier.
  if (++netItem.workerRound > kWorkerRoundMax) netItem.workerRound = 0;
}

// The own status derived every eighth cycle: a change is announced here;
// the unchanged status is re-sent by the report's own thread
// (status_reporter.h), on its own schedule.
void Cycle10OwnStatus() {
  MyMutexLock lock(mutex_site::kWorker2);
  const int32_t round = netItem.workerRound;
  // Runs only on round values divisible by eight: 0, 8, 16 and so on.
  if (round % 8 != 0) return;
  const PavPc& pc = *pavyr;
  OwnStatusInput in;
  in.run_flag = OwnRecord(netItem).RunFlag;
  in.cluster_accepted = ClusterShutdownAccepted(pc);
  in.cluster_comm = ClusterCommunicating(pc);
  in.pf = pc.PF.load();
  in.link_status = pc.LinkStatus.load();
  in.time = pc.Time.load();
  in.shutdown_request = pc.ShutdownRequest.load();
  in.manual = pc.Manual.load();
  in.sched_reboot = pc.SchedReboot.load();
  in.mode = pc.Mode.load();
  const int32_t status = DeriveOwnStatus(in);
  if (status != in.run_flag) YRserverSetMyStatus(status);
  // The counter only runs as far as the longer of the two lists.
  if (round >= kMaxServers ||
      (FieldEmpty(netItem.ServerList[round].name) && FieldEmpty(netItem.SnmpList[round].name))) {
    netItem.workerRound = 0;
  }
}

void Cycle11StatusFile() {
  {
    MyMutexLock lock(mutex_site::kWorker1);
    // changeCounter is cleared under the lock before the write, so changes made during the write
    // count toward the next cycle.
    if (netItem.changeCounter == 0) return;
    netItem.changeCounter = 0;
  }
  netItem_to_file();
  if (VmMainteCalls(*pavyr, netItem)) {
    WakeOnLanInfoCheck();
    PoolServerActionCheck();
  }
}

// One probe of a non-master-capable server; five failures in a row end the
// probes of that card.
void ProbeFromLinkedTerminal(const UpsEntryTable& ups, int entry, int index) {
  NetItemSnmp& u = netItem.SnmpList[index];
  // A card whose error count has passed kProbeInfoErrorLimit is not probed again; a successful
  // probe resets the count to 0.
  if (ups.UPSCheckSnmpRequest2 == nullptr || u.infoErrors > kProbeInfoErrorLimit) return;
  if (ups.UPSCheckSnmpRequest2(kUpsInfoBase + entry, 0) == 1) {
    if (u.infoErrors != 0) {
      Logf(0, " UPSCheckSnmpRequest2 success i:%d s:%d->0", index, u.infoErrors);
    }
    u.infoErrors = 0;
    return;
  }
  ++u.infoErrors;
  Logf(0, " UPSCheckSnmpRequest2 error i:%d s:%d", index, u.infoErrors);
}

// The UPS information map, infoErrors and roundWork are the worker's own.
void Cycle12ProbeSweep(WorkerState& st) {
  const UpsEntryTable* ups = Seams().ups();
  const int32_t wait = netItem.report_wait;
  // The sweep runs only once probe_clock has reached report_wait and the library offers
  // UPSCheckSnmpRequest.
  if (st.probe_clock < wait || ups == nullptr || ups->UPSCheckSnmpRequest == nullptr) return;
  const bool capable = Capable();
  for (int k = 0; k < kProbeEntriesPerCycle; ++k) {
    // Entries outside the info map, or mapped to no valid SNMP item, are skipped.
    const int entry = ProbeEntry(netItem.roundWork, k);
    if (entry < 0 || entry >= kUpsInfoSlots) continue;
    const int32_t index = netItem.UPSinfoIndexToSnmpListIndex[entry];
    if (!ValidIndex(index, kMaxSnmp)) continue;
    if (pavyr->DebugBits != 0) {
      Logf(0, " ==== UPSinfo(%d) is index:%d (%ld)", entry, index, static_cast<long>(st.probe_clock));
    }
    MarkWorkerProgress();
    if (capable) {
      ups->UPSCheckSnmpRequest(kUpsInfoBase + entry, 0);
    } else {
      ProbeFromLinkedTerminal(*ups, entry, index);
    }
  }
  // Once roundWork passes 28 or goes negative, the sweep is over: roundWork restarts at 0 and one
  // report_wait is taken off the probe clock, so the next sweep waits for the clock to build up
  // again.
  if (++netItem.roundWork > kProbeRoundMax || netItem.roundWork < 0) {
    netItem.roundWork = 0;
    st.probe_clock -= wait;
  }
}

void Cycle13Sleep(WorkerState& st) {
  // The sleep is counted in whole seconds, so 2000 ms adds 2 to the probe clock.
  st.probe_clock += static_cast<int32_t>(kCycleSleepMs / 1000);
  SleepMs(kCycleSleepMs);
}

void Cycle14OffCountdown() {
  MyMutexLock lock(mutex_site::kWorker1);
  if (netItem.offCountdown == 0) return;
  // Zero means no countdown. A nonzero value drops by one each cycle, and reaching zero sets
  // ShutdownRequest.
  if (--netItem.offCountdown == 0) pavyr->ShutdownRequest = 1;
}

void Cycle15ConsoleTimes(WorkerState& st) {
  // An empty text leaves the ini file untouched.
  const std::string off = ConsoleTimeText(st.next_off, pavyr->NextOffTime.load());
  if (!off.empty()) IniWrite(kConfigFile, "WexCgi", "NextOffTime1", off);
  const std::string on = ConsoleTimeText(st.next_on, pavyr->NextOnTime.load());
  if (!on.empty()) IniWrite(kConfigFile, "WexCgi", "NextOnTime", on);
}

}  // namespace

bool WorkerStart(WorkerState& st) {
  if (!Start1Usable()) {
    MarkWorkerNotRunning();
    return false;
  }
  Start2Delay();
  Start3RunningPhase();
  Start4Role();
  Start5WarmUpNumber();
  Start6OwnUpsAndStorage();
  Start7Counters(st);
  MarkWorkerCycling();
  return true;
}

// Progress is marked before each step, and inside the steps before each
// card read, probe, UPS command and storage request (worker_progress.h).
CycleResult WorkerCycle(WorkerState& st) {
  // The guard-area check runs first in each cycle, tagged with the current CheckCounter.
  MarkWorkerProgress();
  CheckGuardArea(" *", netItem.CheckCounter);
  const int32_t cycle = Cycle2CheckCounter();
  Cycle3MasterSelfCheck();
  Cycle4Election();
  MarkWorkerProgress();
  if (Cycle5EndCondition()) {
    MarkWorkerEnded();
    return CycleResult::kEnded;
  }
  MarkWorkerProgress();
  Cycle6Liveness();
  MarkWorkerProgress();
  Cycle7UpsCheck();
  MarkWorkerProgress();
  Cycle8Action(cycle);
  MarkWorkerProgress();
  Cycle9Round();
  Cycle10OwnStatus();
  MarkWorkerProgress();
  Cycle11StatusFile();
  MarkWorkerProgress();
  Cycle12ProbeSweep(st);
  MarkWorkerProgress();
  Cycle13Sleep(st);
  MarkWorkerProgress();
  Cycle14OffCountdown();
  Cycle15ConsoleTimes(st);
  return CycleResult::kContinue;
}

void StopWorkerThread() { g_stop = true; }
void ResetWorkerStop() { g_stop = false; }

}  // namespace tarvex::linked

extern "C" void* YRServerCommunicationWorkman(void*) {
  using namespace tarvex::linked;
  WorkerState st;
  if (!WorkerStart(st)) return nullptr;
  // The loop ends on a stop request or when a cycle reports the end condition.
  while (!g_stop.load() && WorkerCycle(st) == CycleResult::kContinue) {
  }
  // The process ends through the OS shutdown sequence; until then the
  // worker only idles.
  while (!g_stop.load()) tarvex::SleepMs(1000);
  return nullptr;
}
