// linked_seams.cc - the linked set's bindings to the rest of the daemon.
#include "linked_seams.h"

#include <syslog.h>

#include <atomic>

#include "cluster_shutdown.h"
#include "command_runner.h"
#include "event_log.h"
#include "interface_list.h"
#include "ipmi_link.h"
#include "linked_control.h"
#include "thread_start.h"
#include "udp_send.h"

namespace tarvex::linked {
namespace {

// Answers nullptr while pavyr is unset; callers test the table and each entry.
const UpsEntryTable* BoundUps() { return pavyr != nullptr ? &pavyr->UpsEntry : nullptr; }
const IpmiEntryTable* BoundIpmi() { return pavyr != nullptr ? &pavyr->IpmiEntry : nullptr; }

void SyslogLine(const char* line) { syslog(LOG_DAEMON | LOG_WARNING, "%s", line); }

void Event(unsigned id, const char* text) { VeskEventLog(id, 0, nullptr, 0, text, nullptr); }

// The table a test installed; nullptr selects the defaults.
std::atomic<const LinkedSeams*> g_active{nullptr};

}  // namespace

LinkedSeams DefaultLinkedSeams() {
  LinkedSeams s{};
  s.send = SendPavPcUdpData;
  s.ups = BoundUps;
  s.ipmi = BoundIpmi;
  s.create_thread = daemon::CreateDetachedThread;
  s.syslog_line = SyslogLine;
  s.event = Event;
  s.run_command = RunArgv;
  s.cluster_shutdown = PavHuxShutDown;
  s.link_ipmi = LinkIpmiLib;
  s.unlink_ipmi = UnlinkIpmiLib;
  s.wake_on_lan = YR_WakeOnLAN;
  s.interface_list = GetIpconfigInfo;
  return s;
}

const LinkedSeams& Seams() {
  // The defaults are built once, on the first call.
  static const LinkedSeams defaults = DefaultLinkedSeams();
  // The acquire load pairs with the release store in SetLinkedSeams, so a table filled before it
  // was installed is seen complete by every thread.
  const LinkedSeams* active = g_active.load(std::memory_order_acquire);
  return active != nullptr ? *active : defaults;
}

// Only the pointer is stored; the table itself is not copied.
void SetLinkedSeams(const LinkedSeams* seams) { g_active.store(seams, std::memory_order_release); }

}  // namespace tarvex::linked
