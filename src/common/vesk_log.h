// vesk_log.h - the log writer every unit of a deliverable calls.
// Each deliverable defines its own VeskLocalLog (the daemon's main log, the
// UPS library's trace log, the client library's records in the daemon log,
// the command library's records in the UPS library's log); the shared layer
// only declares it, so the INI layer logs into whichever deliverable it is
// compiled into.
#pragma once

extern "C" {
int VeskLocalLog(const char* msg, int value);
}
