// Start-up conversion of a full linked set (130 servers, 130 UPS units, a
// 38 kB tree): the network tree turned into the item list, then the linked
// set read from it. The tree walks pace themselves with sleeps through the
// clock seam; here they run on a virtual clock, so the time measured is the
// file work alone and the pacing the real clock would add is reported as the
// counter pacing_s.
//   first_start: no UPS information file yet (every UPS gets its index)
//   restart:     the files of an earlier start are there
//   control:     this server is the control terminal of the last group (the
//                search walks the whole tree; the own group is converted,
//                the other groups with the short pause)
//   linked:      this server is a linked terminal of a middle group (the
//                whole tree is converted with the long pause)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "linked_context.h"
#include "linked_ini.h"
#include "linked_setup.h"
#include "temp_root.h"
#include "tree_builder.h"
#include "tree_conversion.h"
#include "virtual_clock.h"

namespace {

using namespace tarvex::linked;

struct FullSet {
  explicit FullSet(const char* self)
      : table(std::make_unique<NetItem>()), save(std::make_unique<NetItem>()) {
    ctx.CName = self;
    root.Write("data/yr_e_net.ini", tarvex::test::FullSetTree());
    root.Write("data/snmp.vsk", "[SNMP]\nSleep_or_Off_actionTime=360\n");
  }
  void ForgetUpsIndexes() { unlink(root.DataPath(kUpsInfoFile).c_str()); }
  tarvex::test::TempRoot root;
  tarvex::test::VirtualClock clock;
  LinkedContext ctx;
  std::unique_ptr<NetItem> table, save;
};

void BM_FullSetConversion(benchmark::State& state) {
  const bool first_start = state.range(0) == 0;
  const bool control = state.range(1) == 0;
  FullSet set(control ? tarvex::test::kFullSetSelf : "srv0603");
  ConvertNetworkTree(set.ctx);
  const int64_t slept_before = set.clock.slept_ms();
  for (auto _ : state) {
    if (first_start) {
      state.PauseTiming();
      set.ForgetUpsIndexes();
      state.ResumeTiming();
    }
    ConvertNetworkTree(set.ctx);
  }
  state.counters["pacing_s"] = benchmark::Counter(
      static_cast<double>(set.clock.slept_ms() - slept_before) / 1000.0,
      benchmark::Counter::kAvgIterations);
  state.SetLabel(std::string(first_start ? "first_start" : "restart") +
                 (control ? " control" : " linked"));
}
BENCHMARK(BM_FullSetConversion)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_FullSetSetup(benchmark::State& state) {
  FullSet set(tarvex::test::kFullSetSelf);
  ConvertNetworkTree(set.ctx);
  for (auto _ : state) SetupLinkedSet(set.ctx, *set.table, *set.save);
}
BENCHMARK(BM_FullSetSetup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
