// Status-file write for a full linked set (130 servers, 130 SNMP items):
// the first write of a run (every key) and an unchanged write (checks only).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "linked_ini.h"
#include "status_file.h"
#include "temp_root.h"

namespace {

using namespace tarvex::linked;

// Fills every one of the kMaxServers and kMaxSnmp records with its own name, path and dotted
// address, because only an address in dotted IPv4 form gets a section of the status file. Each
// write therefore has a full table to go through.
struct FullSet {
  FullSet() : table(std::make_unique<NetItem>()), save(std::make_unique<NetItem>()),
              side(std::make_unique<NetItemA>()) {
    for (int i = 0; i < kMaxServers; ++i) {
      NetItemServer& s = table->ServerList[i];
      snprintf(s.name, sizeof s.name, "server%03d", i);
      snprintf(s.IpAddress, sizeof s.IpAddress, "10.1.%d.%d", i / 200, i % 200 + 1);
      snprintf(s.path, sizeof s.path, "\\\\network\\Group%02d\\ctl\\server%03d", i / 10, i);
      s.type = 1 + i % 2;
      s.RunFlag = 1;
      s.Ontime = 1796000000 + i;
    }
    for (int k = 0; k < kMaxSnmp; ++k) {
      NetItemSnmp& u = table->SnmpList[k];
      snprintf(u.name, sizeof u.name, "ups%03d", k);
      snprintf(u.IpAddress, sizeof u.IpAddress, "10.2.%d.%d", k / 200, k % 200 + 1);
      snprintf(u.path, sizeof u.path, "\\\\network\\Group%02d\\pwr\\ups%03d", k / 10, k);
      u.status = 2;
      u.Battrun = 3000 + k;
      u.Power_fail_wait = 30;
    }
  }
  // The benchmarks pass table as the data to write, save as the copy that each write compares
  // against, and side as the IPMI data.
  std::unique_ptr<NetItem> table, save;
  std::unique_ptr<NetItemA> side;
  LinkedContext ctx;
};

// Before each timed write, save is filled with 0xFF and the file is deleted, outside the timing.
// Every record then differs from save, so each iteration writes every key into a new file.
void BM_FirstWrite(benchmark::State& state) {
  tarvex::test::TempRoot root;
  FullSet set;
  for (auto _ : state) {
    state.PauseTiming();
    memset(set.save.get(), 0xFF, sizeof(NetItem));
    unlink(root.DataPath(kStatusFile).c_str());
    state.ResumeTiming();
    WriteStatusFile(set.ctx, *set.table, *set.side, *set.save, 1796000000);
  }
}
BENCHMARK(BM_FirstWrite)->Unit(benchmark::kMillisecond);

// The untimed write before the loop brings save level with the table. The timed writes then find
// nothing changed and rewrite only the check keys, with a time one second later.
void BM_UnchangedWrite(benchmark::State& state) {
  tarvex::test::TempRoot root;
  FullSet set;
  memset(set.save.get(), 0xFF, sizeof(NetItem));
  WriteStatusFile(set.ctx, *set.table, *set.side, *set.save, 1796000000);
  for (auto _ : state) {
    WriteStatusFile(set.ctx, *set.table, *set.side, *set.save, 1796000001);
  }
}
BENCHMARK(BM_UnchangedWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
