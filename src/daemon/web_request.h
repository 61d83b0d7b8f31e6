// web_request.h - the web console's request file (PludShutdownRequest in
// the install root): a power-off or reboot request that stands while the
// file holds it.
// Owns: the two request lines, the read of the file's first line, the
//       Manual/Reboot update of the schedule thread and the removal at OS
//       shutdown.
// Threads: ApplyWebRequest runs in the schedule thread (Reboot under
//          mymutex, site 110); RemoveWebRequestFile in the OS shutdown
//          sequence (main thread).
// Errors: an unreadable file is "no file"; an empty file or another first
//         line is "no request" and changes nothing.
//
// The console writes the file; the daemon never writes it and removes it
// only when the OS shutdown begins.
#pragma once

#include <string>

namespace tarvex::daemon {

inline constexpr char kWebRequestFileName[] = "PludShutdownRequest";
inline constexpr char kWebRequestPowerOff[] = "From-Plud To-YR : ShutdownRequest";
inline constexpr char kWebRequestReboot[] = "From-Plud To-YR : ShutdownRebootRequest";

enum class WebRequest {
  kNoFile,    // the file cannot be opened
  kNone,      // no first line, or not a request line
  kPowerOff,
  kReboot,
};

// The request a first line carries. Its last character (the line end) is
// cut before the comparison, so a line without one is not recognised.
// nullptr (no first line) is kNone.
WebRequest ClassifyWebRequestLine(const char* first_line);

// Reads the first line of `path`.
WebRequest ReadWebRequestFile(const std::string& path);

// <install root>/PludShutdownRequest
std::string WebRequestFilePath();

// The schedule thread's update of Manual and Reboot for what the file held.
// *reboot_set_here remembers that this thread raised Reboot, so that only
// such a Reboot is cleared when the file goes away.
void ApplyWebRequest(WebRequest request, bool* reboot_set_here);

// Removes the file, up to 6 tries 1 s apart (a missing file counts as a
// failed try). True when removed.
bool RemoveWebRequestFile();

}  // namespace tarvex::daemon
