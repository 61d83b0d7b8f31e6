/*
 * Tests the daemon's pavyr_pthread_mutex_lock and pavyr_pthread_mutex_unlock wrappers on a plain
 * mutex owned by the fixture. The lock's behaviour is chosen by pavyr->MutexMode and
 * pavyr->MutexTraceMode, which each test sets before calling it. The lock's return code is passed
 * back to the unlock, which releases the mutex only when that code shows the lock was taken. Waits
 * run on a VirtualClock, so sleeps are counted rather than slept, and log lines are read back from
 * the temporary root.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <string>
#include <thread>

#include "mutex_wrappers.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace {

class DaemonMutex : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets up the shared record so that pavyr points somewhere the tests can write the mode
    // fields.
    StartCommonShareMem();
    pthread_mutex_init(&m_, nullptr);
  }
  void TearDown() override { pthread_mutex_destroy(&m_); }
  // True when the mutex is free now (takes and drops it).
  bool IsFree() {
    // Uses trylock so that a held mutex makes the check fail instead of blocking the test thread;
    // a successful take is dropped at once, leaving the state unchanged.
    const int rc = pthread_mutex_trylock(&m_);
    if (rc == 0) pthread_mutex_unlock(&m_);
    return rc == 0;
  }

  // The wrappers' log lines land in tarvexd.log under this root, where the tests read them back.
  tarvex::test::TempRoot root_;
  pthread_mutex_t m_;
};

TEST_F(DaemonMutex, BlockingModeLocksAndUnlocks) {
  pavyr->MutexMode = 0;
  const int rc = pavyr_pthread_mutex_lock(&m_, mutex_site::kWorker1);
  ASSERT_EQ(rc, 0);
  EXPECT_FALSE(IsFree());
  EXPECT_EQ(pavyr_pthread_mutex_unlock(&m_, rc, mutex_site::kWorker1), 0);
  EXPECT_TRUE(IsFree());
}

TEST_F(DaemonMutex, BlockingModeWaitsForAnotherThread) {
  pavyr->MutexMode = 0;
  ASSERT_EQ(pthread_mutex_lock(&m_), 0);
  // The main thread already holds the mutex, so this thread's wrapper call can only return 0 after
  // the unlock below, which shows that blocking mode waits.
  std::thread other([this] {
    const int rc = pavyr_pthread_mutex_lock(&m_, mutex_site::kUdpClient);
    EXPECT_EQ(rc, 0);
    pavyr_pthread_mutex_unlock(&m_, rc, mutex_site::kUdpClient);
  });
  pthread_mutex_unlock(&m_);
  other.join();
  EXPECT_TRUE(IsFree());
}

TEST_F(DaemonMutex, TryLockModeGivesUpAfter26TriesAndUnlockLeavesHolder) {
  tarvex::test::VirtualClock clock;
  pavyr->MutexMode = 1;
  ASSERT_EQ(pthread_mutex_lock(&m_), 0);  // held elsewhere for longer than 5 s
  // Traced: 26 trylocks with a 200 ms sleep between each pair make 25 sleeps, 5000 ms of virtual
  // time, and then EBUSY is returned.
  const int rc = pavyr_pthread_mutex_lock(&m_, mutex_site::kScheduleThread);
  EXPECT_EQ(rc, EBUSY);
  EXPECT_EQ(clock.sleeps(), 25u);
  EXPECT_EQ(clock.slept_ms(), 25 * 200);
  // Because rc is EBUSY rather than 0, this unlock leaves the other holder's lock in place.
  EXPECT_EQ(pavyr_pthread_mutex_unlock(&m_, rc, mutex_site::kScheduleThread), 0);
  EXPECT_FALSE(IsFree());  // the failed caller's unlock left the holder's lock
  pthread_mutex_unlock(&m_);

  const std::string log = root_.Read("tarvexd.log");
  EXPECT_NE(log.find("count=110 :Device or resource busy"), std::string::npos) << log;
  EXPECT_NE(log.find(" [trylock error] pid="), std::string::npos);
}

TEST_F(DaemonMutex, TryLockModeSucceedsWhenReleasedDuringTheWait) {
  tarvex::test::VirtualClock clock;
  pavyr->MutexMode = 1;
  ASSERT_EQ(pthread_mutex_lock(&m_), 0);
  // Freeing the mutex during the third sleep lets the fourth try succeed, so the count stops at
  // exactly 3.
  clock.OnSleep([this, &clock](uint32_t) {
    if (clock.sleeps() == 3) pthread_mutex_unlock(&m_);
  });
  const int rc = pavyr_pthread_mutex_lock(&m_, mutex_site::kActionStep);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(clock.sleeps(), 3u);
  pavyr_pthread_mutex_unlock(&m_, rc, mutex_site::kActionStep);
  EXPECT_TRUE(IsFree());
}

TEST_F(DaemonMutex, UnknownModeRefusesWithoutTouchingTheMutex) {
  pavyr->MutexMode = 2;
  pavyr->MutexTraceMode = 1;
  // Mode 2 is neither blocking nor trylock: the wrapper returns -1 and writes no lock trace, even
  // though tracing is on.
  const int rc = pavyr_pthread_mutex_lock(&m_, mutex_site::kStopHandler);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(IsFree());
  ASSERT_EQ(pthread_mutex_lock(&m_), 0);
  pavyr_pthread_mutex_unlock(&m_, rc, mutex_site::kStopHandler);
  EXPECT_FALSE(IsFree());  // an unlock after a refused lock does nothing
  pthread_mutex_unlock(&m_);
  EXPECT_EQ(root_.Read("tarvexd.log").find("[pthread_mutex_lock]"), std::string::npos);
}

TEST_F(DaemonMutex, TraceModeLogsEveryLockAndUnlockWithItsSite) {
  pavyr->MutexMode = 0;
  pavyr->MutexTraceMode = 1;
  const int rc = pavyr_pthread_mutex_lock(&m_, mutex_site::kIniWrite);
  pavyr_pthread_mutex_unlock(&m_, rc, mutex_site::kIniWrite);
  const std::string log = root_.Read("tarvexd.log");
  EXPECT_NE(log.find(" [pthread_mutex_lock] pid=" + std::to_string(getpid()) + " count=1001"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" [pthread_mutex_unlock] pid=" + std::to_string(getpid()) + " count=1001"),
            std::string::npos);
}

TEST_F(DaemonMutex, LockErrorIsLoggedWithThePthreadError) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t checked;
  pthread_mutex_init(&checked, &attr);
  pthread_mutexattr_destroy(&attr);
  pavyr->MutexMode = 0;
  ASSERT_EQ(pthread_mutex_lock(&checked), 0);
  // An error-check mutex relocked by its owner fails with EDEADLK, and the wrapper returns that
  // code as rc.
  const int rc = pavyr_pthread_mutex_lock(&checked, mutex_site::kStatusFileWriter);
  EXPECT_EQ(rc, EDEADLK);
  pavyr_pthread_mutex_unlock(&checked, rc, mutex_site::kStatusFileWriter);
  EXPECT_EQ(pthread_mutex_unlock(&checked), 0);  // still ours: the wrapper did not unlock
  pthread_mutex_destroy(&checked);
  EXPECT_NE(root_.Read("tarvexd.log").find("count=13 :Resource deadlock avoided"),
            std::string::npos);
}

TEST_F(DaemonMutex, BeforeTheRecordExistsLocksPlainly) {
  pavyr = nullptr;  // early start-up: INI reads before the record is published
  // With no record, the wrapper reads no mode and simply locks.
  const int rc = pavyr_pthread_mutex_lock(&m_, mutex_site::kIniRead);
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(IsFree());
  pavyr_pthread_mutex_unlock(&m_, rc, mutex_site::kIniRead);
  EXPECT_TRUE(IsFree());
}

}  // namespace
