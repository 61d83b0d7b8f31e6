// trap_thread.cc - the UPS trap thread.
#include "trap_thread.h"

#include "clock.h"
#include "daemon_log.h"
#include "pav_pc.h"

namespace tarvex::daemon {

void RunTrapLoop() {
  Logf(0, "Start KibVeskGetProc ! ........");
  auto get = pavyr->UpsEntry.KibVeskGet;
  if (get == nullptr) {
    Logf(0, "     KibVeskGet is NULL!? end........");
    return;
  }
  char buffer[256];
  // The loop also ends when KibVeskGet returns kTrapStopped, and EndFlag is checked again before
  // the pause, so a stop set during a call ends the loop without the one-second wait.
  while (pavyr->EndFlag != 1) {
    const int rc = get(9, nullptr, buffer);
    if (rc == kTrapStopped) break;
    if (rc != kTrapNothing && pavyr->EndFlag != 1) SleepSeconds(1);
  }
  Logf(0, "End KibVeskGetProc ! .........");
}

}  // namespace tarvex::daemon

void* KibVeskGetProc(void* /*unused*/) {
  tarvex::daemon::RunTrapLoop();
  return nullptr;
}
