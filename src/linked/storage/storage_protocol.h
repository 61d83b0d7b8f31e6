// storage_protocol.h - the storage controllers' cache protocol: the 4-byte
// command, the 20-byte reply, the stat1 status bits and the events they
// raise, and one exchange with one controller.
// Owns: the wire layout (encoded and checked here only), the event ids
//       1501-1508, the pure decision from stat1 and the latched bits.
// Threads: pure functions, and ZenthoraExchange, which uses only its own
//          socket (through the TCP request helper); any thread.
// Errors: an exchange reports kFailed with the errno of a failed send or
//         receive (0 when the connection failed), or kBadCheck for a reply
//         whose check byte is wrong (its bits are not used).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarvex::linked {

// ---- command: revision, code, 0, check -----------------------------------------
inline constexpr size_t kZenthoraCommandSize = 4;
inline constexpr uint8_t kZenthoraRevision = 0x01;
inline constexpr uint8_t kZenthoraStatusQuery = 0xF0;   // the monitor's poll
inline constexpr uint8_t kZenthoraFlushPowerOff = 0x80; // flush before a power-off
inline constexpr uint8_t kZenthoraFlushSleep = 0x81;    // flush before a sleep
inline constexpr uint8_t kZenthoraLeaveFlush = 0x90;    // after the flush ended

// Bitwise complement of the XOR of the bytes.
uint8_t ZenthoraCheck(const uint8_t* bytes, size_t count);
std::array<uint8_t, kZenthoraCommandSize> EncodeZenthoraCommand(uint8_t code);

// ---- reply ---------------------------------------------------------------------
inline constexpr size_t kZenthoraReplySize = 20;
struct ZenthoraReply {
  uint8_t id;
  uint8_t serial[16];
  uint8_t stat1;
  uint8_t stat2;
  uint8_t check;
};
static_assert(sizeof(ZenthoraReply) == kZenthoraReplySize);
static_assert(offsetof(ZenthoraReply, serial) == 1);
static_assert(offsetof(ZenthoraReply, stat1) == 17);
static_assert(offsetof(ZenthoraReply, stat2) == 18);
static_assert(offsetof(ZenthoraReply, check) == 19);
inline constexpr size_t kZenthoraStat1Offset = 17;

ZenthoraReply DecodeZenthoraReply(const uint8_t bytes[kZenthoraReplySize]);
// The check byte the 19 bytes before it call for.
uint8_t ExpectedReplyCheck(const uint8_t bytes[kZenthoraReplySize]);
// The serial number as 32 hexadecimal digits.
std::string SerialHex(const ZenthoraReply& reply);

// stat1 bits; the others carry no meaning here.
inline constexpr uint8_t kStat1FlushRunning = 0x80;
inline constexpr uint8_t kStat1FlushEnded = 0x40;
inline constexpr uint8_t kStat1DcOn = 0x20;
inline constexpr uint8_t kStat1AcLinkOn = 0x10;
inline constexpr uint8_t kStat1Warning = 0x01;

// ---- events ----------------------------------------------------------------------
inline constexpr unsigned kEventStorageLost = 1501;         // an exchange failed, was connected
inline constexpr unsigned kEventStorageConnect = 1502;      // an exchange succeeded, was not
inline constexpr unsigned kEventStorageWarning = 1503;      // warning, no flush latched
inline constexpr unsigned kEventStorageRestore = 1504;      // warning cleared
inline constexpr unsigned kEventStorageAcLinkOff = 1505;
inline constexpr unsigned kEventStorageFlushStart = 1506;
inline constexpr unsigned kEventStorageFlushEnd = 1507;
inline constexpr unsigned kEventStorageWarningFlush = 1508; // warning while a flush is latched

// What the status bits of one good reply call for: the latch byte after
// them and, in table order, the notices (an event, 0 for none, and a log
// line with one %d for the entry's index).
struct BitNotice {
  unsigned event;
  const char* line;
};
struct StatusBitsDecision {
  uint8_t latched;
  int count;
  BitNotice notices[5];
};
StatusBitsDecision DecideStatusBits(uint8_t stat1, uint8_t latched);

// ---- one exchange ------------------------------------------------------------------
enum class ExchangeResult { kOk, kFailed, kBadCheck };
struct ExchangeOutcome {
  ExchangeResult result = ExchangeResult::kFailed;
  int error = 0;                          // errno of a failed send or receive
  uint8_t reply[kZenthoraReplySize] = {}; // zero unless kOk
};

// One command to the controller at `address` (at most 35 characters are
// read) and its reply. A reply with a wrong check byte is logged
// ("  parity error?...") and reported as kBadCheck with a zero reply.
// `debug` is the storage debug level (> 5 logs the command bytes).
ExchangeOutcome ZenthoraExchange(const char* address, int port, uint8_t code, int debug);

}  // namespace tarvex::linked
