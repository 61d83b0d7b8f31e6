// The daemon's binding of the real UPS library build, probe pass included,
// then its WaitTrelStartUp against one snmpsim card and one silent card.
#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "binding_test_support.h"
#include "fake_card.h"
#include "inifile_io.h"
#include "pav_pc.h"
#include "snmpsim_card.h"
#include "temp_root.h"
#include "ups_binding.h"
#include "virtual_clock.h"

namespace tarvex::test {
namespace {

using cardsim::FakeCard;
using cardsim::SnmpSimCard;

TEST(RealLibrary, ProbedBoundAndWaitingForTheSimulatedCard) {
  // Read by the library when it is loaded: a silent card costs 300 ms.
  setenv("TARVEX_SNMP_TIMEOUT_MS", "300", 1);
  setenv("TARVEX_SNMP_RETRIES", "0", 1);
  SnmpSimCard card;
  ASSERT_TRUE(card.ok());
  FakeCard silent;
  silent.SetSilent(true);

  TempRoot root;
  StartCommonShareMem();
  VirtualClock clock;
  root.Write("libvelkor.so", ReadFile(VELKOR_BUILD));
  root.Write("data/snmp.vsk", "[SNMP]\nUPS_IP=" + silent.address() + "\nUPS_IP1=" +
                                  card.address() + "\nUPS_Com=quendy\n");

  LinkSnmpLib();

  ASSERT_NE(pavyr->UpsLibHandle, nullptr);
  char no_trap[INI_VALUE_SIZE] = {};
  ReadConfigFileEx("snmp.vsk", "SNMP", "NO_TRAP", no_trap);
  EXPECT_STREQ(no_trap, "N");
  const auto log = LogMessages(root);
  EXPECT_EQ(CountMessages(log, " first libvelkor(for old) use..."), 1);
  EXPECT_EQ(CountMessages(log, "dlsym error"), 0);
  EXPECT_EQ(CountMessages(log, "dl_err"), 0);
  for (int i = 0; i < kUpsEntryCount; ++i) {
    void* slot = nullptr;
    memcpy(&slot, reinterpret_cast<const char*>(&pavyr->UpsEntry) + i * sizeof(void*),
           sizeof slot);
    EXPECT_NE(slot, nullptr) << kUpsEntryNames[i];
  }
  ASSERT_NE(pavyr->UpsEntry.WaitTrelStartUp, nullptr);
  EXPECT_EQ(pavyr->UpsEntry.WaitTrelStartUp(300), 1);
  EXPECT_GT(silent.requests(), 0u);

  dlclose(pavyr->UpsLibHandle);
  pavyr->UpsLibHandle = nullptr;
  unsetenv("TARVEX_SNMP_TIMEOUT_MS");
  unsetenv("TARVEX_SNMP_RETRIES");
}

}  // namespace
}  // namespace tarvex::test
