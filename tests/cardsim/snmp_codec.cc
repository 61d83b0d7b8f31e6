// snmp_codec.cc - BER encoding and decoding of SNMPv1 messages.
#include "snmp_codec.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace tarvex::cardsim {
namespace {

// BER length: under 0x80 it is one byte; otherwise 0x80 plus the count of big-endian length bytes
// that follow. Example: 1000 becomes 0x82 0x03 0xE8.
void PutLength(std::string* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<char>(n));
    return;
  }
  std::string bytes;
  while (n > 0) {
    bytes.insert(bytes.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  }
  out->push_back(static_cast<char>(0x80 | bytes.size()));
  *out += bytes;
}

std::string Tlv(uint8_t tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  PutLength(&out, body.size());
  return out + body;
}

// Shortest two's-complement form: bytes are prepended low first, and the loop stops once the rest
// is only sign extension of the top byte's high bit. Examples: 0 gives 00, 128 gives 00 80, -129
// gives FF 7F.
std::string SignedBody(int64_t n) {
  std::string body;
  for (;;) {
    body.insert(body.begin(), static_cast<char>(n & 0xFF));
    const int64_t rest = n >> 8;
    const bool sign = (body[0] & 0x80) != 0;
    if ((rest == 0 && !sign) || (rest == -1 && sign)) break;
    n = rest;
  }
  return body;
}

std::string UnsignedBody(uint64_t n) {
  std::string body;
  do {
    body.insert(body.begin(), static_cast<char>(n & 0xFF));
    n >>= 8;
  } while (n > 0);
  // A zero byte is prepended when the top bit is set so the value is not read as negative;
  // 0xFFFFFFFF thus takes five bytes, 00 FF FF FF FF.
  if (static_cast<uint8_t>(body[0]) & 0x80) body.insert(body.begin(), '\0');
  return body;
}

std::string OidBody(const std::vector<uint32_t>& arcs) {
  std::string body;
  // Fewer than two arcs encode as a single zero byte, which DecodeOid reads back as 0.0.
  if (arcs.size() < 2) return std::string(1, '\0');
  // Base-128, most significant group first, with the high bit set on every byte but the last.
  // Example: 318 becomes 0x82 0x3E.
  auto put = [&body](uint64_t v) {
    std::string chunk(1, static_cast<char>(v & 0x7F));
    v >>= 7;
    while (v > 0) {
      chunk.insert(chunk.begin(), static_cast<char>(0x80 | (v & 0x7F)));
      v >>= 7;
    }
    body += chunk;
  };
  // The first two arcs share one subidentifier, 40 times the first plus the second: 1.3 becomes
  // 43.
  put(static_cast<uint64_t>(arcs[0]) * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  return body;
}

std::vector<uint32_t> ParseDotted(const std::string& text) {
  std::vector<uint32_t> arcs;
  const char* p = text.c_str();
  // A leading dot is skipped; parsing stops at the first character after a number that is not a
  // dot.
  if (*p == '.') ++p;
  while (*p != '\0') {
    char* end = nullptr;
    arcs.push_back(static_cast<uint32_t>(std::strtoul(p, &end, 10)));
    p = end;
    if (*p == '.') ++p;
    else break;
  }
  return arcs;
}

std::string Dotted(const std::vector<uint32_t>& arcs) {
  std::string s;
  for (size_t i = 0; i < arcs.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(arcs[i]);
  }
  return s;
}

std::string EncodeValue(const Value& v) {
  switch (v.type) {
    case kAsnInteger:
      return Tlv(v.type, SignedBody(v.number));
    case kAsnCounter:
    case kAsnGauge:
    case kAsnTimeTicks:
      // Only the low 32 bits of number are encoded for the unsigned types.
      return Tlv(v.type, UnsignedBody(static_cast<uint32_t>(v.number)));
    case kAsnOctetString:
    case kAsnIpAddress:
      return Tlv(v.type, v.bytes);
    case kAsnObjectId:
      return Tlv(v.type, OidBody(v.oid));
    default:
      // NULL and any other tag encode as the tag with an empty body.
      return Tlv(v.type, "");
  }
}

// Reader over one TLV level.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  // Reads one tag-length-value at p, sets body to exactly its contents and advances past it; false
  // when the tag, length or contents run past end. Indefinite length (count 0) and lengths over
  // four bytes are refused.
  bool Next(uint8_t* tag, Reader* body) {
    if (p >= end) return false;
    *tag = *p++;
    if (p >= end) return false;
    size_t len = *p++;
    if (len & 0x80) {
      const size_t count = len & 0x7F;
      if (count == 0 || count > 4 || static_cast<size_t>(end - p) < count) return false;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = (len << 8) | *p++;
    }
    // This check keeps every body inside its parent, so nested readers never reach past the input.
    if (static_cast<size_t>(end - p) < len) return false;
    *body = {p, p + len};
    p += len;
    return true;
  }
  size_t size() const { return static_cast<size_t>(end - p); }
};

bool ReadInteger(Reader* r, int64_t* out) {
  uint8_t tag;
  Reader body;
  if (!r->Next(&tag, &body) || tag != kAsnInteger || body.size() == 0 || body.size() > 8) {
    return false;
  }
  // Starts from all ones when the first byte is negative, then shifts each byte in; at most 8
  // bytes fit in int64. Example: FB gives -5, 00 80 gives 128.
  int64_t v = (static_cast<int8_t>(*body.p) < 0) ? -1 : 0;
  for (const uint8_t* q = body.p; q < body.end; ++q) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | *q);
  *out = v;
  return true;
}

bool DecodeOid(Reader body, std::vector<uint32_t>* arcs) {
  arcs->clear();
  uint64_t v = 0;
  bool first = true;
  for (const uint8_t* q = body.p; q < body.end; ++q) {
    v = (v << 7) | (*q & 0x7F);
    // Caps the accumulated subidentifier at 40 times 0xFFFFFFFF, so the 7-bit shifts never
    // overflow v.
    if (v > 0xFFFFFFFFull * 40) return false;
    if (*q & 0x80) continue;
    if (first) {
      // The first subidentifier splits into two arcs: below 40 the first arc is 0, below 80 it is
      // 1, else 2, with the remainder as the second. Example: 43 gives 1.3, 88 gives 2.8.
      const uint32_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
      arcs->push_back(a);
      arcs->push_back(static_cast<uint32_t>(v - a * 40));
      first = false;
    } else {
      arcs->push_back(static_cast<uint32_t>(v));
    }
    v = 0;
  }
  // An empty body yields no arcs and is refused.
  return !first;
}

bool DecodeValue(uint8_t tag, Reader body, Value* out) {
  out->type = tag;
  switch (tag) {
    case kAsnInteger: {
      if (body.size() == 0 || body.size() > 8) return false;
      int64_t v = (static_cast<int8_t>(*body.p) < 0) ? -1 : 0;
      for (const uint8_t* q = body.p; q < body.end; ++q) v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | *q);
      out->number = v;
      return true;
    }
    case kAsnCounter:
    case kAsnGauge:
    case kAsnTimeTicks: {
      // Five bytes allow the zero pad UnsignedBody adds; the result is masked to 32 bits.
      if (body.size() == 0 || body.size() > 5) return false;
      uint64_t v = 0;
      for (const uint8_t* q = body.p; q < body.end; ++q) v = (v << 8) | *q;
      out->number = static_cast<int64_t>(v & 0xFFFFFFFFu);
      return true;
    }
    case kAsnOctetString:
    case kAsnIpAddress:
      out->bytes.assign(reinterpret_cast<const char*>(body.p), body.size());
      return true;
    case kAsnObjectId:
      return DecodeOid(body, &out->oid);
    default:
      return true;  // NULL and anything else: the type is all we keep
  }
}

}  // namespace

std::string EncodeMessage(const Message& m) {
  std::string binds;
  for (const VarBind& b : m.binds) {
    binds += Tlv(0x30, Tlv(kAsnObjectId, OidBody(ParseDotted(b.oid))) + EncodeValue(b.value));
  }
  const std::string pdu = Tlv(kAsnInteger, SignedBody(m.request_id)) +
                          Tlv(kAsnInteger, SignedBody(m.error_status)) +
                          Tlv(kAsnInteger, SignedBody(m.error_index)) + Tlv(0x30, binds);
  return Tlv(0x30, Tlv(kAsnInteger, SignedBody(m.version)) + Tlv(kAsnOctetString, m.community) +
                       Tlv(m.pdu_type, pdu));
}

// Walks the layers in the order EncodeMessage writes them; the PDU's tag is taken as pdu_type
// without a check, and nothing after the outer sequence is examined.
bool DecodeMessage(const std::string& wire, Message* m) {
  Reader top{reinterpret_cast<const uint8_t*>(wire.data()),
             reinterpret_cast<const uint8_t*>(wire.data()) + wire.size()};
  uint8_t tag;
  Reader msg;
  if (!top.Next(&tag, &msg) || tag != 0x30) return false;
  if (!ReadInteger(&msg, &m->version)) return false;
  Reader community;
  if (!msg.Next(&tag, &community) || tag != kAsnOctetString) return false;
  m->community.assign(reinterpret_cast<const char*>(community.p), community.size());
  Reader pdu;
  if (!msg.Next(&m->pdu_type, &pdu)) return false;
  if (!ReadInteger(&pdu, &m->request_id) || !ReadInteger(&pdu, &m->error_status) ||
      !ReadInteger(&pdu, &m->error_index)) {
    return false;
  }
  Reader list;
  if (!pdu.Next(&tag, &list) || tag != 0x30) return false;
  m->binds.clear();
  while (list.size() > 0) {
    Reader bind;
    // Each binding must be a sequence holding an OID and then a value; any further elements in it
    // are not read.
    if (!list.Next(&tag, &bind) || tag != 0x30) return false;
    Reader name;
    if (!bind.Next(&tag, &name) || tag != kAsnObjectId) return false;
    std::vector<uint32_t> arcs;
    if (!DecodeOid(name, &arcs)) return false;
    Reader value;
    uint8_t vtag;
    if (!bind.Next(&vtag, &value)) return false;
    VarBind b;
    b.oid = Dotted(arcs);
    if (!DecodeValue(vtag, value, &b.value)) return false;
    m->binds.push_back(std::move(b));
  }
  return true;
}

bool Exchange(const std::string& host, uint16_t port, const Message& request, Message* answer,
              int timeout_ms) {
  // A fresh socket per call gives each exchange its own source port, so it sees only replies to
  // it.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  bool ok = inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1;
  const std::string wire = EncodeMessage(request);
  ok = ok && sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                 static_cast<ssize_t>(wire.size());
  bool got = false;
  while (ok && !got) {
    pollfd p{fd, POLLIN, 0};
    // The time-out restarts for each datagram, so stray replies can stretch the total wait beyond
    // timeout_ms.
    if (poll(&p, 1, timeout_ms) <= 0) break;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Undecodable answers and answers with another request id are skipped, and the wait goes on.
    got = DecodeMessage(std::string(buf, static_cast<size_t>(n)), answer) &&
          answer->request_id == request.request_id;
  }
  close(fd);
  return got;
}

}  // namespace tarvex::cardsim
