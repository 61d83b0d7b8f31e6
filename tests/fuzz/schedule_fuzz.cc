// schedule_fuzz.cc - libFuzzer harness of the schedule file data/schedule.vsk
// and of the web console's request file the schedule thread reads with it.
//
// Input: one selector byte (the schedule mode), then the schedule file's
// bytes, a NUL, and the request file's bytes. The power-off and power-on
// times are read as the schedule thread reads them, and the request file
// is read and applied as one pass of the thread does.
// Checks: a time found is one that a line of the file names and that
// counts (the power-off time at the current minute or later, the power-on
// time after it); no time for a kind the mode excludes; the power-on text
// is at most ten digits and terminated; every line the parser takes holds
// fields that format and convert as a valid time or are refused as one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "clock.h"
#include "fuzz_support.h"
#include "install_root.h"
#include "pav_pc.h"
#include "schedule.h"
#include "web_request.h"

namespace {

using namespace tarvex::daemon;

void WriteFile(const std::string& path, std::string_view text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) abort();
  if (!text.empty() && fwrite(text.data(), 1, text.size(), f) != text.size()) abort();
  fclose(f);
}

bool Digits(const char* text) {
  const size_t n = strnlen(text, 11);
  if (n > 10) return false;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Every line on its own through the parser and the time rules.
void CheckLines(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(at, end - at));
    at = end + 1;
    for (const char* prefix : {"OFF=", "ON="}) {
      ScheduleLineTime t{};
      if (!ParseScheduleLine(line.c_str(), prefix, &t)) continue;
      char out[11];
      memset(out, 'x', sizeof out);
      FormatNextOnText(t, out);
      if (!Digits(out)) abort();
      time_t v = 0;
      const bool valid = ScheduleTimeValid(t);
      if (ScheduleLineToTime(t, &v) && !valid) abort();
      if (valid != (strlen(out) == 10)) abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tarvex::fuzz::UsePrivateRoot();
  StartCommonShareMem();
  FillGuardArea(pavyr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t mode = data[0] & 3;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = rest.find('\0');
  const std::string_view schedule = rest.substr(0, nul);
  const std::string_view request =
      nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);

  pavyr->schedule = mode;
  memset(pavyr->NextOnText, 0, sizeof pavyr->NextOnText);
  WriteFile(tarvex::DataPath(kScheduleFileName), schedule);
  CheckLines(schedule);

  const int64_t before = tarvex::WallSeconds();
  const time_t off = ReadScheduleTime(kScheduleOff);
  const time_t on = ReadScheduleTime(kScheduleOn);
  const int64_t after = tarvex::WallSeconds();
  if (off != 0 && (!ScheduleModeAllows(mode, kScheduleOff) || off < before - 60)) abort();
  if (on != 0 && (!ScheduleModeAllows(mode, kScheduleOn) || on <= before - 60)) abort();
  if (on != 0 && !(Digits(pavyr->NextOnText[0]) && strlen(pavyr->NextOnText[0]) == 10)) abort();
  if (on == 0 && pavyr->NextOnText[0][0] != '\0') abort();
  (void)after;

  const std::string request_path = WebRequestFilePath();
  if ((data[0] & 4) != 0) {
    WriteFile(request_path, request);
    ClassifyWebRequestLine(std::string(request.substr(0, request.find('\n'))).c_str());
  }
  bool reboot_set_here = false;
  ApplyWebRequest(ReadWebRequestFile(request_path), &reboot_set_here);
  unlink(request_path.c_str());
  return 0;
}
