// message_send.h - how the linked set puts one NetItemMessage on the wire,
// and the send address of this server's status reports.
// Owns: the lock of PavPc::SendIp (the address text is rewritten by the
//       send-address tracking and the code learning in the receiver thread
//       while the worker, the OS shutdown and the senders read it). Every
//       read and write of SendIp after start-up goes through the calls
//       below; the lock is a leaf: nothing else is taken while it is held.
// Threads: any thread. SwitchSendAddress takes mymutex (site 0) for the
//          console address and must not be called with it held; the other
//          calls may be made with or without mymutex.
// Errors: 1 sent / 0 not sent, as the send seam reports; nothing queued.
#pragma once

#include <cstddef>

#include "net_item_message.h"
#include "pav_pc.h"

namespace tarvex::linked {

// Encodes `msg` and sends its 56 bytes through the send seam with the
// shared socket to `ip` on SendPortNo. 1 sent, 0 not.
int SendNetItem(const char* ip, const NetItemMessage& msg);

// A copy of SendIp, always terminated.
struct SendAddressText {
  char text[sizeof(PavPc::SendIp)];
};
SendAddressText CopySendAddress();
SendAddressText CopySendAddress(const PavPc& pc);

// SendIp := `text` (cut to the field), and nothing else.
void StoreSendAddress(PavPc& pc, const char* text);

// SendIp := `text` (cut to the field) and the IPv4 field of ConsoleAddr :=
// its numeric form (the all-ones address when it does not parse, as the
// console's own conversion gives).
void SwitchSendAddress(const char* text);

}  // namespace tarvex::linked
