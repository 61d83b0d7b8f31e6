// message_dispatch.h - the dispatcher of every NetItemMessage that reaches
// the daemon (YRserverRCVControl, declared in linked_control.h): delegation
// by type, the sender look-up by name and group code, the send-address
// tracking, and the request and status rules (status_rules.h) under
// mymutex.
// Owns: the order of the dispatcher's steps and the sender look-up.
// Threads: the UDP receiver thread. The look-up and every read or write of
//          netItem run under mymutex (site 0); delegated handlers take
//          their own locks; the VM-manager, cluster and event calls run
//          after the lock is released.
// Errors: messages from names not in the table and with wrong codes are
//         dropped without a log line (0 and 1); trace lines only with
//         DebugBits.
#pragma once

#include "net_item.h"
#include "net_item_message.h"

namespace tarvex::linked {

enum class SenderKind {
  kUnknown,      // no record has the message's name
  kKnown,        // name and code of record `index`
  kDefaultCode,  // record `index`'s name with the subordinate default code
  kWrongCode,    // record `index`'s name with another code
};
struct SenderMatch {
  SenderKind kind = SenderKind::kUnknown;
  int index = -1;
};

// The first of the 130 records with a code whose name is the message's
// name decides; `msg` is terminated (bytes 15 and 31 are NUL).
SenderMatch FindSender(const NetItem& t, const NetItemMessage& msg);

}  // namespace tarvex::linked
