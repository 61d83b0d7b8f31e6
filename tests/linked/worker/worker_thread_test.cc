// The worker thread and the receiver's dispatcher at the same time on the
// process-wide table: every shared access goes through mymutex (checked
// under ThreadSanitizer), the election stays consistent, and the thread
// body ends when asked.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "exchange_fixture.h"
#include "worker_loop.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class WorkerThreadTest : public ExchangeTest {};

TEST_F(WorkerThreadTest, WorkerAndDispatcherShareTheTableUnderTheMutex) {
  Servers({1, 1, 2, 1}, 1);
  Ups(0, {0, 1, 2});
  Ups(1, {3});
  netItem.UPSinfoIndexToSnmpListIndex[0] = 0;
  ResetWorkerStop();
  std::thread worker([] { YRServerCommunicationWorkman(nullptr); });
  std::atomic<bool> bad_master{false};
  std::thread receiver([&] {
    // At least 3000 messages and 50 worker cycles (100 s of virtual sleep).
    for (int i = 0; i < 200000 && (i < 3000 || clock.slept_ms() < 100000); ++i) {
      const int from = i % 4;
      NetItemMessage m;
      switch (i % 7) {
        case 0: m = From(from, PAVYR_M_MASTER, from); break;
        case 1: m = From(from, kRunFlagNormal, from); break;
        case 2: m = From(from, PAVYR_POWEROFF_REQUEST, from); break;
        case 3: m = From(2, PAVYR_SNMP_REQUEST_ACTION, kSubCodeStatusCheck); break;
        case 4: m = MakeNetItemMessage("grp", "srv2", PAVYR_SNMP_REQUEST_ACTION_DATA, 2); break;
        case 5: m = MakeNetItemMessage("grp", "srv3", PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2, 2); break;
        default: m = From(from, kRunFlagPending, 0); break;
      }
      char ip[16];
      snprintf(ip, sizeof ip, "10.0.0.%d", from + 1);
      YRserverRCVControl(&m, ip, 6000);
      int lk = pavyr_pthread_mutex_lock(&mymutex, 99);
      const int32_t master = netItem.MasterIndex;
      pavyr_pthread_mutex_unlock(&mymutex, lk, 99);
      if (master != kNoItem && !ValidIndex(master, kMaxServers)) bad_master = true;
    }
  });
  receiver.join();
  StopWorkerThread();
  worker.join();
  ResetWorkerStop();
  EXPECT_FALSE(bad_master.load());
  EXPECT_GE(clock.slept_ms(), 100000) << "the worker ran its cycles";
  EXPECT_FALSE(record.Frames().empty());
}

}  // namespace
}  // namespace tarvex::test
