// ipmi_messages.cc - the handlers of the IPMI address, rack and information
// messages (types 196 to 203 and 241, request sub-code 0xD1), the sender of
// the MAC request, and the check that holds the OS shutdown while this
// server's IPMI controller still has a peer to power off.
#include <strings.h>

#include <cstring>
#include <string>

#include "bounded_text.h"
#include "clock.h"
#include "daemon_log.h"
#include "ipmi_answers.h"
#include "ipmi_rules.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "linked_seams.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"

using tarvex::daemon::Logf;

namespace tarvex::linked {
namespace {

// Bit 0 of DebugBits turns on logging of received answers and of the shutdown hold.
bool Trace() { return (pavyr->DebugBits & 1) != 0; }

// This server as the requester rule and the answers see it: its own record,
// or record 0 and the computer name when it is not in the set.
struct Own {
  int index = 0;
  std::string name;
  std::string code;
};
Own OwnIdentity() {
  Own own;
  // own.index comes from OwnIpmiIndex. The name is the record's name only when this server is in
  // the set, otherwise the computer name. The code is always taken from record own.index.
  own.index = OwnIpmiIndex(netItem);
  own.name = SelfInSet(netItem) ? FieldString(netItem.ServerList[own.index].name)
                                : FieldString(pavyr->CName);
  own.code = FieldString(netItem.ServerList[own.index].Code);
  return own;
}

void SendAnswer(const NetItemMessage& msg, const char* addr, int port, const char* what) {
  uint8_t bytes[kNetItemMessageSize];
  EncodeNetItemMessage(msg, bytes);
  // Any result other than 1 is a failure. It is only logged, and the handler still reports the
  // request as handled.
  if (Seams().send(pavyr->SendSocket.load(), addr, port, bytes, sizeof bytes) != 1) {
    Logf(msg.type, "UDP Send error[%s](%s [%s.%d])", what, MessageField(msg.name).c_str(), addr,
         port);
  }
}

// The record named by a message, or -1.
int FindByName(const std::string& name) {
  if (name.empty()) return -1;
  // The first record with that name wins. The empty-name test above keeps an empty message name
  // from matching an unused record.
  for (int i = 0; i < kMaxServers; ++i) {
    if (FieldString(netItem.ServerList[i].name) == name) return i;
  }
  return -1;
}

// The configured / learnt MAC rules of answers 197 and 203; mymutex held.
void LearnMac(NetItemIpmi& a, const std::string& name, const std::string& mac) {
  const int32_t mode = pavyr->everythingCon;
  // First stage, against the configured Mac, compared without regard to case. A different
  // configured MAC is only logged and kept. An empty one is filled only in blade-console mode, and
  // only while no MAC has been learnt yet.
  if (strcasecmp(mac.c_str(), FieldString(a.Mac).c_str()) != 0) {
    if (a.Mac[0] != '\0') {
      Logf(0, " Mac SG unmatch?! SG:[%s] [%s]", FieldString(a.Mac).c_str(), mac.c_str());
    } else if (mode == kLinkageBladeConsole && a.LearntMac[0] == '\0') {
      CopyText(a.Mac, mac);
      Logf(0, " Mac no SG...: SG <-[%s]:[%s]", mac.c_str(), name.c_str());
      ++netItem.changeCounter;
    }
  }
  // Second stage, against the learnt MAC. A change is logged when a box position is set. In
  // blade-console mode without a box position, the configured Mac follows the change. In every
  // case LearntMac takes the new MAC and changeCounter grows.
  if (strcasecmp(mac.c_str(), FieldString(a.LearntMac).c_str()) == 0) return;
  if (a.BoxID != kIpmiNotSet) {
    Logf(0, " Mac Change![%s]->[%s]:[%s]", FieldString(a.LearntMac).c_str(), mac.c_str(),
         name.c_str());
  } else if (mode == kLinkageBladeConsole) {
    CopyText(a.Mac, mac);
  } else {
    Logf(0, " Mac Change!??[%s]->[%s]:[%s]", FieldString(a.LearntMac).c_str(), mac.c_str(),
         name.c_str());
  }
  CopyText(a.LearntMac, mac);
  ++netItem.changeCounter;
}

// The record of a MAC answer's sender, checked against its access code;
// -1 (logged) when there is none or the code is wrong. mymutex held.
int AnswerSender(const NetItemMessage& msg) {
  const std::string name = MessageField(msg.name);
  const int i = FindByName(name);
  if (i < 0) return -1;
  // The sender must give the access code stored for the record of the name it sent.
  if (MessageField(msg.code) != FieldString(netItem.ServerList[i].Code)) {
    Logf(i, " unmatch code! [%s]", name.c_str());
    return -1;
  }
  return i;
}

std::string Dotted(const uint8_t b[4]) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace
}  // namespace tarvex::linked

using namespace tarvex::linked;

extern "C" int GetIPMIreqMAC(NetItemMessage* msg, const char* addr, int port) {
  if (msg == nullptr || addr == nullptr) return 0;
  std::string requested;
  const bool daemon_form = MacRequestAddress(*msg, &requested);
  const int32_t mode = pavyr->everythingCon;
  // With no known local controller, only blade-console mode or a daemon-form request goes on to an
  // answer.
  if (pavyr->LocalIpmiKnown.load() == 0 && mode != kLinkageBladeConsole && !daemon_form) return 0;
  Own own;
  std::string mac;
  {
    MyMutexLock lock(mutex_site::kIpmiMessages);
    // The identity and MAC are read under the mutex. The requester check, the process start and
    // the sends run after it is released.
    own = OwnIdentity();
    const NetItemIpmi& a = netItem_a.Ipmi[own.index];
    mac = FieldString(a.LearntMac);
    // The learnt MAC comes first. The configured one stands in only in blade-console mode.
    if (mac.empty() && mode == kLinkageBladeConsole) mac = FieldString(a.Mac);
  }
  // The requester is checked before anything runs ifconfig: a stranger must
  // not make the daemon start a process.
  if (CheckIpmiRequester(*msg, own.name, own.code) == Requester::kRefused) return 0;
  std::string list;
  if (daemon_form) {
    char buf[kInterfaceListSize] = {};
    // On failure the list is empty, so macs is 0 and only answer 197 is sent.
    if (Seams().interface_list("", buf, sizeof buf) == 0) {
      Logf(0, " check ipconfig...error end!");
      buf[0] = '\0';
    }
    // The last byte is forced to a terminator in case the list filled the whole buffer.
    buf[sizeof buf - 1] = '\0';
    list = buf;
  }
  const int macs = daemon_form ? CountMacEntries(list) : 0;
  const std::string code = MessageField(msg->code);
  SendAnswer(BuildMacAnswer(code, own.name, mac, daemon_form, macs), addr, port,
             "PAVYR_IPMI_REQUEST_MAC_ANS");
  // Answer 203 follows only a daemon-form request whose list holds at least one MAC entry. A plain
  // request gets answer 197 alone.
  if (!daemon_form || macs < 1) return 1;
  const InterfaceMatch m = FindInterface(list, requested);
  // Answer 203 is still sent when no address matched, then tagged 'M' with the first readable MAC.
  if (!m.found) Logf(0, "Check_Ip %s is not found in mac_sub", requested.c_str());
  if (m.found && !m.mask_found) Logf(0, "MASK is not found in mac_sub");
  SendAnswer(BuildMacAnswer2(code, own.name, m), addr, port, "PAVYR_IPMI_REQUEST_MAC_ANS_2");
  return 1;
}

extern "C" int GetIPMIreqMACans(NetItemMessage* msg, const char*, int) {
  if (msg == nullptr) return 1;
  char raw[18];
  // These are the 18 bytes of answer 197's MAC text. strnlen bounds the text even when no NUL is
  // present.
  ReadPayload(*msg, kNetItemPayloadFirst, raw, sizeof raw);
  const std::string mac(raw, strnlen(raw, sizeof raw));
  if (mac.empty()) return 1;
  MyMutexLock lock(mutex_site::kIpmiMessages);
  const int i = AnswerSender(*msg);
  if (i < 0) return 1;
  // Only a MAC in the set's own form is learnt.
  if (!IsSixHexPairs(mac.c_str())) {
    Logf(i, " Mac refused [%s]:[%s]", mac.c_str(), MessageField(msg->name).c_str());
    return 1;
  }
  // The payload text is read before the lock, and only the record update runs under it.
  LearnMac(netItem_a.Ipmi[i], MessageField(msg->name), mac);
  return 1;
}

extern "C" int GetIPMIreqMACans2(NetItemMessage* msg, const char*, int) {
  if (msg == nullptr) return 1;
  uint8_t p[20];
  ReadPayload(*msg, kNetItemPayloadFirst, p, sizeof p);
  // Only an answer tagged 'I', one that found the requested address, is used.
  if (p[1] != 'I') return 1;
  char mac[18];
  // The hex is written in lower case. The learnt MAC is compared without regard to case, so
  // "AA-.." and "aa-.." count as equal.
  snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", p[2], p[3], p[4], p[5], p[6], p[7]);
  const std::string ip = Dotted(p + 9);
  const std::string mask = Dotted(p + 14);
  const std::string name = MessageField(msg->name);
  MyMutexLock lock(mutex_site::kIpmiMessages);
  const int i = AnswerSender(*msg);
  if (i < 0) return 1;
  // The address must equal the sender's configured IpAddress. Otherwise the answer is logged and
  // nothing is learnt.
  if (ip != FieldString(netItem.ServerList[i].IpAddress)) {
    Logf(i, " buff_ip![%s] buff_mac![%s]", ip.c_str(), mac);
    return 1;
  }
  NetItemIpmi& a = netItem_a.Ipmi[i];
  LearnMac(a, name, mac);
  // Address and mask are learnt only once LearntMac holds this answer's MAC.
  if (strcasecmp(FieldString(a.LearntMac).c_str(), mac) != 0) return 1;
  if (ip != FieldString(a.LearntIp)) {
    Logf(i, " Ip Change![%s]->[%s]:[%s]", FieldString(a.LearntIp).c_str(), ip.c_str(),
         name.c_str());
    CopyText(a.LearntIp, ip);
    ++netItem.changeCounter;
  }
  if (mask != FieldString(a.LearntMask)) {
    Logf(i, " Mask Change![%s]->[%s]:[%s]", FieldString(a.LearntMask).c_str(), mask.c_str(),
         name.c_str());
    CopyText(a.LearntMask, mask);
    ++netItem.changeCounter;
  }
  return 1;
}

extern "C" int GetIPMIreqWOLIP(NetItemMessage* msg, const char* addr, int port) {
  if (msg == nullptr || addr == nullptr) return 0;
  Own own;
  char slot0[kWolTextSize];
  {
    MyMutexLock lock(mutex_site::kIpmiMessages);
    own = OwnIdentity();
    // The whole slot is copied under the mutex so the answer is built from a stable copy.
    memcpy(slot0, netItem_a.Ipmi[own.index].WOLIP[0], sizeof slot0);
  }
  if (CheckIpmiRequester(*msg, own.name, own.code) == Requester::kRefused) return 0;
  SendAnswer(BuildWolAnswer(MessageField(msg->code), own.name, slot0), addr, port,
             "PAVYR_IPMI_REQUEST_WOLIP_ANS");
  return 1;
}

extern "C" int GetIPMIreqWOLIPans(NetItemMessage* msg, const char* addr, int) {
  // Answers are only logged, and only when tracing is on; the result is always 1.
  if (msg == nullptr || !Trace()) return 1;
  char text[17];
  GetValueText(*msg, text, sizeof text);
  Logf(0, " IPMI_REQUEST_WOLIP_ANS from [%s](%s): [%s]", MessageField(msg->name).c_str(),
       addr != nullptr ? addr : "", text);
  return 1;
}

extern "C" int GetreqINFO(NetItemMessage* msg, const char* addr, int port) {
  if (msg == nullptr || addr == nullptr) return 0;
  Own own;
  InfoInput in;
  {
    MyMutexLock lock(mutex_site::kIpmiMessages);
    own = OwnIdentity();
    const NetItemIpmi& a = netItem_a.Ipmi[own.index];
    // Only a value of exactly 1 counts as a known local controller.
    in.local_ipmi = pavyr->LocalIpmiKnown.load() == 1;
    in.icmb = in.local_ipmi ? a.ICMB : 0;
    // With an ICMB address, box, slot and the third value come from the ICMB position. Otherwise
    // BoxID and SlotID are used and the third value is 0.
    in.box = in.icmb != 0 ? a.IcmbBox : a.BoxID;
    in.slot = in.icmb != 0 ? a.IcmbSlot : a.SlotID;
    in.third = in.icmb != 0 ? a.IcmbRack : 0;
    // Only the low byte of rack is sent.
    in.rack = static_cast<uint8_t>(a.rack & 0xFF);
  }
  if (CheckIpmiRequester(*msg, own.name, own.code) == Requester::kRefused) return 0;
  in.editions = EditionBitmap(pavyr->InstalledEditions);
  in.factory_editions = FactoryEditionBitmap(pavyr->InstalledEditions);
  memcpy(in.version, pavyr->VersionText, sizeof in.version);
  in.full_mode = pavyr->service != kServiceSubordinate;
  SendAnswer(BuildInfoAnswer(MessageField(msg->code), own.name, in), addr, port,
             "PAVYR_REQUEST_INFO_ANS");
  return 1;
}

extern "C" int GetreqINFOans(NetItemMessage* msg, const char* addr, int) {
  if (msg == nullptr || !Trace()) return 1;
  const uint8_t* v = msg->value;
  Logf(0, " REQUEST_INFO_ANS from [%s](%s): %02x %02x [%.6s]", MessageField(msg->name).c_str(),
       addr != nullptr ? addr : "", v[0], v[1], reinterpret_cast<const char*>(v + 2));
  return 1;
}

extern "C" int GetreqINFO2(NetItemMessage* msg, const char* addr, int port) {
  if (msg == nullptr || addr == nullptr) return 0;
  Own own;
  int32_t run_flag = 0;
  {
    MyMutexLock lock(mutex_site::kIpmiMessages);
    own = OwnIdentity();
    // This RunFlag becomes the type of the second information answer.
    run_flag = netItem.ServerList[own.index].RunFlag;
  }
  if (CheckIpmiRequester(*msg, own.name, own.code) == Requester::kRefused) return 0;
  char version[6];
  memcpy(version, pavyr->VersionText, sizeof version);
  SendAnswer(BuildInfo2Answer(MessageField(msg->code), own.name, run_flag, version,
                              pavyr->ShutdownRequest2.load()),
             addr, port, "PAVYR_REQUEST_INFO");
  return 1;
}

extern "C" int ReqIPMIreqMAC2(int index) {
  // Out-of-range indexes send nothing and return 0.
  if (!ValidIndex(index, kMaxServers)) return 0;
  std::string ip;
  NetItemMessage msg;
  {
    MyMutexLock lock(mutex_site::kIpmiMessages);
    const NetItemServer& s = netItem.ServerList[index];
    // A record without a name sends nothing; returning here also releases the lock.
    if (s.name[0] == '\0') return 0;
    ip = FieldString(s.IpAddress);
    msg = MakeNetItemMessage(FieldString(s.Code).c_str(), FieldString(s.name).c_str(),
                             PAVYR_IPMI_REQUEST_MAC, 0);
  }
  // The payload "IP=" plus the target's address is the daemon form that MacRequestAddress looks
  // for. The target therefore answers with 197 and then possibly 203. An address too long for the
  // payload sends nothing.
  if (!WritePayloadText(&msg, kNetItemPayloadFirst, (kMacRequestPrefix + ip).c_str())) {
    Logf(index, "ReqIPMIreqMAC2: address [%s] too long", ip.c_str());
    return 0;
  }
  uint8_t bytes[kNetItemMessageSize];
  EncodeNetItemMessage(msg, bytes);
  // The request goes to the target's own configured address on SendPortNo.
  if (Seams().send(pavyr->SendSocket.load(), ip.c_str(), pavyr->SendPortNo, bytes,
                   sizeof bytes) != 1) {
    Logf(index, "UDP Send error[PAVYR_IPMI_REQUEST_MAC](%s [%s.%d])",
         MessageField(msg.name).c_str(), ip.c_str(), pavyr->SendPortNo);
    return 0;
  }
  MyMutexLock lock(mutex_site::kIpmiMessages);
  // MacAskTime is stamped only after a successful send, under the mutex taken again.
  netItem_a.Ipmi[index].MacAskTime = static_cast<int32_t>(tarvex::WallSeconds());
  return 1;
}

extern "C" void RackSetRequestRcv(NetItemMessage* msg, const char* addr) {
  if (msg == nullptr) return;
  const RackTriple t = GetRackTriple(*msg);
  const char* from = addr != nullptr ? addr : "";
  MyMutexLock lock(mutex_site::kIpmiMessages);
  // The triple is applied only to this server's own record, and only when it is in the set.
  if (!SelfInSet(netItem)) return;
  NetItemIpmi& a = netItem_a.Ipmi[netItem.myIndex];
  // A first setting is logged. A change of rack is logged with the old triple. A new box or slot
  // within the same rack is applied without a log line.
  if (a.rack == kIpmiNotSet) {
    Logf(0, " PAVYR_M_RACK_SET_REQUEST[%d-%d-%d] <- (%s)", t.rack, t.box, t.slot, from);
  } else if (a.rack != t.rack) {
    Logf(0, " PAVYR_M_RACK_SET_REQUEST[%d-%d-%d -> %d-%d-%d] <- (%s)", a.rack, a.BoxID, a.SlotID,
         t.rack, t.box, t.slot, from);
  }
  a.rack = t.rack;
  a.BoxID = t.box;
  a.SlotID = t.slot;
}

extern "C" int CheckMyControlPowerOff(void) {
  // Without a known local controller there is no peer to power off, so nothing holds the shutdown.
  if (pavyr->LocalIpmiKnown.load() == 0) return 0;
  // One attempt: the OS shutdown that asks must not wait for ever behind a
  // thread that keeps the mutex; it counts a refusal against its own bound.
  MyMutexTry lock(mutex_site::kIpmiMessages);
  // -1 tells the caller the mutex was busy, as distinct from 0, meaning no hold.
  if (!lock.locked()) return -1;
  for (int i = 0; i < kMaxServers; ++i) {
    const NetItemServer& s = netItem.ServerList[i];
    const NetItemIpmi& a = netItem_a.Ipmi[i];
    // Candidates are named peers with power control on, bit 0 of PowerCapability set, and a
    // RunFlag of PAVYR_POWEROFF_REQUEST.
    if (s.name[0] == '\0' || a.PowerControl == 0 || (a.PowerCapability & 1) == 0 ||
        s.RunFlag != PAVYR_POWEROFF_REQUEST) {
      continue;
    }
    // Only a peer this server's controller is still counting down for, and
    // whose power has not been seen off, holds the shutdown: a peer that is
    // off never reports again and stays in RunFlag 4.
    if (a.IpmiState != kIpmiOffCountdown) continue;
    // With an ICMB address, a clear power-on bit means the peer was seen off and no longer holds
    // the shutdown. Without one, the countdown alone holds it.
    if (a.ICMB != 0 && (a.PowerStatus[0] & kChassisPowerOnBit) == 0) continue;
    if (Trace()) Logf(i, " (%d)[%s] shutdown now...", i, FieldString(s.name).c_str());
    // The first peer that still holds the shutdown makes the answer 1, and the rest are not
    // checked.
    return 1;
  }
  return 0;
}
