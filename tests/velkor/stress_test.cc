// Eight threads mixing status reads and output commands on shared and
// separate answering cards: no call may fail (run under ASan and TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_card.h"
#include "velkor.h"
#include "velkor_env.h"

namespace velkor {
namespace {

using tarvex::cardsim::FakeCard;
using test::VelkorEnv;

// A positive TARVEX_STRESS_SECONDS sets the run length. If it is unset, zero, negative or not a
// number, the run lasts 20 s.
int StressSeconds() {
  const char* s = std::getenv("TARVEX_STRESS_SECONDS");
  return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 20;
}

TEST(Concurrency, MixedReadsAndCommandsOnSharedAndSeparateCards) {
  constexpr int kThreads = 8;
  FakeCard shared_a, shared_b;
  std::vector<std::unique_ptr<FakeCard>> own;
  for (int i = 0; i < kThreads; ++i) own.push_back(std::make_unique<FakeCard>());
  // UPS_IP makes report index 9000 in the default case refer to a configured UPS, so SnmpGetReport
  // can return 1 there.
  VelkorEnv env("UPS_IP=" + shared_a.address() + "\nOffRequestInterval=0\n", "", 2000);

  std::atomic<int> failures{0};
  std::atomic<long> calls{0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(StressSeconds());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread shares two cards with all others and has one of its own, so calls to the same
      // card both overlap and run apart.
      std::string cards[] = {shared_a.address(), shared_b.address(), own[t]->address()};
      for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
        // Offsetting by t staggers the threads: at the same n, thread 0 uses card n%3 and thread 1
        // uses (n+1)%3.
        std::string& ip = cards[(n + t) % 3];
        int out, volt, charge, run, cause, temp, needs, sts, mgn, onoff, psd, rbco, members;
        char sync[65];
        char line[160];
        int ok = 1;
        // 7 is coprime with 8, so every run of eight consecutive n visits all eight cases. For
        // thread 0 the order is 0, 7, 6, 5, 4, 3, 2, 1.
        switch ((n * 7 + t) % 8) {
          case 0: ok = GetUpsDetailStatusFromSnmp(ip.data(), &out, &volt, &charge, &run, &cause); break;
          case 1:
            ok = GetUpsDetailStatusFromSnmp2(ip.data(), &out, &volt, &charge, &run, &temp, &needs,
                                             &cause);
            break;
          case 2: ok = GetUpsDetailStatusFromSnmp3(ip.data(), &mgn, &onoff, &psd, &rbco, &members, sync); break;
          case 3: ok = GetUpsStatusFromSnmp(ip.data(), &sts); break;
          case 4: ok = SetUpsOnbySnmp(ip.data(), 2); break;
          // Alternates the written membership status between 1 and 2.
          case 5: ok = SetUpsSyncActivebySnmp(ip.data(), 1 + (n & 1)); break;
          case 6: ok = SetUpsOffbySnmp(ip.data(), 3); break;
          default: ok = static_cast<int>(SnmpGetReport(9000, line)); break;
        }
        calls.fetch_add(1);
        // Any result other than 1, including 0 from SnmpGetReport, counts as a failure.
        if (ok != 1) failures.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // This needs more than ten calls per thread on average, so the threads cannot have stalled.
  EXPECT_GT(calls.load(), kThreads * 10);
  std::printf("calls: %ld\n", calls.load());
}

}  // namespace
}  // namespace velkor
