// mainloop_placeholders.h - a stand-in for the OS shutdown sequence that
// records it was reached instead of shutting anything down.
// Owns: nothing but the marker file the OS shutdown stand-in writes.
// Threads: the main loop, as the real sequence.
// Errors: none; it logs "placeholder: OsShutdownCall state=<n>".
#pragma once

// Marker written under the install root when the OS shutdown was reached.
inline constexpr char kOsShutdownMarker[] = "os_shutdown.placeholder";

// Logs "placeholder: OsShutdownCall state=%d", writes "state=<n>\n" to the
// marker file and sets EndFlag, so the main loop runs it once.
void PlaceholderOsShutdownCall();
