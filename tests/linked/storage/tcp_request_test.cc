// The TCP request helper against the stand-in controller's fault modes:
// the result, the error word (set by a failed send or receive, left as it
// was by a failed connection), the log line, that the socket is closed, and
// that a peer that goes away never raises SIGPIPE.
#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "daemon_log.h"
#include "storage_fixture.h"
#include "wait_and_count.h"

namespace tarvex::test {
namespace {

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

class TcpRequestTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    netItem.StorageBlock.debugmode = 1;  // the failure lines are logged from level 1
    controllers = StartControllers(1);
    ASSERT_EQ(controllers.size(), 1u);
  }
  ZenthoraStandin& c() { return *controllers.front(); }
  int Exchange(uint8_t* reply, int* error) {
    const auto cmd = linked::EncodeZenthoraCommand(linked::kZenthoraStatusQuery);
    return SendRecvPavPcTcpData(cmd.data(), 4, reply, 20, c().address().c_str(), c().port(),
                                error);
  }
  std::vector<std::unique_ptr<ZenthoraStandin>> controllers;
};

TEST_F(TcpRequestTest, EveryFaultModeGivesItsResultErrorAndLine) {
  constexpr int kUntouched = 12345;
  struct Case {
    const char* name;
    ZenthoraFault fault;
    int result;
    int error;
    const char* line;
  } const cases[] = {
      {"good", ZenthoraFault::kNone, 1, kUntouched, " tcp send start...[0]"},
      {"bad check is the caller's business", ZenthoraFault::kBadCheck, 1, kUntouched, nullptr},
      {"refused: the word is left as it was", ZenthoraFault::kRefuse, 0, kUntouched,
       " tcp connect error...[111]"},
      {"closed at once", ZenthoraFault::kCloseAtOnce, 0, ECONNRESET, " tcp recv error"},
      {"never answers", ZenthoraFault::kNeverAnswer, 0, ETIMEDOUT, " tcp recv error 2...[110]"},
      {"19 of 20 bytes", ZenthoraFault::kShortReply, 0, EPROTO, " tcp recv error 3...[71]"},
      {"two segments", ZenthoraFault::kTwoSegments, 0, EPROTO, " tcp recv error 3...[71]"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c().SetFault(k.fault);
    const int before = OpenDescriptors();
    uint8_t reply[20];
    memset(reply, 0xEE, sizeof reply);
    int error = kUntouched;
    EXPECT_EQ(Exchange(reply, &error), k.result);
    EXPECT_EQ(error, k.error);
    // The stand-in closes its side a moment later; ours is closed already.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == before; }, 2000, 10))
        << "the socket is closed on every path";
    if (k.line != nullptr) {
      EXPECT_NE(Log().find(k.line), std::string::npos) << k.line;
    }
    if (k.result == 1) {
      EXPECT_EQ(reply[17], 0x30);
    } else {
      EXPECT_EQ(reply[0], 0xEE) << "a failed exchange leaves the reply buffer alone";
    }
  }
}

TEST_F(TcpRequestTest, AClosedPeerNeverRaisesSigpipe) {
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // SIGPIPE would end this process
  c().SetFault(ZenthoraFault::kCloseAtOnce);
  for (int i = 0; i < 30; ++i) {
    uint8_t reply[20];
    int error = 0;
    EXPECT_EQ(Exchange(reply, &error), 0);
  }
  // A longer request gives the send itself a chance to meet the reset.
  std::vector<uint8_t> big(daemon::kTcpBufferMax, 0x01);
  uint8_t reply[20];
  int error = 0;
  EXPECT_EQ(SendRecvPavPcTcpData(big.data(), static_cast<int>(big.size()), reply, 20,
                                 c().address().c_str(), c().port(), &error),
            0);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(TcpRequestTest, ARefusedConnectionGivesUpAtOnce) {
  c().SetFault(ZenthoraFault::kRefuse);
  daemon::TcpTimeouts t;
  t.connect_deadline_ms = 45000;  // the deadline is for time-outs only
  daemon::SetTcpTimeouts(t);
  uint8_t reply[20];
  int error = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Exchange(reply, &error), 0);
  EXPECT_NE(Log().find(" tcp connect error...[111]"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(clock.now_ms(), 0) << "no wait was made";
}

TEST_F(TcpRequestTest, HostNamesAreLookedUpAndBadOnesFailWithoutALine) {
  // "localhost" resolves to 127.0.0.1, where this stand-in does not listen:
  // the look-up worked when the connection is refused rather than failed.
  uint8_t reply[20];
  int error = 0;
  const auto cmd = linked::EncodeZenthoraCommand(linked::kZenthoraStatusQuery);
  EXPECT_EQ(SendRecvPavPcTcpData(cmd.data(), 4, reply, 20, "localhost", 1, &error), 0);
  EXPECT_EQ(CountOf(Log(), " tcp connect error...[111]"), 1);

  const std::string log_before = Log();
  error = 0;
  EXPECT_EQ(SendRecvPavPcTcpData(cmd.data(), 4, reply, 20, "no-such-host.invalid", 6001, &error),
            0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(CountOf(Log(), "tcp connect error"), CountOf(log_before, "tcp connect error"));

  // An address text of 300 characters is refused, not read past.
  const std::string long_host(300, 'a');
  EXPECT_EQ(ConnectTcpSrv(long_host.c_str(), 6001), -1);
  EXPECT_EQ(ConnectTcpSrv(nullptr, 6001), -1);
}

TEST_F(TcpRequestTest, BuffersAboveTheLimitAreRefused) {
  uint8_t big[600] = {};
  int error = 0;
  EXPECT_EQ(SendRecvPavPcTcpData(big, 600, big, 20, c().address().c_str(), c().port(), &error), 0);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(SendRecvPavPcTcpData(big, 4, big, 513, c().address().c_str(), c().port(), &error), 0);
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(c().connections(), 0);
}

TEST(TcpConnectRetry, OnlyATimeOutBeforeTheDeadlineIsRetried) {
  struct Case {
    int error;
    int64_t elapsed_ms;
    bool retry;
  } const cases[] = {
      {ETIMEDOUT, 0, true},        {ETIMEDOUT, 44999, true},    {ETIMEDOUT, 45000, false},
      {ECONNREFUSED, 0, false},    {EHOSTUNREACH, 0, false},    {EINTR, 10, false},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(daemon::RetryConnect(k.error, k.elapsed_ms, 45000), k.retry)
        << k.error << " after " << k.elapsed_ms;
  }
}

TEST_F(TcpRequestTest, WithoutDebugTheFailuresAreNotLogged) {
  netItem.StorageBlock.debugmode = 0;
  c().SetFault(ZenthoraFault::kShortReply);
  uint8_t reply[20];
  int error = 0;
  EXPECT_EQ(Exchange(reply, &error), 0);
  EXPECT_EQ(error, EPROTO);
  EXPECT_EQ(Log().find("tcp recv error"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
