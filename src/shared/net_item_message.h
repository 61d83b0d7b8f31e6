// net_item_message.h - the 56-byte datagram every daemon of the linked set,
// the management console and `tarvexd -downrequest` exchange, and the
// vocabularies its type and sub-code fields carry.
// Owns: the wire layout (one encoder and one decoder: nobody else reads or
//       writes raw offsets), the value forms of bytes 40-55, the RunFlag,
//       message-type and request sub-code constants.
// Threads: pure functions over caller-owned buffers; any thread.
// Errors: the decoder refuses a datagram shorter than 56 bytes (returns
//         false); text setters cut at 15 characters and report whether the
//         text fitted. Never throws.
//
// Wire order is little-endian 32-bit integers (the host order of the
// original 32-bit peers); the codec converts explicitly so the layout does
// not depend on the build host.
#pragma once

#include <cstddef>
#include <cstdint>

// In-memory form of one message. Laid out exactly like the wire so that
// the daemon's frames (RecvFrame, StatusFrame, CommandFrame) keep their
// 56-byte size, but bytes only ever travel through the codec below.
struct NetItemMessage {
  char code[16];      // group access code, NUL-terminated, <= 15 chars
  char name[16];      // server name (or an address text in answer 165)
  int32_t type;       // a RunFlag value or a message type
  int32_t param;      // sender's index, request sub-code, ...
  uint8_t value[16];  // ON time, IPMI marker, address text, rack triple, answer data
};
static_assert(sizeof(NetItemMessage) == 56);
static_assert(offsetof(NetItemMessage, code) == 0);
static_assert(offsetof(NetItemMessage, name) == 16);
static_assert(offsetof(NetItemMessage, type) == 32);
static_assert(offsetof(NetItemMessage, param) == 36);
static_assert(offsetof(NetItemMessage, value) == 40);

inline constexpr size_t kNetItemMessageSize = 56;
inline constexpr size_t kNetItemTextMax = 15;  // characters before the NUL

// ---- RunFlag values (a server's status as the linked set sees it) --------
// Named values use the system's own spelling; unnamed ones get k-names.
inline constexpr int32_t PAVYR_UNFIXED = 0x00;
inline constexpr int32_t kRunFlagStarting = 0x01;      // heard from others only
inline constexpr int32_t kRunFlagNormal = 0x02;
inline constexpr int32_t kRunFlagPending = 0x03;       // waits for the master's order
inline constexpr int32_t PAVYR_POWEROFF_REQUEST = 0x04;
inline constexpr int32_t kRunFlagNotRunning = 0x07;    // service phase not yet 2
// Counted as off when the IPMI monitor arms a server's power-on.
inline constexpr int32_t kRunFlagOffRequest = 0x0C;
inline constexpr int32_t PAVYR_POWER_FAIL_DOWN = 0x0D;
inline constexpr int32_t kRunFlagOffAfterPowerFail = 0x0E;
inline constexpr int32_t kRunFlagWaitPowerOn = 0x0F;
inline constexpr int32_t PAVYR_M_POWER_FAIL_OFF = 0x31;
inline constexpr int32_t PAVYR_M_POWER_OFF = 0x32;
inline constexpr int32_t PAVYR_M_CLUSTER_SHUTDOWN = 0x33;
inline constexpr int32_t kRunFlagPendingReboot = 0x35;
inline constexpr int32_t kRunFlagClusterNormal = 0x40;
inline constexpr int32_t kRunFlagClusterPending = 0x41;
inline constexpr int32_t kRunFlagClusterRequest = 0x42;   // 66
inline constexpr int32_t kRunFlagClusterAccepted = 0x43;  // 67
inline constexpr int32_t kRunFlagClusterStep68 = 0x44;    // 68
inline constexpr int32_t PAVYR_TANVERLOCK_DOWN_START_PF = 0x45;
inline constexpr int32_t kRunFlagClusterPowerFailJobs = 0x46;  // 70

// ---- message types (values of `type` that are not plain status reports) --
inline constexpr int32_t PAVYR_SNMP_REQUEST_ACTION = 0x5A;
inline constexpr int32_t PAVYR_SNMP_REQUEST_OK = 0xA5;
inline constexpr int32_t PAVYR_M_MASTER = 0xC0;
inline constexpr int32_t PAVYR_M_MASTER_STOPED = 0xC1;
inline constexpr int32_t PAVYR_SNMP_REQUEST_ACTION_DATA = 0xC2;
inline constexpr int32_t PAVYR_SNMP_REQUEST_ACTION_DATA_ANS = 0xC3;
inline constexpr int32_t PAVYR_IPMI_REQUEST_MAC = 0xC4;
inline constexpr int32_t PAVYR_IPMI_REQUEST_MAC_ANS = 0xC5;
inline constexpr int32_t PAVYR_IPMI_REQUEST_WOLIP = 0xC6;
inline constexpr int32_t PAVYR_IPMI_REQUEST_WOLIP_ANS = 0xC7;
inline constexpr int32_t PAVYR_REQUEST_INFO = 0xC8;
inline constexpr int32_t PAVYR_REQUEST_INFO_ANS = 0xC9;
inline constexpr int32_t PAVYR_SNMP_REQUEST_ACTION_DATA_ANS2 = 0xCA;
inline constexpr int32_t PAVYR_IPMI_REQUEST_MAC_ANS_2 = 0xCB;
inline constexpr int32_t PAVYR_M_REBOOT = 0xE0;
inline constexpr int32_t PAVYR_REQUEST_KEYFDDATA = 0xF0;
// The blade console's second identity sends the information request with
// this type; the system calls it PAVYR_REQUEST_INFO as well.
inline constexpr int32_t PAVYR_REQUEST_INFO_SECOND = 0xF1;

// ---- request sub-codes (param of type 0x5A) ------------------------------
inline constexpr int32_t kSubCodeStatusCheck = 0x11;  // answered with 0xA5
// 0x31 PAVYR_M_POWER_FAIL_OFF, 0x32 PAVYR_M_POWER_OFF,
// 0x33 PAVYR_M_CLUSTER_SHUTDOWN and 0xE0 PAVYR_M_REBOOT as above.
inline constexpr int32_t PAVYR_M_CODE_SET_REQUEST = 0xD0;
inline constexpr int32_t PAVYR_M_RACK_SET_REQUEST = 0xD1;
inline constexpr int32_t PAVYR_M_OFF = 0xE1;

// The default access code of a subordinate group.
inline constexpr char kSubordinateDefaultCode[] = "KWELDmox-def-";
// The management console's own identity: requests carrying this code are
// taken from the console whatever server they name.
inline constexpr char kConsoleIdentityCode[] = "Kestavin";

// ---- codec ---------------------------------------------------------------

// Writes the 56 wire bytes of `msg`.
void EncodeNetItemMessage(const NetItemMessage& msg, uint8_t out[kNetItemMessageSize]);

// Reads one datagram. Refuses (false, *out zeroed) anything shorter than
// 56 bytes; bytes past 56 are ignored. On success `code` and `name` are
// NUL-terminated at byte 15 and 31 whatever arrived.
bool DecodeNetItemMessage(const uint8_t* data, size_t len, NetItemMessage* out);

// ---- building --------------------------------------------------------------

// Copies `text` into a 16-byte field with a terminating NUL, zero-filling
// the rest; a longer text is cut at 15 characters and false is returned.
bool SetNetItemText(char field[16], const char* text);

// A zeroed message with code, name, type and param set.
NetItemMessage MakeNetItemMessage(const char* code, const char* name, int32_t type,
                                  int32_t param);

// ---- value forms (bytes 40-55) ---------------------------------------------

// ON time: a 32-bit seconds-since-1970 in bytes 40-43 (0 = none).
void SetOnTime(NetItemMessage* msg, int32_t on_time);
int32_t GetOnTime(const NetItemMessage& msg);

// IPMI marker: "ICMB" then 'Y' (power off by IPMI) or 'N' (by the OS).
enum class IcmbChoice { kNone, kByIpmi, kByOs, kUnknown };
inline constexpr uint32_t kIcmbMarkerValue = 0x424D4349;  // "ICMB" read little-endian
void SetIcmbMarker(NetItemMessage* msg, bool by_ipmi);
// kNone when bytes 40-43 are not exactly "ICMB"; kUnknown for a byte 44
// other than 'Y'/'N' (the receiver then keeps its previous choice).
IcmbChoice GetIcmbMarker(const NetItemMessage& msg);

// Address text (dotted IPv4, <= 15 chars) in bytes 40-55.
bool SetValueText(NetItemMessage* msg, const char* text);
// Copies the text of bytes 40-55 into out (>= 17 bytes), always terminated.
void GetValueText(const NetItemMessage& msg, char* out, size_t out_size);

// Rack triple: rack, box, slot in bytes 40, 41, 42.
struct RackTriple {
  uint8_t rack;
  uint8_t box;
  uint8_t slot;
};
void SetRackTriple(NetItemMessage* msg, RackTriple triple);
RackTriple GetRackTriple(const NetItemMessage& msg);

// Payload bytes 36-55 (param and value) addressed by their wire byte
// numbers, for the answers whose layout runs over param (MAC answers, the
// information answers). `first` is 36..55; a span past byte 55 is refused
// (false, nothing written / out zero-filled).
inline constexpr size_t kNetItemPayloadFirst = 36;
bool WritePayload(NetItemMessage* msg, size_t first, const void* data, size_t len);
bool ReadPayload(const NetItemMessage& msg, size_t first, void* out, size_t len);
// Text from byte `first` on, NUL-terminated inside byte 55; a longer text is
// cut and false is returned.
bool WritePayloadText(NetItemMessage* msg, size_t first, const char* text);
// Copies the text from byte `first` (stopping at a NUL or at byte 55) into
// out, always terminated.
void ReadPayloadText(const NetItemMessage& msg, size_t first, char* out, size_t out_size);
