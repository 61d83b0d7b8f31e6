// net_item_message.cc - the one encoder and decoder of the 56-byte message.
#include "net_item_message.h"

#include <cstring>

namespace {

void PutLe32(uint8_t* p, int32_t v) {
  // The unsigned conversion keeps the two's-complement bits of a negative value. For example,
  // 0x01020304 is written as 04 03 02 01.
  const uint32_t u = static_cast<uint32_t>(v);
  p[0] = static_cast<uint8_t>(u);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[2] = static_cast<uint8_t>(u >> 16);
  p[3] = static_cast<uint8_t>(u >> 24);
}

int32_t GetLe32(const uint8_t* p) {
  // The four bytes are rebuilt lowest first, the inverse of PutLe32, whatever the host byte order.
  const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(u);
}

// Bytes 36-55 as the wire holds them.
void PayloadToWire(const NetItemMessage& msg, uint8_t out[20]) {
  // `param` holds wire bytes 36-39 and `value` holds bytes 40-55, so out[0] here is wire byte 36.
  PutLe32(out, msg.param);
  std::memcpy(out + 4, msg.value, sizeof msg.value);
}

void PayloadFromWire(NetItemMessage* msg, const uint8_t in[20]) {
  msg->param = GetLe32(in);
  std::memcpy(msg->value, in + 4, sizeof msg->value);
}

// Copies text into dst[cap] with a NUL, zero-filling the rest; false when
// the text had to be cut.
bool CopyBounded(char* dst, size_t cap, const char* text) {
  // The whole field is zeroed first, so the result is NUL-padded. A null text leaves an empty
  // field and counts as fitted.
  std::memset(dst, 0, cap);
  if (text == nullptr) return true;
  const size_t len = strnlen(text, cap);
  // A text of cap bytes or more keeps cap-1 of them. With cap 16, a 20-character text keeps 15
  // characters and returns false.
  const size_t n = len < cap ? len : cap - 1;
  std::memcpy(dst, text, n);
  return len < cap;
}

}  // namespace

void EncodeNetItemMessage(const NetItemMessage& msg, uint8_t out[kNetItemMessageSize]) {
  std::memcpy(out, msg.code, 16);
  std::memcpy(out + 16, msg.name, 16);
  PutLe32(out + 32, msg.type);
  PayloadToWire(msg, out + 36);
}

bool DecodeNetItemMessage(const uint8_t* data, size_t len, NetItemMessage* out) {
  // The output is zeroed before the length check, so a refused datagram leaves no stale fields
  // behind.
  std::memset(out, 0, sizeof *out);
  if (data == nullptr || len < kNetItemMessageSize) return false;
  std::memcpy(out->code, data, 16);
  std::memcpy(out->name, data + 16, 16);
  // The NUL is forced even when the sender filled all 16 bytes, so such a name reads as its first
  // 15 characters.
  out->code[15] = '\0';
  out->name[15] = '\0';
  out->type = GetLe32(data + 32);
  PayloadFromWire(out, data + 36);
  return true;
}

bool SetNetItemText(char field[16], const char* text) { return CopyBounded(field, 16, text); }

NetItemMessage MakeNetItemMessage(const char* code, const char* name, int32_t type, int32_t param) {
  NetItemMessage msg;
  std::memset(&msg, 0, sizeof msg);
  SetNetItemText(msg.code, code);
  SetNetItemText(msg.name, name);
  msg.type = type;
  msg.param = param;
  return msg;
}

void SetOnTime(NetItemMessage* msg, int32_t on_time) { PutLe32(msg->value, on_time); }

int32_t GetOnTime(const NetItemMessage& msg) { return GetLe32(msg.value); }

void SetIcmbMarker(NetItemMessage* msg, bool by_ipmi) {
  std::memcpy(msg->value, "ICMB", 4);
  msg->value[4] = static_cast<uint8_t>(by_ipmi ? 'Y' : 'N');
  msg->value[5] = 0;
}

IcmbChoice GetIcmbMarker(const NetItemMessage& msg) {
  // Bytes 40-43 are compared as one little-endian integer against the marker value.
  if (static_cast<uint32_t>(GetLe32(msg.value)) != kIcmbMarkerValue) return IcmbChoice::kNone;
  if (msg.value[4] == 'Y') return IcmbChoice::kByIpmi;
  if (msg.value[4] == 'N') return IcmbChoice::kByOs;
  return IcmbChoice::kUnknown;
}

bool SetValueText(NetItemMessage* msg, const char* text) {
  return CopyBounded(reinterpret_cast<char*>(msg->value), sizeof msg->value, text);
}

void GetValueText(const NetItemMessage& msg, char* out, size_t out_size) {
  // Byte 40 is where `value` starts, so up to 16 characters are read. A value with no NUL gives
  // all 16 when out has at least 17 bytes.
  ReadPayloadText(msg, 40, out, out_size);
}

void SetRackTriple(NetItemMessage* msg, RackTriple triple) {
  msg->value[0] = triple.rack;
  msg->value[1] = triple.box;
  msg->value[2] = triple.slot;
}

RackTriple GetRackTriple(const NetItemMessage& msg) {
  return RackTriple{msg.value[0], msg.value[1], msg.value[2]};
}

bool WritePayload(NetItemMessage* msg, size_t first, const void* data, size_t len) {
  // `first` may be 36..56 and `len` at most 56-first. For example, first 50 with len 6 passes,
  // while len 7 is refused.
  if (first < kNetItemPayloadFirst || first > kNetItemMessageSize ||
      len > kNetItemMessageSize - first || (data == nullptr && len != 0)) {
    return false;
  }
  uint8_t wire[20];
  // The write goes through the wire bytes, so a span can cross from `param` into `value` and
  // `param` stays little-endian on any host. Six bytes written at 36 set `param` and value[0..1].
  PayloadToWire(*msg, wire);
  if (len != 0) std::memcpy(wire + (first - kNetItemPayloadFirst), data, len);
  PayloadFromWire(msg, wire);
  return true;
}

bool ReadPayload(const NetItemMessage& msg, size_t first, void* out, size_t len) {
  if (first < kNetItemPayloadFirst || first > kNetItemMessageSize ||
      len > kNetItemMessageSize - first) {
    // A refused read zero-fills `len` bytes of out.
    if (out != nullptr) std::memset(out, 0, len);
    return false;
  }
  uint8_t wire[20];
  PayloadToWire(msg, wire);
  if (len != 0) std::memcpy(out, wire + (first - kNetItemPayloadFirst), len);
  return true;
}

bool WritePayloadText(NetItemMessage* msg, size_t first, const char* text) {
  if (first < kNetItemPayloadFirst || first >= kNetItemMessageSize) return false;
  char room[20];
  // The text is sized to the bytes that remain. First 44 leaves 12 bytes, so 11 characters and a
  // NUL fit, and the rest of the message is overwritten with zeros.
  const bool fitted = CopyBounded(room, kNetItemMessageSize - first, text);
  WritePayload(msg, first, room, kNetItemMessageSize - first);
  return fitted;
}

void ReadPayloadText(const NetItemMessage& msg, size_t first, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return;
  out[0] = '\0';
  if (first < kNetItemPayloadFirst || first >= kNetItemMessageSize) return;
  uint8_t wire[20];
  PayloadToWire(msg, wire);
  const size_t avail = kNetItemMessageSize - first;
  const char* src = reinterpret_cast<const char*>(wire + (first - kNetItemPayloadFirst));
  // The length is bounded by `avail`, so a payload with no NUL stops at byte 55. The text is then
  // cut to out_size-1 characters.
  size_t n = strnlen(src, avail);
  if (n >= out_size) n = out_size - 1;
  std::memcpy(out, src, n);
  out[n] = '\0';
}
