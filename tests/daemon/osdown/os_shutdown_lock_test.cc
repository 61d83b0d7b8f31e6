// The OS shutdown while another thread holds mymutex (MutexMode 1, and 0,
// the default, whose plain lock would wait as long as the holder keeps it).
// A holder that lets go after 20 s: the UPS command step writes nothing the
// mutex guards and runs no action while it is refused, waits (within the
// sequence's bound) and then carries the command out once. A holder that
// never lets go: the sequence gives the mutex up and still powers off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "linked_control.h"
#include "mutex_holder.h"
#include "os_shutdown_fixture.h"
#include "ups_action.h"
#include "worker_progress.h"

namespace tarvex::test {
namespace {

int64_t g_action_ms = -1;

// A sequence blocked in the plain lock sleeps no more, so the virtual
// clock's two-hour let-go of the tests below never comes: after a minute
// of real time this calls `let_go` from its own thread, and the test fails
// instead of hanging.
class RealTimeLetGo {
 public:
  explicit RealTimeLetGo(std::function<void()> let_go) : let_go_(std::move(let_go)) {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(60), [this] { return done_; })) let_go_();
    });
  }
  ~RealTimeLetGo() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      done_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  RealTimeLetGo(const RealTimeLetGo&) = delete;
  RealTimeLetGo& operator=(const RealTimeLetGo&) = delete;

 private:
  std::function<void()> let_go_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Another thread that takes mymutex when asked (at once, or at the
// sequence's first sleep) and keeps it until the test lets it go.
class KeptMutex {
 public:
  void Take() {
    std::lock_guard<std::mutex> lk(mu_);
    if (!holder_ && !stuck_) holder_ = std::make_unique<MutexHolder>(&mymutex);
  }
  // The sequence waited without a bound: let go, and remember it.
  void LetGoStuck() {
    std::lock_guard<std::mutex> lk(mu_);
    stuck_ = true;
    if (holder_) holder_->LetGo();
  }
  bool stuck() {
    std::lock_guard<std::mutex> lk(mu_);
    return stuck_;
  }
  void Release() {
    std::lock_guard<std::mutex> lk(mu_);
    holder_.reset();
  }

 private:
  std::mutex mu_;
  std::unique_ptr<MutexHolder> holder_;
  bool stuck_ = false;
};

void RecordAction(int index) {
  g_action_ms = MonotonicMs();
  Trace("server_action:" + std::to_string(index) + ":" +
        std::to_string(netItem.ServerList[index].request_RunFlag));
}

TEST_F(OsShutdownFixture, UpsCommandWaitsForTheDaemonMutex) {
  MakeMaster();
  pavyr->MutexMode = 1;
  ops_.action_net_item_server = RecordAction;
  g_action_ms = -1;
  const int64_t start = clock_.now_ms();
  bool written_early = false;
  bool let_go = false;
  MutexHolder holder(&mymutex);
  clock_.OnSleep([&](uint32_t) {
    if (let_go) return;
    if (netItem.ServerList[0].request_RunFlag != 0) written_early = true;
    if (clock_.now_ms() - start >= 20000) {
      let_go = true;
      // Waits until the holder has let go: the step's tries run on the
      // virtual clock and must not outrun a holder thread that is slow to
      // be scheduled.
      holder.Release();
    }
  });
  daemon::ShutdownStepUpsCommand(daemon::kStatePowerOff);
  clock_.OnSleep(nullptr);
  holder.Release();

  EXPECT_FALSE(written_early) << "request_RunFlag written without the lock";
  EXPECT_GE(g_action_ms - start, 20000) << "the action ran while another thread held the lock";
  EXPECT_EQ(world_.trace, std::vector<std::string>{"server_action:0:4"});
  EXPECT_TRUE(Logged(" [trylock error] pid="));
}

}  // namespace
}  // namespace tarvex::test

namespace tarvex::test {
namespace {

// Another thread keeps mymutex and never lets go (MutexMode 1 or 0): from
// the start of the sequence, or from the first second of the master's wait
// for its UPS. The sequence gives the mutex up after its budget of refusals
// (each 26 tries 200 ms apart, about 5 s), logs that once, changes nothing
// the mutex guards (frames, its own record, no action step, no console
// frame, no UPS command), and still reaches the power-off.
TEST_F(OsShutdownFixture, KeptDaemonMutexStillEndsInThePowerOff) {
  struct Case {
    const char* name;
    int32_t mutex_mode;
    bool master;
    bool hold_from_start;
  };
  const Case cases[] = {
      {"mode 1, non-master, held from the start", 1, false, true},
      {"mode 1, power-fail master, held from its UPS wait", 1, true, false},
      {"mode 0, non-master, held from the start", 0, false, true},
      {"mode 0, power-fail master, held from its UPS wait", 0, true, false},
  };
  const std::string given_up = " OS shutdown: mymutex refused 12 times";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.trace.clear();
    daemon::BeginShutdownSequence();
    root_.Write("tarvexd.log", "");
    pavyr->MutexMode = c.mutex_mode;
    netItem.ServerList[0].snmpCount = 0;
    if (c.master) {
      MakeMaster();
      pavyr->PF = 1;
      netItem.ServerList[0].snmpCount = 1;
      netItem.ServerList[0].snmp[0] = 4;
      netItem.SnmpList[4].action = 16;  // a storage sequence runs: the master waits
    }
    const int32_t own_run_flag = netItem.ServerList[netItem.myIndex].RunFlag;
    pavyr->StatusFrame.type = 2;
    KeptMutex kept;
    if (c.hold_from_start) kept.Take();
    const int64_t start = clock_.now_ms();
    clock_.OnSleep([&](uint32_t) {
      kept.Take();
      // A sequence that waits for the mutex without end must not hang the
      // test: after two hours the holder lets go, and the storage sequence
      // the master waits for ends.
      if (clock_.now_ms() - start > 2LL * 3600 * 1000) kept.LetGoStuck();
      if (c.master && kept.stuck()) netItem.SnmpList[4].action = linked::kActionPowerFailWatch;
    });
    pavyr->DecisionState = daemon::kStatePowerOff;
    {
      RealTimeLetGo guard([&kept] { kept.LetGoStuck(); });
      OsShutdownCall();
    }
    clock_.OnSleep(nullptr);
    kept.Release();
    pavyr->MutexMode = 0;

    EXPECT_FALSE(kept.stuck()) << "waited for the mutex without a bound";
    EXPECT_EQ(world_.trace.back(), "run:shutdown -h now");
    // The sequence's own sleeps (the final 60 s) and at most 12 refusals.
    EXPECT_LE(clock_.now_ms() - start, (60 + 12 * 5 + 10) * 1000);
    const std::string log = MainLog();
    const size_t at = log.find(given_up);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(given_up, at + 1), std::string::npos) << "logged once";
    EXPECT_EQ(CountPrefix("server_action"), 0);
    EXPECT_EQ(Count("action"), 0);
    EXPECT_EQ(CountPrefix("frame:"), 0);
    EXPECT_EQ(CountPrefix("status:"), 0);
    EXPECT_EQ(netItem.ServerList[netItem.myIndex].RunFlag, own_run_flag);
    if (c.hold_from_start) {
      EXPECT_EQ(pavyr->StatusFrame.type, 2) << "frames written without the mutex";
    }
    EXPECT_EQ(pavyr->EndFlag, 1);
  }
}

}  // namespace
}  // namespace tarvex::test

namespace tarvex::test {
namespace {

// The worker's thread inside its action step: it holds mymutex across its
// UPS commands and marks its progress before each one, when the test asks.
class WorkerHolder {
 public:
  WorkerHolder() {
    thread_ = std::thread([this] {
      linked::MarkWorkerCycling();
      pthread_mutex_lock(&mymutex);
      std::unique_lock<std::mutex> lk(mu_);
      holding_ = true;
      cv_.notify_all();
      for (;;) {
        cv_.wait(lk, [this] { return release_ || marks_asked_ > marks_done_; });
        if (marks_asked_ > marks_done_) {
          linked::MarkWorkerProgress();
          ++marks_done_;
          cv_.notify_all();
          continue;
        }
        break;
      }
      pthread_mutex_unlock(&mymutex);
    });
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return holding_; });
  }
  ~WorkerHolder() { Release(); }
  // A progress mark made by the worker's thread; returns once it is made.
  void Mark() {
    std::unique_lock<std::mutex> lk(mu_);
    ++marks_asked_;
    cv_.notify_all();
    cv_.wait(lk, [this] { return marks_done_ == marks_asked_; });
  }
  // Tells the worker to let go; any thread may ask. Does not wait for it.
  void LetGo() {
    std::lock_guard<std::mutex> lk(mu_);
    release_ = true;
    cv_.notify_all();
  }
  void Release() {
    LetGo();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool release_ = false;
  int marks_asked_ = 0;
  int marks_done_ = 0;
  std::thread thread_;
};

// MutexMode 1 or 0, a power-off master at its UPS step while the worker's
// action step holds mymutex across a run of UPS commands to silent cards
// (each up to 336 s, with a progress mark before each). Those refusals are
// the worker at its work: the step waits them out and sends its command
// once. A worker stuck inside one exchange for longer than any can last
// keeps the mutex for good: the step gives it up within that bound and its
// refusals.
TEST_F(OsShutdownFixture, WorkerAtItsUpsCommandsDoesNotCostTheMastersCommand) {
  struct Case {
    const char* name;
    int32_t mutex_mode;
    int64_t mark_every_ms;  // 0: no mark after the first
    int64_t let_go_ms;      // -1: never
    bool command;
  };
  const Case cases[] = {
      {"mode 1, worker commands silent cards for 15 minutes", 1, 300 * 1000, 900 * 1000, true},
      {"mode 1, worker stuck inside one exchange", 1, 0, -1, false},
      {"mode 0, worker commands silent cards for 15 minutes", 0, 300 * 1000, 900 * 1000, true},
      {"mode 0, worker stuck inside one exchange", 0, 0, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.trace.clear();
    daemon::BeginShutdownSequence();
    root_.Write("tarvexd.log", "");
    linked::ResetWorkerProgress();
    MakeMaster();
    pavyr->MutexMode = c.mutex_mode;
    netItem.ServerList[0].request_RunFlag = 0;
    g_action_ms = -1;
    ops_.action_net_item_server = RecordAction;
    const int64_t start = clock_.now_ms();
    auto worker = std::make_unique<WorkerHolder>();
    std::mutex worker_mu;  // the real-time let-go reaches the worker too
    int64_t last_mark = start;
    std::atomic<bool> stuck{false};
    clock_.OnSleep([&](uint32_t) {
      std::lock_guard<std::mutex> lk(worker_mu);
      if (!worker) return;
      const int64_t now = clock_.now_ms();
      if (c.let_go_ms >= 0 && now - start >= c.let_go_ms) {
        worker->Release();
        worker.reset();
        return;
      }
      if (c.mark_every_ms > 0 && now - last_mark >= c.mark_every_ms) {
        worker->Mark();
        last_mark = now;
      }
      if (now - start > 2LL * 3600 * 1000) {
        stuck = true;
        worker->Release();
        worker.reset();
      }
    });
    {
      RealTimeLetGo guard([&] {
        std::lock_guard<std::mutex> lk(worker_mu);
        stuck = true;
        if (worker) worker->LetGo();
      });
      daemon::ShutdownStepUpsCommand(daemon::kStatePowerOff);
    }
    clock_.OnSleep(nullptr);
    worker.reset();
    pavyr->MutexMode = 0;
    linked::ResetWorkerProgress();

    EXPECT_FALSE(stuck) << "waited for the mutex without a bound";
    EXPECT_EQ(Count("server_action:0:4"), c.command ? 1 : 0);
    if (c.command) {
      EXPECT_GE(g_action_ms - start, c.let_go_ms) << "the action ran under the worker's hold";
      EXPECT_FALSE(Logged(" OS shutdown: mymutex refused 12 times"));
    } else {
      EXPECT_TRUE(Logged(" OS shutdown: mymutex refused 12 times"));
      // The worker's stall bound, then the sequence's 12 refusals of about 5 s.
      EXPECT_LE(clock_.now_ms() - start, (338 + 13 * 6) * 1000);
      EXPECT_EQ(netItem.ServerList[0].request_RunFlag, 0);
    }
  }
}

}  // namespace
}  // namespace tarvex::test

namespace tarvex::test {
namespace {

// MutexMode 1 or 0, a power-off master at its UPS step, a peer on its unit
// still in its shutdown jobs: the command waits for the peer, and another
// thread takes mymutex during that wait and keeps it. The wait's looks at
// netItem, its reports and its hold of the master's own record are takes
// of the sequence like any other: within the sequence's budget, then the
// wait ends, no UPS command goes out, and the step returns.
TEST_F(OsShutdownFixture, KeptDaemonMutexEndsTheWaitForTheUnitsPeers) {
  for (int32_t mode : {1, 0}) {
    SCOPED_TRACE("MutexMode " + std::to_string(mode));
    world_.trace.clear();
    daemon::BeginShutdownSequence();
    root_.Write("tarvexd.log", "");
    linked::ResetWorkerProgress();
    MakeMaster();
    pavyr->MutexMode = mode;
    pavyr->EJTimeout = 10;
    pavyr->LinkStatus = kLinkStatusOrdered;
    netItem.ServerList[0].RunFlag = PAVYR_POWEROFF_REQUEST;
    netItem.SnmpCount = 1;
    snprintf(netItem.SnmpList[0].name, sizeof netItem.SnmpList[0].name, "u0");
    netItem.SnmpList[0].serverCount = 2;
    netItem.SnmpList[0].server[0] = 0;
    netItem.SnmpList[0].server[1] = 2;
    for (int s : {0, 2}) {
      netItem.ServerList[s].snmpCount = 1;
      netItem.ServerList[s].snmp[0] = 0;
    }
    netItem.ServerList[2].RunFlag = PAVYR_M_POWER_OFF;  // ordered, in its jobs
    auto heard = [] {
      netItem.ServerList[2].lastHeardMono = static_cast<int32_t>(MonotonicMs() / 1000) + 1;
    };
    heard();
    const int64_t start = clock_.now_ms();
    KeptMutex kept;
    clock_.OnSleep([&](uint32_t) {
      heard();  // the peer keeps reporting while it runs its jobs
      kept.Take();
      if (clock_.now_ms() - start > 2LL * 3600 * 1000) kept.LetGoStuck();
    });
    {
      RealTimeLetGo guard([&kept] { kept.LetGoStuck(); });
      daemon::ShutdownStepUpsCommand(daemon::kStatePowerOff);
    }
    clock_.OnSleep(nullptr);
    kept.Release();
    pavyr->MutexMode = 0;

    EXPECT_FALSE(kept.stuck())
        << "the wait for the unit's peers waited for the mutex without a bound";
    EXPECT_EQ(CountPrefix("server_action"), 0) << "a command without the mutex";
    EXPECT_TRUE(Logged(" OS shutdown: mymutex refused 12 times"));
    // The wait's first second, then at most the sequence's 12 refusals.
    EXPECT_LE(clock_.now_ms() - start, (1 + 12 * 6) * 1000);
  }
}

}  // namespace
}  // namespace tarvex::test

namespace tarvex::test {
namespace {

// MutexMode 0: the linked set's action step and its IPMI power-off check
// take mymutex themselves, with the plain lock. Another thread takes the
// mutex just before the sequence calls one of them (the first second of
// the last action steps, or from the start of the IPMI wait) and keeps it:
// the sequence's budget is spent on it instead, the call is not made, and
// the step returns within the budget.
TEST_F(OsShutdownFixture, KeptDaemonMutexSkipsTheCallsThatTakeItThemselves) {
  struct Case {
    const char* name;
    bool ipmi;
  };
  const Case cases[] = {
      {"the last action steps of a power-fail master", false},
      {"the wait for the IPMI power-offs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.trace.clear();
    daemon::BeginShutdownSequence();
    root_.Write("tarvexd.log", "");
    linked::ResetWorkerProgress();
    MakeMaster();
    pavyr->MutexMode = 0;
    pavyr->PF = 1;
    pavyr->LocalIpmiKnown = 1;
    netItem.ServerList[0].snmpCount = 0;  // no unit of its own: the feed wait is over at once
    ops_.net_item_action = NetItemAction;
    ops_.check_my_control_power_off = CheckMyControlPowerOff;
    const int64_t start = clock_.now_ms();
    KeptMutex kept;
    if (c.ipmi) kept.Take();
    clock_.OnSleep([&](uint32_t) {
      kept.Take();
      if (clock_.now_ms() - start > 2LL * 3600 * 1000) kept.LetGoStuck();
    });
    {
      RealTimeLetGo guard([&kept] { kept.LetGoStuck(); });
      if (c.ipmi) {
        daemon::WaitIpmiPowerOffs(ops_);
      } else {
        daemon::ShutdownStepMasterWaits(daemon::kStatePowerOff);
      }
    }
    clock_.OnSleep(nullptr);
    kept.Release();
    pavyr->LocalIpmiKnown = 0;
    ops_ = RecordingOps();

    EXPECT_FALSE(kept.stuck()) << "a call into the linked set waited for the mutex without end";
    EXPECT_TRUE(Logged(" OS shutdown: mymutex refused 12 times"));
    // The last action steps' four seconds, then at most 12 refusals.
    EXPECT_LE(clock_.now_ms() - start, (4 + 12 * 6) * 1000);
    if (!c.ipmi) {
      // Set before the holder came.
      EXPECT_EQ(netItem.ServerList[0].RunFlag, PAVYR_M_POWER_FAIL_OFF);
    }
  }
}

}  // namespace
}  // namespace tarvex::test
