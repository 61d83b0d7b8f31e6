// hold_exchange_preload.cc - a test stand-in for a card exchange that never
// returns, preloaded (LD_PRELOAD) into one daemon of the rig. A real card
// cannot hold the UPS library for ever: net-snmp gives up after its time-out
// and retries. This wraps the synchronous request of the single-session API
// that the library makes for every GET and SET: while the file
// "rig-hold-card-exchange" exists in the daemon's install root
// ($TARVEX_ROOT), a request that comes in does not go out and does not
// return; it waits until the file is gone, then goes on as usual. On
// entering the hold it leaves "rig-hold-card-exchange.entered" beside it,
// so the test sees when the first caller (the worker) got stuck.
// Owns: nothing; the real function is looked up once.
// Threads: any caller; each held caller polls the file on its own.
// Errors: a missing real function answers as net-snmp's generic error.
//
// Built without sanitizers: it is preloaded ahead of the daemon's own
// runtime, and needs nothing of it.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

struct snmp_pdu;

namespace {

using SynchResponse = int (*)(void*, snmp_pdu*, snmp_pdu**);

constexpr char kHoldName[] = "/rig-hold-card-exchange";
constexpr char kEnteredSuffix[] = ".entered";
// STAT_ERROR of net-snmp.
constexpr int kStatError = 1;

std::string HoldPath() {
  const char* root = std::getenv("TARVEX_ROOT");
  return root != nullptr && *root != '\0' ? std::string(root) + kHoldName : std::string();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void HoldWhileFileExists() {
  const std::string path = HoldPath();
  if (path.empty() || !Exists(path)) return;
  const int fd = open((path + kEnteredSuffix).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  const timespec pause{0, 100 * 1000 * 1000};
  while (Exists(path)) nanosleep(&pause, nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int snmp_sess_synch_response(
    void* session, snmp_pdu* pdu, snmp_pdu** response) {
  static const SynchResponse real =
      reinterpret_cast<SynchResponse>(dlsym(RTLD_NEXT, "snmp_sess_synch_response"));
  HoldWhileFileExists();
  if (real == nullptr) return kStatError;
  return real(session, pdu, response);
}
