// message_send.cc - the one road of the linked set's messages to the send
// seam, and the guarded send address.
#include "message_send.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "bounded_text.h"
#include "linked_seams.h"
#include "udp_send.h"

namespace tarvex::linked {
namespace {

// Guards only the SendIp text. It is taken by the copy and store calls alone and is released
// before anything else is locked, so it can be entered with or without mymutex.
std::mutex g_send_ip_mu;

}  // namespace

int SendNetItem(const char* ip, const NetItemMessage& msg) {
  uint8_t wire[kNetItemMessageSize];
  EncodeNetItemMessage(msg, wire);
  return Seams().send(pavyr->SendSocket.load(), ip, pavyr->SendPortNo, wire,
                      static_cast<int>(sizeof wire));
}

SendAddressText CopySendAddress() { return CopySendAddress(*pavyr); }

SendAddressText CopySendAddress(const PavPc& pc) {
  SendAddressText out{};
  std::lock_guard<std::mutex> lock(g_send_ip_mu);
  const size_t n = FieldLength(pc.SendIp);
  // When the text fills the whole field, one byte is dropped so that the terminator still lands
  // inside out.text. For example, a field of 16 bytes fully used keeps 15 characters.
  const size_t used = n < sizeof out.text ? n : sizeof out.text - 1;
  memcpy(out.text, pc.SendIp, used);
  out.text[used] = '\0';
  return out;
}

void StoreSendAddress(PavPc& pc, const char* text) {
  std::lock_guard<std::mutex> lock(g_send_ip_mu);
  SetField(pc.SendIp, text);
}

// StoreSendAddress releases the address lock before mymutex is taken below, so the two locks are
// never held together.
void SwitchSendAddress(const char* text) {
  StoreSendAddress(*pavyr, text);
  in_addr numeric{};
  // Text that does not parse gives INADDR_NONE, so the console address never keeps the previous
  // numeric value.
  if (!tarvex::daemon::ParseIpv4(text, &numeric)) numeric.s_addr = INADDR_NONE;
  MyMutexLock lock(mutex_site::kLinkedReceiver);
  pavyr->ConsoleAddr.sin_addr = numeric;
}

}  // namespace tarvex::linked
