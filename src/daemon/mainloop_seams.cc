// mainloop_seams.cc - the main loop's bindings to the rest of the daemon.
#include "mainloop_seams.h"

#include <syslog.h>

#include <atomic>

#include "cluster_link.h"
#include "cluster_table.h"
#include "os_shutdown.h"
#include "request_file.h"

namespace tarvex::daemon {
namespace {

// Callers pass a format with one %s; the text is passed as an argument, never as the format.
void SyslogText(const char* format, const char* text) {
  syslog(LOG_DAEMON | LOG_WARNING, format, text);
}

// Null means the built-in defaults are used.
std::atomic<const LoopSeams*> g_active{nullptr};

}  // namespace

LoopSeams DefaultLoopSeams() {
  LoopSeams s{};
  s.cluster.link_state = ClusterApiLinkState;
  s.cluster.set_link_state = SetClusterApiLinkState;
  s.cluster.api_init = HuxApiInitBound;
  s.cluster.enumerate = GetPavHuxInfo2;
  s.cluster.api_term = HuxApiTermBound;
  s.cluster.server_status = GetClusterStatus2;
  s.cluster.send_server_name = GetPavHuxSendServerName2;
  s.cluster.report_status = SetMyServerStatus2;
  s.cluster.multi_status = CheckMultiServerStatus;
  s.cluster.shutdown = PavHuxShutDown;
  s.serve_request = ServeApiRequest;
  s.os_shutdown = OsShutdownCall;
  s.create_thread = CreateDetachedThread;
  s.syslog_text = SyslogText;
  return s;
}

const LoopSeams& Seams() {
  // Built once, on the first call.
  static const LoopSeams defaults = DefaultLoopSeams();
  const LoopSeams* active = g_active.load();
  return active != nullptr ? *active : defaults;
}

void SetLoopSeams(const LoopSeams* seams) { g_active = seams; }

// pthread_create reports its error number directly rather than through errno. *tid is written only
// on success, after the detach, so the thread never needs joining.
int CreateDetachedThread(void* (*body)(void*), void* arg, pthread_t* tid) {
  pthread_t t{};
  const int err = pthread_create(&t, nullptr, body, arg);
  if (err != 0) return err;
  pthread_detach(t);
  if (tid != nullptr) *tid = t;
  return 0;
}

}  // namespace tarvex::daemon
