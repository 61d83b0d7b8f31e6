// mainloop_placeholders.h - stand-ins for the routines the main loop calls
// whose own modules are not part of the daemon yet: the OS shutdown
// sequence and the cluster manager's connection helpers.
// Owns: nothing but the marker file the OS shutdown stand-in writes.
// Threads: main loop and job threads, as the real routines.
// Errors: none; each logs "placeholder: <what>" and returns a neutral value
//         (nothing connected, nothing accepted).
#pragma once

// Marker written under the install root when the OS shutdown was reached.
inline constexpr char kOsShutdownMarker[] = "os_shutdown.placeholder";

// Logs "placeholder: OsShutdownCall state=%d", writes "state=<n>\n" to the
// marker file and sets EndFlag, so the main loop runs it once.
void PlaceholderOsShutdownCall();
