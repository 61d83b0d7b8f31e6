// storage_protocol.cc - the storage controllers' cache protocol (see
// storage_protocol.h).
#include "storage_protocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon_log.h"
#include "tcp_exchange.h"
#include "worker_progress.h"

namespace tarvex::linked {

using daemon::Logf;

// Folds every byte into one XOR and inverts it, so zero bytes (count 0) give 0xFF. Example: {0x01,
// 0xF0} gives 0xF1, inverted to 0x0E.
uint8_t ZenthoraCheck(const uint8_t* bytes, size_t count) {
  uint8_t x = 0;
  for (size_t i = 0; i < count; ++i) x ^= bytes[i];
  return static_cast<uint8_t>(~x);
}

// The check covers only the first three bytes. For the status query 0xF0 it comes to
// 0x01^0xF0^0x00 = 0xF1, inverted to 0x0E, so the command is 01 F0 00 0E.
std::array<uint8_t, kZenthoraCommandSize> EncodeZenthoraCommand(uint8_t code) {
  std::array<uint8_t, kZenthoraCommandSize> c = {kZenthoraRevision, code, 0x00, 0x00};
  c[3] = ZenthoraCheck(c.data(), 3);
  return c;
}

// Copies fields at the offsets the header's static_asserts fix, without verifying the check byte;
// a caller that needs it compares with ExpectedReplyCheck first.
ZenthoraReply DecodeZenthoraReply(const uint8_t bytes[kZenthoraReplySize]) {
  ZenthoraReply r{};
  r.id = bytes[0];
  memcpy(r.serial, bytes + 1, sizeof r.serial);
  r.stat1 = bytes[17];
  r.stat2 = bytes[18];
  r.check = bytes[19];
  return r;
}

uint8_t ExpectedReplyCheck(const uint8_t bytes[kZenthoraReplySize]) {
  return ZenthoraCheck(bytes, kZenthoraReplySize - 1);
}

std::string SerialHex(const ZenthoraReply& reply) {
  // 33 chars: each snprintf writes two digits and a NUL that the next pair overwrites, so the last
  // pair leaves the terminator at text[32].
  char text[2 * sizeof reply.serial + 1];
  for (size_t i = 0; i < sizeof reply.serial; ++i) {
    snprintf(text + 2 * i, 3, "%02x", reply.serial[i]);
  }
  return text;
}

// Each of the five bits adds at most one notice, so count never exceeds the five slots. Example:
// stat1 0x80 with nothing latched gives flush start (1506), DC on -> off and AC-LINK off (1505),
// and latched 0xB0.
StatusBitsDecision DecideStatusBits(uint8_t stat1, uint8_t latched) {
  StatusBitsDecision d{};
  auto notice = [&d](unsigned event, const char* line) { d.notices[d.count++] = {event, line}; };
  auto set = [stat1](uint8_t bit) { return (stat1 & bit) != 0; };
  auto held = [&latched](uint8_t bit) { return (latched & bit) != 0; };

  // Flush and warning bits latch the set state, so a notice fires only on the edge, once per
  // change.
  if (set(kStat1FlushRunning) && !held(kStat1FlushRunning)) {
    notice(kEventStorageFlushStart, " Zenthora CacheFlash start! [index=%d]");
    latched |= kStat1FlushRunning;
  } else if (!set(kStat1FlushRunning) && held(kStat1FlushRunning)) {
    notice(0, " Zenthora CacheFlash start clear... [index=%d]");
    latched &= ~kStat1FlushRunning;
  }
  if (set(kStat1FlushEnded) && !held(kStat1FlushEnded)) {
    notice(kEventStorageFlushEnd, " Zenthora CacheFlash end [index=%d]");
    latched |= kStat1FlushEnded;
  } else if (!set(kStat1FlushEnded) && held(kStat1FlushEnded)) {
    notice(0, " Zenthora CacheFlash end clear... [index=%d]");
    latched &= ~kStat1FlushEnded;
  }
  // DC and AC-LINK latch the "off" state: the bit is clear while latched.
  if (!set(kStat1DcOn) && !held(kStat1DcOn)) {
    notice(0, " Zenthora DC on -> off... [index=%d]");
    latched |= kStat1DcOn;
  } else if (set(kStat1DcOn) && held(kStat1DcOn)) {
    notice(0, " Zenthora DC off -> on [index=%d]");
    latched &= ~kStat1DcOn;
  }
  if (!set(kStat1AcLinkOn) && !held(kStat1AcLinkOn)) {
    notice(kEventStorageAcLinkOff, " Zenthora AC-LINK off [index=%d]");
    latched |= kStat1AcLinkOn;
  } else if (set(kStat1AcLinkOn) && held(kStat1AcLinkOn)) {
    notice(0, " Zenthora AC-LINK off -> on [index=%d]");
    latched &= ~kStat1AcLinkOn;
  }
  if (set(kStat1Warning) && !held(kStat1Warning)) {
    // The flush latch as it stands after this reply's own flush bit.
    if (held(kStat1FlushRunning)) {
      notice(kEventStorageWarningFlush, " Zenthora state warning (disk cache) [index=%d]");
    } else {
      notice(kEventStorageWarning, " Zenthora state warning (normal) [index=%d]");
    }
    latched |= kStat1Warning;
  } else if (!set(kStat1Warning) && held(kStat1Warning)) {
    notice(kEventStorageRestore, " Zenthora state restore [index=%d]");
    latched &= ~kStat1Warning;
  }
  d.latched = latched;
  return d;
}

ExchangeOutcome ZenthoraExchange(const char* address, int port, uint8_t code, int debug) {
  char host[36];
  // A null address becomes an empty host, and a longer one is cut to 35 characters by the buffer.
  snprintf(host, sizeof host, "%s", address != nullptr ? address : "");
  const auto command = EncodeZenthoraCommand(code);
  if (debug > 5) {
    Logf(code, " Zenthora command [%s] %02x %02x %02x %02x", host, command[0], command[1],
         command[2], command[3]);
  }
  ExchangeOutcome out;
  uint8_t reply[kZenthoraReplySize] = {};
  // Marked before the blocking send, so a slow controller still shows the caller as making
  // progress.
  MarkWorkerProgress();  // one exchange of the worker's, when it is the caller
  // Only a return of 1 counts as success; any other value leaves the reply zeroed and out.error as
  // the helper set it.
  if (SendRecvPavPcTcpData(command.data(), static_cast<int>(command.size()), reply,
                           static_cast<int>(sizeof reply), host, port, &out.error) != 1) {
    out.result = ExchangeResult::kFailed;
    return out;
  }
  const uint8_t expected = ExpectedReplyCheck(reply);
  // A reply that fails its check is never copied out, so a caller sees only a zero reply with
  // EBADMSG, never the bad bits.
  if (reply[kZenthoraReplySize - 1] != expected) {
    Logf(reply[kZenthoraReplySize - 1], "  parity error?[LRC=0x%x][result=0x%x]",
         reply[kZenthoraReplySize - 1], expected);
    out.result = ExchangeResult::kBadCheck;
    out.error = EBADMSG;
    return out;
  }
  // The reply is copied only here, which is why ExchangeOutcome documents it as zero unless kOk.
  memcpy(out.reply, reply, sizeof reply);
  out.result = ExchangeResult::kOk;
  return out;
}

}  // namespace tarvex::linked
