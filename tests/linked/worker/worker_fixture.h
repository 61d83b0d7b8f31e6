// worker_fixture.h - the worker's start sequence and cycle driven on the
// virtual clock, optionally with the status report's own thread beside it
// in lockstep (virtual_clock.h): the thread that drives the worker and the
// report's thread then run one at a time, each at the virtual time it
// asked for. Frames this server sends to the send address (or to itself)
// come back to its dispatcher during the driving thread's next sleep, as
// the UDP receiver hears its own broadcast; scripted peers report during
// those sleeps too (but for the sleeps inside UPS commands of the action
// step, which holds mymutex: the receiver would wait for it).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "exchange_fixture.h"
#include "status_exchange.h"
#include "status_reporter.h"
#include "worker_loop.h"
#include "worker_progress.h"

namespace tarvex::test {

class WorkerCycleTest : public ExchangeTest {
 protected:
  WorkerCycleTest() : driver(std::this_thread::get_id()) {
    linked::ResetWorkerProgress();
    linked::ForgetOwnStatusSent();
    linked::ResetStatusReporter();
    clock.Advance(1'000'000);
    clock.OnSleep([this](uint32_t) {
      if (std::this_thread::get_id() != driver) {
        ++other_wakeups;
        return;
      }
      // A sleep inside the action step holds mymutex: the receiver would
      // wait for it, so the frames wait for a later sleep.
      if (pthread_mutex_trylock(&mymutex) != 0) return;
      pthread_mutex_unlock(&mymutex);
      Deliver();
      if (peers) peers();
    });
  }
  ~WorkerCycleTest() override {
    StopReporter();
    clock.OnSleep(nullptr);
  }

  // "" when this server is not in the set.
  std::string OwnIp() const {
    if (!SelfInSet(netItem)) return "";
    return linked::FieldText(netItem.ServerList[netItem.myIndex].IpAddress).c_str();
  }

  void Deliver() {
    const std::string own = OwnIp();
    for (;;) {
      const auto frames = record.Frames();
      if (delivered >= frames.size()) return;
      const SentFrame f = frames[delivered++];
      if (f.ip == "10.0.0.255" || f.ip == own) Dispatch(f.msg, own.c_str());
    }
  }

  // This server's frames of `type` since the last Clear.
  std::vector<SentFrame> Own(int32_t type) {
    std::vector<SentFrame> out;
    for (const auto& f : record.Frames()) {
      if (f.msg.type == type && strcmp(f.msg.name, "srv1") == 0) out.push_back(f);
    }
    return out;
  }
  void ClearFrames() {
    Deliver();
    record.Clear();
    delivered = 0;
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(WorkerCycle(st), linked::CycleResult::kContinue) << "cycle " << i;
    }
  }
  void CyclesFor(int64_t ms) {
    const int64_t end = clock.now_ms() + ms;
    while (clock.now_ms() < end) Cycles(1);
  }

  // The status report's own thread, in lockstep with `threads` - 1 others
  // (the driving thread by default). Its wake-ups are counted.
  void StartReporter(int threads = 2) {
    reporter_ended = false;
    clock.Lockstep(threads);
    reporter = std::thread([this] {
      YRserverReporter(nullptr);
      reporter_ended = true;
      clock.Leave();
    });
  }
  // Stops the report's thread: the driving thread takes no further part,
  // so the report's thread wakes, sees the stop and ends.
  void StopReporter() {
    if (!reporter.joinable()) return;
    linked::StopStatusReporter();
    if (!reporter_ended) clock.Leave();
    reporter.join();
    clock.Lockstep(0);
    linked::ResetStatusReporter();
  }

  linked::WorkerState st;
  size_t delivered = 0;
  std::function<void()> peers;
  std::thread::id driver;        // the thread whose sleeps deliver frames
  std::atomic<int> other_wakeups{0};  // wake-ups of every other thread
  std::thread reporter;
  std::atomic<bool> reporter_ended{false};
};

}  // namespace tarvex::test
