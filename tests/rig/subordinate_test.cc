// Subordinate mode on real daemons: servers installed with the subordinate
// edition only (no UPS library build, no linked-set marker) take no part in
// any election; the rig's injector plays the management console. A server
// learns the console group's code and send address once, from the
// console's code-set; a later code-set goes to the send-address tracking; a
// code-set whose address text is not a dotted IPv4 address is refused; and
// the group's reboot, off, power-fail-off and power-off requests are obeyed:
// the status goes to the learnt send address and the OS shutdown is run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "linked_control.h"
#include "rig.h"
#include "wait_and_count.h"

namespace tarvex::rig {
namespace {

constexpr char kConsoleCode[] = "consCode";

using Ms = std::chrono::milliseconds;

long long MsSince(RigClock::time_point t0) {
  return std::chrono::duration_cast<Ms>(RigClock::now() - t0).count();
}

// Servers with the subordinate edition only; the tree holds nothing, the
// daemon adds its default option group.
RigOptions SubordinateSet(const std::vector<std::string>& names) {
  RigOptions o;
  for (const std::string& n : names) {
    o.servers.push_back({n, kNotInTree, {{"SleepTime", "1"}}, {}, {}});
  }
  o.ups_library = false;
  o.yrl_edition = false;
  o.tree = "[\\]\nreport_wait=1\n";
  return o;
}

NetItemMessage Request(const char* code, const std::string& name, int32_t sub,
                       const char* value = "") {
  NetItemMessage m = MakeNetItemMessage(code, name.c_str(), PAVYR_SNMP_REQUEST_ACTION, sub);
  memcpy(m.value, value, strnlen(value, sizeof m.value));
  return m;
}

// A status report of `server` to the console (the injector) with the
// console's code, of the given type.
FramePredicate ReportToConsole(const RigServer& server, int32_t type) {
  const std::string from = server.address();
  return [from, type](const Frame& f) {
    return f.is_message && f.src == from && f.dst == kInjectorAddress && f.msg.type == type &&
           strcmp(f.msg.code, kConsoleCode) == 0;
  };
}

std::string TreeSendIp(const RigServer& s) {
  const std::string tree = s.Read("data/yr_e_net.ini");
  const size_t at = tree.find("\nSendIp=");
  return at == std::string::npos ? "" : tree.substr(at + 8, tree.find('\n', at + 8) - at - 8);
}

TEST(RigSubordinate, CodeLearntOnceLaterCodeSetsTrackedBadAddressesRefused) {
  Rig rig(SubordinateSet({"suba"}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  RigServer& s = rig.server(0);
  Observer& wire = rig.observer();
  Injector& console = rig.injector();
  const auto t0 = RigClock::now();

  // Before any code-set its reports go to everybody with the default code.
  auto first = wire.WaitFor(
      [&](const Frame& f) { return f.is_message && f.src == s.address(); }, 30s);
  ASSERT_TRUE(first) << wire.Dump();
  EXPECT_EQ(first->dst, kLimitedBroadcast);
  EXPECT_STREQ(first->msg.code, kSubordinateDefaultCode);

  // Address texts that are not a dotted IPv4 address would be written into
  // the tree: refused, and the code is not learnt from them.
  struct Bad {
    const char* text;
    const char* logged;
  };
  const Bad bad[] = {{"10.77.0.2\nx=1", "address [10.77.0.2?x=1] refused"},
                     {"console", "address [console] refused"},
                     {"10.77.0.2 ", "address [10.77.0.2 ] refused"}};
  for (const Bad& b : bad) {
    ASSERT_TRUE(console.Send(Request(kConsoleCode, "suba", PAVYR_M_CODE_SET_REQUEST, b.text),
                             s.address()));
    EXPECT_TRUE(s.WaitForLog(b.logged, 20000)) << b.logged << "\n" << s.Log();
  }
  EXPECT_EQ(TreeSendIp(s), kLimitedBroadcast);
  EXPECT_EQ(s.Log().find("SendIp Change!"), std::string::npos);

  // The console's code-set: code and send address learnt.
  ASSERT_TRUE(console.Send(
      Request(kConsoleCode, "suba", PAVYR_M_CODE_SET_REQUEST, kInjectorAddress), s.address()));
  ASSERT_TRUE(s.WaitForLog("SendIp Change! [255.255.255.255] -> [10.77.0.2]", 20000)) << s.Log();
  const auto learnt = RigClock::now();
  EXPECT_TRUE(test::WaitFor([&] { return TreeSendIp(s) == kInjectorAddress; }, 10000))
      << TreeSendIp(s);
  std::printf("refusals and learning took %lld ms\n", MsSince(t0));

  // Once learnt, neither another group's code-set nor the console's own
  // with another address text learns anything again.
  ASSERT_TRUE(console.Send(Request("otherCode", "suba", PAVYR_M_CODE_SET_REQUEST, "10.77.0.99"),
                           s.address()));
  ASSERT_TRUE(console.Send(
      Request(kConsoleCode, "suba", PAVYR_M_CODE_SET_REQUEST, "10.77.0.99"), s.address()));

  // A code-set from a second address goes to the tracking, which notes it
  // as a candidate master once the quiet time after learning has passed.
  std::unique_ptr<Injector> second = rig.AddInjector("10.77.0.3");
  ASSERT_TRUE(second && second->ok());
  std::this_thread::sleep_until(learnt + 32s);
  ASSERT_TRUE(second->Send(
      Request(kConsoleCode, "suba", PAVYR_M_CODE_SET_REQUEST, "10.77.0.3"), s.address()));
  ASSERT_TRUE(s.WaitForLog("](0)->[10.77.0.3](", 20000)) << s.Log();
  EXPECT_NE(s.Log().find(" new sub-Master"), std::string::npos);

  // The next report still goes to the learnt address with the learnt code.
  const size_t mark = wire.Mark();
  ASSERT_TRUE(console.Send(Request(kConsoleCode, "suba", PAVYR_M_POWER_OFF), s.address()));
  EXPECT_TRUE(wire.WaitFor(ReportToConsole(s, PAVYR_M_POWER_OFF), 20s, mark)) << wire.Dump(mark);
  const std::string log = s.Log();
  EXPECT_EQ(test::CountOf(log, "SendIp Change!"), 1) << log;
  EXPECT_EQ(TreeSendIp(s), kInjectorAddress);
  const auto elsewhere = [&](const Frame& f) {
    return f.src == s.address() && f.dst != kInjectorAddress;
  };
  EXPECT_EQ(wire.Count(elsewhere, mark), 0u) << wire.Dump(mark);
  std::printf("whole road %lld ms\n", MsSince(t0));
}

// The group's requests: a reboot (0xE0), a power-fail power-off (0x31) and
// a power-off (0x32) followed by the console's off (0xE1), one server each.
// Each status goes to the console; the reboot and the power-fail run the OS
// shutdown at once, the power-off waits pending until the off arrives.
TEST(RigSubordinate, GroupRequestsAreObeyed) {
  Rig rig(SubordinateSet({"sube", "subp", "subo"}));
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  Observer& wire = rig.observer();
  Injector& console = rig.injector();
  RigServer& reboot = rig.server("sube");
  RigServer& fail = rig.server("subp");
  RigServer& off = rig.server("subo");
  for (int i = 0; i < 3; ++i) {
    RigServer& s = rig.server(i);
    ASSERT_TRUE(console.Send(
        Request(kConsoleCode, s.name(), PAVYR_M_CODE_SET_REQUEST, kInjectorAddress), s.address()));
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(rig.server(i).WaitForLog("SendIp Change!", 20000)) << rig.server(i).Log();
  }
  const auto t0 = RigClock::now();
  const size_t mark = wire.Mark();
  ASSERT_TRUE(console.Send(Request(kConsoleCode, "sube", PAVYR_M_REBOOT), reboot.address()));
  ASSERT_TRUE(console.Send(Request(kConsoleCode, "subp", PAVYR_M_POWER_FAIL_OFF), fail.address()));
  ASSERT_TRUE(console.Send(Request(kConsoleCode, "subo", PAVYR_M_POWER_OFF), off.address()));

  EXPECT_TRUE(wire.WaitFor(ReportToConsole(reboot, PAVYR_M_REBOOT), 20s, mark)) << wire.Dump(mark);
  EXPECT_TRUE(wire.WaitFor(ReportToConsole(fail, PAVYR_M_POWER_FAIL_OFF), 20s, mark))
      << wire.Dump(mark);
  EXPECT_TRUE(wire.WaitFor(ReportToConsole(off, PAVYR_M_POWER_OFF), 20s, mark)) << wire.Dump(mark);
  EXPECT_TRUE(reboot.WaitForLog("->[PAVYR_M_REBOOT]", 20000));
  EXPECT_TRUE(fail.WaitForLog("->[PAVYR_M_POWER_FAIL_OFF]", 20000));
  EXPECT_TRUE(off.WaitForLog("->[PAVYR_M_POWER_OFF]", 20000));

  // The power-off alone leaves the server pending for the console's order.
  EXPECT_TRUE(wire.WaitFor(ReportToConsole(off, kRunFlagPending), 90s, mark))
      << wire.Dump(mark) << off.Log();
  EXPECT_TRUE(off.ShutdownCommands().empty());
  std::printf("power-off pending after %lld ms\n", MsSince(t0));
  const size_t off_mark = wire.Mark();
  ASSERT_TRUE(console.Send(Request(kConsoleCode, "subo", PAVYR_M_OFF), off.address()));
  EXPECT_TRUE(off.WaitForLog("->[PAVYR_M_OFF]", 20000)) << off.Log();

  struct Expect {
    RigServer& server;
    const char* command;
  };
  const Expect expect[] = {{fail, "shutdown -h now"}, {off, "shutdown -h now"},
                           {reboot, "shutdown -r now"}};
  for (const Expect& e : expect) {
    // The reboot waits 30 s before its command, the console's requests 11 s.
    EXPECT_TRUE(test::WaitFor([&] { return !e.server.ShutdownCommands().empty(); }, 120000))
        << e.server.name() << "\n" << e.server.Log();
    EXPECT_EQ(e.server.ShutdownCommands(), std::vector<std::string>{e.command}) << e.server.name();
    std::printf("%s: [%s] recorded after %lld ms\n", e.server.name().c_str(), e.command,
                MsSince(t0));
  }
  // Going down, the servers say so to the console.
  EXPECT_TRUE(wire.WaitFor(ReportToConsole(fail, PAVYR_POWEROFF_REQUEST), 5s, mark));
  EXPECT_TRUE(wire.WaitFor(ReportToConsole(off, PAVYR_POWEROFF_REQUEST), 5s, off_mark));
  EXPECT_TRUE(wire.WaitFor(ReportToConsole(reboot, kRunFlagPendingReboot), 5s, mark));
}


}  // namespace
}  // namespace tarvex::rig
