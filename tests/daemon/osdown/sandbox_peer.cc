// sandbox_peer.cc - runs the OS shutdown sequence of a non-master server in
// the sandbox it is started in (install root from TARVEX_ROOT, the sandbox's
// recorder in place of the shutdown command) and reports what left it:
//   frame <56 bytes in hex>   each console frame caught on the console port
//   status <56 bytes in hex>  each status report caught on the send port
//                             (console port + 1)
//   ups_calls=<n>             calls of the UPS library's command entries
//   stop_calls=<n>            calls of the trap listener's stop entry
// The waits run on the virtual clock, so the peer ends at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net_item.h"
#include "os_shutdown.h"
#include "pav_pc.h"
#include "virtual_clock.h"

namespace {

std::atomic<int> g_ups_calls{0};
std::atomic<int> g_stop_calls{0};

int UpsOff(char*, int) { return ++g_ups_calls, 1; }
int UpsPowerFailOff(char*) { return ++g_ups_calls, 1; }
int UpsSleep(char*, int, time_t) { return ++g_ups_calls, 1; }
int UpsSync(char*, int) { return ++g_ups_calls, 1; }
int Stop() { return ++g_stop_calls, 0; }

// The directory of the first "shutdown" on PATH ("" when none).
std::string FirstShutdownDir() {
  const char* path = getenv("PATH");
  std::string all = path != nullptr ? path : "";
  size_t from = 0;
  while (from <= all.size()) {
    size_t to = all.find(':', from);
    if (to == std::string::npos) to = all.size();
    const std::string dir = all.substr(from, to - from);
    if (!dir.empty() && access((dir + "/shutdown").c_str(), X_OK) == 0) return dir;
    from = to + 1;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Never outside a sandbox: the command must resolve to its recorder.
  const std::string dir = FirstShutdownDir();
  if (getenv("TARVEX_ROOT") == nullptr || dir.empty() || dir == "/sbin" || dir == "/usr/sbin" ||
      dir == "/bin" || dir == "/usr/bin") {
    fprintf(stderr, "refusing to run: shutdown resolves to [%s]\n", dir.c_str());
    return 3;
  }
  const int port = argc > 1 ? atoi(argv[1]) : 16000;
  const int32_t on_time = argc > 2 ? atoi(argv[2]) : 1800000000;

  int capture = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (capture < 0 || bind(capture, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    perror("capture socket");
    return 2;
  }
  int status_capture = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in status_at = at;
  status_at.sin_port = htons(static_cast<uint16_t>(port + 1));
  if (status_capture < 0 ||
      bind(status_capture, reinterpret_cast<sockaddr*>(&status_at), sizeof status_at) != 0) {
    perror("status capture socket");
    return 2;
  }
  int send_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);

  StartCommonShareMem();
  FillGuardArea(pavyr);
  netItem.ServerCount = 2;
  snprintf(netItem.ServerList[0].name, 33, "master");
  snprintf(netItem.ServerList[1].name, 33, "self");
  snprintf(netItem.ServerList[1].Code, 16, "grp");
  netItem.myIndex = 1;
  netItem.MasterIndex = 0;
  pavyr->service = 900;
  pavyr->CPort = 9;
  pavyr->DecisionState = 4;
  pavyr->NextOnTime = on_time;
  pavyr->SendPort = port;
  pavyr->ConsoleAddr = at;
  snprintf(pavyr->SendIp, sizeof pavyr->SendIp, "127.0.0.1");
  pavyr->SendPortNo = static_cast<uint16_t>(port + 1);
  pavyr->SendSocket = send_socket;
  pavyr->UpsEntry.SetUpsOffbySnmp = UpsOff;
  pavyr->UpsEntry.SetUpsOnbySnmp = UpsOff;
  pavyr->UpsEntry.SetUpsPowerFailOffbySnmp = UpsPowerFailOff;
  pavyr->UpsEntry.SetUpsSleepOffbySnmp = UpsSleep;
  pavyr->UpsEntry.SetUpsSyncActivebySnmp = UpsSync;
  pavyr->UpsEntry.KibVeskStop = Stop;

  {
    tarvex::test::VirtualClock clock;
    OsShutdownCall();
  }

  uint8_t buf[512];
  ssize_t n;
  while ((n = recv(capture, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
    printf("frame ");
    for (ssize_t i = 0; i < n; ++i) printf("%02x", buf[i]);
    printf("\n");
  }
  while ((n = recv(status_capture, buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
    printf("status ");
    for (ssize_t i = 0; i < n; ++i) printf("%02x", buf[i]);
    printf("\n");
  }
  printf("ups_calls=%d\nstop_calls=%d\n", g_ups_calls.load(), g_stop_calls.load());
  close(capture);
  close(status_capture);
  close(send_socket);
  return 0;
}
