// request_serve.cc - the answer to each command of the request file.
#include "request_serve.h"

#include <cstdio>

#include "event_log.h"
#include "pav_pc.h"

namespace tarvex::daemon {
namespace {

// Answers of command 2 (recvdata).
constexpr uint32_t kClusterLinked = 3;
constexpr uint32_t kClusterNotLinked = 2;

// Appends effects to the answer's event list in call order. It holds a reference, so it must not
// outlive the CommandAnswer. ClusterNotice and AnswerCommand each make one over the same `out`, so
// their events interleave in the order produced.
class Answer {
 public:
  explicit Answer(CommandAnswer& out) : out_(out) {}
  void Log(std::string text, int32_t value = 0) {
    out_.events.push_back({ServeEvent::kLog, std::move(text), value});
  }
  void Syslog(const char* catalogue_text) {
    out_.events.push_back({ServeEvent::kSyslog, catalogue_text, 0});
  }

 private:
  CommandAnswer& out_;
};

// Log line naming the request received (for the operator, nothing reads it).
const char* RequestName(uint32_t mode) {
  switch (mode) {
    case 0: return "libdrasen request: shutdown start notice";
    case 2: return "libdrasen request: server shutdown";
    case 6: return "libdrasen request: server shutdown with reboot";
    case 1: case 3: case 7: return "libdrasen request: cluster shutdown";
    case 5: return "libdrasen request: cluster shutdown with reboot";
    default: return "libdrasen request: unknown";
  }
}

// The mode comes from senddata. Without a linked cluster library the answer is result 2, ecode 1,
// and no flag is touched. Modes 5 and 6 add a reboot to the cluster and server shutdowns; only a
// server shutdown (2, 6) sets tolibrary to the shutdown value.
void ClusterNotice(const PavPcApiDataArea_t& in, const ServeView& view, CommandAnswer& out) {
  Answer a(out);
  const uint32_t mode = in.senddata;
  a.Log("command(1)...", static_cast<int32_t>(mode));
  a.Log(RequestName(mode), static_cast<int32_t>(mode));
  if (!view.cluster_linked) {
    a.Log(" TOLVEX/YR status : TANVERLOCK not support...");
    out.record.result = 2;
    out.record.ecode = 1;
    return;
  }
  ClusterNoticeFlags& f = out.flags;
  // `f` starts as a copy of the daemon's flags, so ClusterNotice 0 means no start notice (mode 0)
  // was accepted before. For example, a bare mode 2 still sets ClusterAccepted 1, so the decision
  // sees the shutdown.
  auto without_start = [&] {
    if (f.ClusterNotice == 0) {
      a.Log("TANVERLOCK shutdown done! but without start...");
      f.ClusterAccepted = 1;
      out.flags_set |= kSetClusterAccepted;
    }
  };
  auto reboot = [&] {
    a.Syslog(YR_SLOG_CL_SHUTDOWN_REBOOT);
    f.Reboot = 1;
    out.flags_set |= kSetReboot;
  };
  switch (mode) {
    case 0:
      f.ClusterNotice = 1;
      f.ClusterAccepted = 1;
      out.flags_set |= kSetClusterNotice | kSetClusterAccepted;
      a.Syslog(YR_SLOG_CL_SHUTDOWN_START);
      a.Log("libdrasen shutdown startup... ");
      out.record.result = 1;
      return;
    case 2:
    case 6:
      a.Syslog(YR_SLOG_CL_SHUTDOWN_S_END);
      without_start();
      if (mode == 6) reboot();
      f.ClusterNoticeStep = 2;
      f.ClusterKind = kClusterKindServer;
      out.flags_set |= kSetClusterNoticeStep | kSetClusterKind;
      out.record.result = 1;
      out.record.tolibrary = DRASEN_TOLIBRARY_SHUTDOWN;
      return;
    case 1:
    case 3:
    case 5:
    case 7:
      a.Syslog(YR_SLOG_CL_SHUTDOWN_C_END);
      without_start();
      if (mode == 5) reboot();
      f.ClusterNoticeStep = 1;
      f.ClusterKind = kClusterKindCluster;
      out.flags_set |= kSetClusterNoticeStep | kSetClusterKind;
      out.record.result = 1;
      return;
    default:
      a.Log("CMD==0x01 but unknown senddata...", static_cast<int32_t>(mode));
      out.record.result = 2;
      out.record.ecode = 1;
      return;
  }
}

}  // namespace

// The record is echoed back with the answer fields changed. The flags start from the view, so
// fields a command leaves alone keep the daemon's values, and only the flags_set bits are applied
// later.
CommandAnswer AnswerCommand(const PavPcApiDataArea_t& in, const ServeView& view,
                            int share_disk_code) {
  CommandAnswer out;
  out.record = in;
  // Cleared so the check at the end can tell whether ClusterNotice chose the shutdown value.
  out.record.tolibrary = 0;
  out.flags = view.flags;
  Answer a(out);
  switch (in.toservice) {
    case DRASEN_CMD_CLUSTER_NOTICE:
      ClusterNotice(in, view, out);
      break;
    case DRASEN_CMD_CLUSTER_STATUS: {
      const uint32_t answer = view.cluster_linked ? kClusterLinked : kClusterNotLinked;
      char line[80];
      std::snprintf(line, sizeof line, "pavyr->cluster=%d  cluster stat=%d",
                    static_cast<int>(view.cluster_switch), static_cast<int>(answer));
      a.Log(line);
      out.record.recvdata = answer;
      out.record.result = 1;
      break;
    }
    case DRASEN_CMD_NOP:
      out.record.result = 1;
      break;
    case DRASEN_CMD_SHARE_DISK:
      // The writer's code goes to ecode. Result is 0 for a written file and 1 for codes 5 or 6.
      out.record.ecode = share_disk_code;
      out.record.result = share_disk_code != 0 ? 1 : 0;
      break;
    default: {
      char line[80];
      // Logged as the signed word it is read as, whatever a client wrote.
      std::snprintf(line, sizeof line, "Unkown command(%d)...",
                    static_cast<int32_t>(in.toservice));
      a.Log(line);
      out.record.result = -1;
      break;
    }
  }
  // Every answer leaves tolibrary nonzero, which CommandPending reads as answered, so the same
  // command is not served twice.
  if (out.record.tolibrary != DRASEN_TOLIBRARY_SHUTDOWN) out.record.tolibrary = 1;
  return out;
}

}  // namespace tarvex::daemon
