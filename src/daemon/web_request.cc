// web_request.cc - the web console's request file.
#include "web_request.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "install_root.h"
#include "pav_pc.h"

namespace tarvex::daemon {

WebRequest ClassifyWebRequestLine(const char* first_line) {
  if (first_line == nullptr) return WebRequest::kNone;
  size_t len = strlen(first_line);
  if (len == 0) return WebRequest::kNone;
  // The last character is dropped whatever it is, so a line ending in "\r\n" keeps its '\r' and
  // matches neither request.
  std::string text(first_line, len - 1);
  if (text == kWebRequestPowerOff) return WebRequest::kPowerOff;
  if (text == kWebRequestReboot) return WebRequest::kReboot;
  return WebRequest::kNone;
}

WebRequest ReadWebRequestFile(const std::string& path) {
  FILE* f = fopen(path.c_str(), "re");
  if (f == nullptr) return WebRequest::kNoFile;
  char* line = nullptr;
  size_t cap = 0;
  // On an empty file getline returns -1, so no line is classified; line is freed either way, since
  // getline may have allocated it.
  ssize_t n = getline(&line, &cap, f);
  fclose(f);
  WebRequest r = ClassifyWebRequestLine(n > 0 ? line : nullptr);
  free(line);
  return r;
}

std::string WebRequestFilePath() { return InstallPath(kWebRequestFileName); }

void ApplyWebRequest(WebRequest request, bool* reboot_set_here) {
  switch (request) {
    case WebRequest::kNoFile:
      // A file that has gone ends the manual request. Reboot is cleared only when this thread
      // raised it, and the flag is reset so that a later request can claim it again.
      pavyr->Manual = 0;
      if (*reboot_set_here) {
        pavyr->Reboot = 0;
        *reboot_set_here = false;
      }
      return;
    case WebRequest::kNone:
      return;
    case WebRequest::kPowerOff:
      pavyr->Manual = 1;
      return;
    case WebRequest::kReboot: {
      MyMutexLock lock(mutex_site::kScheduleThread);
      pavyr->Manual = 1;
      // Claimed only when this request itself sets it: a reboot the request
      // file stores meanwhile (without the lock) is never undone here.
      int32_t unset = 0;
      // This sets Reboot to 1 only when it reads 0; when it already holds 1, unset takes that
      // value and the flag stays false.
      if (pavyr->Reboot.compare_exchange_strong(unset, 1)) *reboot_set_here = true;
      return;
    }
  }
}

bool RemoveWebRequestFile() {
  const std::string path = WebRequestFilePath();
  // Six unlink attempts with five 1 s sleeps between them, about 5 s at most; there is no sleep
  // after the last.
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (unlink(path.c_str()) == 0) return true;
    if (attempt < 6) SleepSeconds(1);
  }
  return false;
}

}  // namespace tarvex::daemon
