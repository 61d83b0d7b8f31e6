// The tarvexd command line as a program: forms, exit codes, printed texts,
// and the -downrequest datagram captured byte for byte on a UDP socket.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_runner.h"
#include "temp_root.h"

namespace {

using tarvex::test::RunProgram;
using tarvex::test::RunResult;
using tarvex::test::TarvexdPath;
using tarvex::test::TempRoot;

// The program runs with TarvexdPath() as argv[0], the path the usage text is expected to show.
RunResult Tarvexd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TarvexdPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

TEST(CommandLineProgram, UsageVersionAndConversionForms) {
  TempRoot root;
  const std::string usage = "Usage: " + TarvexdPath() + " -{status|start|stop}\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Every form exits 0; option words are compared case-sensitively, and a downrequest without any
  // code word falls to usage.
  const Case cases[] = {
      {{}, usage},
      {{"-bogus"}, usage},
      {{"-Version"}, usage},
      {{"-version", "extra"}, usage},
      {{"-start", "a", "b"}, usage},
      {{"-downrequest", "ShutdownOff", "127.0.0.1"}, usage},
      {{"-version"}, "TOLVEX/YR service version=03.434\n"},
      {{"-fconv2"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    RunResult r = Tarvexd(c.args);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, c.out);
  }
  // -fconv2 writes only to the job log; -version to the main log.
  EXPECT_NE(root.Read("orvjob.log").find("tarvexd arg(1)=fconv2"), std::string::npos);
  EXPECT_EQ(root.Read("tarvexd.log").find("fconv2"), std::string::npos);
  EXPECT_NE(root.Read("tarvexd.log").find("tarvexd arg(1)=version end"), std::string::npos);
}

// A UDP socket on 127.0.0.1 with a port the command may use (1..32767).
struct ConsoleSocket {
  int fd = -1;
  int port = 0;
  ConsoleSocket() {
    std::mt19937 rng(static_cast<unsigned>(getpid()));
    for (int i = 0; i < 200 && port == 0; ++i) {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // rng() % 12000 gives 0..11999, so candidates run 20000..31999, inside the command's range;
      // seeding with the pid makes concurrent runs likely to try different ports.
      const int candidate = 20000 + static_cast<int>(rng() % 12000);
      a.sin_port = htons(static_cast<uint16_t>(candidate));
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port = candidate;
      } else {
        // A failed bind closes the socket and leaves port 0, which the test reads as failure after
        // 200 tries.
        close(fd);
        fd = -1;
      }
    }
  }
  ~ConsoleSocket() {
    if (fd >= 0) close(fd);
  }
  std::string ReceiveHex(int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // Nothing within the timeout gives an empty string, the same text a case with no datagram
    // expects.
    if (poll(&p, 1, timeout_ms) != 1) return "";
    uint8_t buf[128];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    std::string s;
    char two[3];
    // Each byte becomes two lowercase hex digits; a failed recv returns -1, which leaves the
    // string empty.
    for (ssize_t i = 0; i < n; ++i) {
      snprintf(two, sizeof two, "%02x", buf[i]);
      s += two;
    }
    return s;
  }
};

TEST(CommandLineProgram, DownRequestDatagramBytes) {
  TempRoot root;
  ConsoleSocket console;
  ASSERT_NE(console.port, 0);
  // Pointing SendPort at the bound socket makes the command send its datagram here.
  root.Write("data/config.vsk", "[Vesk]\nSendPort=" + std::to_string(console.port) + "\n");
  const std::string zero16 = "00000000000000000000000000000000";
  struct Case {
    std::vector<std::string> args;
    std::string hex;  // expected datagram; "" = none sent
    std::string err;
  };
  // Each expected datagram is 56 bytes: a 16-byte code field, a 16-byte server field, two 4-byte
  // words and 16 zero bytes; only the second word differs between ShutdownOff and ShutdownReboot.
  // The result text goes to stderr, and a wrong-case mode or an unusable address gives invalid_arg
  // and sends nothing.
  const Case cases[] = {
      // One code word: that word alone (cut to 15 characters).
      {{"ShutdownOff", "127.0.0.1", "srv1", "Kestavin-code-long"},
       "4b6573746176696e2d636f64652d6c00" "73727631000000000000000000000000"
       "5a000000" "e1000000" + zero16,
       "PSR_success\n"},
      // Three code words joined with single blanks.
      {{"ShutdownReboot", "127.0.0.1", "node-b", "ab", "cd", "ef"},
       "61622063642065660000000000000000" "6e6f64652d6200000000000000000000"
       "5a000000" "e0000000" + zero16,
       "PSR_success\n"},
      // A fourth word is ignored.
      {{"ShutdownOff", "127.0.0.1", "node-b", "ab", "cd", "ef", "gh"},
       "61622063642065660000000000000000" "6e6f64652d6200000000000000000000"
       "5a000000" "e1000000" + zero16,
       "PSR_success\n"},
      {{"shutdownoff", "127.0.0.1", "srv1", "code"}, "", "PSR_error:invalid_arg\n"},
      {{"ShutdownOff", "999.0.0.1", "srv1", "code"}, "", "PSR_error:invalid_arg\n"},
      {{"ShutdownOff", "no-such-address", "srv1", "code"}, "", "PSR_error:invalid_arg\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
    std::vector<std::string> args = {"-downrequest"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = Tarvexd(args);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    // A case expecting nothing waits only 200 ms; one expecting a datagram allows 2000.
    EXPECT_EQ(console.ReceiveHex(c.hex.empty() ? 200 : 2000), c.hex);
  }
  const std::string job = root.Read("orvjob.log");
  EXPECT_NE(job.find("tarvexd arg(1)=downrequest"), std::string::npos);
  EXPECT_NE(job.find(" [PSR] normal end"), std::string::npos);
}

// SendPort 40000 is outside 1..32767, so the command uses 6000, as the job log shows.
TEST(CommandLineProgram, DownRequestPortOutsideItsRangeGives6000) {
  TempRoot root;
  root.Write("data/config.vsk", "[Vesk]\nSendPort=40000\n");
  RunResult r = Tarvexd({"-downrequest", "ShutdownOff", "127.0.0.1", "s", "c"});
  EXPECT_EQ(r.err, "PSR_success\n");
  EXPECT_NE(root.Read("orvjob.log").find("port=6000"), std::string::npos);
}

}  // namespace
