// The IPMI monitor on the virtual clock against a fake library: start-up
// progress, local discovery and its errors, the look-up and status scan,
// the soft-off countdown that ends in a chassis power-off over ICMB, and
// the wake-up cycles (Wake-on-LAN slots, chassis power-on, give-up,
// spacing within a unit).
#include <functional>
#include <string>
#include <vector>

#include "ipmi_test_support.h"
#include "linked_control.h"

namespace tarvex::test {
namespace {

using linked::IpmiMonitor;

class IpmiMonitorTest : public IpmiTest {
 protected:
  void Start() { monitor_.Start(); }
  // An ASSERT inside this helper returns only from the helper, so the calling test carries on
  // after a stopped monitor unless it checks for the failure.
  void Passes(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(monitor_.Pass());
  }
  // Passes until `done` holds; false when `limit` passes were not enough.
  bool PassUntil(const std::function<bool()>& done, int limit) {
    // Checks done before each pass, so a condition that already holds costs no pass. A pass
    // returning false, the monitor stopping, ends the wait with false.
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      if (!monitor_.Pass()) return false;
    }
    return done();
  }
  linked::NetItemIpmi& A(int i) { return netItem_a.Ipmi[i]; }
  linked::NetItemServer& S(int i) { return netItem.ServerList[i]; }
  // Seconds (virtual wall clock) of the recorded lines that start with
  // `prefix`.
  static std::vector<int64_t> Times(const std::vector<std::string>& lines,
                                    const std::string& prefix) {
    std::vector<int64_t> out;
    for (const std::string& l : lines) {
      if (l.rfind(prefix, 0) != 0) continue;
      out.push_back(std::stoll(l.substr(l.rfind('@') + 1)));
    }
    return out;
  }

  IpmiMonitor monitor_;
};

// ---- start-up and discovery ---------------------------------------------------

TEST_F(IpmiMonitorTest, FirstPassReachesStepTwoWhateverDiscoveryFinds) {
  struct Case {
    const char* name;
    std::function<void(IpmiWorld&)> set;
  } cases[] = {
      {"controller found", [](IpmiWorld&) {}},
      {"library missing", [](IpmiWorld& w) { w.loadable = false; }},
      {"no local controller", [](IpmiWorld& w) { w.has_local = false; }},
      {"local read fails", [](IpmiWorld& w) { w.fail["YR_read_status"] = -7; }},
      {"an entry missing", [](IpmiWorld& w) { w.table.YR_ChassisControl = nullptr; }},
  };
  // Each case rebuilds the world with a working local chassis and then breaks one thing. Whatever
  // discovery finds, Start leaves the step at 1 and one pass raises it to at least 2.
  for (const Case& c : cases) {
    world_ = IpmiWorld{};
    world_.local = FakeChassis{0x0101, 0, 1, "00-11-22-33-44-00", true, 0};
    world_.table = FakeTable();
    c.set(world_);
    pavyr->LocalIpmiKnown = 0;
    pavyr->IpmiMonitorStep = 0;
    IpmiMonitor m;
    m.Start();
    EXPECT_EQ(pavyr->IpmiMonitorStep.load(), 1) << c.name;
    ASSERT_TRUE(m.Pass());
    EXPECT_GE(pavyr->IpmiMonitorStep.load(), 2) << c.name;
  }
}

TEST_F(IpmiMonitorTest, SettingsComeFromTheTreeRoot) {
  // The settings are read at Start from data/yr_e_net.ini under the root, in the section "[\]",
  // and both values are logged.
  root_.Write("data/yr_e_net.ini", "[\\]\nUnitPowWait=20\nUnitPowOnSendTime=600\n");
  Start();
  EXPECT_EQ(monitor_.settings().UnitPowWait, 20);
  EXPECT_EQ(monitor_.settings().UnitPowOnSendTime, 600);
  EXPECT_TRUE(Logged("POWER ON WAIT WAKECOUNT=20"));
  EXPECT_TRUE(Logged("POWER ON Send Time=600"));
}

TEST_F(IpmiMonitorTest, DiscoveryStoresTheLocalIdentity) {
  Start();
  const int changes = netItem.changeCounter;
  Passes(1);
  EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 1);
  EXPECT_EQ(A(0).ICMB, 0x0101);
  EXPECT_EQ(A(0).IcmbBox, 1) << "the library's unit 0 is unit 1 of the set";
  EXPECT_EQ(A(0).IcmbSlot, 1);
  EXPECT_STREQ(A(0).LearntMac, "00-11-22-33-44-00");
  EXPECT_GT(netItem.changeCounter, changes);
  EXPECT_TRUE(Logged(" IPMI read LocalStatus: OK!"));
  EXPECT_TRUE(Logged(" ICMB:[0x0101] unit:[0x00] slot:[0x01(1)]"));
  // The local read is made once with arguments 0 0 0, and the three later passes reuse the same
  // binding.
  EXPECT_EQ(CountCalls("read_status 0 0 0"), 1);
  Passes(3);
  EXPECT_EQ(world_.link_calls, 1) << "bound once";
}

TEST_F(IpmiMonitorTest, ErrorsAreLoggedOnceAndTheLibraryIsReleasedBetweenAttempts) {
  // With YR_CheckIPMI_SA returning -3, every pass binds (loud first, then quiet), fails and
  // unbinds. The error, shown as the 32-bit hex fffffffd, is logged only once.
  world_.fail["YR_CheckIPMI_SA"] = -3;
  Start();
  Passes(3);
  EXPECT_EQ(world_.link_quiet, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(world_.unlink_calls, 3);
  const std::string log = Log();
  size_t n = 0;
  for (size_t p = log.find("IPMI DL_YR_CheckIPMI_SA error Comp=fffffffd,status=55");
       p != std::string::npos; p = log.find("IPMI DL_YR_CheckIPMI_SA error", p + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 0);
  world_.fail.clear();
  // Once the failure is cleared, the next quiet binding finds the controller.
  Passes(1);
  EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 1);
  EXPECT_EQ(world_.link_quiet.back(), 1);
}

TEST_F(IpmiMonitorTest, NoChassisAnswerIsAcceptedForAServerFoundByMacOnly) {
  // For BoxID 0xFE, -14 from YR_CheckIPMI_SA does not stop discovery; the local controller is
  // still known and IcmbBox is 1.
  world_.fail["YR_CheckIPMI_SA"] = -14;
  A(0).BoxID = 0xFE;
  Start();
  Passes(1);
  EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 1);
  EXPECT_EQ(A(0).IcmbBox, 1);
}

TEST_F(IpmiMonitorTest, AMissingEntryIsABindingErrorEvenIfNeverCalled) {
  // One null entry fails the whole binding. The log marks each entry 0 or 1, and no library
  // function is called.
  world_.table.YR_GetSystemRestartCause = nullptr;
  Start();
  Passes(2);
  EXPECT_TRUE(Logged("LoadLibrary(IPMI) MAP error..."));
  EXPECT_TRUE(Logged(" MAP:DL_YR_GetSystemRestartCause(0)"));
  EXPECT_TRUE(Logged(" MAP:DL_YR_ChassisControl(1)"));
  EXPECT_EQ(CountCalls("CheckIPMI_SA"), 0);
  EXPECT_EQ(pavyr->LocalIpmiKnown.load(), 0);
}

TEST_F(IpmiMonitorTest, NoDiscoveryForAServerOutsideAnyChassis) {
  // BoxID 0xFF means no binding at all, though the step still reaches 2. Installing the
  // kEditionYRB_M edition makes the next pass bind.
  A(0).BoxID = 0xFF;
  Start();
  Passes(3);
  EXPECT_EQ(world_.link_calls, 0);
  EXPECT_GE(pavyr->IpmiMonitorStep.load(), 2);
  pavyr->InstalledEditions[kEditionYRB_M].installed = 1;
  Passes(1);
  EXPECT_EQ(world_.link_calls, 1) << "the blade edition always looks for its controller";
}

TEST_F(IpmiMonitorTest, StopsAndReleasesTheLibraryWhenTheDaemonStops) {
  Start();
  Passes(1);
  // The status set here makes Pass return false, and the library is released as the monitor stops.
  pavyr->PavPcStatus = 7;
  EXPECT_FALSE(monitor_.Pass());
  EXPECT_EQ(world_.unlink_calls, 1);
}

// ---- status scan ------------------------------------------------------------------

TEST_F(IpmiMonitorTest, LooksUpByPositionThenReadsAndFollowsTheServer) {
  // Passes alternate between the two servers. The second pass looks srv1 up by position as by=1,
  // mode 3, unit.slot 0.2: the tree's unit 1 is the library's unit 0.
  AddServer(1, "srv1", "10.0.0.11", 2);
  AddChassis(0x0102, 2, "00-11-22-33-44-02", true);
  Start();
  Passes(2);  // own server, then srv1's look-up
  EXPECT_EQ(CountCalls("FindConfig2 1 3 0.2"), 1);
  EXPECT_EQ(A(1).ICMB, 0x0102);
  EXPECT_EQ(A(1).IpmiInfoFound, 1);
  EXPECT_TRUE(Logged("YR_FindConfig2(u:01,s:02): ICMB is 0x0102 Mac is [00-11-22-33-44-02]"));
  Passes(2);
  // Later turns read this server by GetChassisStatus at 257 (0x0101) and srv1 by read_status at
  // 258 (0x0102).
  EXPECT_EQ(CountCalls("GetChassisStatus 0 257"), 2) << "own server read by chassis status";
  EXPECT_EQ(CountCalls("read_status 7 1 258"), 1);
  EXPECT_EQ(A(1).IpmiState, linked::kIpmiRunning);
  EXPECT_EQ(A(1).PowerStatus[0], 1);
  // Logged without the trace bit.
  EXPECT_EQ(pavyr->DebugBits, 0);
  EXPECT_TRUE(Logged("YR_FindConfig2(u:01,s:02) --->"));
  EXPECT_TRUE(Logged("  SG-ICMBaddr[0x0102](1:srv1) read_status"));
  EXPECT_TRUE(Logged("  SG-ICMBaddr[0x0102][u:1,s:2](1:srv1) match!"));
}

TEST_F(IpmiMonitorTest, AFailedPositionLookUpTriesTheMacNextTime) {
  AddServer(1, "srv1", "10.0.0.11", 2, "00-11-22-33-44-02");
  // The chassis answers at slot 9, so the position look-up fails and FindByMac becomes 0xFF. On
  // srv1's next turn, two passes later, the look-up is by MAC: by=2, mode 6, unit.slot 0.0.
  AddChassis(0x0102, 9, "00-11-22-33-44-02", true);  // not where the tree says
  Start();
  Passes(2);
  EXPECT_TRUE(Logged("YR_FindConfig2(u:01,s:02) error Comp="));
  EXPECT_EQ(A(1).FindByMac, 0xFF);
  EXPECT_EQ(A(1).ICMB, 0);
  EXPECT_EQ(CountCalls("FindConfig2 2"), 0);
  Passes(2);
  EXPECT_EQ(CountCalls("FindConfig2 2 6 0.0 00-11-22-33-44-02"), 1);
  EXPECT_EQ(A(1).ICMB, 0x0102);
  EXPECT_TRUE(Logged("YR_FindConfig2 by MAC [index=1]: SrvInfo(uc3UID)[0]"));
}

TEST_F(IpmiMonitorTest, AServerFoundByMacOnlyIsLookedUpByMacAtOnce) {
  // BoxID 0xFE sends the look-up straight to the MAC, as by=2, mode 2 with 254.0. The read then
  // uses read_status 3 1 260 (0x0104).
  AddServer(1, "srv1", "10.0.0.11", 4, "00-11-22-33-44-04");
  A(1).BoxID = 0xFE;
  AddChassis(0x0104, 4, "00-11-22-33-44-04", true);
  Start();
  Passes(2);
  EXPECT_EQ(CountCalls("FindConfig2 1"), 0);
  EXPECT_EQ(CountCalls("FindConfig2 2 2 254.0 00-11-22-33-44-04"), 1);
  EXPECT_EQ(A(1).ICMB, 0x0104);
  Passes(2);
  EXPECT_EQ(CountCalls("read_status 3 1 260"), 1) << "read as a server known by MAC";
}

TEST_F(IpmiMonitorTest, AnIdentityMismatchOrAReadErrorForgetsTheAddress) {
  // A slot change, a MAC change and a read error each drop ICMB to 0. The next look-up finds it
  // again once the chassis is restored; two passes give srv1 one turn.
  AddServer(1, "srv1", "10.0.0.11", 2);
  FakeChassis& c = AddChassis(0x0102, 2, "00-11-22-33-44-02", true);
  Start();
  Passes(2);
  ASSERT_EQ(A(1).ICMB, 0x0102);
  c.slot = 3;
  Passes(2);
  EXPECT_TRUE(Logged(" ICMB(0x0102) DL_YR_GetChassisStatus unit.slot[1.2]->[1.3]?"));
  EXPECT_EQ(A(1).ICMB, 0);
  EXPECT_EQ(A(1).IpmiInfoFound, 0);
  c.slot = 2;
  Passes(2);
  ASSERT_EQ(A(1).ICMB, 0x0102);
  c.mac = "00-11-22-33-44-99";
  Passes(2);
  EXPECT_TRUE(Logged(" DL_YR_GetChassisStatus MAC is [00-11-22-33-44-02]->[00-11-22-33-44"));
  EXPECT_EQ(A(1).ICMB, 0);
  c.mac = "00-11-22-33-44-02";
  Passes(2);
  ASSERT_EQ(A(1).ICMB, 0x0102);
  world_.fail["YR_read_status"] = -9;
  Passes(2);
  EXPECT_TRUE(Logged(" ICMB(0x0102) DL_YR_GetChassisStatus error!"));
  EXPECT_EQ(A(1).ICMB, 0);
}

TEST_F(IpmiMonitorTest, AsksAPeerForItsMacAtMostEveryTenSeconds) {
  // srv1 has slot and rack 0xFF, so its MAC is asked of the peer. After it is heard, one request
  // goes to port 6000 within 12 passes, and none while RunFlag is 4.
  AddServer(1, "srv1", "10.0.0.11", 0xFF);
  A(1).rack = 0xFF;
  Start();
  Passes(2);
  EXPECT_NE(A(1).MacAskTime, 0) << "the first time only notes the time";
  EXPECT_TRUE(world_.sent.empty());
  linked::MarkHeard(S(1), static_cast<int32_t>(WallSeconds()), linked::MonoStamp());
  Passes(12);
  ASSERT_EQ(world_.sent.size(), 1u);
  EXPECT_EQ(world_.sent[0].addr, "10.0.0.11");
  EXPECT_EQ(world_.sent[0].port, 6000);
  EXPECT_EQ(world_.sent[0].msg.type, PAVYR_IPMI_REQUEST_MAC);
  char text[20];
  // The payload is read from byte 36 into a 20-byte buffer, the payload's full length.
  ReadPayloadText(world_.sent[0].msg, 36, text, sizeof text);
  EXPECT_STREQ(text, "IP=10.0.0.11");
  S(1).RunFlag = 4;
  Passes(20);
  EXPECT_EQ(world_.sent.size(), 1u) << "not asked while it powers off";
}

// ---- power-off countdown ----------------------------------------------------------

TEST_F(IpmiMonitorTest, SoftOffStartsTheCountdownThatEndsInAChassisPowerOff) {
  AddServer(1, "srv1", "10.0.0.11", 2);
  FakeChassis& c = AddChassis(0x0102, 2, "00-11-22-33-44-02", true);
  Start();
  Passes(4);
  ASSERT_EQ(A(1).IpmiState, linked::kIpmiRunning);
  // RunFlag 4 heard now, together with acpi 5, starts the countdown. The power-off command follows
  // 5 s later, with one syslog line marked ICMB, and the state then reaches kIpmiOff.
  S(1).RunFlag = 4;
  linked::MarkHeard(S(1), static_cast<int32_t>(WallSeconds()), linked::MonoStamp());
  c.acpi = 5;
  ASSERT_TRUE(PassUntil([&] { return A(1).IpmiState == linked::kIpmiOffCountdown; }, 3));
  const int64_t soft_off = WallSeconds();
  EXPECT_TRUE(Logged(" IPMI (1:srv1) shutdown done!"));
  EXPECT_TRUE(Logged(" ICMB(0x0102) (1) ACPIStatus [0000] ->[0500]"));
  ASSERT_TRUE(PassUntil([&] { return !c.power; }, 10));
  const auto offs = Times(world_.calls, "ChassisControl 0 1 258");
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(offs[0] - soft_off, 5);
  ASSERT_EQ(world_.syslog.size(), 1u);
  EXPECT_NE(world_.syslog[0].find("( Server(srv1):[IP=10.0.0.11]  [ ICMB ])"), std::string::npos)
      << world_.syslog[0];
  EXPECT_TRUE(Logged(" IPMI (1:srv1) POWER-OFF request![0102]"));
  ASSERT_TRUE(PassUntil([&] { return A(1).IpmiState == linked::kIpmiOff; }, 4));
  EXPECT_TRUE(Logged(" IPMI (1:srv1) POWER-OFF!"));
  Passes(10);
  EXPECT_LE(CountCalls("ChassisControl 0"), 2) << "no more commands once it is off";
  EXPECT_EQ(world_.syslog.size(), 1u);
}

TEST_F(IpmiMonitorTest, SoftOffWithARebootPendingIsNoCountdown) {
  AddServer(1, "srv1", "10.0.0.11", 2);
  FakeChassis& c = AddChassis(0x0102, 2, "00-11-22-33-44-02", true);
  Start();
  Passes(4);
  // RunFlag 53 with acpi 5 goes to kIpmiRestartPending, and no chassis command is sent.
  S(1).RunFlag = 53;
  c.acpi = 5;
  Passes(2);
  EXPECT_EQ(A(1).IpmiState, linked::kIpmiRestartPending);
  Passes(10);
  EXPECT_EQ(CountCalls("ChassisControl"), 0);
}

// A countdown the dispatcher started (an OFF report with an ON time from a
// server powered off by IPMI) for a server whose ICMB address was never
// found: the request is logged, but no chassis command goes to address 0.
TEST_F(IpmiMonitorTest, ACountdownWithoutAnIcmbAddressSendsNoChassisCommand) {
  AddServer(1, "srv1", "10.0.0.11", 2);  // no chassis answers for it
  A(1).PowerControl = 1;
  // The countdown is seeded directly. With ICMB 0 the syslog line marks "---" in place of ICMB.
  A(1).PowerOffTimer = 2;
  A(1).OffCountdown = 4;
  A(1).IpmiState = linked::kIpmiOffCountdown;
  Start();
  Passes(12);
  ASSERT_EQ(A(1).ICMB, 0);
  EXPECT_TRUE(Logged(" IPMI (1:srv1) POWER-OFF request![0000]"));
  EXPECT_EQ(CountCalls("ChassisControl"), 0);
  ASSERT_EQ(world_.syslog.size(), 1u);
  EXPECT_NE(world_.syslog[0].find("( Server(srv1):[IP=10.0.0.11]  [ --- ])"), std::string::npos)
      << world_.syslog[0];
}

TEST_F(IpmiMonitorTest, ChassisCommandErrorsAreLoggedAndRepeated) {
  AddServer(1, "srv1", "10.0.0.11", 2);
  FakeChassis& c = AddChassis(0x0102, 2, "00-11-22-33-44-02", true);
  // -5 is logged as 0xfffffffb. The command is repeated on srv1's turns while the failure lasts,
  // but the syslog line is written once.
  world_.fail["YR_ChassisControl"] = -5;
  Start();
  Passes(4);
  S(1).RunFlag = 4;
  c.acpi = 5;
  Passes(12);
  EXPECT_TRUE(Logged(" IPMI (1:srv1) POWER-OFF request error!(0xfffffffb.55)"));
  EXPECT_GE(CountCalls("ChassisControl 0"), 3) << "every second pass while it lasts";
  EXPECT_EQ(world_.syslog.size(), 1u) << "the syslog line once";
}

TEST_F(IpmiMonitorTest, OnlyTheMasterOrTheBladeLinkageControlsPower) {
  AddServer(1, "srv1", "10.0.0.11", 2);
  FakeChassis& c = AddChassis(0x0102, 2, "00-11-22-33-44-02", true);
  // With srv1 as master, this server sends no chassis command until the blade linkage is set, and
  // then it sends one.
  netItem.MasterIndex = 1;
  Start();
  Passes(4);
  S(1).RunFlag = 4;
  c.acpi = 5;
  Passes(12);
  EXPECT_EQ(CountCalls("ChassisControl"), 0);
  pavyr->everythingCon = kLinkageBladeConsole;
  Passes(7);
  EXPECT_EQ(CountCalls("ChassisControl 0"), 1);
}

// ---- wake-up --------------------------------------------------------------------

// srv1 (slot 2) is off with its power-on time 5 s ahead; this server has
// no controller of its own, so srv1 is woken by Wake-on-LAN only.
class IpmiWakeTest : public IpmiMonitorTest {
 protected:
  void SetUp() override {
    IpmiMonitorTest::SetUp();
    world_.has_local = false;
    A(0).BoxID = 0xFF;  // no discovery
    AddServer(1, "srv1", "10.0.0.11", 2, "00-11-22-33-44-02");
    S(1).RunFlag = 4;
    S(1).Ontime = static_cast<int32_t>(WallSeconds()) + 5;
    // WOLIP slots 0, 1 and 3 are set and slot 2 is left empty.
    snprintf(A(1).WOLIP[0], sizeof A(1).WOLIP[0], "10.0.0.255");
    snprintf(A(1).WOLIP[1], sizeof A(1).WOLIP[1], "192.168.1.255");
    snprintf(A(1).WOLIP[3], sizeof A(1).WOLIP[3], "255.255.255.255");
    Start();
  }
  // Returns the power-on time once srv1 is armed, the point every wake-up time is measured from.
  int64_t ArmedAt() {
    EXPECT_TRUE(PassUntil([&] { return A(1).IpmiState == linked::kIpmiStateWaitPowerOn; }, 4));
    return S(1).Ontime;
  }
};

TEST_F(IpmiWakeTest, FirstWakeFourteenSecondsAfterArmingThenEveryCycle) {
  const int64_t armed = ArmedAt();
  Passes(50);
  const auto t = Times(world_.wakes, "00-11-22-33-44-02");
  ASSERT_GE(t.size(), 8u);
  // The wake-ups go out 14, 15, 16 and 17 s after arming, in slot order 0 to 3, and the empty slot
  // 2 uses the broadcast address. The next cycle starts 16 s after the first.
  EXPECT_EQ(t[0] - armed, 14);
  EXPECT_EQ(world_.wakes[0], "00-11-22-33-44-02 10.0.0.255 @" + std::to_string(t[0]));
  EXPECT_EQ(world_.wakes[1], "00-11-22-33-44-02 192.168.1.255 @" + std::to_string(t[0] + 1));
  EXPECT_EQ(world_.wakes[2], "00-11-22-33-44-02 255.255.255.255 @" + std::to_string(t[0] + 2))
      << "an empty slot goes to the broadcast address";
  EXPECT_EQ(world_.wakes[3], "00-11-22-33-44-02 255.255.255.255 @" + std::to_string(t[0] + 3));
  EXPECT_EQ(t[4] - t[0], 16) << "next cycle";
  ASSERT_EQ(world_.syslog.size(), 1u);
  EXPECT_NE(world_.syslog[0].find("( Server(srv1):[IP=10.0.0.11]  [ LAN ])"), std::string::npos)
      << world_.syslog[0];
  EXPECT_TRUE(Logged(" WakeOnLAN (1:srv1) POWER-ON request![00-11-22-33-44-02][10.0.0.255]"));
  EXPECT_EQ(CountCalls("ChassisControl"), 0);
}

TEST_F(IpmiWakeTest, GivenUpAfterTheSendTime) {
  const int64_t armed = ArmedAt();
  ASSERT_TRUE(PassUntil([&] { return A(1).IpmiState == linked::kIpmiOff; }, 400));
  const int64_t gave_up = WallSeconds();
  // The wake-up is given up between 301 and 303 s after the power-on time, and Ontime is cleared.
  EXPECT_GT(gave_up - armed, 300);
  EXPECT_LE(gave_up - armed, 303);
  EXPECT_EQ(S(1).Ontime, 0);
  EXPECT_TRUE(Logged(" PowerON time["));
  const size_t wakes = world_.wakes.size();
  Passes(60);
  EXPECT_EQ(world_.wakes.size(), wakes) << "no wake-up once given up";
}

TEST_F(IpmiWakeTest, WakeOnLanErrorsAreLoggedAndTheCycleGoesOn) {
  // -6 from Wake-on-LAN is logged as 0xfffffffa, and the cycle keeps sending.
  world_.wake_result = -6;
  ArmedAt();
  Passes(35);
  EXPECT_TRUE(Logged("...YR_WakeOnLAN error 0xfffffffa."));
  EXPECT_GE(world_.wakes.size(), 8u);
}

TEST_F(IpmiWakeTest, WaitsForItsUpsToSupplyPower) {
  // srv1 is fed by SnmpList[0], which is inactive, so no wake-up is sent in 30 passes. Once it is
  // active, wake-ups follow within 16 passes.
  S(1).snmpCount = 1;
  S(1).snmp[0] = 0;
  snprintf(netItem.SnmpList[0].IpAddress, sizeof netItem.SnmpList[0].IpAddress, "10.0.0.50");
  netItem.SnmpList[0].type = 0;
  netItem.SnmpList[0].active = 0;
  ArmedAt();
  Passes(30);
  EXPECT_TRUE(world_.wakes.empty());
  netItem.SnmpList[0].active = 1;
  Passes(16);
  EXPECT_FALSE(world_.wakes.empty());
}

TEST_F(IpmiWakeTest, TwoSlotsOfOneUnitAreWokenWakeOnWaitApart) {
  for (auto& row : netItem_a.WakeTable) {
    // Every unit gets a WakeOnWait of 6. srv2 (slot 3) shares srv1's power-on time, so its first
    // wake-up comes 6 s after srv1's.
    for (auto& unit : row) unit.WakeOnWait = 6;
  }
  AddServer(2, "srv2", "10.0.0.12", 3, "00-11-22-33-44-03");
  S(2).RunFlag = 4;
  S(2).Ontime = S(1).Ontime;
  Passes(40);
  const auto t1 = Times(world_.wakes, "00-11-22-33-44-02");
  const auto t2 = Times(world_.wakes, "00-11-22-33-44-03");
  ASSERT_FALSE(t1.empty());
  ASSERT_FALSE(t2.empty());
  EXPECT_EQ(t2[0] - t1[0], 6);
  EXPECT_TRUE(Logged("....Wake wait(2:r1-u1-s3)"));
}

// With its own controller this server also powers srv1's chassis on
// (cycle steps 4-7) until it sees the power on.
TEST_F(IpmiMonitorTest, ChassisPowerOnStepsFollowTheWakeOnLanSteps) {
  AddServer(1, "srv1", "10.0.0.11", 2, "00-11-22-33-44-02");
  FakeChassis& c = AddChassis(0x0102, 2, "00-11-22-33-44-02", false);
  c.acpi = 5;
  S(1).RunFlag = 4;
  Start();
  Passes(4);  // discovery, look-up, read: power off
  ASSERT_EQ(A(1).IpmiState, linked::kIpmiOff);
  // The first power-on command fails with -1. It goes out 4 s after the first Wake-on-LAN send and
  // is repeated 1 s later, when it takes effect; the syslog then reads LAN,ICMB.
  world_.fail["YR_ChassisControl"] = -1;  // the first command does not take
  S(1).Ontime = static_cast<int32_t>(WallSeconds()) + 5;
  ASSERT_TRUE(PassUntil([&] { return A(1).IpmiState == linked::kIpmiStateWaitPowerOn; }, 4));
  const int64_t armed = S(1).Ontime;
  ASSERT_TRUE(PassUntil([&] { return CountCalls("ChassisControl 1 1 258") == 1; }, 30));
  world_.fail.clear();
  ASSERT_TRUE(PassUntil([&] { return c.power; }, 5));
  const auto wol = Times(world_.wakes, "00-11-22-33-44-02");
  const auto on = Times(world_.calls, "ChassisControl 1 1 258");
  ASSERT_EQ(wol.size(), 4u);
  EXPECT_EQ(wol[0] - armed, 14);
  EXPECT_EQ(on[0] - wol[0], 4);
  EXPECT_EQ(on[1] - on[0], 1);
  EXPECT_TRUE(Logged(" IPMI (1:srv1) POWER-ON request! by ICMBaddr[0102]"));
  EXPECT_NE(world_.syslog.back().find("[ LAN,ICMB ]"), std::string::npos);
  Passes(20);
  EXPECT_EQ(CountCalls("ChassisControl 1"), 2) << "no command once the power is seen on";
  EXPECT_EQ(A(1).IpmiState, linked::kIpmiStateWaitPowerOn) << "until the server reports again";
  // RunFlag 2 from srv1 moves it to kIpmiPoweredOn and clears Ontime.
  S(1).RunFlag = 2;
  Passes(2);
  EXPECT_EQ(A(1).IpmiState, linked::kIpmiPoweredOn);
  EXPECT_EQ(S(1).Ontime, 0);
}

}  // namespace
}  // namespace tarvex::test
