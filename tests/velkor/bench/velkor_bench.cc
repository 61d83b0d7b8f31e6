// Throughput of the status reads against simulated cards, and what a card
// that does not answer costs its callers. Not a test: run by hand,
//   build/<dir>/tests/velkor/bench/velkor_bench [--benchmark_filter=...]
// Fake cards (in-process, C++) show the library's own cost; snmpsim cards
// (one simulator process per card) show it against a slower agent.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_card.h"
#include "snmpsim_card.h"
#include "temp_root.h"
#include "velkor.h"
#include "velkor_globals.h"

namespace {

using tarvex::cardsim::FakeCard;
using tarvex::cardsim::SnmpSimCard;

constexpr int kMaxCards = 16;
std::vector<std::unique_ptr<FakeCard>>* g_fake = nullptr;
std::vector<std::unique_ptr<SnmpSimCard>>* g_sim = nullptr;

std::string CardFor(bool sim, int thread) {
  return sim ? (*g_sim)[static_cast<size_t>(thread)]->address()
             : (*g_fake)[static_cast<size_t>(thread)]->address();
}

// One GET of upsBasicOutputStatus per iteration; each thread has its card.
void BM_StatusRead(benchmark::State& state) {
  std::string ip = CardFor(state.range(0) != 0, state.thread_index());
  int sts = 0;
  for (auto _ : state) {
    if (GetUpsStatusFromSnmp(ip.data(), &sts) != 1) state.SkipWithError("read failed");
  }
  state.SetItemsProcessed(state.iterations());
}

// The worker's poll: write test, output status, time on battery, charge,
// input voltage (seven exchanges).
void BM_DetailStatus(benchmark::State& state) {
  std::string ip = CardFor(state.range(0) != 0, state.thread_index());
  int a, b, c, d, e;
  for (auto _ : state) {
    if (GetUpsDetailStatusFromSnmp(ip.data(), &a, &b, &c, &d, &e) != 1) {
      state.SkipWithError("read failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_StatusRead)->ArgName("snmpsim")->Arg(0)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_StatusRead)->ArgName("snmpsim")->Arg(1)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_DetailStatus)->ArgName("snmpsim")->Arg(0)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_DetailStatus)->ArgName("snmpsim")->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// 15 threads read answering cards for the whole time one thread reads a
// silent one: the silent read's own duration, and the others' read rate
// with and without it.
void SilentCardDelay() {
  auto rate_of_others = [](bool with_silent, double* silent_seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int t = 1; t < kMaxCards; ++t) {
      readers.emplace_back([&, t] {
        std::string ip = (*g_fake)[static_cast<size_t>(t)]->address();
        int sts;
        while (!stop.load()) {
          if (GetUpsStatusFromSnmp(ip.data(), &sts) == 1) reads.fetch_add(1);
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    if (with_silent) {
      (*g_fake)[0]->SetSilent(true);
      std::string ip = (*g_fake)[0]->address();
      int sts;
      GetUpsStatusFromSnmp(ip.data(), &sts);
      *silent_seconds = Seconds(std::chrono::steady_clock::now() - start);
      (*g_fake)[0]->SetSilent(false);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    const double elapsed = Seconds(std::chrono::steady_clock::now() - start);
    stop.store(true);
    for (std::thread& th : readers) th.join();
    return static_cast<double>(reads.load()) / elapsed;
  };
  double silent = 0;
  const double base = rate_of_others(false, &silent);
  const double during = rate_of_others(true, &silent);
  std::printf("silent card: one status read took %.2f s (net-snmp time-out and retries)\n", silent);
  std::printf("15 answering cards: %.0f reads/s alone, %.0f reads/s while one card is silent\n",
              base, during);

  // The same card shared by a second caller: it waits for the silent exchange.
  (*g_fake)[0]->SetSilent(true);
  std::string ip = (*g_fake)[0]->address();
  std::thread first([&] {
    int sts;
    GetUpsStatusFromSnmp(ip.data(), &sts);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  int sts;
  GetUpsStatusFromSnmp(ip.data(), &sts);
  std::printf("a second read of the silent card returned after %.2f s\n",
              Seconds(std::chrono::steady_clock::now() - start));
  first.join();
  (*g_fake)[0]->SetSilent(false);
}

}  // namespace

int main(int argc, char** argv) {
  tarvex::test::TempRoot root;  // logs go to a private install root
  root.Write("data/UPS/.keep", "");
  velkor::LibInit();
  std::vector<std::unique_ptr<FakeCard>> fake;
  std::vector<std::unique_ptr<SnmpSimCard>> sim;
  for (int i = 0; i < kMaxCards; ++i) {
    fake.push_back(std::make_unique<FakeCard>());
    sim.push_back(std::make_unique<SnmpSimCard>());
    if (!sim.back()->ok()) {
      std::fprintf(stderr, "snmpsim card %d did not start\n", i);
      return 1;
    }
  }
  g_fake = &fake;
  g_sim = &sim;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  SilentCardDelay();
  benchmark::Shutdown();
  velkor::LibEnd();
  return 0;
}
