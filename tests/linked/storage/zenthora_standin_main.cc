// zenthora_standin_main.cc - the stand-in storage controller as a process
// of its own, bound to one address (for rigs whose daemons run in network
// namespaces and reach the controller over a bridge):
//
//   zenthora_standin --address A [--port P] [--journal FILE]
//                    [--flush-polls N] [--flush-never-ends] [--stat1 0xNN]
//                    [--warning]
//                    [--fault none|refuse|close|silent|short|split|badcheck]
//
// Prints "ready <address> <port>" once it listens; each command it receives
// is appended to the journal as "01 F0 00 0E". Runs until SIGTERM or SIGINT.
// --warning starts it with the state warning bit set; SIGUSR1 sets the
// warning, SIGUSR2 clears it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zenthora_standin.h"

namespace {

using tarvex::test::ZenthoraFault;

bool ParseFault(const std::string& text, ZenthoraFault* out) {
  static const struct {
    const char* name;
    ZenthoraFault fault;
  } kFaults[] = {
      {"none", ZenthoraFault::kNone},         {"refuse", ZenthoraFault::kRefuse},
      {"close", ZenthoraFault::kCloseAtOnce}, {"silent", ZenthoraFault::kNeverAnswer},
      {"short", ZenthoraFault::kShortReply},  {"split", ZenthoraFault::kTwoSegments},
      {"badcheck", ZenthoraFault::kBadCheck},
  };
  for (const auto& f : kFaults) {
    if (text == f.name) {
      *out = f.fault;
      return true;
    }
  }
  return false;
}

int Usage() {
  fprintf(stderr,
          "usage: zenthora_standin --address A [--port P] [--journal FILE] [--flush-polls N]\n"
          "       [--flush-never-ends] [--stat1 0xNN] [--warning]\n"
          "       [--fault none|refuse|close|silent|short|split|badcheck]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarvex::test::ZenthoraStandinOptions o;
  o.address.clear();
  o.port = 6001;
  bool warning = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--flush-never-ends") {
      o.flush_never_ends = true;
      continue;
    }
    if (arg == "--warning") {
      warning = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (arg == "--address") {
      o.address = value;
    } else if (arg == "--port") {
      o.port = atoi(value.c_str());
    } else if (arg == "--journal") {
      o.journal_path = value;
    } else if (arg == "--flush-polls") {
      o.flush_polls = atoi(value.c_str());
    } else if (arg == "--stat1") {
      o.stat1 = static_cast<uint8_t>(strtoul(value.c_str(), nullptr, 0));
    } else if (arg == "--fault") {
      if (!ParseFault(value, &o.fault)) return Usage();
    } else {
      return Usage();
    }
  }
  if (o.address.empty()) return Usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the serving thread starts

  tarvex::test::ZenthoraStandin controller(o);
  if (!controller.ok()) {
    fprintf(stderr, "zenthora_standin: cannot listen on %s:%d\n", o.address.c_str(), o.port);
    return 1;
  }
  if (warning) controller.SetWarning(true);
  printf("ready %s %d\n", controller.address().c_str(), controller.port());
  fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) return 1;
    if (sig == SIGUSR1 || sig == SIGUSR2) {
      controller.SetWarning(sig == SIGUSR1);
      continue;
    }
    return 0;
  }
}
