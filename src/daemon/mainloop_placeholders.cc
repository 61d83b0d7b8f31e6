// mainloop_placeholders.cc - stand-ins called by the main loop until the OS
// shutdown sequence and the cluster linkage are part of the daemon.
#include "mainloop_placeholders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "command_line.h"
#include "install_root.h"
#include "pav_pc.h"

using tarvex::daemon::Logf;

namespace {

void Say(const char* what) { Logf(0, "placeholder: %s", what); }

}  // namespace

void PlaceholderOsShutdownCall() {
  const int state = pavyr->DecisionState.load();
  Logf(state, "placeholder: OsShutdownCall state=%d", state);
  const std::string path = tarvex::InstallPath(kOsShutdownMarker);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    dprintf(fd, "state=%d\n", state);
    close(fd);
  }
  pavyr->EndFlag = 1;
}

