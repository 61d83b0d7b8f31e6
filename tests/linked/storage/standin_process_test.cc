// The stand-in controller as its own process bound to one address, as a
// rig runs it: it announces itself, answers the daemon's TCP helper, keeps
// its journal file, and ends on SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "storage_fixture.h"
#include "wait_and_count.h"

extern char** environ;

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// One stand-in process; killed and reaped on scope exit.
class StandinProcess {
 public:
  StandinProcess(const std::string& address, int port, const std::string& journal,
                 const std::vector<std::string>& extra = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {ZENTHORA_STANDIN_PATH, "--address", address,  "--port",
                                     std::to_string(port),  "--journal", journal};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // The first line: "ready <address> <port>", or nothing when it failed.
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') first_line_ += c;
    close(out[0]);
  }
  ~StandinProcess() { Stop(); }
  const std::string& first_line() const { return first_line_; }
  pid_t pid() const { return pid_; }
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  std::string first_line_;
};

class StandinProcessTest : public StorageTest {
 protected:
  // A stand-in on a free loopback address and port of its own.
  void Launch(const std::vector<std::string>& extra = {}) {
    std::random_device rd;
    std::mt19937 gen(rd());
    std::uniform_int_distribution<int> octet(1, 250), port_of(20000, 60000);
    for (int attempt = 0; attempt < 20; ++attempt) {
      address = "127." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen)) + ".7";
      port = port_of(gen);
      process = std::make_unique<StandinProcess>(address, port, journal, extra);
      if (process->first_line().rfind("ready ", 0) == 0) return;
    }
  }
  const std::string journal = root.Path("controller.journal");
  std::string address;
  int port = 0;
  std::unique_ptr<StandinProcess> process;
};

TEST_F(StandinProcessTest, RunsOnItsOwnAddressAndJournalsTheCommands) {
  Launch();
  ASSERT_EQ(process->first_line(), "ready " + address + " " + std::to_string(port));

  for (uint8_t code : {kZenthoraStatusQuery, kZenthoraFlushPowerOff, kZenthoraStatusQuery,
                       kZenthoraStatusQuery, kZenthoraLeaveFlush}) {
    const ExchangeOutcome out = ZenthoraExchange(address.c_str(), port, code, 0);
    EXPECT_EQ(out.result, ExchangeResult::kOk);
    if (code == kZenthoraFlushPowerOff) {
      EXPECT_EQ(out.reply[17], 0xB0);
    }
  }
  // A command with a broken check byte is journalled as such, not answered.
  const uint8_t broken[4] = {0x01, 0xF0, 0x00, 0x0F};
  uint8_t reply[20];
  int error = 0;
  EXPECT_EQ(SendRecvPavPcTcpData(broken, 4, reply, 20, address.c_str(), port, &error), 0);

  const int status = process->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(journal),
            "01 F0 00 0E\n01 80 00 7E\n01 F0 00 0E\n01 F0 00 0E\n01 90 00 6E\n01 F0 00 0F bad\n");
}

TEST_F(StandinProcessTest, AFaultChosenOnTheCommandLine) {
  Launch({"--fault", "short"});
  ASSERT_EQ(process->first_line().rfind("ready ", 0), 0u);
  const ExchangeOutcome out = ZenthoraExchange(address.c_str(), port, kZenthoraStatusQuery, 0);
  EXPECT_EQ(out.result, ExchangeResult::kFailed);
  EXPECT_EQ(out.error, EPROTO);
}

// The state warning: set from the start, then cleared and set again while
// the controller runs (SIGUSR2 / SIGUSR1), as a rig flips it.
TEST_F(StandinProcessTest, WarningSwitchedBySignals) {
  Launch({"--warning"});
  ASSERT_EQ(process->first_line().rfind("ready ", 0), 0u);
  const auto stat1 = [&] {
    const ExchangeOutcome out = ZenthoraExchange(address.c_str(), port, kZenthoraStatusQuery, 0);
    return out.result == ExchangeResult::kOk ? out.reply[17] : -1;
  };
  EXPECT_EQ(stat1(), 0x31);
  ASSERT_EQ(kill(process->pid(), SIGUSR2), 0);
  EXPECT_TRUE(WaitFor([&] { return stat1() == 0x30; }, 5000));
  ASSERT_EQ(kill(process->pid(), SIGUSR1), 0);
  EXPECT_TRUE(WaitFor([&] { return stat1() == 0x31; }, 5000));
  const int status = process->Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarvex::test
