// Send-address tracking of the code-set requests: the master's address
// after three requests, back to the saved (configured) address on the next
// round, a reset after a quiet half hour, and a new master from a second
// address; driven on the virtual clock through the dispatcher as well.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "exchange_fixture.h"
#include "liveness.h"
#include "send_address_tracking.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

constexpr char kConfigured[] = "10.0.0.255";
constexpr char kMasterA[] = "10.0.0.1";
constexpr char kMasterB[] = "10.0.0.9";

struct Step {
  int32_t at;          // monotonic seconds
  const char* sender;
  const char* switch_to;  // nullptr: no switch
};

void Feed(NetItemSendIpTrack& r, const std::vector<Step>& steps, const char* what) {
  std::string send_ip = kConfigured;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const TrackingStep out = TrackSendAddress(r, s.sender, s.at, send_ip, -1);
    if (s.switch_to == nullptr) {
      EXPECT_FALSE(out.switched()) << what << " step " << i;
      continue;
    }
    EXPECT_TRUE(out.switched()) << what << " step " << i;
    EXPECT_EQ(out.send_ip, s.switch_to) << what << " step " << i;
    send_ip = out.send_ip;
  }
}

TEST(SendAddressTracking, ThirdRequestSwitchesAndTheNextRoundReturns) {
  NetItemSendIpTrack r{};
  Feed(r,
      {{100, kMasterA, nullptr},
       {110, kMasterA, nullptr},   // within 30 s of SET: only noted
       {140, kMasterA, kMasterA},  // third request after the quiet time
       {150, kMasterA, nullptr},
       {190, kMasterA, nullptr},
       {230, kMasterA, kConfigured}},
      "toggle");
  EXPECT_STREQ(r.SavedSendIp, kConfigured);
  EXPECT_EQ(r.Changed, 0);
}

TEST(SendAddressTracking, QuietHalfHourResetsTheCount) {
  NetItemSendIpTrack r{};
  Feed(r,
      {{100, kMasterA, nullptr},
       {2000, kMasterA, nullptr},  // second request, 1900 s after SET: reset
       {2040, kMasterA, nullptr},
       {2080, kMasterA, nullptr},
       {2120, kMasterA, kMasterA}},  // the third since the reset
      "reset");
}

// Every request counts, whoever sends it; the second address becomes the
// master once it asked more than three times within 300 s while the
// tracked one has been quiet for 180 s.
TEST(SendAddressTracking, SecondAddressTakesOverOnceTheFirstIsQuiet) {
  NetItemSendIpTrack r{};
  Feed(r,
      {{100, kMasterA, nullptr},
       {200, kMasterB, nullptr},  // becomes the second candidate
       {260, kMasterB, nullptr},
       {300, kMasterB, nullptr},
       {320, kMasterB, kMasterB}},
      "master change");
  EXPECT_STREQ(r.TrackIp, kMasterB);
  EXPECT_EQ(r.Changed, 1);
}

TEST(SendAddressTracking, SecondAddressWaitsWhileTheFirstIsHeard) {
  NetItemSendIpTrack r{};
  Feed(r,
      {{100, kMasterA, nullptr},
       {200, kMasterB, nullptr},
       {260, kMasterB, nullptr},
       {300, kMasterB, nullptr},
       {310, kMasterA, kMasterA},  // A asks again (and, counted, switches)
       {320, kMasterB, nullptr}},  // A heard 10 s ago: no master change
      "A still heard");
  NetItemSendIpTrack q{};
  Feed(q, {{100, kMasterA, nullptr}, {200, kMasterB, nullptr}, {260, kMasterB, nullptr},
           {300, kMasterB, nullptr}},
       "setup");
  // Record 0 heard 20 s before: the subordinate receiver's extra condition.
  const TrackingStep out = TrackSendAddress(q, kMasterB, 320, kConfigured, 300);
  EXPECT_FALSE(out.switched()) << "the subordinate receiver's extra condition";
}

TEST(SendAddressTracking, OverlongSenderIsNotTracked) {
  NetItemSendIpTrack r{};
  const std::string long_text(40, '1');
  EXPECT_FALSE(TrackSendAddress(r, long_text, 100, kConfigured, -1).switched());
  EXPECT_STREQ(r.TrackIp, "");
}

// Through the dispatcher: a linked terminal hearing code-set requests that
// name the master's record switches its send address and the console's.
class TrackingDispatchTest : public ExchangeTest {};

TEST_F(TrackingDispatchTest, DispatcherSwitchesSendIpAndConsoleAddress) {
  Servers({1, 2}, 1);
  netItem.MasterIndex = 0;
  clock.Advance(1'000'000);
  auto request = [&] {
    return Dispatch(From(0, PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_CODE_SET_REQUEST), kMasterA);
  };
  EXPECT_EQ(request(), 1);
  clock.Advance(40'000);
  request();
  clock.SetWall(kWall - 86400);  // a wall-clock step changes nothing
  clock.Advance(40'000);
  EXPECT_STREQ(pavyr->SendIp, kConfigured);
  request();
  EXPECT_STREQ(pavyr->SendIp, kMasterA);
  EXPECT_EQ(pavyr->ConsoleAddr.sin_addr.s_addr, inet_addr(kMasterA));
  EXPECT_TRUE(record.Frames().empty());
  EXPECT_EQ(netItem.ServerList[0].lastHeard, 0) << "tracking is not a report";
}

}  // namespace
}  // namespace tarvex::test
