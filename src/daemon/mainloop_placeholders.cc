// mainloop_placeholders.cc - the stand-in of the OS shutdown sequence, kept
// for tests that must see the step reached without running it.
#include "mainloop_placeholders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "command_line.h"
#include "install_root.h"
#include "pav_pc.h"

using tarvex::daemon::Logf;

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

