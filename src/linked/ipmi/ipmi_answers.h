// ipmi_answers.h - the IPMI address and information messages as bytes: the
// requester rule, the reading of the interface list and the answers of
// types 197, 203, 199, 201 and the second information answer.
// Owns: pure builders and readers; the handlers (ipmi_messages.cc) gather
//       the state, call these and send.
// Threads: pure; any thread.
// Errors: none; every text read from a message or a list is bounded by its
//         field, and every text written is cut to its field with a NUL.
#pragma once

#include <cstdint>
#include <string>

#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"

namespace tarvex::linked {

// The blade console's fixed access codes: the first for the MAC, Wake-on-
// LAN and information requests, the second for the second information
// request.
inline constexpr char kConsoleCode[] = "Kestavin";
inline constexpr char kConsoleCode2[] = "Ecgqtrje0";
// An edition entry whose first origin text is this counts as factory-set.
inline constexpr char kOriginFactory[] = "Brennokvistalmore";
inline constexpr char kMacRequestPrefix[] = "IP=";
inline constexpr int kInterfaceListSize = 1024;

// A 16-byte text field of a message, read up to its 15th byte (the receiver
// rule: byte 15 is always the terminator).
std::string MessageField(const char (&field)[16]);

// Who may ask: the console by its fixed code for the type, or a peer that
// names this server with its own access code.
enum class Requester { kRefused, kConsole, kPeer };
Requester CheckIpmiRequester(const NetItemMessage& msg, const std::string& own_name,
                             const std::string& own_code);

// Whether a MAC request has the daemon form ("IP=" and the target's
// address); *address gets the address asked about.
bool MacRequestAddress(const NetItemMessage& msg, std::string* address);

// The interface list of GetIpconfigInfo ("MAC=m,IP=a,MASK=k,...").
int CountMacEntries(const std::string& list);
struct InterfaceMatch {
  bool any_mac = false;     // the list holds at least one readable MAC
  uint8_t mac[6] = {};      // the requested address's interface, else the first MAC
  bool found = false;       // an interface carries the requested address
  uint8_t ip[4] = {};
  uint8_t mask[4] = {};
  bool mask_found = false;
};
InterfaceMatch FindInterface(const std::string& list, const std::string& requested);

// Dotted IPv4 text into four bytes; false unless four octets 0..255.
bool ParseDotted(const std::string& text, uint8_t out[4]);

// 197: the MAC text in bytes 36-53; bytes 54-55 'M' and the count of MAC
// entries for a daemon-form request, else 0 0.
NetItemMessage BuildMacAnswer(const std::string& code, const std::string& name,
                              const std::string& mac, bool daemon_form, int mac_count);
// 203: 1, 'I' or 'M', the MAC bytes, and with 'I' the address and mask.
NetItemMessage BuildMacAnswer2(const std::string& code, const std::string& name,
                               const InterfaceMatch& m);
// 199: the first 16 bytes of Wake-on-LAN slot 0 in bytes 40-55.
NetItemMessage BuildWolAnswer(const std::string& code, const std::string& name,
                              const char (&slot0)[kWolTextSize]);

struct InfoInput {
  uint8_t editions = 0;         // bit k: entry k installed
  uint8_t factory_editions = 0; // bit k: entry k installed with factory origin texts
  char version[6] = {};         // no NUL
  uint16_t icmb = 0;            // 0 unless the local controller is known
  uint8_t box = 0;
  uint8_t slot = 0;
  uint8_t third = 0;
  uint8_t rack = 0;
  bool full_mode = false;       // service is not the subordinate mode
  bool local_ipmi = false;
};
// 201: bytes 40-55 of the information block; param 0.
NetItemMessage BuildInfoAnswer(const std::string& code, const std::string& name,
                               const InfoInput& in);
// The second information answer: type = the own RunFlag, 42-47 the version,
// 48-55 ShutdownRequest2 as "%07d" (cut to its 8 bytes).
NetItemMessage BuildInfo2Answer(const std::string& code, const std::string& name,
                                int32_t run_flag, const char (&version)[6],
                                int32_t shutdown_request2);

// The edition bitmaps of answer 201 over the seven entries.
uint8_t EditionBitmap(const InstalledEdition (&editions)[kEditionCount]);
uint8_t FactoryEditionBitmap(const InstalledEdition (&editions)[kEditionCount]);

}  // namespace tarvex::linked
