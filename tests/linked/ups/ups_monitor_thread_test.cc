// The UPS state machine beside the message dispatcher: the dispatcher
// resets an item's action under mymutex while the worker's pass reads the
// cards and applies the readings. Under ThreadSanitizer this shows that the
// pass touches the table only inside the mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "linked_control.h"
#include "mutex_wrappers.h"
#include "ups_fixture.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

class MonitorThread : public UpsTest {};

TEST_F(MonitorThread, DispatcherResetsAndThePassDoNotRace) {
  AddServer("srva", "10.0.0.1", kServerTypeControl);
  for (int k = 0; k < 4; ++k) {
    AddItem(("u" + std::to_string(k)).c_str(), ("10.0.1." + std::to_string(k + 1)).c_str());
    Feed(k, 0);
  }
  SetMe(0);
  World().readings["10.0.1.1"] = {CardReading{1, kUpsStatusOnBattery, 0, 80, 30}};

  std::atomic<bool> stop{false};
  std::thread dispatcher([&] {
    while (!stop.load()) {
      const int locked = pavyr_pthread_mutex_lock(&mymutex, mutex_site::kLinkedReceiver);
      for (int k = 0; k < 4; ++k) {
        if (netItem.SnmpList[k].action != kActionNormal) netItem.SnmpList[k].action = kActionNormal;
      }
      ++netItem.changeCounter;
      pavyr_pthread_mutex_unlock(&mymutex, locked, mutex_site::kLinkedReceiver);
    }
  });
  for (int pass = 0; pass < 200; ++pass) {
    netItem.workerRound = pass % 4;  // the worker's own word, as the worker sets it
    CheckNetItemSnmpStatus();
  }
  stop = true;
  dispatcher.join();
  EXPECT_EQ(netItem.SnmpList[0].status, kUpsStatusOnBattery);
  EXPECT_EQ(netItem.SnmpList[0].Battrun, 30);
}

}  // namespace
}  // namespace tarvex::test
