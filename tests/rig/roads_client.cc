// roads_client - a local program asking its server's daemon for a server
// shutdown through the client request library, as a cluster script does.
//   roads_client [mode]   (default 2: server shutdown)
// Prints the call's result and errno; exits 0 when the request was taken.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "drasen.h"

int main(int argc, char** argv) {
  const unsigned long mode = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2;
  errno = 0;
  const int rc = PavYrClusterShutDown(mode);
  std::printf("PavYrClusterShutDown(%lu) = %d errno=0x%x\n", mode, rc, static_cast<unsigned>(errno));
  return rc == 1 ? 0 : 1;
}
