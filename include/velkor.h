/* velkor.h - the UPS SNMP access library: what the daemon binds by name and
 * what other programs may call.
 * Owns: nothing a caller must free; results are written into the caller's
 *       buffers, whose sizes are given per call below.
 * Threads: every call may come from any thread. Requests to different cards
 *          run in parallel; requests to one card are serialised by its
 *          cached session. Each call blocks its thread for its SNMP
 *          exchanges (time-out and retries of the SNMP library) and waits.
 * Errors: status and command calls return 1 done / 0 failed with details in
 *         the library's trace log (data/velkor.log); transport calls return
 *         the UPS_E_* codes below. Nothing throws.
 *
 * Compiles as C (C11) and C++. Defining VELKOR_OMIT_SHARED_LAYER leaves out
 * the names every deliverable defines for itself (the log writer, the mutex
 * pair, the INI layer and the Win32-named helpers), for a program such as
 * the daemon that has its own.
 */
#ifndef VELKOR_H_
#define VELKOR_H_

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t DWORD;
typedef int BOOL;

/* The SNMP library's session record; the library hands out its address. */
struct snmp_session;
typedef struct snmp_session *LPSNMP_MGR_SESSION;
/* net-snmp's sub-identifier type on this platform. */
typedef unsigned long velkor_oid;

/* Return codes of the transport and of the emulated controller link. */
#define UPS_ERROR 0x80000000u
#define UPS_E_BAD_PROTCOL 0x80000003u
#define UPS_E_UNAVAILABLE 0x80000005u
#define UPS_E_INVALID_PARAM 0x80000009u
#define UPS_E_NO_REGISTER 0x8000000Bu
#define UPS_E_NOT_PAVPC 0x8000000Eu
#define UPS_E_MANAGER_CONNECTED 0x80000011u
#define UPSC_E_PROCESS_NOW 0x80000012u
#define UPS_ERROR_ABNORMAL 0x80100000u
#define UPS_E_NO_SERVER 0x80100001u
#define UPS_E_CANT_ACCESS 0x80100002u
#define UPS_E_CANT_SERVER_ATTACH 0x80100004u
#define UPS_E_SERVER_SHUTDOWN_NOW 0x80100006u
#define UPS_E_SHUTDOWN_NOW 0x80100007u
#define UPS_E_NO_SHUTDOWN 0x80100008u
#define UPS_E_REGISTER_FAIL 0x8010000Au
#define UPS_E_NOT_COMMAND_UPS 0x8010000Du

/* Integer outputs of the status reads hold this until their object is read. */
#define VELKOR_NOT_ANSWERED 99999

/* String answers (letters 's', 'x', 'd') and OID answers ('o') of SnmpGetR and
 * SnmpGet are cut to VELKOR_VALUE_CAPACITY - 1 bytes and NUL-terminated:
 * give a buffer of at least this size for them. */
#define VELKOR_VALUE_CAPACITY 256

/* ---- Library life and helpers ---- */

/* Reads config.vsk [Vesk] TraceMode: "ON" switches the trace lines on. */
void DebugModeCheck(void);
/* Whole-file fcntl lock (F_RDLCK, F_WRLCK, F_UNLCK), retried once a second
 * up to 60 times. 1 locked, 0 not. */
int getlock(int fd, int type);
/* Waits whole seconds for 1000 ms or more (the remainder is dropped), else
 * the milliseconds. Returns 0. */
int Sleep(DWORD cMillisecond);

/* ---- Logs and return codes ---- */

/* One record in the trap log data/snmptrap/snmp%03d.log of index. */
int VeskLocalLogM(int index, const char *Msg, DWORD ErrorCode);
/* One status line in the event log of UPS index (data/UPS/...). */
int ReportLog(int index, const char *Msg);
/* The one-character status of a return code; logs non-zero codes. */
char SetErs2Status(int mode, DWORD status);

/* ---- SNMP transport ----
 * One SNMPv1 request per call, never retried. Letters: 'i' 32-bit integer,
 * 'u' and 'a' 32-bit unsigned, 't' TimeTicks, 's'/'x'/'d' octet string, 'o'
 * object identifier, 'n' nothing. Results: 0, 1 (GET with an unknown
 * letter), UPS_E_NO_SERVER (no session, bad OID, no answer),
 * UPS_E_CANT_ACCESS (error status, or an answer whose type does not fit the
 * letter), UPS_E_INVALID_PARAM (SET refused with badValue). */
DWORD SnmpGetR(char *IP, char *OID, char type, char *Value, int logflag);
DWORD SnmpSetR(char *IP, char *OID, char type, char *Value);
/* The same for configured UPS slot index (0 to 129). */
DWORD SnmpGet(char *OID, char type, char *Value, unsigned char msgf, int index);
DWORD SnmpSet(char *OID, char type, char *Value, int ups_index);
/* The cached session of a card for the configured community; NULL when
 * none can be had. */
LPSNMP_MGR_SESSION YR_SnmpMgrOpen(char *IP);
/* Parses a numeric OID text into name; *name_length: capacity in, count
 * out. name, or NULL when the text is not usable or does not fit. */
velkor_oid *xp_snmp_parse_oid(const char *OID, velkor_oid *name, size_t *name_length);
/* Closes every cached session. */
void SnmpEnd(void);
/* Fixed-width status line of a UPS into msg (at least 160 bytes): 1, or 0
 * and 52 '-' characters when the index names no UPS. */
DWORD SnmpGetReport(int index, char *msg);
/* Labelled status lines of a UPS into its trap log: 1, or 0. */
DWORD GetTrapReport(int index);

/* ---- UPS status reads and output commands: 1 done, 0 failed ---- */

BOOL GetUpsStatusFromSnmp(char *ip, int *sts);
BOOL GetUpsInputStatusFromSnmp(char *ip, int *sts);
BOOL GetUpsDetailStatusFromSnmp(char *ip, int *outsts, int *involt, int *charge, int *Battrun,
                                int *BatteryCause);
BOOL GetUpsDetailStatusFromSnmp2(char *ip, int *outsts, int *involt, int *charge, int *Battrun,
                                 int *temp, int *BatteryNeeds, int *BatteryCause);
/* SyncSts takes at least 65 bytes. */
BOOL GetUpsDetailStatusFromSnmp3(char *ip, int *MGN, int *SCGonoff, int *PSD, int *RBCO,
                                 int *SCGN, char *SyncSts);
BOOL SetUpsOffbySnmp(char *ip, int mode);
BOOL SetUpsOnbySnmp(char *ip, int mode);
BOOL SetUpsShutdownDelaybySnmp(char *ip, DWORD delay);
/* mode above 999: ontime is seconds from now, command mode - 1000;
 * otherwise ontime is the wanted power-on time (seconds since the epoch). */
BOOL SetUpsSleepOffbySnmp(char *ip, int mode, time_t ontime);
BOOL SetUpsPowerFailOffbySnmp(char *ip);
BOOL SetUpsSyncActivebySnmp(char *ip, int val);

/* ---- UPS detection, card information and configuration push ---- */

/* Start-up: 1 when at least one configured card answered (the snmp.vsk UPS
 * parameters are then pushed to every configured card), else 0; the caller
 * calls again. WaitTime is not used. */
BOOL WaitTrelStartUp(time_t WaitTime);
/* Card and UPS identity sweep of UPS/UPSinfo.ini section `index` (1000 +
 * n), with the configuration push of a new UPS; flag 1 writes only a
 * dashes line to the UPS's event log. Returns 0. */
int UPSCheckSnmpRequest(int index, int flag);
/* Liveness probe of the same UPS: 1 answered (or flag not 0), 0 not. */
BOOL UPSCheckSnmpRequest2(int index, int flag);

/* ---- Trap session, power-fail watch and the controller interface ---- */

/* Blocking wait of the UPS trap thread, holding the SNMP trap session on
 * UDP 162. sVeskReceiveData takes a 48-character record and its NUL (give
 * at least 128 bytes). 1 stopped by KibVeskStop, 0 power-fail report, -1
 * nothing to report (after about 1 s; the trap port was not available). */
int KibVeskGet(int dummyVeskComPort, unsigned short *dummyVeskUa, char *sVeskReceiveData);
/* Asks the running (or next) KibVeskGet to return. 0. */
int KibVeskStop(void);
/* Emulated controller command: sInData is a 48-byte frame (command in bytes
 * 0-2, length as three hex digits in 4-6, data in 7-46); the answer is
 * written back into the same 48 bytes with the status character at byte
 * 47. 0 done, -1 failed. */
int KibVeskSend(int iDummyVeskComPort, unsigned char cDummyVeskUa, char *sInData,
                int iDummyDataLen);
int KibVeskSendOnly(int dummy1, unsigned char dummy2, char *dummy3);
/* One power-fail watch cycle over every configured UPS. 1. */
BOOL PavYrSnmpCheck(void);
/* Copies setting `index` (1 to 12) into data (up to 1,024 bytes). 1. */
BOOL PavYrGetInfo(char *data, int index);
/* Writes "3.009" (6 bytes). 1. */
BOOL GetTrelveskDllVersion(char *Version);
int GetUpscApiSupportLevel(void);
BOOL UpsShutDownReserve(int WaitTime);
BOOL SetOsShutdownReserveTime(DWORD ReserveTime);
BOOL GetOsShutdownReserveTime(DWORD *ReserveTime);
BOOL SetEventCommandReserveTime(int ReserveTime);
BOOL GetEventCommandReserveTime(int ReserveTime);
BOOL GetPowerFailLastTime(time_t LastTime);
DWORD YRUpsOsShutdownMode(DWORD CmdLevel, DWORD *OffMode);
BOOL PavYrLifeReport(void);
void update_config(void);
const char *trap_description(int trap);
struct snmp_pdu;
/* Callback of the trap session. 0. */
int snmp_input(int op, struct snmp_session *session, int reqid, struct snmp_pdu *pdu,
               void *magic);

/* ---- Emulated serial-controller command set ----
 * Handlers: Data holds the command data on entry and the answer on return
 * (give at least 40 bytes; at most 40 are written, NUL included); DataLen
 * (at least 4 bytes) gets the answer length as three hex digits. Result 0
 * or a UPS_E_* code. */
typedef unsigned (*TrelUpsCommandHook)(char *Cmd, int ResponseLen, char *Response);
typedef unsigned (*TrelUpsSignalsHook)(DWORD *Signal1, DWORD *Signal2, DWORD Interval,
                                       DWORD Mode);
/* Serial controller hooks: set by an outside program, never by the library.
 * A controller command with its hook unset fails with UPS_E_UNAVAILABLE. */
extern TrelUpsCommandHook TrelIssueUpsCommand;
extern TrelUpsCommandHook TrelIssueUpsCommandAV;
extern TrelUpsSignalsHook TrelGetUpsSignals;

unsigned ReadPKG(char *Data, char *DataLen);
unsigned ReadStatus(char *Data, char *DataLen);
unsigned WriteP0x(char *Data, char *DataLen);
unsigned ReadP0x(char *Data, char *DataLen);
unsigned WriteP1x(char *Data, char *DataLen);
unsigned ReadP1x(char *Data, char *DataLen);
unsigned WriteRS232CTime(char *Data, char *DataLen);
unsigned ReadRS232CTime(char *Data, char *DataLen);
unsigned StopPTL(char *Data, char *DataLen);
unsigned RestartPTL(char *Data, char *DataLen);
unsigned ClearVesk(char *Data, char *DataLen);
unsigned ReadX0x(char *Data, char *DataLen);
unsigned ReadX1x(char *Data, char *DataLen);
unsigned ReadRomRev(char *Data, char *DataLen);
unsigned ReadClock(char *Data, char *DataLen);
unsigned ReadReap(char *Data, char *DataLen);
unsigned WriteDPTime(char *Data, char *DataLen);
unsigned ReadDPTime(char *Data, char *DataLen);
unsigned ReadLog(char *Data, char *DataLen);
unsigned WriteOnTime(char *Data, char *DataLen);
unsigned ReadOnTime(char *Data, char *DataLen);
unsigned WriteOffWT(char *Data, char *DataLen);
unsigned ReadOffWT(char *Data, char *DataLen);
unsigned PavPcShutDown(char *Data, char *DataLen);
unsigned WriteBootCheck(char *Data, char *DataLen);
unsigned ReadBootCheck(char *Data, char *DataLen);
unsigned WriteRetryOn(char *Data, char *DataLen);
unsigned ReadRetryOn(char *Data, char *DataLen);
unsigned WritePowerOffMode(char *Data, char *DataLen);
unsigned ReadSerialNumber(char *Data, char *DataLen);
unsigned WriteLanMan(char *Data, char *DataLen);
unsigned ReadLanMan(char *Data, char *DataLen);
unsigned SetNetConf(char *Data, char *DataLen);
unsigned WriteTcpPortNo(char *Data, char *DataLen);
unsigned ReadTcpPortNo(char *Data, char *DataLen);
unsigned WriteMacAddress(char *Data, char *DataLen);
unsigned ReadMacAddress(char *Data, char *DataLen);
unsigned WriteIpAddress(char *Data, char *DataLen);
unsigned ReadIpAddress(char *Data, char *DataLen);
unsigned WriteSubNetAddress(char *Data, char *DataLen);
unsigned ReadSubNetAddress(char *Data, char *DataLen);
unsigned WriteGWAddress(char *Data, char *DataLen);
unsigned ReadGWAddress(char *Data, char *DataLen);

/* Controller command through TrelIssueUpsCommand (retried on
 * UPS_E_NO_SERVER after 1 s and on UPS_E_BAD_PROTCOL at once, 3 calls at
 * most); at most ResponseLen bytes of the answer are copied to Response. */
unsigned SendTrelCommand(char *Cmd, int ResponseLen, char *Response);
/* The same through TrelIssueUpsCommandAV, retrying only UPS_E_NO_SERVER. */
unsigned SendTrelCommandAV(char *Cmd, int ResponseLen, char *Response);
/* TrelGetUpsSignals, up to 5 calls, retried after 1 s on UPS_E_NO_SERVER. */
unsigned GetTrelInterrupt(DWORD *Signal1, DWORD *Signal2, DWORD Interval, DWORD Mode);
int UpsDisableParameterSetting(int TimeOut);
int DisableTrelUps(int TimeOut);
int UpsEnableParameterSetting(void);
int UpsSetUpsParameter(void);

#ifndef VELKOR_OMIT_SHARED_LAYER
/* ---- Carried by every deliverable: the library's own copies ---- */

/* One record in the trace log data/velkor.log. */
int VeskLocalLog(const char *Msg, int ErrorCode);
int pavyr_pthread_mutex_lock(pthread_mutex_t *lock_mutex, int count);
int pavyr_pthread_mutex_unlock(pthread_mutex_t *lock_mutex, int lock_result, int count);

/* INI layer (file names relative to the data directory; value buffers of at
 * least 250 bytes). */
int ReadConfigFileEx(const char *file, const char *section, const char *key, char *value);
int ReadConfigFileEx2(const char *file, const char *section, const char *key, char *value);
int ReadConfigFileEx3(const char *file, const char *section, const char *key, char *value);
int WriteConfigFileEx(const char *file, const char *section, const char *key, const char *value);
int WriteConfigFileEx2(const char *file, const char *section, const char *key,
                       const char *value);
int WriteConfigFileEx3(const char *file, const char *section, const char *key,
                       const char *value);
int GetPrivateProfileString(const char *section, const char *key, const char *default_value,
                            char *out, int size, const char *path);
int GetPrivateProfileInt(const char *section, const char *key, int default_value,
                         const char *path);
int WritePrivateProfileString(const char *section, const char *key, const char *value,
                              const char *path);
void FileCheck(const char *file);

/* Win32-named helpers (a handle is a file descriptor). */
int pav_strlen(const char *text);
void InitCfgParameterName(void);
void *GlobalAlloc(DWORD flags, size_t size);
int GlobalFree(void *block);
unsigned long _beginthread(void *(*start)(void *), unsigned stack_size, void *arg);
int CloseHandle(int handle);
DWORD GetTickCount(void);
int CreateFile(const char *path, DWORD access, DWORD share, void *security, DWORD disposition,
               DWORD attributes, int template_handle);
unsigned GetTempFileName(const char *dir, const char *prefix, unsigned number, char *out);
DWORD GetModuleFileName(void *module, char *out, DWORD size);
DWORD GetTempPath(DWORD size, char *out);
#endif /* VELKOR_OMIT_SHARED_LAYER */

#ifdef __cplusplus
}
#endif

#endif /* VELKOR_H_ */
