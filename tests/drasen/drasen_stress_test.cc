// Two processes with two threads each make 50 mixed requests per thread
// against one serving peer: every caller must get the answer to its own
// request, and the library's log records must sit in the daemon's ring log
// in the same slots as the daemon's own.
//
// The request slot is first come, first served: a caller that finds it
// taken for all of its 31 waits gives up ("service already running with
// another lib", DRASEN_E_FILE) and, like any client, asks again. With the
// waits shortened fifty-fold, one process's two threads can hand the slot
// to each other for those 31 waits whenever the machine is loaded, so a
// refusal is not a wrong answer; an answer that belongs to another request
// is.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "drasen.h"
#include "peer_process.h"
#include "ring_check.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace {

using drasen_test::ServePeer;
using drasen_test::WaitChild;

constexpr int kCallsPerThread = 50;
// Refusals one call may meet before the slot counts as never freed.
constexpr int kMaxRefusals = 100;

enum class Outcome { kOwnAnswer, kRefused, kWrong };

// One call of the mix; kWrong (with a line on stderr) when the answer is
// not the one this request must get, kRefused when the slot stayed taken.
Outcome MixedCall(int which, int proc, int thread, int i) {
  char buf[600];
  unsigned long data = 99;
  int code = 99;
  bool ok = false;
  bool refused = false;
  int got = 0;
  errno = 0;
  switch (which) {
    case 0:
      got = GetYrTanverlockStatus(&data);
      ok = got == 1 && data == 3;
      refused = got == 0 && errno == DRASEN_E_FILE;
      break;
    case 1:
      got = PavYrClusterShutDown(4);
      ok = got == 0 && errno == 1;
      refused = got == 0 && errno == DRASEN_E_FILE;
      break;
    case 2:
      got = PavYrClusterShutDown(3);
      ok = got == 1;
      refused = got == 0 && errno == DRASEN_E_FILE;
      break;
    case 3:
      got = ApiToLocalService2(DRASEN_CMD_NOP, 0, &data, &code);
      ok = got == 1 && code == 0 && data == 0;
      refused = got == -1 && code == DRASEN_E_FILE;
      break;
    default: {
      unsigned size = sizeof buf;
      got = GetYrShareDiskStatus(buf, &size);
      // It asks again by itself on DRASEN_E_FILE before it says 256.
      refused = got == 256;
      ok = got == 0 && size == sizeof buf &&
           std::memcmp(buf + 32, "\x02\0\0\0", 4) == 0 &&
           std::memcmp(buf, "10.0.0.11", 10) == 0 &&
           std::memcmp(buf + 60, "192.168.100.200", 16) == 0;
      break;
    }
  }
  if (ok) return Outcome::kOwnAnswer;
  if (refused) return Outcome::kRefused;
  std::fprintf(stderr, "proc %d thread %d call %d (kind %d): got %d errno %d data %lu code %d\n",
               proc, thread, i, which, got, errno, data, code);
  return Outcome::kWrong;
}

// A client process: two threads, 50 calls each. Exit status = failures.
int ClientProcess(int proc) {
  std::atomic<int> failures{0};
  std::atomic<int> refusals{0};
  auto run = [&](int thread) {
    for (int i = 0; i < kCallsPerThread; ++i) {
      for (int refused = 0;; ++refused) {
        const Outcome o = MixedCall((i + thread + proc) % 5, proc, thread, i);
        if (o == Outcome::kRefused && refused < kMaxRefusals) {
          refusals.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
          continue;
        }
        if (o != Outcome::kOwnAnswer) failures.fetch_add(1);
        break;
      }
      // Leave the slot free for a moment, so that the other process mostly
      // gets its turn within its 31 waits.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  // stderr: the process ends with _exit, which flushes no stdio buffer.
  std::fprintf(stderr, "client process %d: %d refusals of a taken slot\n", proc, refusals.load());
  return failures.load() > 100 ? 100 : failures.load();
}

TEST(DrasenConcurrency, TwoProcessesTwoThreadsEachGetTheirOwnAnswer) {
  tarvex::test::TempRoot root;
  tarvex::test::VirtualClock clock;
  clock.OnSleep([](uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms / 50));
  });
  // 500 waits for an answer (10 s here): a peer held off the CPU for a
  // moment is no time-out.
  root.Write("data/snmp.vsk", "[Hux]\nApiTimeout=500\n");
  ServePeer peer(root.Path("DrasenMemory"), {"--linked"});
  ASSERT_TRUE(peer.ready());

  pid_t kids[2];
  for (int proc = 0; proc < 2; ++proc) {
    kids[proc] = fork();
    ASSERT_GE(kids[proc], 0);
    if (kids[proc] == 0) _exit(ClientProcess(proc));
  }
  for (int proc = 0; proc < 2; ++proc) {
    const int status = WaitChild(kids[proc], 120000);
    ASSERT_NE(status, -1) << "client process " << proc << " did not finish";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong answers in client process " << proc;
  }
  EXPECT_EQ(peer.Stop(), 0);

  const drasen_test::RingCheck ring = drasen_test::CheckRing(root.Read("tarvexd.log"));
  EXPECT_TRUE(ring.header_ok);
  EXPECT_TRUE(ring.aligned);
  EXPECT_EQ(ring.bad_records, 0);
  EXPECT_GT(ring.drasen_records, 4 * kCallsPerThread);
  EXPECT_GT(ring.daemon_records, 0);
}

}  // namespace
