// Power-off roads that start with a request, on real daemons:
// - a management console sends the OFF command (`tarvexd -downrequest
//   ShutdownOff`) to every server of the set: the whole set goes down and
//   the master switches its UPS off last;
// - a local program asks for a server shutdown through the client request
//   library: that server takes it as an accepted shutdown (67), runs its
//   jobs and reports itself off; the master then switches the UPS that
//   feeds it alone; the others stay up. Then the
//   same on a server that shares its UPS with the master: it goes down,
//   and the shared UPS is not switched while the master runs on it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "roads_fixture.h"

namespace tarvex::rig::roads {
namespace {

const std::vector<std::string> kAll = {"srva", "srvb", "srvc"};

TEST(RequestRoad, ConsoleOffToEveryServerTakesTheSetDownAndTheMasterSwitchesItsUpsLast) {
  const auto t_start = RigClock::now();
  Rig rig(RoadOptions({}));
  std::string why;
  RigServer* master = StartSettled(rig, &why);
  ASSERT_NE(master, nullptr) << why;
  const std::string master_address = master->address();
  const auto t_up = RigClock::now();

  // The console's OFF command, from the bridge's side of the network.
  const size_t mark = rig.observer().Mark();
  for (const std::string& name : kAll) {
    RigServer& s = rig.server(name);
    const test::RunResult r = rig.BridgeExec(
        {test::TarvexdPath(), "-downrequest", "ShutdownOff", s.address(), name, kCode});
    ASSERT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "PSR_success\n");
    const auto f = rig.observer().WaitFor(And(Request(PAVYR_M_OFF), To(s.address())), seconds(5), mark);
    ASSERT_TRUE(f) << name << "\n" << rig.observer().Dump(mark);
    EXPECT_STREQ(f->msg.name, name.c_str());
    EXPECT_STREQ(f->msg.code, kCode);
  }
  RigClock::time_point t_card{};
  const auto at = WaitShutdowns(rig, kAll, 180000, [&] {
    if (t_card == RigClock::time_point{} && !Untouched(rig.card(0))) t_card = RigClock::now();
    return t_card != RigClock::time_point{};
  });
  for (size_t i = 0; i < kAll.size(); ++i) ASSERT_TRUE(at[i]) << kAll[i] << "\n" << Explain(rig, mark);
  ASSERT_FALSE(Untouched(rig.card(0))) << Explain(rig, mark);
  // No ON time anywhere: the card is switched off, after every other
  // server has shut down.
  EXPECT_EQ(CardNumber(rig.card(0), kUpsOff), 3) << Explain(rig, mark);
  EXPECT_EQ(CardNumber(rig.card(0), kUpsSleep), 1);
  EXPECT_EQ(CardNumber(rig.card(0), kConserveBattery), 1);
  for (size_t i = 0; i < kAll.size(); ++i) {
    if (rig.server(kAll[i]).address() == master_address) continue;
    EXPECT_LT(*at[i], t_card) << kAll[i] << " was still up when the card went off";
  }
  std::this_thread::sleep_for(seconds(3));
  for (const std::string& name : kAll) {
    RigServer& s = rig.server(name);
    ExpectShutDownOnce(s, false);
    EXPECT_EQ(SyslogCount(s, "[YR_SLOG_SRV_SHUTDOWN]"), 1) << name;
  }
  EXPECT_EQ(rig.observer().Count(Request(PAVYR_M_POWER_FAIL_OFF), mark), 0u);
  std::printf("console road:");
  for (size_t i = 0; i < kAll.size(); ++i) {
    std::printf(" %s down %.1f s;", kAll[i].c_str(), Seconds(*at[i] - t_up));
  }
  std::printf(" card off %.1f s; whole road %.0f s\n", Seconds(t_card - t_up),
              Seconds(RigClock::now() - t_start));
}

// srvb and srvc link the cluster manager's API (the stand-in library), so
// their request file takes a server shutdown.
RigOptions ClusterClients() {
  RoadShape shape;
  shape.own_card_for_c = true;
  shape.config = {{}, {{"PavHuxSw", "1"}}, {{"PavHuxSw", "1"}}};
  RigOptions o = RoadOptions(shape);
  for (int i : {1, 2}) {
    o.servers[static_cast<size_t>(i)].env = {std::string("TARVEX_CLUSTER_LIB=") + HUX_STANDIN_PATH};
  }
  return o;
}

TEST(RequestRoad, LocalProgramsRequestTakesItsServerDownAndOnlyTheUpsItAloneUses) {
  const auto t_start = RigClock::now();
  Rig rig(ClusterClients());
  ASSERT_TRUE(rig.ok()) << rig.error();
  ASSERT_TRUE(rig.StartAll()) << rig.error();
  const std::string master_address = WaitMaster(rig);
  ASSERT_EQ(master_address, rig.server("srva").address()) << rig.observer().Dump();
  RigServer& master = rig.server("srva");
  ASSERT_TRUE(WaitSettled(rig, master)) << Explain(rig);
  RigServer& c = rig.server("srvc");
  RigServer& b = rig.server("srvb");

  // srvc, fed by ups2 alone.
  size_t mark = rig.observer().Mark();
  auto t0 = RigClock::now();
  test::RunResult r = c.Exec({ROADS_CLIENT_PATH, "2"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err << "\n" << LogTail(c);
  const auto c_down = WaitShutdowns(rig, {"srvc"}, 150000, [&] { return !Untouched(rig.card(1)); });
  ASSERT_TRUE(c_down[0]) << Explain(rig, mark);
  ASSERT_FALSE(Untouched(rig.card(1))) << Explain(rig, mark);
  const auto t_c_card = RigClock::now();
  // srvc ran its jobs and reported itself off (4); the master took that
  // as its order to switch srvc's own UPS.
  EXPECT_GE(rig.observer().Count(And(MessageFrom(c.address()), MessageOfType(PAVYR_POWEROFF_REQUEST)),
                                 mark),
            1u)
      << Explain(rig, mark);
  EXPECT_NE(master.Log().find(" YRserver Action: Server(2)[srvc] <0x04>"), std::string::npos)
      << Explain(rig, mark);
  EXPECT_EQ(CardNumber(rig.card(1), kUpsOff), 3) << Explain(rig, mark);
  EXPECT_TRUE(Untouched(rig.card(0))) << "the UPS of the running servers was switched";
  EXPECT_TRUE(c.Exists(kNormalJobMarker));
  EXPECT_TRUE(master.ShutdownCommands().empty());
  EXPECT_TRUE(b.ShutdownCommands().empty());
  EXPECT_EQ(rig.observer().Count(And(Request(-1), To(b.address())), mark), 0u);
  const double c_secs = Seconds(*c_down[0] - t0), c_card_secs = Seconds(t_c_card - t0);

  // srvb, which shares ups1 with the master.
  mark = rig.observer().Mark();
  t0 = RigClock::now();
  r = b.Exec({ROADS_CLIENT_PATH, "2"});
  ASSERT_EQ(r.rc, 0) << r.out << r.err << "\n" << LogTail(b);
  const auto b_down = WaitShutdowns(rig, {"srvb"}, 150000);
  ASSERT_TRUE(b_down[0]) << Explain(rig, mark);
  // The master leaves ups1 alone while it runs on it itself: srvb's off
  // report is not taken up (srvc's was within about 15 s).
  std::this_thread::sleep_for(seconds(25));
  EXPECT_EQ(master.Log().find(" YRserver Action: Server(1)[srvb] <0x04>"), std::string::npos)
      << Explain(rig, mark);
  EXPECT_TRUE(Untouched(rig.card(0))) << Explain(rig, mark);
  EXPECT_TRUE(master.ShutdownCommands().empty());
  EXPECT_EQ(master.DaemonPids().size(), 1u);
  for (RigServer* s : {&b, &c}) {
    EXPECT_EQ(s->ShutdownCommands(), std::vector<std::string>{"shutdown -h now"}) << s->name();
    EXPECT_EQ(SyslogCount(*s, "[YR_SLOG_CL_SHUTDOWN_S_END]"), 1) << s->name();
  }
  std::printf("local request road: srvc down %.1f s, ups2 off %.1f s after its request; srvb down "
              "%.1f s after its; whole road %.0f s\n",
              c_secs, c_card_secs, Seconds(*b_down[0] - t0), Seconds(RigClock::now() - t_start));
}

}  // namespace
}  // namespace tarvex::rig::roads
