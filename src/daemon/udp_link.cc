/*
 * Carries the daemon's UDP traffic on SendPort. UDP_Serve binds a receive socket, decodes each
 * datagram into pavyr->RecvFrame and hands it, with the sender's address and port, to
 * YRserverRCVControl. UDP_Client keeps a broadcast socket in pavyr->ClientFD and publishes it as
 * SendSocket for SendPavPcUdpData until EndFlag is set; when a send finds that descriptor dead it
 * is cleared and closed, and the client thread opens a new one on its next round.
 * UDP_SendCommandData broadcasts the command frame to ConsoleAddr under the bounded daemon mutex,
 * while PludShutdownRequest sends one off or reboot request to a given address. ClientFD and
 * SendSocket are atomics cleared with exchange or compare-exchange, so only the thread that takes
 * a descriptor closes it.
 */
#include "udp_link.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "clock.h"
#include "daemon_log.h"
#include "event_log.h"
#include "inifile_io.h"
#include "linked_control.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "shutdown_lock.h"
#include "udp_socket.h"
#include "unique_fd.h"

using tarvex::SleepSeconds;
using tarvex::UniqueFd;
using tarvex::daemon::LogJob;
using tarvex::daemon::LogUdp;
using tarvex::daemon::Logf;

namespace {

constexpr int kServerSocketTries = 31;
constexpr int kClientSocketTries = 31;  // in all; then one attempt per round
constexpr int kCommandSocketTries = 11;
// Bounds the sendto attempts of UDP_SendCommandData and PludShutdownRequest; only the first and
// the last failure are logged.
constexpr int kSendTries = 6;
// SendPavPcUdpData returns 0 without sending for longer data.
constexpr int kMaxSendLength = 256;

// Returns false while pavyr is null, so it can be called before the shared block exists.
bool Tracing() { return pavyr != nullptr && (pavyr->DebugBits & kDebugBitTrace) != 0; }

// Every caller gets SO_BROADCAST; only the client and command sockets pass reuse and also get
// SO_REUSEADDR, while the server socket does not.
void SetBroadcastOptions(int s, bool reuse) {
  int on = 1;
  if (reuse) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

// Reads the four bytes at offset in little-endian order whatever the host order, and returns 0
// when fewer than offset+4 bytes exist. Example: bytes 01 02 00 00 give 0x201. b[3] is widened to
// uint32_t before the shift by 24, so a top byte of 0x80 or more does not overflow int.
uint32_t LittleEndianWord(const void* data, int len, int offset) {
  if (len < offset + 4) return 0;
  const auto* b = static_cast<const uint8_t*>(data) + offset;
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

// The receive socket, bound to SendPort on every address; ends the process
// after 31 failed attempts (a failed bind counts as one).
int MakeServerSocket() {
  const tarvex::daemon::SocketRetry retry{kServerSocketTries, 1, false, VeskLocalLogUdpWork,
                                          "socket(server) error(%s) retry...", nullptr};
  // The lambda runs on each fresh socket; returning false makes that attempt a failure, so a bind
  // error is retried like a socket error.
  UniqueFd s = tarvex::daemon::OpenUdpSocket(retry, [](int fd) {
    LogUdp(fd, "socket(server) socket(%d)", fd);
    SetBroadcastOptions(fd, false);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(pavyr->SendPort));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    Logf(errno, "bind error(%s) retry...", strerror(errno));
    pavyr->ServerSocket = -1;
    return false;
  });
  // With no socket after all tries, the failure goes to syslog and the process ends at once with
  // code 0 through _exit, so no stop steps or exit handlers run.
  if (!s) {
    syslog(LOG_DAEMON | LOG_WARNING, "%s(srv socket)\n", YR_SLOG_SERVICE_FATAL_ERR);
    _exit(0);
  }
  return s.release();
}

// The client thread's socket, once set up; failures count over the
// thread's life (`failures`).
int MakeClientSocket(int* failures) {
  // Attempts left of 31 over the thread's life; once 31 failures have added up, each call gets
  // one. Example: 29 earlier failures leave 2 tries, and 31 or more leave 1.
  const int tries = *failures < kClientSocketTries ? kClientSocketTries - *failures : 1;
  const tarvex::daemon::SocketRetry retry{tries, 1, true, VeskLocalLogUdpWork,
                                          "socket(client) error(%s) retry...", nullptr};
  // Failures of this call alone, added to the thread's running count.
  int failed = 0;
  UniqueFd s = tarvex::daemon::OpenUdpSocket(
      retry,
      [](int fd) {
        LogUdp(fd, "socket(client) socket(%d): %s", fd, strerror(0));
        SetBroadcastOptions(fd, true);
        LogUdp(0, "ClientFD: port=%d sin_family=%d s_addr=0x%s sin_port=0x%x", pavyr->SendPort,
               AF_INET, "ffffffff", htons(static_cast<uint16_t>(pavyr->SendPort)));
        return true;
      },
      &failed);
  *failures += failed;
  return s.release();
}

// Client thread step: the status frame leaves the subordinate default code
// for this server's own group code once the set is known.
void AdoptOwnGroupCode() {
  using tarvex::linked::kMaxServers;
  MyMutexLock lock(mutex_site::kUdpClient);
  const int32_t me = netItem.myIndex;
  // The code is replaced only when myIndex is a valid server index and the frame still holds the
  // subordinate default. The own code is copied into a zeroed 16-byte buffer, so at most 15
  // characters are compared and stored.
  if (me != tarvex::linked::kNoItem && tarvex::linked::ValidIndex(me, kMaxServers) &&
      strcmp(pavyr->StatusFrame.code, kSubordinateDefaultCode) == 0) {
    const char* own = netItem.ServerList[me].Code;
    char bounded[16] = {};
    strncpy(bounded, own, sizeof bounded - 1);
    if (strcmp(bounded, pavyr->StatusFrame.code) != 0) {
      SetNetItemText(pavyr->StatusFrame.code, bounded);
    }
  }
  // Set to the broadcast address on SendPort whether or not the code changed; UDP_SendCommandData
  // sends the command frame there.
  pavyr->ConsoleAddr = sockaddr_in{};
  pavyr->ConsoleAddr.sin_family = AF_INET;
  pavyr->ConsoleAddr.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  pavyr->ConsoleAddr.sin_port = htons(static_cast<uint16_t>(pavyr->SendPort));
}

}  // namespace

namespace tarvex::daemon {

// Null and empty text fail before inet_aton, which returns 0 for text it cannot read.
bool ParseIpv4(const char* text, in_addr* out) {
  if (text == nullptr || *text == '\0') return false;
  return inet_aton(text, out) != 0;
}

// Only the exact texts ShutdownOff and ShutdownReboot map to a subcode; any other mode returns
// false and leaves *out untouched.
bool BuildDownRequest(const char* mode, const char* server, const char* code,
                      NetItemMessage* out) {
  int32_t sub;
  if (strcmp(mode, "ShutdownOff") == 0) {
    sub = PAVYR_M_OFF;
  } else if (strcmp(mode, "ShutdownReboot") == 0) {
    sub = PAVYR_M_REBOOT;
  } else {
    return false;
  }
  *out = MakeNetItemMessage(code, server, PAVYR_SNMP_REQUEST_ACTION, sub);
  return true;
}

// Takes no lock. The default marker, text with no leading digits, a range error or a value outside
// 1 to 32767 gives kDefaultSendPort. Trailing text is ignored: "12abc" gives 12, and "40000" gives
// the default.
int ReadSendPortUnlocked() {
  char value[INI_VALUE_SIZE] = {};
  ReadConfigFileEx2("config.vsk", "Vesk", "SendPort", value);
  if (strcmp(value, INI_DEFAULT_MARKER) == 0) return kDefaultSendPort;
  char* end = nullptr;
  errno = 0;
  long port = strtol(value, &end, 10);
  if (errno != 0 || end == value || port < 1 || port > 32767) return kDefaultSendPort;
  return static_cast<int>(port);
}

// A negative length, which is how a failed recvfrom arrives, clears *out and is rejected; any
// other length is left to DecodeNetItemMessage.
bool AcceptDatagram(const uint8_t* data, long len, NetItemMessage* out) {
  if (len < 0) {
    *out = NetItemMessage{};
    return false;
  }
  return DecodeNetItemMessage(data, static_cast<size_t>(len), out);
}

}  // namespace tarvex::daemon

void* UDP_Serve(void*) {
  LogUdp(0, "UDP_Serve start...");
  pavyr->ServerSocket = -1;
  pavyr->ServerSocket = MakeServerSocket();
  for (;;) {
    // Once EndFlag is set, the thread stops receiving and checks again every 10 seconds; it never
    // returns.
    if (pavyr->EndFlag.load() != 0) {
      LogUdp(pavyr->EndFlag.load(), "WEX soket rcv ... DOWN!?");
      SleepSeconds(10);
      continue;
    }
    if (Tracing()) LogUdp(0, "WEX socket rcv waitting...");
    CheckGuardArea("r1");
    uint8_t buf[kNetItemMessageSize];
    memset(buf, 0, sizeof buf);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(pavyr->ServerSocket, buf, sizeof buf, 0,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    CheckGuardArea("r2");
    if (n < 0) {
      // A broken socket must not turn this thread into a busy loop.
      if (errno != EINTR) SleepSeconds(1);
      continue;
    }
    NetItemMessage msg;
    // Datagrams the decoder rejects are dropped without a log line. An accepted one is stored in
    // pavyr->RecvFrame, and YRserverRCVControl gets a pointer to that shared copy.
    if (!tarvex::daemon::AcceptDatagram(buf, n, &msg)) continue;
    pavyr->RecvFrame = msg;
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    const int port = ntohs(from.sin_port);
    if (Tracing()) LogUdp(0, "WEX socket rcv... from IP:[%s]  port:[%d]", addr, port);
    // A result other than 1 is only logged, and only while tracing.
    if (YRserverRCVControl(&pavyr->RecvFrame, addr, port) != 1 && Tracing()) {
      LogUdp(0, "WEX socket rcv...!?");
    }
  }
  return nullptr;
}

void* UDP_Client(void*) {
  LogUdp(0, "UDP_Client thread start... pid=%d", static_cast<int>(getpid()));
  AdoptOwnGroupCode();
  pavyr->ClientFD = -1;
  pavyr->SendSocket = -1;
  int failures = 0;
  // Each round reopens the socket if it was cleared (at start or by a failed send). It then
  // publishes the socket as SendSocket and sleeps kClientRoundSeconds; with no socket it sleeps
  // kClientRetrySeconds instead.
  while (pavyr->EndFlag.load() == 0) {
    if (pavyr->ClientFD.load() < 0) {
      const int s = MakeClientSocket(&failures);
      if (s >= 0) pavyr->ClientFD = s;
    }
    if (pavyr->ClientFD.load() == -1) {
      SleepSeconds(tarvex::daemon::kClientRetrySeconds);
    } else {
      pavyr->SendSocket = pavyr->ClientFD.load();
      const auto port = static_cast<uint16_t>(pavyr->SendPort);
      if (pavyr->SendPortNo != port) pavyr->SendPortNo = port;
      SleepSeconds(tarvex::daemon::kClientRoundSeconds);
    }
  }
  // exchange leaves -1 for any other close path, so this descriptor is closed here alone.
  // SendSocket is cleared only if it still holds this descriptor.
  const int fd = pavyr->ClientFD.exchange(-1);
  // Senders must not keep using the number once it is closed (it may soon
  // name another socket or file).
  int32_t published = fd;
  pavyr->SendSocket.compare_exchange_strong(published, -1);
  LogUdp(fd, "close(pavyr->ClientFD) at UDP_Client()");
  if (fd >= 0) close(fd);
  return nullptr;
}

int SendPavPcUdpData(int sock, const char* ip_text, int port, const void* data, int len) {
  if (ip_text == nullptr || strlen(ip_text) <= 1 || strcmp(ip_text, "0.0.0.0") == 0) return 0;
  if (data == nullptr || len < 0 || len > kMaxSendLength) return 0;
  const bool trace = pavyr != nullptr && pavyr->TraceMode == 1;
  if (trace) LogUdp(port, " ===> SendPavPcUdpData <===");
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  if (!tarvex::daemon::ParseIpv4(ip_text, &to.sin_addr)) {
    LogUdp(-1, "sendto[%s:%d] err:%s", ip_text, port, "invalid address");
    return 0;
  }
  if (trace) {
    // Traces the 32-bit little-endian word at byte offset 40, or 0 when the data is shorter than
    // 44 bytes.
    LogUdp(static_cast<int>(LittleEndianWord(data, len, 40)), " SendPavPcUdpData sendto");
  }
  if (sendto(sock, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to) >= 0) {
    return 1;
  }
  const int err = errno;
  char text[160];
  snprintf(text, sizeof text, "sendto[%s:%d] err:%s", ip_text, port, strerror(err));
  // Only for errors that mark the descriptor unusable, and only when sock is still the current
  // ClientFD, the client socket is cleared and closed. In that case both the send error and the
  // close note are logged; otherwise the error alone is logged.
  if ((err == EBADF || err == EPIPE || err == ENOTSOCK) && sock != -1 && pavyr != nullptr) {
    // Only the thread that wins the exchange closes: never twice.
    int expected = sock;
    if (pavyr->ClientFD.compare_exchange_strong(expected, -1)) {
      LogUdp(-1, "%s", text);
      pavyr->SendSocket = -1;
      close(sock);
      snprintf(text, sizeof text, " socket close!(%d)", sock);
    }
  }
  LogUdp(-1, "%s", text);
  return 0;
}

void UDP_SendCommandData() {
  LogUdp(0, "UDP_SendCommandData start...");
  pavyr->CommandSocket = -1;
  const tarvex::daemon::SocketRetry retry{kCommandSocketTries, 1, false, VeskLocalLogUdpWork,
                                          "socket(cmd_send) error(%s) retry...",
                                          "socket(cmd_send) error(%s) retry over..."};
  // The socket lives for this one call, closed on every path.
  UniqueFd socket_owner = tarvex::daemon::OpenUdpSocket(retry);
  if (!socket_owner) {
    syslog(LOG_DAEMON | LOG_WARNING, "%s(cmd socket)\n", YR_SLOG_SERVICE_INTERNAL_ERR);
    return;
  }
  const int s = socket_owner.get();
  SetBroadcastOptions(s, true);
  pavyr->CommandSocket = s;
  LogUdp(0, "CommandFD(%d): port=%d sin_family=%d s_addr=0x%x sin_port=0x%x", s,
         pavyr->SendPort, pavyr->ConsoleAddr.sin_family,
         static_cast<unsigned>(pavyr->ConsoleAddr.sin_addr.s_addr),
         static_cast<unsigned>(pavyr->ConsoleAddr.sin_port));
  int failed = 0;
  bool sent = false;
  sockaddr_in to{};
  int32_t run_flag = 0;
  for (int attempt = 0; attempt < kSendTries && !sent; ++attempt) {
    int err = 0;
    {
      // Sent only from the OS shutdown: its mutex budget bounds this take
      // too, and once the sequence has given the mutex up nothing is sent.
      tarvex::daemon::BoundedMyMutexLock lock(tarvex::daemon::OsShutdownLockBudget(),
                                              mutex_site::kConsoleCommandSender);
      // If the bounded take fails, the loop ends with nothing sent, and no failure is counted or
      // logged.
      if (!lock.locked()) break;
      if (pavyr->PF.load() == 1) {
        SetOnTime(&pavyr->CommandFrame, 0);
        SetOnTime(&pavyr->StatusFrame, 0);
      }
      if (pavyr->TraceMode == 1) LogUdp(0, " UDP_SendCommandData sendto");
      uint8_t wire[kNetItemMessageSize];
      EncodeNetItemMessage(pavyr->CommandFrame, wire);
      // Destination, type and wire bytes are all taken under the mutex, so the logged RunFlag
      // matches the frame that was sent.
      to = pavyr->ConsoleAddr;
      run_flag = pavyr->CommandFrame.type;
      sent = sendto(s, wire, sizeof wire, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
      err = errno;
    }
    if (sent) break;
    ++failed;
    if (failed == 1) LogUdp(err, "sendto(cmd_send) error:%s", strerror(err));
    if (failed == kSendTries) LogUdp(err, "sendto(cmd_send) error(%s) retry over...", strerror(err));
  }
  if (sent) {
    LogUdp(failed, "sendto(%x:%x) WEX RunFlag [0x%x]", static_cast<unsigned>(to.sin_addr.s_addr),
           static_cast<unsigned>(to.sin_port), static_cast<unsigned>(run_flag));
  }
  // CommandSocket stays published for the whole call, and it is cleared only after the socket is
  // closed.
  socket_owner.reset();
  pavyr->CommandSocket = -1;
}

int PludShutdownRequest(const char* mode, const char* address, const char* server_name,
                        const char* code) {
  LogJob(0, " [PSR] start:(%s)(%s)(%s)", mode, code, address);
  // The port is read from the configuration file on each call.
  const int port = tarvex::daemon::ReadSendPortUnlocked();
  utsname uts{};
  uname(&uts);
  std::string node = uts.nodename;
  // The node name is cut at its first dot, so "srv1.lan" gives "srv1". With no dot, find returns
  // npos and the whole name is kept. The name is used only for logging.
  node = node.substr(0, node.find('.'));
  LogJob(0, " [PSR]nodename = %s", node.c_str());
  LogJob(0, " [PSR]TargetName = %s", server_name);

  NetItemMessage msg;
  in_addr dest{};
  // A bad mode or address prints PSR_error:invalid_arg to stderr and returns 0 before any socket
  // is opened.
  if (!tarvex::daemon::BuildDownRequest(mode, server_name, code, &msg) ||
      !tarvex::daemon::ParseIpv4(address, &dest)) {
    fprintf(stderr, "PSR_error:invalid_arg\n");
    return 0;
  }

  const tarvex::daemon::SocketRetry retry{kCommandSocketTries, 1, false, VeskLocalLogJobWork,
                                          " [PSR]socket(cmd_send) error(%s) retry...",
                                          " [PSR]socket(cmd_send) error(%s) retry over..."};
  UniqueFd socket_owner = tarvex::daemon::OpenUdpSocket(retry);
  if (!socket_owner) return 0;
  const int s = socket_owner.get();
  SetBroadcastOptions(s, true);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = dest;
  to.sin_port = htons(static_cast<uint16_t>(port));
  LogJob(0, " [PSR]cmdFD(%d): port=%d sin_family=%d s_addr=0x%x sin_port=0x%x",
          s, port, AF_INET, static_cast<unsigned>(to.sin_addr.s_addr),
          static_cast<unsigned>(to.sin_port));
  uint8_t wire[kNetItemMessageSize];
  EncodeNetItemMessage(msg, wire);
  bool sent = false;
  // Unlike UDP_SendCommandData, this takes no mutex and sends to one given address on the
  // configured port.
  for (int attempt = 1; attempt <= kSendTries && !sent; ++attempt) {
    sent = sendto(s, wire, sizeof wire, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    if (sent) break;
    const int err = errno;
    if (attempt == 1) LogJob(err, " [PSR]sendto(DATA) error:%s", strerror(err));
    if (attempt == kSendTries) {
      LogJob(err, " [PSR]sendto(DATA) error(%s) retry over...",
              strerror(err));
    }
  }
  // After kSendTries failures it returns 0 without the stderr line, and the socket closes as
  // socket_owner leaves scope.
  if (!sent) return 0;
  LogJob(0, " [PSR]sendto(%x:%x) WEX RunFlag [0x%x][0x%x]",
          static_cast<unsigned>(to.sin_addr.s_addr), static_cast<unsigned>(to.sin_port),
          static_cast<unsigned>(msg.type), static_cast<unsigned>(msg.param));
  socket_owner.reset();
  fprintf(stderr, "PSR_success\n");
  LogJob(0, " [PSR] normal end");
  return 1;
}

// Closes each of the five entries greater than 0, so 0 and negative values are skipped. The
// entries are left unchanged, and a failed close logs the array index rather than the descriptor.
void PavYrCloseHandle(int fds[5]) {
  for (int i = 0; i < 5; ++i) {
    if (fds[i] <= 0) continue;
    int rc = close(fds[i]);
    if (rc != 0) Logf(errno, "close( %d ) ret = %d", i, rc);
  }
}
