// The status report on its own thread beside the worker, in lockstep on the
// virtual clock (worker_fixture.h): it keeps its period whatever card
// exchange the worker waits for (slow reads, slow UPS commands in the
// action step, which holds mymutex), sends no more than the eighth cycle
// did on an idle set, stops once the worker is stuck inside one exchange
// for longer than any exchange can last and resumes with it, and ends with
// the worker.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ups_action.h"
#include "wait_and_count.h"
#include "worker_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// ---- scripted cards ------------------------------------------------------------

struct Cards {
  std::mutex mu;
  bool on_battery = false;
  std::map<std::string, uint32_t> read_ms;     // how long a status read takes
  std::set<std::string> silent;                // reads that answer nothing
  std::map<std::string, uint32_t> command_ms;  // how long a switch-off takes
  std::map<std::string, int> commands;         // switch-offs received
  std::map<std::string, int> reads;
  std::string phase7_at;  // the read of this card starts the OS shutdown
  int64_t phase7_time = -1;
  // A read of `hold` that never returns until released.
  std::string hold;
  bool holding = false;
  bool released = false;
  int64_t held_at = -1;
  std::condition_variable cv;
  VirtualClock* clock = nullptr;
  // The first switch-off never returns until released, as `hold` does.
  bool hold_command = false;
  // Each switch-off as it began: the master this server saw (the action
  // step calls with mymutex held) and whether a claim was heard by then.
  struct Sent {
    std::string ip;
    int32_t master;
    bool claim_heard;
  };
  std::vector<Sent> sent;
};
Cards* g_cards = nullptr;
std::atomic<bool> g_claim_heard{false};

// Holds the calling card exchange, outside the virtual clock, until the
// test releases it (cards.mu held by `lock`).
void HoldHere(std::unique_lock<std::mutex>& lock) {
  g_cards->holding = true;
  g_cards->held_at = MonotonicMs();
  g_cards->clock->Park();
  g_cards->cv.wait(lock, [] { return g_cards->released; });
  g_cards->holding = false;
}

int Read(char* ip, int* outsts, int* involt, int* charge, int* battrun, int* temp, int* needs,
         int* cause) {
  *outsts = *involt = *charge = *battrun = *cause = kNoItem;
  uint32_t ms = 0;
  bool silent = false;
  {
    std::unique_lock<std::mutex> lock(g_cards->mu);
    ++g_cards->reads[ip];
    if (g_cards->phase7_at == ip) {
      g_cards->phase7_at.clear();
      g_cards->phase7_time = MonotonicMs();
      pavyr->PavPcStatus = kPhaseShuttingDown;
    }
    if (g_cards->hold == ip) {
      g_cards->hold.clear();
      HoldHere(lock);
    }
    ms = g_cards->read_ms.count(ip) != 0 ? g_cards->read_ms[ip] : 0;
    silent = g_cards->silent.count(ip) != 0;
  }
  if (ms != 0) SleepMs(ms);
  if (silent) return 0;
  std::lock_guard<std::mutex> lock(g_cards->mu);
  if (g_cards->commands[ip] != 0) {  // switched off: its output is off
    *outsts = kUpsStatusOff;
    *battrun = 0;
  } else {
    *outsts = g_cards->on_battery ? kUpsStatusOnBattery : kUpsStatusOnLine;
    *battrun = g_cards->on_battery ? 600 : 0;
  }
  *involt = g_cards->on_battery ? 0 : 100;
  *charge = 100;
  *temp = 25;
  *needs = 1;
  *cause = 0;
  return 1;
}

int PowerFailOff(char* ip) {
  uint32_t ms = 0;
  {
    std::unique_lock<std::mutex> lock(g_cards->mu);
    ++g_cards->commands[ip];
    g_cards->sent.push_back({ip, netItem.MasterIndex, g_claim_heard.load()});
    if (g_cards->hold_command) {
      g_cards->hold_command = false;
      HoldHere(lock);
    }
    if (g_cards->command_ms.count(ip) != 0) ms = g_cards->command_ms[ip];
  }
  if (ms != 0) SleepMs(ms);
  return 1;
}

std::string Card(int k) { return "10.0.1." + std::to_string(k + 1); }

// srv1 (this server) is a control terminal and becomes the master; srv0,
// the other control terminal, is not running; srv2 is a linked terminal.
class StatusReportTest : public WorkerCycleTest {
 protected:
  StatusReportTest() {
    cards.clock = &clock;
    g_cards = &cards;
    record.ups.GetUpsDetailStatusFromSnmp2 = Read;
    record.ups.SetUpsPowerFailOffbySnmp = PowerFailOff;
    Servers({1, 1, 2}, 1);
    netItem.SnmpErrorTime = 600;
    pavyr->CPort = kCPortSnmp;
  }
  ~StatusReportTest() override {
    if (worker_thread.joinable()) {
      ReleaseWorker();
      EndWorker();
    }
    StopReporter();
    g_cards = nullptr;
  }
  // Sixteen cards feeding the listed servers.
  void SixteenCards(const std::vector<int>& fed) {
    for (int k = 0; k < 16; ++k) {
      Ups(k, fed);
      netItem.SnmpList[k].MinNeed = 1;
      netItem.SnmpList[k].Power_fail_wait = 60;
    }
  }
  // This server's reports (192, param 0) from `since` on.
  std::vector<SentFrame> Reports(int64_t since) {
    std::vector<SentFrame> out;
    for (const SentFrame& f : Own(PAVYR_M_MASTER)) {
      if (f.at_ms >= since && f.msg.param == 0) out.push_back(f);
    }
    return out;
  }
  // The longest time between two of this server's status messages from
  // `since` to `until`, both ends counted.
  int64_t LongestGap(int64_t since, int64_t until) {
    int64_t last = since;
    int64_t worst = 0;
    for (const SentFrame& f : Own(PAVYR_M_MASTER)) {
      if (f.at_ms < since || f.at_ms > until) continue;
      worst = std::max(worst, f.at_ms - last);
      last = f.at_ms;
    }
    return std::max(worst, until - last);
  }
  int Commands(const std::string& ip) {
    std::lock_guard<std::mutex> lock(cards.mu);
    return cards.commands[ip];
  }
  int Reads(const std::string& ip) {
    std::lock_guard<std::mutex> lock(cards.mu);
    return cards.reads[ip];
  }
  void PowerFailureOfSixteen(const std::vector<int>& slow, uint32_t ms, int64_t run_ms);

  // The worker on a thread of its own, in lockstep with the report's and
  // this one, held inside its read of `card` from 40 s on; returns when.
  // srv1 (this server) is the master, srv3 another control terminal.
  int64_t HoldWorkerInRead(const std::string& card) {
    Servers({1, 1, 2, 1}, 1);
    SixteenCards({1, 0, 2});
    return RunWorkerUntilHeld(40000, [&] { cards.hold = card; });
  }
  // The same, held inside the first UPS command of its first action step:
  // sixteen units on battery feed the linked terminal, which has gone down.
  int64_t HoldWorkerInFirstCommand() {
    Servers({1, 1, 2, 1}, 1);
    SixteenCards({2});
    cards.on_battery = true;
    peers = [&] { Dispatch(From(2, PAVYR_M_POWER_FAIL_OFF, 2), "10.0.0.3"); };
    return RunWorkerUntilHeld(0, [&] { cards.hold_command = true; });
  }
  // Starts the worker's and the report's threads, arms the hold at `arm_at`
  // ms (cards.mu held) and returns when the worker is held.
  int64_t RunWorkerUntilHeld(int64_t arm_at, const std::function<void()>& arm) {
    g_claim_heard = false;
    StartReporter(3);
    worker_thread = std::thread([this] {
      driver = std::this_thread::get_id();
      if (WorkerStart(st)) {
        while (!stop_worker.load()) Cycles(1);
      }
      worker_done = true;
      clock.Leave();
    });
    WaitUntil(clock.now_ms() + arm_at);
    {
      std::lock_guard<std::mutex> lock(cards.mu);
      arm();
    }
    for (;;) {
      SleepMs(1000);
      std::lock_guard<std::mutex> lock(cards.mu);
      if (cards.held_at >= 0) return cards.held_at;
    }
  }
  int64_t ReleaseWorker() {
    const int64_t released = clock.now_ms();
    {
      std::lock_guard<std::mutex> lock(cards.mu);
      clock.Unpark();
      cards.released = true;
    }
    cards.cv.notify_all();
    return released;
  }
  void EndWorker() {
    stop_worker = true;
    while (!worker_done.load()) SleepMs(1000);
    worker_thread.join();
  }
  void WaitUntil(int64_t t) {
    while (clock.now_ms() < t) SleepMs(1000);
  }

  Cards cards;
  std::thread worker_thread;
  std::atomic<bool> stop_worker{false};
  std::atomic<bool> worker_done{false};
};

// Sixteen UPS units on battery feed the linked terminal, which has gone
// down already; `slow` of them take `ms` per switch-off. The master reads
// them all as it takes over, and its first action step commands up to ten
// units with mymutex held. Its report still leaves every 16 s, and each
// unit gets its power-fail command once.
void StatusReportTest::PowerFailureOfSixteen(const std::vector<int>& slow, uint32_t ms,
                                             int64_t run_ms) {
  SixteenCards({2});
  for (int k : slow) cards.command_ms[Card(k)] = ms;
  peers = [&] { Dispatch(From(2, PAVYR_M_POWER_FAIL_OFF, 2), "10.0.0.3"); };
  cards.on_battery = true;
  ASSERT_TRUE(WorkerStart(st));
  StartReporter();
  const int64_t since = clock.now_ms();
  CyclesFor(run_ms);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(Commands(Card(k)), 1) << Card(k);
  EXPECT_LE(LongestGap(since, clock.now_ms()), kReportPeriodMs);
  for (const SentFrame& f : Reports(since)) EXPECT_EQ(f.msg.type, PAVYR_M_MASTER);
  EXPECT_EQ(netItem.MasterIndex, 1);
  EXPECT_EQ(CountOf(Log(), "YRserver report held"), 0);
}

// Six at 12 s: one step holds 72 s of commands.
TEST_F(StatusReportTest, SlowUpsCommandsInOneActionStepKeepThePeriod) {
  PowerFailureOfSixteen({1, 2, 3, 4, 5, 6}, 12000, 300000);
}

// Ten at 60 s: one step lasts longer than the bound, but each command is
// an exchange of its own, and the worker is not taken for stuck.
TEST_F(StatusReportTest, ActionStepLongerThanTheBoundIsNoStuckWorker) {
  PowerFailureOfSixteen({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 60000, 1200000);
}

// Cards that take long to answer, or do not answer, hold the worker's
// cycle for minutes; the report keeps its period and the cards are read.
TEST_F(StatusReportTest, SlowAndSilentCardReadsKeepThePeriod) {
  struct Case {
    const char* what;
    std::vector<int> slow;    // 16 objects at 5 s each: 80 s a read
    std::vector<int> silent;  // two objects at the SNMP time-out, no answer
  };
  const Case cases[] = {
      {"every card 5 s an object", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {}},
      {"four silent cards", {}, {0, 4, 8, 12}},
      {"four slow and four silent", {1, 5, 9, 13}, {2, 6, 10, 14}},
  };
  SixteenCards({1, 0, 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    netItem.MasterIndex = kNoItem;
    for (auto& s : netItem.ServerList) s.RunFlag = 0;
    {
      std::lock_guard<std::mutex> lock(cards.mu);
      cards.read_ms.clear();
      cards.silent.clear();
      cards.reads.clear();
      for (int k : c.slow) cards.read_ms[Card(k)] = 16 * 5000;
      for (int k : c.silent) {
        cards.read_ms[Card(k)] = 2 * 6000;
        cards.silent.insert(Card(k));
      }
    }
    ASSERT_TRUE(WorkerStart(st));
    StartReporter();
    const int64_t since = clock.now_ms();
    CyclesFor(1800000);
    EXPECT_LE(LongestGap(since, clock.now_ms()), kReportPeriodMs);
    EXPECT_EQ(netItem.MasterIndex, 1);
    for (int k = 0; k < 16; ++k) EXPECT_GE(Reads(Card(k)), 1) << Card(k);
    StopReporter();
    ClearFrames();
    ResetWorkerProgress();
    ForgetOwnStatusSent();
  }
}

// An idle set: every card answers at once. The report's thread wakes once
// per report and sends one report every 16 s, as many as the eighth cycles
// in the same time.
TEST_F(StatusReportTest, IdleSetSendsWhatTheEighthCycleDidAndWakesNoMore) {
  SixteenCards({1, 0, 2});
  ASSERT_TRUE(WorkerStart(st));
  StartReporter();
  Cycles(16);
  ClearFrames();
  const int64_t since = clock.now_ms();
  const int woke = other_wakeups.load();
  int eighth = 0;
  for (int i = 0; i < 64; ++i) {
    Cycles(1);
    if (netItem.workerRound % 8 == 0) ++eighth;
  }
  const auto reports = Reports(since);
  ASSERT_EQ(static_cast<int>(reports.size()), 8);
  EXPECT_EQ(eighth, 8);
  for (size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].at_ms - reports[i - 1].at_ms, kReportPeriodMs);
  }
  EXPECT_EQ(other_wakeups.load() - woke, 8) << "one wake-up per report";
  EXPECT_EQ(Own(PAVYR_M_MASTER).size(), reports.size()) << "nothing but the reports";
}

// The worker is held for ever inside one card read. The report goes on for
// as long as any exchange can last, then stops (logged once), and resumes
// (logged once) when the read returns. Before the bound this server
// answers the claim of the control terminal that took over (srv3) with its
// own; held, it takes srv3 for master instead, and when its worker moves
// again it takes the office back as the lower index does, asking srv3 for
// what it decided meanwhile.
TEST_F(StatusReportTest, WorkerHeldInsideACardReadLosesTheReportAfterTheBound) {
  const int64_t held_at = HoldWorkerInRead(Card(5));
  const int64_t bound = held_at + kWorkerStallLimitMs;
  auto claims = [&] {  // srv3 announces itself master; does this server answer?
    const size_t before = Own(PAVYR_M_MASTER).size();
    Dispatch(From(3, PAVYR_M_MASTER, 3), "10.0.0.4");
    const auto after = Own(PAVYR_M_MASTER);
    return after.size() > before && after.back().msg.param == 1;
  };
  WaitUntil(held_at + 100000);
  EXPECT_TRUE(claims()) << "before the bound the master answers a claim";
  EXPECT_EQ(netItem.MasterIndex, 1);
  WaitUntil(held_at + 400000);
  EXPECT_FALSE(claims()) << "held, it lets the other keep the role";
  EXPECT_EQ(CountOf(Log(), "YRserver: Master is Me! not (3)[srv3]"), 1);
  EXPECT_EQ(netItem.MasterIndex, 3) << "and takes it for master";
  ASSERT_FALSE(Own(kRunFlagNormal).empty());
  EXPECT_EQ(Own(kRunFlagNormal).back().msg.param, 1);
  WaitUntil(held_at + 600000);

  EXPECT_LE(LongestGap(held_at, bound - kReportPeriodMs), kReportPeriodMs)
      << "before the bound the report goes on";
  EXPECT_TRUE(Reports(bound + 1).empty()) << "after the bound it stops";
  EXPECT_EQ(CountOf(Log(), "YRserver report held: worker without progress for "), 1);
  EXPECT_EQ(CountOf(Log(), "YRserver report resumed"), 0);

  const int64_t released = ReleaseWorker();
  WaitUntil(released + 120000);
  const auto again = Own(PAVYR_M_MASTER);
  ASSERT_FALSE(again.empty());
  EXPECT_LE(again.back().at_ms - released, 120000);
  EXPECT_NE(Log().find(" now Master is (3). I am (1). Master Data read(0 to 4)"), std::string::npos)
      << "the office is taken back from srv3, with its data";
  EXPECT_EQ(netItem.MasterIndex, 1);
  const auto after = Reports(released);
  ASSERT_FALSE(after.empty());
  EXPECT_LE(after.front().at_ms - released, 2 * kReportPeriodMs);
  EXPECT_LE(LongestGap(after.front().at_ms, clock.now_ms()), kReportPeriodMs);
  EXPECT_EQ(CountOf(Log(), "YRserver report resumed: worker moves again"), 1);
  EXPECT_EQ(CountOf(Log(), "YRserver report held"), 1);
  EndWorker();
}

// Held past the bound, the master answers no action-data poll: its answer
// about itself makes the asker hear it as its report does, so the set would
// never elect another master. It answers before the bound, and again once
// its worker moves.
TEST_F(StatusReportTest, HeldMasterAnswersNoPollAfterTheBound) {
  const int64_t held_at = HoldWorkerInRead(Card(5));
  const NetItemMessage poll = From(1, PAVYR_SNMP_REQUEST_ACTION_DATA, 1);
  auto answered = [&] {  // srv3 asks for this server's own record
    const size_t before = Own(PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2).size();
    Dispatch(poll, "10.0.0.4");
    const auto after = Own(PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2);
    return after.size() > before && after.back().ip == "10.0.0.4" &&
           after.back().msg.param == PAVYR_M_MASTER;
  };
  WaitUntil(held_at + 100000);
  EXPECT_TRUE(answered()) << "before the bound";
  WaitUntil(held_at + kWorkerStallLimitMs + kReportPeriodMs + 1000);
  ASSERT_EQ(CountOf(Log(), "YRserver report held"), 1);
  EXPECT_FALSE(answered()) << "held";
  EXPECT_EQ(netItem.MasterIndex, 1);
  const int64_t released = ReleaseWorker();
  WaitUntil(released + 2 * kReportPeriodMs);
  ASSERT_EQ(CountOf(Log(), "YRserver report resumed"), 1);
  EXPECT_TRUE(answered()) << "moving again";
  EndWorker();
}

// Held, this server follows the master the set elected: it takes srv3's
// power-off order (a master refuses one from another server) and, when its
// own shutdown comes, is no master that would command the UPS units srv3
// commands.
TEST_F(StatusReportTest, HeldMasterFollowsTheMasterTheSetElected) {
  const int64_t held_at = HoldWorkerInRead(Card(5));
  WaitUntil(held_at + kWorkerStallLimitMs + kReportPeriodMs + 50000);
  ASSERT_EQ(CountOf(Log(), "YRserver report held"), 1);
  Dispatch(From(3, PAVYR_M_MASTER, 3), "10.0.0.4");
  EXPECT_EQ(netItem.MasterIndex, 3);
  EXPECT_EQ(netItem.ServerList[3].RunFlag, PAVYR_M_MASTER);
  Dispatch(From(1, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_OFF), "10.0.0.4");
  EXPECT_EQ(pavyr->Ctrl.load(), 1) << "the power-off order is taken";
  EXPECT_EQ(pavyr->ShutdownRequest.load(), 1);
  EXPECT_EQ(CountOf(Log(), "YRserver: bad data!"), 0);
  ASSERT_FALSE(Own(PAVYR_M_POWER_OFF).empty());
  ReleaseWorker();
  EndWorker();
}

// Held inside a UPS command of its action step past the bound, the master
// stops reporting and the set elects srv3, whose claim reaches this
// server's receiver while the step keeps mymutex. Released, the step
// carries no further unit out beside srv3 (ten would follow in the same
// step): it ends, the claim is heard first and srv3 is taken for master.
// This server commands again only as the master, once its worker has taken
// the office back as the lower index does.
TEST_F(StatusReportTest, MasterResumingInsideItsActionStepCommandsNothingBesideTheNewOne) {
  const int64_t held_at = HoldWorkerInFirstCommand();
  WaitUntil(held_at + kWorkerStallLimitMs + kReportPeriodMs + 50000);
  ASSERT_EQ(CountOf(Log(), "YRserver report held"), 1);
  const NetItemMessage claim = From(3, PAVYR_M_MASTER, 3);
  std::thread receiver([&] {
    Dispatch(claim, "10.0.0.4");
    g_claim_heard = true;
  });
  ReleaseWorker();
  // Virtual time stands still until this thread sleeps: the worker goes
  // as far as its next sleep, and the receiver gets mymutex meanwhile.
  receiver.join();
  {
    std::lock_guard<std::mutex> lock(cards.mu);
    EXPECT_EQ(cards.sent.size(), 1u) << "units commanded beside the new master";
  }
  pthread_mutex_lock(&mymutex);
  EXPECT_EQ(netItem.MasterIndex, 3) << "srv3 is taken for master";
  pthread_mutex_unlock(&mymutex);
  // Ended by the hold, or by the claim when the receiver had the lock
  // between two passes. The receiver may be done before the worker's next
  // pass has looked: its line is waited for (real time, bounded).
  for (int i = 0; i < 500 && CountOf(Log(), " NetItemAction end: ") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(CountOf(Log(), " NetItemAction end: "), 1);

  WaitUntil(clock.now_ms() + 120000);
  EXPECT_NE(Log().find(" now Master is (3). I am (1). Master Data read(0 to 4)"), std::string::npos);
  EndWorker();
  std::lock_guard<std::mutex> lock(cards.mu);
  for (size_t i = 1; i < cards.sent.size(); ++i) {
    const Cards::Sent& c = cards.sent[i];
    EXPECT_TRUE(c.claim_heard && c.master == 1) << c.ip << " commanded while srv3 was master";
  }
}

// The report ends with the worker: at its end condition (own RunFlag 4),
// when the OS shutdown begins while the worker still reads a card, and
// when the worker does not run at all.
TEST_F(StatusReportTest, ReportEndsWithTheWorker) {
  SixteenCards({1, 0, 2});
  ASSERT_TRUE(WorkerStart(st));
  StartReporter();
  Cycles(20);
  netItem.ServerList[1].RunFlag = PAVYR_POWEROFF_REQUEST;
  ASSERT_EQ(WorkerCycle(st), CycleResult::kEnded);
  ClearFrames();
  for (int i = 0; i < 30; ++i) SleepMs(1000);
  EXPECT_TRUE(reporter_ended.load()) << "the thread ended";
  EXPECT_TRUE(record.Frames().empty());
  StopReporter();

  // The shutdown begins inside an 80 s read: nothing more goes out.
  ResetWorkerProgress();
  ForgetOwnStatusSent();
  netItem.ServerList[1].RunFlag = PAVYR_M_MASTER;
  pavyr->PavPcStatus = kPhaseRunning;
  ASSERT_TRUE(WorkerStart(st));
  StartReporter();
  Cycles(20);
  {
    std::lock_guard<std::mutex> lock(cards.mu);
    cards.read_ms[Card(2)] = 80000;
    cards.phase7_at = Card(2);
  }
  bool ended = false;
  for (int i = 0; i < 10 && !ended; ++i) ended = WorkerCycle(st) == CycleResult::kEnded;
  ASSERT_TRUE(ended);
  const int64_t shutdown_at = cards.phase7_time;
  ASSERT_GT(shutdown_at, 0);
  EXPECT_FALSE(Reports(shutdown_at - kReportPeriodMs).empty()) << "reports before it";
  EXPECT_TRUE(Reports(shutdown_at).empty());
  StopReporter();

  // No linked set: the worker does not run, nor does the report.
  ResetWorkerProgress();
  netItem.ServerList[0].name[0] = '\0';
  ASSERT_FALSE(WorkerStart(st));
  StartReporter();
  ClearFrames();
  for (int i = 0; i < 20 && !reporter_ended.load(); ++i) SleepMs(1000);
  EXPECT_TRUE(reporter_ended.load());
  EXPECT_TRUE(record.Frames().empty());
}

// Where the worker cannot run (no linked set, or this server outside it),
// the report's thread ends at once and never wakes, whether or not the
// worker has marked so: its thread may not have run yet, or not have been
// started at all.
TEST_F(StatusReportTest, ReportNeverWaitsWhereTheWorkerCannotRun) {
  struct Case {
    const char* what;
    void (*unset)();
  };
  const Case cases[] = {
      {"no linked set", [] { netItem.ServerList[0].name[0] = '\0'; }},
      {"this server outside the set", [] { netItem.myIndex = kNoItem; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Servers({1, 1, 2}, 1);
    c.unset();
    ResetWorkerProgress();
    ClearFrames();
    const int woke = other_wakeups.load();
    StartReporter();
    for (int i = 0; i < 40 && !reporter_ended.load(); ++i) SleepMs(1000);
    EXPECT_TRUE(reporter_ended.load()) << "the thread ended";
    EXPECT_EQ(other_wakeups.load() - woke, 0) << "without a wake-up";
    EXPECT_TRUE(record.Frames().empty());
    StopReporter();
  }
}

// ---- the order of this server's own statuses -----------------------------------

// The send seam with a hook that runs once, inside the first send of this
// server's report (param 0), before its frame leaves.
std::function<void()> g_in_report_send;
int (*g_recording_send)(int, const char*, int, const void*, int) = nullptr;

int SendWithHook(int sock, const char* ip, int port, const void* data, int len) {
  NetItemMessage msg{};
  if (len == static_cast<int>(kNetItemMessageSize)) {
    DecodeNetItemMessage(static_cast<const uint8_t*>(data), kNetItemMessageSize, &msg);
  }
  if (g_in_report_send && strcmp(msg.name, "srv1") == 0 && msg.param == 0) {
    const std::function<void()> hook = std::move(g_in_report_send);
    g_in_report_send = nullptr;
    hook();
  }
  return g_recording_send(sock, ip, port, data, len);
}

// Waits, in real time and at most `ms`, for `flag`.
bool WaitFor(std::mutex& mu, std::condition_variable& cv, const bool& flag, int ms) {
  std::unique_lock<std::mutex> lock(mu);
  return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return flag; });
}

// This server (not the master) has announced 2. While its report is on
// the way, a power-fail request from the master makes it announce 49: from
// the dispatcher while the report was read from the table, or from the
// holder of mymutex while the report re-sends the last status. The set
// must not hear the older status after the newer one, then or later: a 2
// after 49 makes the master take the server for running again and clear
// the power-fail actions of the UPS units feeding it, which it then
// commands a second time.
TEST_F(StatusReportTest, NoOlderStatusFollowsAnAnnouncement) {
  g_recording_send = seams.send;
  seams.send = SendWithHook;
  for (const bool table_locked : {false, true}) {
    SCOPED_TRACE(table_locked ? "last status re-sent while mymutex is held"
                              : "report read from the table");
    ClearFrames();
    ResetWorkerProgress();
    ForgetOwnStatusSent();
    netItem.MasterIndex = 0;
    netItem.ServerList[1].RunFlag = 0;
    pavyr->PF = 0;
    MarkWorkerCycling();
    {
      MyMutexLock lock(mutex_site::kWorker2);
      YRserverSetMyStatus(kRunFlagNormal);
    }
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, go = false, done = false, release = false, fired = false;
    std::thread holder;
    if (table_locked) {
      holder = std::thread([&] {
        pthread_mutex_lock(&mymutex);
        {
          std::lock_guard<std::mutex> lock(mu);
          holding = true;
        }
        cv.notify_all();
        WaitFor(mu, cv, go, 60000);
        YRserverSetMyStatus(PAVYR_M_POWER_FAIL_OFF);
        {
          std::lock_guard<std::mutex> lock(mu);
          done = true;
        }
        cv.notify_all();
        WaitFor(mu, cv, release, 60000);
        pthread_mutex_unlock(&mymutex);
      });
      ASSERT_TRUE(WaitFor(mu, cv, holding, 60000));
    }
    std::thread dispatcher;
    g_in_report_send = [&] {
      fired = true;
      if (table_locked) {
        {
          std::lock_guard<std::mutex> lock(mu);
          go = true;
        }
        cv.notify_all();
      } else {
        dispatcher = std::thread([&] {
          Dispatch(From(1, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_POWER_FAIL_OFF), "10.0.0.1");
          {
            std::lock_guard<std::mutex> lock(mu);
            done = true;
          }
          cv.notify_all();
        });
      }
      WaitFor(mu, cv, done, 500);
    };
    StartReporter();
    for (int i = 0; i < 40; ++i) {
      MarkWorkerProgress();
      SleepMs(1000);
    }
    StopReporter();
    {
      std::lock_guard<std::mutex> lock(mu);
      release = true;
    }
    cv.notify_all();
    if (holder.joinable()) holder.join();
    if (dispatcher.joinable()) dispatcher.join();
    g_in_report_send = nullptr;

    ASSERT_TRUE(fired);
    std::vector<int32_t> sent;
    for (const SentFrame& f : record.Frames()) {
      if (strcmp(f.msg.name, "srv1") == 0) sent.push_back(f.msg.type);
    }
    const auto first = std::find(sent.begin(), sent.end(), PAVYR_M_POWER_FAIL_OFF);
    ASSERT_NE(first, sent.end());
    for (auto it = first; it != sent.end(); ++it) {
      EXPECT_EQ(*it, PAVYR_M_POWER_FAIL_OFF) << "frame " << (it - sent.begin());
    }
    EXPECT_EQ(LastOwnStatusSent().run_flag, PAVYR_M_POWER_FAIL_OFF);
    EXPECT_EQ(netItem.ServerList[1].RunFlag, PAVYR_M_POWER_FAIL_OFF);
  }
}

}  // namespace
}  // namespace tarvex::test
