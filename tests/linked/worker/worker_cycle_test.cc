// The worker's start sequence and cycle on the virtual clock
// (worker_fixture.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "linked_ini.h"
#include "ups_action.h"
#include "wait_and_count.h"
#include "worker_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

TEST_F(WorkerCycleTest, NotUsedWithoutASetOrOutsideIt) {
  EXPECT_FALSE(WorkerStart(st));
  EXPECT_NE(Log().find("YRServerCommunicationWorkman not used..."), std::string::npos);
  Servers({1, 2}, 1);
  netItem.myIndex = kNoItem;
  const std::string before = Log();
  EXPECT_FALSE(WorkerStart(st));
  EXPECT_EQ(Log(), before);
}

// Delay, wait for the running phase announcing 1, then the master role;
// the first cycle makes this server the master.
TEST_F(WorkerCycleTest, StartSequenceAndFirstCycle) {
  Servers({1, 1, 2}, 1);
  Ups(0, {1});
  netItem.SnmpList[0].Power_fail_wait = 60;
  netItem.StorageBlock.Storage = 1;
  g_dwSleepTime = 5;
  pavyr->PavPcStatus = kPhaseStarting;
  peers = [&] {
    if (clock.slept_ms() >= 8000) pavyr->PavPcStatus = kPhaseRunning;
  };
  ASSERT_TRUE(WorkerStart(st));
  EXPECT_EQ(clock.slept_ms(), 8000);
  const std::string log = Log();
  EXPECT_NE(log.find("YRServerCommunicationWorkman startup...(99999)"), std::string::npos);
  EXPECT_NE(log.find("  sleep end..."), std::string::npos);
  EXPECT_NE(log.find("YRServerCommunicationWorkman [Master Mode]..."), std::string::npos);
  EXPECT_EQ(Own(kRunFlagStarting).size(), 2u);
  EXPECT_EQ(Own(PAVYR_M_MASTER).size(), 1u);
  EXPECT_EQ(netItem.SnmpList[0].Power_fail_wait, 70);
  EXPECT_EQ(record.threads_started, 1) << "the storage monitor";
  EXPECT_EQ(st.probe_clock, 60);
  EXPECT_EQ(netItem.CheckCounter, 0);

  Cycles(1);
  EXPECT_EQ(netItem.CheckCounter, 1);
  EXPECT_EQ(netItem.MasterIndex, 1);
  EXPECT_EQ(netItem.workerRound, 1);
  EXPECT_NE(Log().find(" I am Master or PowerFail Sub-Master. ready..."), std::string::npos);
  EXPECT_NE(Log().find(" UPS check end! (index=0)"), std::string::npos);
}

TEST_F(WorkerCycleTest, BrokenGuardAreaIsLoggedWithTheCheckCounter) {
  Servers({1, 2}, 1);
  ASSERT_TRUE(WorkerStart(st));
  Cycles(2);
  ASSERT_EQ(netItem.CheckCounter, 2);
  pavyr->GuardArea[7] = 'x';
  pavyr->GuardArea[kGuardAreaSize - 1] = 'y';
  Cycles(1);
  const std::string log = Log();
  const size_t at = log.find(" ****!! Wall !!**** size:0 [0]=[0x5a] [size]=[0x5a] [end]=[0x79]");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t line = log.rfind('\n', at) + 1;
  EXPECT_NE(log.substr(line, at - line).find("[00000002]"), std::string::npos)
      << log.substr(line, at - line + 20);
  EXPECT_EQ(pavyr->GuardArea[7], 'Z');
}

TEST_F(WorkerCycleTest, StorageMonitorStartRetries) {
  Servers({1}, 0);
  netItem.StorageBlock.Storage = 1;
  record.thread_failures = 2;
  ASSERT_TRUE(WorkerStart(st));
  EXPECT_EQ(record.threads_started, 1);
  EXPECT_EQ(CountOf(Log(), "YrServerZenthoraMonitor beginthread retry"), 1);
  EXPECT_EQ(netItem.StorageBlock.Storage, 1);

  const int64_t slept = clock.slept_ms();
  record.thread_failures = 40;
  ASSERT_TRUE(WorkerStart(st));
  EXPECT_EQ(clock.slept_ms() - slept, 39 * 30000);
  EXPECT_NE(Log().find("YrServerZenthoraMonitor beginthread error! (retry over...)"), std::string::npos);
  EXPECT_EQ(netItem.StorageBlock.Storage, 0);
}

// The master falls silent: after 50 s (monotonic) it is stopped and the
// lowest-index control terminal that sees no master announces 192.
TEST_F(WorkerCycleTest, SilentMasterIsReplaced) {
  Servers({1, 1, 2}, 1);
  const int64_t master_stops = clock.now_ms() + 20000;
  peers = [&] {
    if (clock.now_ms() < master_stops) Dispatch(From(0, PAVYR_M_MASTER, 0), "10.0.0.1");
    Dispatch(From(2, kRunFlagNormal, 2), "10.0.0.3");
  };
  Dispatch(From(0, PAVYR_M_MASTER, 0), "10.0.0.1");
  ASSERT_EQ(netItem.MasterIndex, 0);
  ASSERT_TRUE(WorkerStart(st));
  EXPECT_NE(Log().find("[normal Mode]"), std::string::npos);
  ClearFrames();
  int64_t took_over = -1;
  for (int i = 0; i < 60 && took_over < 0; ++i) {
    Cycles(1);
    if (!Own(PAVYR_M_MASTER).empty()) took_over = clock.now_ms();
  }
  ASSERT_GT(took_over, 0);
  EXPECT_GE(took_over - master_stops, 50000);
  EXPECT_LE(took_over - master_stops, 60000);
  EXPECT_EQ(netItem.ServerList[0].RunFlag, PAVYR_M_MASTER_STOPED);
  EXPECT_EQ(netItem.MasterIndex, 1);
  EXPECT_EQ(netItem.ServerList[2].RunFlag, kRunFlagNormal) << "a reporting server stays";
}

// A lower index takes the role from a higher-index master, after asking it
// for every server's state with that server's code and name.
TEST_F(WorkerCycleTest, TakeOverAsksTheOldMaster) {
  Servers({1, 1, 1}, 1);
  Dispatch(From(2, PAVYR_M_MASTER, 2), "10.0.0.3");
  ASSERT_EQ(netItem.MasterIndex, 2);
  ASSERT_TRUE(WorkerStart(st));
  ClearFrames();
  Cycles(1);
  const auto frames = record.Frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].ip, "10.0.0.3");
  EXPECT_EQ(frames[0].hex, Golden("67727000000000000000000000000000"   // srv0's code
                                  "73727630000000000000000000000000"   // "srv0"
                                  "c2000000 00000000"                  // 194, index 0
                                  "00000000000000000000000000000000"));
  EXPECT_EQ(frames[1].msg.param, 2);
  EXPECT_EQ(frames[2].msg.type, PAVYR_M_MASTER);
  EXPECT_EQ(netItem.MasterIndex, 1);
  EXPECT_NE(Log().find(" now Master is (2). I am (1). Master Data read(0 to 3)"), std::string::npos);
}

TEST_F(WorkerCycleTest, LostMasterAndMasterSelfCheck) {
  Servers({1, 1}, 1);
  peers = [&] { Dispatch(From(0, kRunFlagPending), "10.0.0.1"); };
  netItem.MasterIndex = 0;
  ASSERT_TRUE(WorkerStart(st));
  pavyr->Ctrl = 1;
  Cycles(1);
  EXPECT_EQ(netItem.MasterIndex, 0) << "ordered off: the master is not given up";
  pavyr->Ctrl = 0;
  Cycles(1);
  EXPECT_NE(Log().find(" ... Master(0) is [0x3] ?"), std::string::npos);
  EXPECT_EQ(netItem.MasterIndex, kNoItem);
  Cycles(1);
  EXPECT_EQ(netItem.MasterIndex, 1);
  // A master whose own state fell back to normal takes 192 again directly.
  netItem.ServerList[1].RunFlag = kRunFlagNormal;
  ClearFrames();
  Cycles(1);
  EXPECT_EQ(netItem.ServerList[1].RunFlag, PAVYR_M_MASTER);
  EXPECT_NE(Log().find("Master RunFlag Change (2)"), std::string::npos);
}

// Every eighth cycle the own status is derived: a change is announced
// (param = own index); the unchanged status goes out from the report's own
// thread with param 0, 16 s after the last own status, as the eighth cycle
// would have sent it. The phase counter then starts again past the longer
// list.
TEST_F(WorkerCycleTest, OwnStatusEveryEighthCycle) {
  Servers({2, 2, 2}, 1);
  Ups(0, {1});
  ASSERT_TRUE(WorkerStart(st));
  const int64_t announced = Own(kRunFlagNormal).at(0).at_ms;
  ClearFrames();
  StartReporter();
  Cycles(7);
  EXPECT_TRUE(Own(kRunFlagNormal).empty());
  Cycles(1);
  auto reports = Own(kRunFlagNormal);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].msg.param, 0);
  EXPECT_EQ(reports[0].at_ms, announced + 16000);
  EXPECT_EQ(netItem.workerRound, 0) << "no record at index 8";
  pavyr->Manual = 1;
  Cycles(8);
  const auto pending = Own(kRunFlagPending);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].msg.param, 1);
  EXPECT_EQ(netItem.ServerList[1].RunFlag, kRunFlagPending);
}

TEST_F(WorkerCycleTest, EndConditionWritesTheStatusFileOnce) {
  Servers({2, 2}, 1);
  ASSERT_TRUE(WorkerStart(st));
  Cycles(1);
  netItem.ServerList[1].RunFlag = PAVYR_POWEROFF_REQUEST;
  EXPECT_EQ(WorkerCycle(st), CycleResult::kEnded);
  EXPECT_EQ(CountOf(Log(), " last netItem_to_file() "), 1);
  EXPECT_NE(root.Read("data/yr_e_net_d.vsk").find("[10.0.0.2]"), std::string::npos);
  netItem.ServerList[1].RunFlag = kRunFlagNormal;
  pavyr->PavPcStatus = kPhaseShuttingDown;
  EXPECT_EQ(WorkerCycle(st), CycleResult::kEnded);
}

TEST_F(WorkerCycleTest, OffCountdownRaisesTheShutdownRequest) {
  Servers({2, 2}, 1);
  ASSERT_TRUE(WorkerStart(st));
  netItem.offCountdown = 2;
  Cycles(1);
  EXPECT_EQ(pavyr->ShutdownRequest.load(), 0);
  Cycles(1);
  EXPECT_EQ(pavyr->ShutdownRequest.load(), 1);
  EXPECT_EQ(netItem.offCountdown, 0);
}

TEST_F(WorkerCycleTest, ConsoleTimesAreWrittenOnce) {
  Servers({2, 2}, 1);
  ASSERT_TRUE(WorkerStart(st));
  auto off = [] { return IniRead(kConfigFile, "WexCgi", "NextOffTime1"); };
  auto on = [] { return IniRead(kConfigFile, "WexCgi", "NextOnTime"); };
  Cycles(1);
  EXPECT_EQ(off(), "--------");
  EXPECT_EQ(on(), "--------");
  IniWrite(kConfigFile, "WexCgi", "NextOffTime1", "edited");
  Cycles(1);
  EXPECT_EQ(off(), "edited") << "the dashes are written once";
  pavyr->NextOnTime = kWall + 3600;
  Cycles(1);
  const time_t at = kWall + 3600;
  struct tm local {};
  localtime_r(&at, &local);
  char want[32];
  strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S", &local);
  EXPECT_EQ(on(), want);
  IniWrite(kConfigFile, "WexCgi", "NextOnTime", "edited");
  Cycles(1);
  EXPECT_EQ(on(), "edited");
  // The time gone and back again: the console shows it, not the dashes.
  pavyr->NextOnTime = 0;
  Cycles(1);
  EXPECT_EQ(on(), "--------");
  pavyr->NextOnTime = kWall + 3600;
  Cycles(1);
  EXPECT_EQ(on(), want);
}

// Probes of the UPS cards of the UPS information file.
std::vector<int> g_probes;
int g_probe2_result = 0;
int Probe(int index, int) {
  g_probes.push_back(index);
  return 1;
}
int Probe2(int index, int) {
  g_probes.push_back(index);
  return g_probe2_result;
}

class ProbeSweepTest : public WorkerCycleTest {
 protected:
  ProbeSweepTest() {
    g_probes.clear();
    record.ups.UPSCheckSnmpRequest = Probe;
    record.ups.UPSCheckSnmpRequest2 = Probe2;
  }
  int Count(int index) {
    int n = 0;
    for (int p : g_probes) n += p == index;
    return n;
  }
};

// With report_wait 60 s every listed card is probed once a minute: ten
// entries per cycle, 290 entries in 29 cycles.
TEST_F(ProbeSweepTest, ControlTerminalProbesEveryEntryOncePerSweep) {
  Servers({1}, 0);
  Ups(0, {0});
  for (int e : {0, 29, 100, 289}) netItem.UPSinfoIndexToSnmpListIndex[e] = 0;
  netItem.UPSinfoIndexToSnmpListIndex[150] = 500;  // not an item
  ASSERT_TRUE(WorkerStart(st));
  Cycles(60);
  for (int e : {0, 29, 100, 289}) EXPECT_EQ(Count(1000 + e), 2) << e;
  EXPECT_EQ(Count(1150), 0);
  EXPECT_EQ(g_probes.size(), 8u);
}

TEST_F(ProbeSweepTest, LinkedTerminalGivesUpAfterFiveFailures) {
  Servers({2}, 0);
  Ups(0, {0});
  netItem.report_wait = 0;  // sweeps back to back
  netItem.UPSinfoIndexToSnmpListIndex[3] = 0;
  ASSERT_TRUE(WorkerStart(st));
  g_probe2_result = 0;
  Cycles(29 * 7);
  EXPECT_EQ(Count(1003), 5);
  EXPECT_EQ(netItem.SnmpList[0].infoErrors, 5);
  EXPECT_NE(Log().find(" UPSCheckSnmpRequest2 error i:0 s:1"), std::string::npos);
  netItem.SnmpList[0].infoErrors = 2;
  g_probe2_result = 1;
  Cycles(29);
  EXPECT_EQ(netItem.SnmpList[0].infoErrors, 0);
  EXPECT_NE(Log().find(" UPSCheckSnmpRequest2 success i:0 s:2->0"), std::string::npos);
}

TEST_F(ProbeSweepTest, UnboundEntriesSkipTheProbes) {
  Servers({2}, 0);
  Ups(0, {0});
  netItem.report_wait = 0;
  netItem.UPSinfoIndexToSnmpListIndex[3] = 0;
  record.ups.UPSCheckSnmpRequest2 = nullptr;
  ASSERT_TRUE(WorkerStart(st));
  Cycles(29);
  EXPECT_TRUE(g_probes.empty());
  record.ups.UPSCheckSnmpRequest2 = Probe2;
  record.ups.UPSCheckSnmpRequest = nullptr;
  Cycles(29);
  EXPECT_TRUE(g_probes.empty());
  record.ups_bound = false;
  Cycles(29);
  EXPECT_TRUE(g_probes.empty());
}


// Cards read through the detailed reader: a silent one costs its read the
// library's time-out and retries (12 s, two requests) and answers nothing.
std::set<std::string> g_silent;
std::map<std::string, std::vector<int64_t>> g_reads;  // start of each read, per card
int DetailRead(char* ip, int* outsts, int* involt, int* charge, int* battrun, int* temp,
               int* needs, int* cause) {
  g_reads[ip].push_back(MonotonicMs());
  *outsts = *involt = *charge = *battrun = *cause = kNoItem;
  if (g_silent.count(ip) != 0) {
    SleepMs(12000);
    return 0;
  }
  *outsts = kUpsStatusOnLine;
  *involt = 100;
  *charge = 100;
  *battrun = 0;
  *temp = 25;
  *needs = 1;
  *cause = 0;
  return 1;
}
// A slow card: each call of a reader takes the most the library lets it
// (12 s, and one exchange more) and then answers.
std::set<std::string> g_slow;
constexpr uint32_t kLongestCallMs = 18000;
int SlowDetailRead(char* ip, int* outsts, int* involt, int* charge, int* battrun, int* temp,
                   int* needs, int* cause) {
  if (g_slow.count(ip) != 0) SleepMs(kLongestCallMs);
  return DetailRead(ip, outsts, involt, charge, battrun, temp, needs, cause);
}
int GroupRead(char* ip, int*, int*, int*, int*, int*, char*) {
  if (g_slow.count(ip) != 0) SleepMs(kLongestCallMs);
  return 1;
}
// The probe sweep of a control terminal asks a silent card two objects too.
int CardProbe(int index, int) {
  if (g_silent.count("10.0.1." + std::to_string(index - 1000 + 1)) != 0) SleepMs(12000);
  return 0;
}

// A master-capable server of a set fed by 16 cards: srv1 (this server, the
// master; srv0, the other control terminal, is not running), srv2 (linked
// terminal).
class CardReadsTest : public WorkerCycleTest {
 protected:
  CardReadsTest() {
    g_silent.clear();
    g_slow.clear();
    g_reads.clear();
    record.ups.GetUpsDetailStatusFromSnmp2 = DetailRead;
    record.ups.UPSCheckSnmpRequest = CardProbe;
    Servers({1, 1, 2}, 1);
    for (int k = 0; k < 16; ++k) {
      Ups(k, {1, 0, 2});
      netItem.UPSinfoIndexToSnmpListIndex[k] = k;
    }
    netItem.SnmpErrorTime = 60;
    pavyr->CPort = kCPortSnmp;
  }
  static std::string Card(int k) { return "10.0.1." + std::to_string(k + 1); }
  // The longest time between two of this server's status reports from
  // `since` on, and from the last one to now.
  int64_t LongestReportGap(int64_t since) {
    int64_t last = since;
    int64_t worst = 0;
    for (const SentFrame& f : Own(PAVYR_M_MASTER)) {
      if (f.at_ms < since) continue;
      worst = std::max(worst, f.at_ms - last);
      last = f.at_ms;
    }
    return std::max(worst, clock.now_ms() - last);
  }
};

// With every card answering the report keeps to every eighth cycle; with a
// quarter of the cards silent, the cycles that read them take 50 s, and the
// report still goes out well within the peers' silence limit (50 s).
TEST_F(CardReadsTest, SilentCardsDoNotHoldTheReportBack) {
  ASSERT_TRUE(WorkerStart(st));
  StartReporter();
  Cycles(8);
  ClearFrames();
  Cycles(64);
  const auto reports = Own(PAVYR_M_MASTER);
  ASSERT_EQ(reports.size(), 8u) << "one report every eighth cycle";
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].at_ms - reports[i - 1].at_ms, 16000);
  }

  for (int k : {0, 4, 8, 12}) g_silent.insert(Card(k));
  ClearFrames();
  const int64_t since = clock.now_ms();
  CyclesFor(400000);
  EXPECT_LE(LongestReportGap(since), 36000);
  EXPECT_EQ(netItem.MasterIndex, 1);
}

// Slow cards whose every read takes the longest the library allows, for
// the status and again for the sync-group values: the report goes out
// during the calls as well.
TEST_F(CardReadsTest, SlowCardsDoNotHoldTheReportBack) {
  record.ups.GetUpsDetailStatusFromSnmp2 = SlowDetailRead;
  record.ups.GetUpsDetailStatusFromSnmp3 = GroupRead;
  for (int k : {0, 4, 8, 12}) g_slow.insert(Card(k));
  ASSERT_TRUE(WorkerStart(st));
  StartReporter();
  ClearFrames();
  const int64_t since = clock.now_ms();
  CyclesFor(600000);
  EXPECT_LE(LongestReportGap(since), 20000 + kLongestCallMs + 2000);
  EXPECT_GE(g_reads[Card(4)].size(), 4u);
}

// A card that falls silent goes to link error after SnmpErrorTime as
// before, is read at its own cadence all along, and once it answers again
// its action comes back and it is read every fourth cycle.
TEST_F(CardReadsTest, SilentCardKeepsItsLinkErrorHandlingAndCadence) {
  netItem.SnmpList[5].action = 1;
  ASSERT_TRUE(WorkerStart(st));
  Cycles(8);
  g_silent.insert(Card(5));
  g_reads.clear();
  CyclesFor(90000);
  EXPECT_EQ(netItem.SnmpList[5].action, 99);
  EXPECT_EQ(netItem.SnmpList[5].actionSaved, 1);
  EXPECT_EQ(CountOf(Log(), " (5)[ups5][10.0.1.6] SNMP Link error!"), 1);
  EXPECT_EQ(CountOf(Log(), "SNMP contact!"), 0);
  g_silent.clear();
  const int64_t back = clock.now_ms();
  CyclesFor(40000);
  EXPECT_EQ(netItem.SnmpList[5].action, 1);
  EXPECT_EQ(CountOf(Log(), " (5)[ups5][10.0.1.6] SNMP contact!"), 1);
  // Every card is read every fourth cycle (8 s), and while the card was
  // silent, four cycles and its 12 s read apart.
  const std::vector<int64_t>& silent = g_reads[Card(5)];
  for (const std::string& card : {Card(5), Card(6)}) {
    const std::vector<int64_t>& at = g_reads[card];
    ASSERT_GT(at.size(), 8u) << card;
    for (size_t i = 1; i < at.size(); ++i) {
      const bool held = std::any_of(silent.begin(), silent.end(), [&](int64_t t) {
        return t < back && t >= at[i - 1] && t < at[i];
      });
      EXPECT_EQ(at[i] - at[i - 1], held ? 20000 : 8000) << card << " read " << i;
    }
  }
}

}  // namespace
}  // namespace tarvex::test
