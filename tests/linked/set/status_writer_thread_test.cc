// netItem_to_file on the process-wide records while another thread changes
// the table under mymutex: the file shows a consistent snapshot, and (under
// ThreadSanitizer) the writer reads the table only inside the mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "linked_ini.h"
#include "mutex_holder.h"
#include "mutex_wrappers.h"
#include "net_item.h"
#include "pav_pc.h"
#include "status_file.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

TEST(StatusWriterThread, SnapshotIsTakenUnderTheDaemonMutex) {
  TempRoot root;
  memset(&netItem, 0, sizeof netItem);
  memset(&netItem_save, 0xFF, sizeof netItem_save);
  strcpy(netItem.SnmpList[0].name, "ups1");
  strcpy(netItem.SnmpList[0].IpAddress, "10.0.0.101");
  strcpy(netItem.ServerList[0].name, "srva");
  strcpy(netItem.ServerList[0].IpAddress, "10.0.0.1");

  std::atomic<bool> stop{false};
  std::thread worker([&] {
    for (int i = 1; !stop.load(); ++i) {
      int locked = pavyr_pthread_mutex_lock(&mymutex, 1);
      // Both values move together; a torn snapshot would show them apart.
      netItem.SnmpList[0].Battrun = i;
      netItem.SnmpList[0].status = i;
      pavyr_pthread_mutex_unlock(&mymutex, locked, 1);
    }
  });
  for (int n = 0; n < 20; ++n) {
    netItem_to_file();
    std::string battrun = IniRead(kStatusFile, "10.0.0.101", "Battrun");
    std::string status = IniRead(kStatusFile, "10.0.0.101", "status");
    ASSERT_EQ(battrun, status) << "write " << n;
  }
  stop = true;
  worker.join();
  EXPECT_EQ(IniRead(kStatusFile, "10.0.0.1", "name"), "srva");
  EXPECT_EQ(netItem_save.SnmpList[0].Battrun, netItem_save.SnmpList[0].status);
}

// MutexMode 1 while another thread holds mymutex for 20 s: the writer copies
// nothing and writes no file until it has the lock; then it writes once.
TEST(StatusWriterThread, RefusedLockWritesNothingUntilTheHolderLetsGo) {
  TempRoot root;
  VirtualClock clock;
  StartCommonShareMem();
  pavyr->MutexMode = 1;
  memset(&netItem, 0, sizeof netItem);
  memset(&netItem_save, 0xFF, sizeof netItem_save);
  strcpy(netItem.ServerList[0].name, "srva");
  strcpy(netItem.ServerList[0].IpAddress, "10.0.0.1");
  const int64_t start = clock.now_ms();
  bool written_early = false;
  bool let_go = false;
  {
    MutexHolder holder(&mymutex);
    clock.OnSleep([&](uint32_t) {
      if (let_go) return;
      if (root.Exists("data/" + std::string(kStatusFile))) written_early = true;
      if (clock.now_ms() - start >= 20000) {
        let_go = true;
        holder.LetGo();
      }
    });
    netItem_to_file();
    clock.OnSleep(nullptr);
  }
  EXPECT_FALSE(written_early);
  EXPECT_GE(clock.now_ms() - start, 20000) << "written before the holder let go";
  EXPECT_EQ(IniRead(kStatusFile, "10.0.0.1", "name"), "srva");
  EXPECT_NE(root.Read("tarvexd.log").find(" [trylock error] pid="), std::string::npos);
  pavyr->MutexMode = 0;
}

}  // namespace
}  // namespace tarvex::test
