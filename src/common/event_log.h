// event_log.h - the daemon's syslog events and their message catalogue.
// Owns: MessageTable and its 61 text buffers YR_SLOG_*, the catalogue
//       selection globals.
// Threads: ReadEventMessages runs once at start-up before any other thread
//          exists (and before the fork, so the child inherits the texts);
//          afterwards the texts are only read, and VeskEventLog may be
//          called from any thread.
// Errors: a missing result.vsk selects the EUC-JP catalogue; a missing
//         catalogue or key leaves the texts empty. Never throws.
//
// Every syslog call of the daemon passes one of the YR_SLOG_* buffers as a
// text, never as a format (the catalogue is a file, not code).
#pragma once

#include <cstdint>
#include <string>

inline constexpr int kSlogTextSize = 260;

// Catalogue texts; each holds at most 259 characters plus NUL and is empty
// until ReadEventMessages has loaded it.
extern char YR_SLOG_PLUD_SHUTDOWN[kSlogTextSize];
extern char YR_SLOG_SCHED_SHUTDOWN[kSlogTextSize];
extern char YR_SLOG_WEX_CONNECT[kSlogTextSize];
extern char YR_SLOG_START_SERVICE[kSlogTextSize];
extern char YR_SLOG_SRV_SHUTDOWN[kSlogTextSize];
extern char YR_SLOG_TO_FAIL[kSlogTextSize];
extern char YR_SLOG_TO_NORMAL[kSlogTextSize];
extern char YR_SLOG_USR_RESTART[kSlogTextSize];
extern char YR_SLOG_USR_STOP[kSlogTextSize];
extern char YR_SLOG_OTHER_SHUTDOWNE[kSlogTextSize];
extern char YR_SLOG_SERVICE_STOP[kSlogTextSize];
extern char YR_SLOG_UPS_CHANGE_ERR[kSlogTextSize];
extern char YR_SLOG_START_INFO_ERR[kSlogTextSize];
extern char YR_SLOG_UPS_CONNECT_ERR[kSlogTextSize];
extern char YR_SLOG_SERVICE_FATAL_ERR[kSlogTextSize];
extern char YR_SLOG_SCHEDULE_INFO_ERR[kSlogTextSize];
extern char YR_SLOG_GET_UPS_ERR[kSlogTextSize];
extern char YR_SLOG_SERVICE_INTERNAL_ERR[kSlogTextSize];
extern char YR_SLOG_CL_CONNECT_ERR[kSlogTextSize];
extern char YR_SLOG_CL_COMMUNICATE_ERR[kSlogTextSize];
extern char YR_SLOG_CL_CONNECT_RESTART[kSlogTextSize];
extern char YR_SLOG_CL_PF_TIMEOUT[kSlogTextSize];
extern char YR_SLOG_CL_CONNECT[kSlogTextSize];
extern char YR_SLOG_CL_SHUTDOWN_START[kSlogTextSize];
extern char YR_SLOG_CL_SHUTDOWN_C_END[kSlogTextSize];
extern char YR_SLOG_CL_SHUTDOWN_S_END[kSlogTextSize];
extern char YR_SLOG_CL_SHUTDOWN_REBOOT[kSlogTextSize];
extern char YR_SLOG_CL_SHUTDOWN_C_REQ[kSlogTextSize];
extern char YR_SLOG_CL_SHUTDOWN_S_REQ[kSlogTextSize];
extern char YR_SLOG_PFAIL[kSlogTextSize];
extern char YR_SLOG_PFAIL_RESTORE[kSlogTextSize];
extern char YR_SLOG_PFAIL_SHUTDOWN[kSlogTextSize];
extern char YR_SLOG_SNMP_ERROR[kSlogTextSize];
extern char YR_SLOG_SNMP_PFAIL[kSlogTextSize];
extern char YR_SLOG_SNMP_PFAIL_U[kSlogTextSize];
extern char YR_SLOG_SNMP_PFAIL_L[kSlogTextSize];
extern char YR_SLOG_SNMP_TEMP[kSlogTextSize];
extern char YR_SLOG_SNMP_PFAIL_M[kSlogTextSize];
extern char YR_SLOG_PFAIL_PARTING[kSlogTextSize];
extern char YR_SLOG_SNMP_PFAIL_SHUTDOWN[kSlogTextSize];
extern char YR_SLOG_SNMP_SHUTDOWN[kSlogTextSize];
extern char YR_SLOG_POWER_OFF[kSlogTextSize];
extern char YR_SLOG_POWER_ON[kSlogTextSize];
extern char YR_SLOG_SNMP_PFAIL_RESTORE[kSlogTextSize];
extern char YR_SLOG_PARTING_RESTORE[kSlogTextSize];
extern char YR_SLOG_SNMP_PFAIL_DOWN[kSlogTextSize];
extern char YR_SLOG_SNMP_DOWN[kSlogTextSize];
extern char YR_SLOG_1434[kSlogTextSize];
extern char YR_SLOG_1435[kSlogTextSize];
extern char YR_SLOG_1436[kSlogTextSize];
extern char YR_SLOG_SNMP_SHUTDOWN_R[kSlogTextSize];
extern char YR_SLOG_FILE_RENEWAL_ERR[kSlogTextSize];
extern char YR_SLOG_NEXT_SCHEDULE_ERR[kSlogTextSize];
extern char YR_SLOG_ENDJOB_START_ERR[kSlogTextSize];
extern char YR_SLOG_ENDJOB_START_TIMEOUT[kSlogTextSize];
extern char YR_SLOG_ENDJOB_NO_ENTRY[kSlogTextSize];
extern char YR_SLOG_ENDJOB_PATH_ERR[kSlogTextSize];
extern char YR_SLOG_ENDJOB_END[kSlogTextSize];
extern char YR_SLOG_STARTJOB_GET_ERR[kSlogTextSize];
extern char YR_SLOG_STARTJOB_NO_ENTRY[kSlogTextSize];
extern char YR_SLOG_STARTJOB_PATH_ERR[kSlogTextSize];

// One catalogue entry: the key text is the buffer's own name.
struct MessageTableEntry {
  int32_t reserved;  // 0; the end marker's first byte is 0xFF
  const char* key;
  char* text;  // kSlogTextSize bytes
};

inline constexpr int kMessageTableCount = 61;
// The 61 entries in catalogue order, then the end marker.
extern MessageTableEntry MessageTable[kMessageTableCount + 1];

inline bool MessageTableIsEnd(const MessageTableEntry& entry) {
  return static_cast<uint8_t>(entry.reserved & 0xFF) == 0xFF;
}

// Catalogue selection, filled by ReadEventMessages from result.vsk.
extern int g_SA_Support;
extern char g_LANG_Code[256];
extern int g_LANG_LangFlag;
extern char g_LANG_LangFile[256];

extern "C" {
// One syslog event (facility daemon, level warning). The variable part is
// const char* texts ended by a NULL pointer. `kind` does not change the
// output; `data`/`data_len` append up to 64 bytes in hexadecimal.
void VeskEventLog(unsigned event_id, int kind, const char* data, unsigned data_len, ...);
// Chooses the catalogue by result.vsk, loads the 61 texts and echoes them
// into message.txt. Uses the unlocked INI calls.
void ReadEventMessages();
}

namespace tarvex {

// The text VeskEventLog hands to syslog for these texts (at most 10 used,
// each cut to 255 characters); never longer than 1023 characters.
std::string BuildEventMessage(unsigned event_id, const char* data, unsigned data_len,
                              const char* const* texts, int text_count);
// The catalogue file (relative to the data directory) that the selection
// globals choose.
std::string ChooseCatalogue();

}  // namespace tarvex
