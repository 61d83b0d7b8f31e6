// The subordinate receiver: its routing of a message, the send-address
// tracking, the requests it obeys, and the whole receiver on the daemon's
// records with recording seams (status announcements, syslog, the cluster
// shutdown call).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "event_log.h"
#include "linked_control.h"
#include "linked_ini.h"
#include "linked_seams.h"
#include "log_records.h"
#include "net_item.h"
#include "pav_pc.h"
#include "subordinate_receiver.h"
#include "temp_root.h"
#include "tree_names.h"
#include "ups_action.h"

namespace tarvex::test {
namespace {

using namespace tarvex::linked;

// Builds a message through MakeNetItemMessage and copies at most sizeof m.value bytes of the text
// into its value field, so a text as long as the field is stored without a terminating NUL.
NetItemMessage Message(const char* code, const char* name, int32_t type, int32_t param,
                       const char* value = "") {
  NetItemMessage m = MakeNetItemMessage(code, name, type, param);
  memcpy(m.value, value, strnlen(value, sizeof m.value));
  return m;
}

// Every request names "srva", the name the fixtures give this server (view.name0 and record 0), so
// it is routed as addressed here; `sub` travels as the message's parameter.
NetItemMessage Request(const char* code, int32_t sub, const char* value = "") {
  return Message(code, "srva", PAVYR_SNMP_REQUEST_ACTION, sub, value);
}

// ---- routing -------------------------------------------------------------------------

TEST(SubordinateRoute, Table) {
  using R = SubordinateRoute;
  // code0 equal to the default code means no group code has been learnt yet; the cases switch to
  // "GRP" to stand for a learnt code.
  const char* def = kSubordinateDefaultCode;
  struct Case {
    const char* what;
    int32_t service;
    const char* code0;
    NetItemMessage msg;
    R want;
  };
  // As the cases show, the service mode decides first (full and none give kNotSubordinate even for
  // a valid code-set), then the target name. A code-set with the default code is kDefaultCode
  // before learning, and a code-set with a bad address text is kCodeSetRefused. After learning, a
  // code-set with the own code is address tracking, and any other code, the default included, is
  // kWrongCode. A message whose type is a run flag rather than a request is obeyed.
  const Case cases[] = {
      {"full mode", kServiceFull, def, Request("GRP", PAVYR_M_CODE_SET_REQUEST, "10.0.0.9"),
       R::kNotSubordinate},
      {"no service", kServiceNone, def, Request("GRP", PAVYR_M_OFF), R::kNotSubordinate},
      {"another server", kServiceSubordinate, def,
       Message("GRP", "srvb", PAVYR_SNMP_REQUEST_ACTION, PAVYR_M_CODE_SET_REQUEST, "10.0.0.9"),
       R::kOtherServer},
      {"code-set before learning", kServiceSubordinate, def,
       Request("GRP", PAVYR_M_CODE_SET_REQUEST, "10.0.0.9"), R::kCodeSet},
      {"code-set with a host name", kServiceSubordinate, def,
       Request("GRP", PAVYR_M_CODE_SET_REQUEST, "console.lan"), R::kCodeSetRefused},
      {"code-set with a newline", kServiceSubordinate, def,
       Request("GRP", PAVYR_M_CODE_SET_REQUEST, "10.0.0.9\n"), R::kCodeSetRefused},
      {"other request before learning", kServiceSubordinate, def, Request("GRP", PAVYR_M_OFF),
       R::kNotLearnt},
      {"default code before learning", kServiceSubordinate, def, Request(def, PAVYR_M_OFF),
       R::kDefaultCode},
      {"default code code-set before learning", kServiceSubordinate, def,
       Request(def, PAVYR_M_CODE_SET_REQUEST, "10.0.0.9"), R::kDefaultCode},
      {"code-set after learning", kServiceSubordinate, "GRP",
       Request("GRP", PAVYR_M_CODE_SET_REQUEST, "10.0.0.9"), R::kTracking},
      {"another code after learning", kServiceSubordinate, "GRP",
       Request("OTHER", PAVYR_M_CODE_SET_REQUEST, "10.0.0.9"), R::kWrongCode},
      {"default code after learning", kServiceSubordinate, "GRP", Request(def, PAVYR_M_OFF),
       R::kWrongCode},
      {"rack set", kServiceSubordinate, "GRP", Request("GRP", PAVYR_M_RACK_SET_REQUEST),
       R::kRackSet},
      {"off", kServiceSubordinate, "GRP", Request("GRP", PAVYR_M_OFF), R::kObey},
      {"status report", kServiceSubordinate, "GRP",
       Message("GRP", "srva", kRunFlagNormal, 0), R::kObey},
  };
  // Each case gets a fresh view with only service, name0 and code0 filled, so the route depends on
  // nothing else.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SubordinateView view;
    view.service = c.service;
    view.name0 = "srva";
    view.code0 = c.code0;
    EXPECT_EQ(RouteSubordinate(view, c.msg), c.want);
  }
}

// Only a plain dotted IPv4 text with four decimal parts of at most 255 passes; surrounding spaces,
// newlines, hex parts, IPv6 and host names fail. On success the same text comes back through
// `out`; the rejected cases pass nullptr for it.
TEST(SubordinateRoute, CodeSetAddressIsADottedIpv4TextOnly) {
  const char* good[] = {"10.0.0.9", "255.255.255.255", "192.168.100.200"};
  const char* bad[] = {"",          "10.0.0.9\n",   "10.0.0.9\nSendIp=1", " 10.0.0.9",
                       "console",   "10.0.0.300",   "1.2.3",              "10.0.0.9 x",
                       "0x0a.0.0.1", "::1"};
  for (const char* t : good) {
    std::string out;
    EXPECT_TRUE(CodeSetAddress(Request("G", PAVYR_M_CODE_SET_REQUEST, t), &out)) << t;
    EXPECT_EQ(out, t);
  }
  for (const char* t : bad) {
    EXPECT_FALSE(CodeSetAddress(Request("G", PAVYR_M_CODE_SET_REQUEST, t), nullptr)) << t;
  }
  // Sixteen characters fill bytes 40-55 without a NUL: too long.
  EXPECT_FALSE(
      CodeSetAddress(Request("G", PAVYR_M_CODE_SET_REQUEST, "192.168.100.2001"), nullptr));
}

// ---- send-address tracking ------------------------------------------------------------

struct Step {
  // Offset in seconds from the run's fixed start time t0.
  const char* sender;
  int64_t at;       // seconds after the start
  SendIpMove move;
  // Checked only when `move` is not kNone.
  const char* send_ip;  // the new SendIp when it moves
};

// Runs `steps` from an empty record with saved address "10.0.0.1".
void RunTracking(const std::vector<Step>& steps, int64_t silent_since = -1) {
  NetItemSendIpTrack track{};
  CopyText(track.SavedSendIp, std::string("10.0.0.1"));
  std::string send_ip = "10.0.0.1";
  // A fixed epoch second keeps every run and its logged times the same.
  const int64_t t0 = 1796000000;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const int64_t since = silent_since < 0 ? -1 : t0 + silent_since;
    const TrackingStep r = TrackSendAddress(track, steps[i].sender, t0 + steps[i].at, send_ip, since);
    EXPECT_EQ(r.move, steps[i].move);
    if (r.move != SendIpMove::kNone) {
      EXPECT_EQ(r.send_ip, steps[i].send_ip);
      send_ip = r.send_ip;
    }
  }
}

TEST(SendAddressTracking, RepeatedRequestsSwitchToTheTrackedAddressAndBack) {
  using M = SendIpMove;
  RunTracking({
      {"10.0.0.5", 0, M::kNone, ""},      // first: tracked, count 1
      {"10.0.0.5", 10, M::kNone, ""},     // within 30 s of SET: only noted (count 2)
      {"10.0.0.5", 100, M::kToTracked, "10.0.0.5"},  // the third: switch
  });
  RunTracking({
      {"10.0.0.5", 0, M::kNone, ""},
      {"10.0.0.5", 40, M::kNone, ""},            // count 2, within 1800 s
      {"10.0.0.5", 80, M::kToTracked, "10.0.0.5"},  // count 3: switch to the tracked
      {"10.0.0.5", 90, M::kNone, ""},            // 10 s after the new SET
      {"10.0.0.5", 200, M::kNone, ""},
      {"10.0.0.5", 300, M::kToSaved, "10.0.0.1"},   // and back to the saved one
  });
  // Slow requests: the count starts again after 1800 s.
  RunTracking({
      {"10.0.0.5", 0, M::kNone, ""},
      {"10.0.0.5", 2000, M::kNone, ""},  // reset
      {"10.0.0.5", 4000, M::kNone, ""},  // reset again
      {"10.0.0.5", 6000, M::kNone, ""},
  });
}

// A different sender becomes the second address with a count of its own; its fourth request gives
// kMasterChange to that address.
TEST(SendAddressTracking, MasterChangeFromTheSecondAddress) {
  using M = SendIpMove;
  const std::vector<Step> steps = {
      {"10.0.0.5", 0, M::kNone, ""},
      {"10.0.0.6", 100, M::kNone, ""},  // a third address: becomes the second
      {"10.0.0.6", 150, M::kNone, ""},  // count2 2
      {"10.0.0.6", 200, M::kNone, ""},  // count2 3
      {"10.0.0.6", 250, M::kMasterChange, "10.0.0.6"},  // count2 4, 250 s since IN
  };
  RunTracking(steps);
  // Subordinate mode: record 0 heard 100 s before the last request; no change.
  std::vector<Step> sub = steps;
  sub.back().move = M::kNone;
  // Record 0 heard at 150 s, 100 s before the last request at 250 s, blocks the change, while a
  // last hearing at 60 s (190 s earlier) lets it through.
  RunTracking(sub, 150);
  RunTracking(steps, 60);  // heard 190 s before: the change goes through
}

// Each step returns its log lines: one for the first request from a sender, one for a reset after
// more than 1800 s, and one naming a new second-address candidate with the previous (empty, 0) and
// new (sender, t0 + 2100 = 1796002100) values. The text must match byte for byte.
TEST(SendAddressTracking, LogLines) {
  NetItemSendIpTrack track{};
  CopyText(track.SavedSendIp, std::string("10.0.0.1"));
  const int64_t t0 = 1796000000;
  TrackingStep s = TrackSendAddress(track, "10.0.0.5", t0, "10.0.0.1", -1);
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0], " ! PAVYR_M_CODE_SET_REQUEST from [10.0.0.5]");
  s = TrackSendAddress(track, "10.0.0.5", t0 + 2000, "10.0.0.1", -1);
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0], " CODE check reset!");
  s = TrackSendAddress(track, "10.0.0.7", t0 + 2100, "10.0.0.1", -1);
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0], " new sub-Master？ [](0)->[10.0.0.7](1796002100)");
}

// ---- the requests obeyed ---------------------------------------------------------------

TEST(SubordinateRequest, DecisionTable) {
  struct Case {
    const char* what;
    SubordinateState s;
    NetItemMessage msg;
    int32_t my_status;
    bool ctrl, pf, off_phase, cluster_shutdown, clear_on_time;
    int32_t icmb, request2, mode;
    std::vector<std::string> log;
  };
  // Variants of a default state: cluster needs both the cluster link and working cluster
  // communication, ipmi_no_on differs from ipmi_on only by a zero next ON time, off_running
  // already holds a power-off request, and powering_off reports PAVYR_POWEROFF_REQUEST as its run
  // flag.
  SubordinateState plain;
  SubordinateState cluster = plain;
  cluster.cluster_linked = true;
  cluster.cluster_comm_ok = true;
  SubordinateState master = plain;
  master.is_master = true;
  SubordinateState ipmi_on = plain;
  ipmi_on.everything_con = kLinkageIpmi;
  ipmi_on.next_on_time = 1796003600;
  SubordinateState ipmi_no_on = ipmi_on;
  ipmi_no_on.next_on_time = 0;
  SubordinateState off_running = plain;
  off_running.shutdown_request2 = PAVYR_POWEROFF_REQUEST;
  SubordinateState powering_off = plain;
  powering_off.run_flag = PAVYR_POWEROFF_REQUEST;
  // Each obeyed request logs one line naming its sub-code; the ignored cases expect no line.
  const std::string reboot = "YRoptionPKG : [0x02.00] ->[PAVYR_M_REBOOT]";
  const std::string off = "YRoptionPKG : [0x02.00] ->[PAVYR_M_OFF]";
  const std::string pfail = "YRoptionPKG : [0x02.00] ->[PAVYR_M_POWER_FAIL_OFF]";
  const std::string poff = "YRoptionPKG : [0x02.00] ->[PAVYR_M_POWER_OFF]";
  // A -1 in my_status, icmb, request2 or mode means the order leaves that value unset. "ICMBY" is
  // honoured only for a plain power-off in IPMI linkage with an ON time; without an ON time the
  // order clears it instead, and a power-fail off ignores the marker.
  const Case cases[] = {
      {"reboot", plain, Request("G", PAVYR_M_REBOOT), PAVYR_M_REBOOT, true, false, false, false,
       false, -1, PAVYR_M_REBOOT, 2, {reboot}},
      {"reboot under the cluster manager", cluster, Request("G", PAVYR_M_REBOOT), -1, false, false,
       false, false, false, -1, -1, -1, {}},
      {"off", plain, Request("G", PAVYR_M_OFF), -1, true, false, true, false, false, -1, -1, -1,
       {off}},
      {"off on the master", master, Request("G", PAVYR_M_OFF), -1, false, false, false, false,
       false, -1, -1, -1, {off}},
      {"off under the cluster manager", cluster, Request("G", PAVYR_M_OFF), -1, true, false, true,
       true, false, -1, -1, -1, {off}},
      {"power-fail off", plain, Request("G", PAVYR_M_POWER_FAIL_OFF), PAVYR_M_POWER_FAIL_OFF,
       false, true, false, false, true, -1, PAVYR_M_POWER_FAIL_OFF, -1, {pfail}},
      {"power-fail off under the cluster manager", cluster, Request("G", PAVYR_M_POWER_FAIL_OFF),
       PAVYR_M_CLUSTER_SHUTDOWN, false, true, false, false, true, -1, PAVYR_M_POWER_FAIL_OFF, -1,
       {pfail}},
      {"power-fail off ignores the IPMI choice", ipmi_on,
       Request("G", PAVYR_M_POWER_FAIL_OFF, "ICMBY"), PAVYR_M_POWER_FAIL_OFF, false, true, false,
       false, true, -1, PAVYR_M_POWER_FAIL_OFF, -1, {pfail}},
      {"power off with an ON time takes the IPMI choice", ipmi_on,
       Request("G", PAVYR_M_POWER_OFF, "ICMBY"), PAVYR_M_POWER_OFF, false, false, false, false,
       false, 1, PAVYR_M_POWER_OFF, -1, {" POWER-OFF is ICMB control!", poff}},
      {"power off by the OS", ipmi_on, Request("G", PAVYR_M_POWER_OFF, "ICMBN"),
       PAVYR_M_POWER_OFF, false, false, false, false, false, 0, PAVYR_M_POWER_OFF, -1,
       {" POWER-OFF is WinAPI!", poff}},
      {"power off without an ON time", ipmi_no_on, Request("G", PAVYR_M_POWER_OFF, "ICMBY"),
       PAVYR_M_POWER_OFF, false, false, false, false, true, -1, PAVYR_M_POWER_OFF, -1, {poff}},
      {"power off while already powering off", off_running, Request("G", PAVYR_M_POWER_OFF),
       PAVYR_POWEROFF_REQUEST, false, false, false, false, true, -1, -1, -1, {}},
      {"own status 4: nothing", powering_off, Request("G", PAVYR_M_POWER_FAIL_OFF), -1, false,
       false, false, false, false, -1, -1, -1, {}},
      {"cluster shutdown sub-code: nothing", plain, Request("G", PAVYR_M_CLUSTER_SHUTDOWN), -1,
       false, false, false, false, false, -1, -1, -1, {}},
      {"status check: nothing", plain, Request("G", kSubCodeStatusCheck), -1, false, false, false,
       false, false, -1, -1, -1, {}},
      {"a status report: nothing", plain, Message("G", "srva", PAVYR_M_POWER_OFF, 0), -1, false,
       false, false, false, false, -1, -1, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // DecideSubordinateRequest maps a state and a message to an order without touching the
    // daemon's records, so every field of the order is compared.
    const SubordinateOrder o = DecideSubordinateRequest(c.s, c.msg);
    EXPECT_EQ(o.my_status, c.my_status);
    EXPECT_EQ(o.ctrl, c.ctrl);
    EXPECT_EQ(o.power_fail, c.pf);
    EXPECT_EQ(o.off_phase, c.off_phase);
    EXPECT_EQ(o.cluster_shutdown, c.cluster_shutdown);
    EXPECT_EQ(o.clear_on_time, c.clear_on_time);
    EXPECT_EQ(o.icmb_power_off, c.icmb);
    EXPECT_EQ(o.shutdown_request2, c.request2);
    EXPECT_EQ(o.mode, c.mode);
    EXPECT_EQ(o.log, c.log);
  }
}

// ---- the whole receiver ------------------------------------------------------------------

struct Recorded {
  std::vector<int> statuses;
  std::vector<std::string> syslog;
  int cluster_calls = 0;
  int rack_calls = 0;
  // Answer returned by the check_power_off hook; 1 unless a test changes it.
  int permission = 1;
};
// The hooks are plain functions with no context argument, so they record into this global, which
// the fixture resets before each test.
Recorded g_rec;

void RecordStatus(int s) { g_rec.statuses.push_back(s); }
int Permission() { return g_rec.permission; }
int RecordCluster() {
  ++g_rec.cluster_calls;
  return 1;
}
void RecordRack(NetItemMessage*, const char*) { ++g_rec.rack_calls; }
void RecordSyslog(const char* line) { g_rec.syslog.push_back(line); }

class SubordinateReceiverTest : public ::testing::Test {
 protected:
  SubordinateReceiverTest() {
    g_rec = Recorded{};
    StartCommonShareMem();
    memset(&netItem, 0, sizeof netItem);
    pavyr->service = kServiceSubordinate;
    snprintf(pavyr->SendIp, sizeof pavyr->SendIp, "%s", "255.255.255.255");
    SetNetItemText(pavyr->StatusFrame.code, kSubordinateDefaultCode);
    // The console-connect syslog text is set so the test can see exactly one connect line come
    // out, with a newline appended.
    snprintf(YR_SLOG_WEX_CONNECT, kSlogTextSize, "%s", "console connected");
    NetItemServer& me = netItem.ServerList[0];
    snprintf(me.name, sizeof me.name, "%s", "srva");
    snprintf(me.IpAddress, sizeof me.IpAddress, "%s", "0.0.0.0");
    snprintf(me.Code, sizeof me.Code, "%s", kSubordinateDefaultCode);
    me.type = kServerTypeLinked;
    me.RunFlag = kRunFlagNormal;
    netItem.ServerCount = 1;
    netItem.myIndex = 0;
    netItem.MasterIndex = kNoItem;
    seams = DefaultLinkedSeams();
    seams.syslog_line = RecordSyslog;
    // The seams and hooks installed here are members of this fixture; the destructor removes them
    // before the members go away.
    SetLinkedSeams(&seams);
    ops.set_my_status = RecordStatus;
    ops.check_power_off = Permission;
    ops.cluster_shutdown = RecordCluster;
    ops.rack_set = RecordRack;
    SetSubordinateOps(&ops);
  }
  ~SubordinateReceiverTest() override {
    SetSubordinateOps(nullptr);
    SetLinkedSeams(nullptr);
    memset(&netItem, 0, sizeof netItem);
    YR_SLOG_WEX_CONNECT[0] = '\0';
  }
  // The message is kept in `last` because the receiver works on the buffer it is given, and tests
  // inspect that buffer afterwards; the result is 1 in subordinate mode here and 0 once the
  // service is full.
  int Receive(NetItemMessage m, const char* from = "10.0.0.5") {
    last = m;
    return YRoptionPKGRCV(&last, from);
  }
  void Learn(const char* code = "GRP1") {
    ASSERT_EQ(Receive(Request(code, PAVYR_M_CODE_SET_REQUEST, "10.0.0.9")), 1);
    ASSERT_STREQ(netItem.ServerList[0].Code, code);
  }
  // SendIp as written in this server's own option group of the tree file.
  std::string TreeSendIp() const { return IniRead(kTreeFile, kOptionGroupSelf, "SendIp"); }
  std::vector<std::string> Texts() const { return LogTexts(root.Read("tarvexd.log")); }

  TempRoot root;
  LinkedSeams seams{};
  SubordinateOps ops{};
  NetItemMessage last{};
};

// Learning sets SendIp and the saved address to the text's address, tracks the sender, copies the
// code into both frames and record 0, points the console address at it, writes it to the tree and
// logs one connect line.
TEST_F(SubordinateReceiverTest, CodeLearntOnceFromTheConsolesCodeSet) {
  Learn();
  EXPECT_STREQ(pavyr->SendIp, "10.0.0.9");
  EXPECT_STREQ(netItem.SendIP.SavedSendIp, "10.0.0.9");
  EXPECT_STREQ(netItem.SendIP.TrackIp, "10.0.0.5");
  EXPECT_EQ(netItem.SendIP.Count, 0);
  EXPECT_EQ(netItem.SendIP.Changed, 0);
  EXPECT_STREQ(pavyr->StatusFrame.code, "GRP1");
  EXPECT_STREQ(pavyr->CommandFrame.code, "GRP1");
  EXPECT_EQ(pavyr->ConsoleAddr.sin_addr.s_addr, inet_addr("10.0.0.9"));
  EXPECT_EQ(TreeSendIp(), "10.0.0.9");
  EXPECT_EQ(g_rec.syslog, std::vector<std::string>{"console connected\n"});
  const std::vector<std::string> texts = Texts();
  const int at = FindLine(texts, " PAVYR_M_CODE_SET_REQUEST from [10.0.0.5]");
  ASSERT_GE(at, 0);
  EXPECT_EQ(texts[at + 1], "  SendIp Change! [255.255.255.255] -> [10.0.0.9]");

  // A second code-set goes to the address tracking: nothing is learnt again.
  IniWrite(kTreeFile, kOptionGroupSelf, "SendIp", "kept");
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_CODE_SET_REQUEST, "10.0.0.77")), 1);
  EXPECT_STREQ(netItem.ServerList[0].Code, "GRP1");
  EXPECT_STREQ(pavyr->SendIp, "10.0.0.9");
  EXPECT_EQ(netItem.SendIP.Count, 1);
  EXPECT_EQ(TreeSendIp(), "kept");
  EXPECT_EQ(g_rec.syslog.size(), 1u);
  // Another group's code-set, and the default code, are dropped.
  EXPECT_EQ(Receive(Request("GRP2", PAVYR_M_CODE_SET_REQUEST, "10.0.0.66")), 1);
  EXPECT_EQ(Receive(Request(kSubordinateDefaultCode, PAVYR_M_CODE_SET_REQUEST, "10.0.0.66")), 1);
  EXPECT_STREQ(netItem.ServerList[0].Code, "GRP1");
  EXPECT_EQ(netItem.SendIP.Count, 1);
  EXPECT_STREQ(pavyr->SendIp, "10.0.0.9");
}

// A refused address changes no code, address, tracking or tree entry and sends no syslog line; the
// log holds one refusal line per attempt, three in all, with the newline replaced by '?'.
TEST_F(SubordinateReceiverTest, CodeSetWithABadAddressTextIsRefused) {
  for (const char* text : {"10.0.0.9\nA=1", "console.lan", "10.0.0.300"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_CODE_SET_REQUEST, text)), 1);
    EXPECT_STREQ(netItem.ServerList[0].Code, kSubordinateDefaultCode);
    EXPECT_STREQ(pavyr->SendIp, "255.255.255.255");
    EXPECT_STREQ(pavyr->StatusFrame.code, kSubordinateDefaultCode);
    EXPECT_EQ(netItem.SendIP.TrackIp[0], '\0');
    EXPECT_FALSE(IniPresent(TreeSendIp()));
  }
  EXPECT_TRUE(g_rec.syslog.empty());
  const std::vector<std::string> texts = Texts();
  // The newline never reaches the log.
  EXPECT_GE(FindLine(texts, " PAVYR_M_CODE_SET_REQUEST from [10.0.0.5]: address [10.0.0.9?A=1] "
                            "refused"),
            0);
  for (const std::string& t : texts) EXPECT_EQ(t.find('\n'), std::string::npos);
  EXPECT_EQ(texts.size(), 3u);
}

// Before learning, requests with the default code and with a group code both leave every control
// flag untouched, and lastHeard stays 0, so record 0 does not even note the sender.
TEST_F(SubordinateReceiverTest, RequestsBeforeTheCodeIsLearntAreIgnored) {
  EXPECT_EQ(Receive(Request(kSubordinateDefaultCode, PAVYR_M_OFF)), 1);
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_REBOOT)), 1);
  EXPECT_EQ(pavyr->ConsoleOffReceived.load(), 0);
  EXPECT_EQ(pavyr->Ctrl.load(), 0);
  EXPECT_TRUE(g_rec.statuses.empty());
  EXPECT_EQ(netItem.ServerList[0].lastHeard, 0);
}

// A reboot order sets the control flags, the request pair and mode 2, bumps changeCounter once and
// reports PAVYR_M_REBOOT as this server's status.
TEST_F(SubordinateReceiverTest, GroupRequestsAreObeyed) {
  Learn();
  const int changes = netItem.changeCounter;
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_REBOOT), "10.0.0.5"), 1);
  EXPECT_EQ(pavyr->ConsoleOffReceived.load(), 1);
  EXPECT_EQ(pavyr->Ctrl.load(), 1);
  EXPECT_EQ(pavyr->ShutdownRequest.load(), 1);
  EXPECT_EQ(pavyr->ShutdownRequest2.load(), PAVYR_M_REBOOT);
  EXPECT_EQ(pavyr->Mode.load(), 2);
  EXPECT_EQ(netItem.changeCounter, changes + 1);
  EXPECT_EQ(g_rec.statuses, std::vector<int>{PAVYR_M_REBOOT});
  // The sender's address and the time it was heard are kept in record 0.
  EXPECT_STREQ(netItem.ServerList[0].IpAddress, "10.0.0.5");
  EXPECT_GT(netItem.ServerList[0].lastHeard, 0);
  EXPECT_GE(FindLine(Texts(), "YRoptionPKG : [0x02.00] ->[PAVYR_M_REBOOT]"), 0);
}

// With the cluster manager linked and communicating, an off order starts the off phase, sets
// workerRound to 0x81 and calls the cluster shutdown once without reporting a status.
TEST_F(SubordinateReceiverTest, OffAndPowerOffOrders) {
  Learn();
  pavyr->ClusterLibLinked = 1;
  pavyr->ClusterLink = 1;
  pavyr->ClusterCommOK = 1;
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_OFF)), 1);
  EXPECT_EQ(pavyr->ConsoleOffReceived.load(), 1);
  EXPECT_EQ(pavyr->Ctrl.load(), 1);
  EXPECT_EQ(netItem.workerRound, 0x81);
  EXPECT_EQ(g_rec.cluster_calls, 1);
  EXPECT_TRUE(g_rec.statuses.empty());

  pavyr->everythingCon = kLinkageIpmi;
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_POWER_FAIL_OFF, "ICMBY")), 1);
  EXPECT_EQ(pavyr->PF.load(), 1);
  EXPECT_EQ(pavyr->IcmbPowerOff.load(), 0);  // the marker is disregarded
  // The receiver zeroes the first four bytes of the value, so of "ICMBY" only the 'Y' is left in
  // the buffer.
  EXPECT_EQ(memcmp(last.value, "\0\0\0\0Y", 5), 0);
  EXPECT_EQ(pavyr->ShutdownRequest2.load(), PAVYR_M_POWER_FAIL_OFF);
  EXPECT_EQ(g_rec.statuses, std::vector<int>{PAVYR_M_CLUSTER_SHUTDOWN});

  // Only now, with an ON time, does a power-off take the IPMI choice; the cluster call count stays
  // at 1.
  pavyr->NextOnTime = 1796003600;
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_POWER_OFF, "ICMBY")), 1);
  EXPECT_EQ(pavyr->IcmbPowerOff.load(), 1);
  EXPECT_EQ(pavyr->ShutdownRequest2.load(), PAVYR_M_POWER_OFF);
  EXPECT_EQ(g_rec.statuses.back(), PAVYR_M_POWER_OFF);
  EXPECT_EQ(g_rec.cluster_calls, 1);

  // Once this server reports 4 it obeys nothing more.
  netItem.ServerList[0].RunFlag = PAVYR_POWEROFF_REQUEST;
  const size_t sent = g_rec.statuses.size();
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_REBOOT)), 1);
  EXPECT_EQ(g_rec.statuses.size(), sent);
  EXPECT_EQ(pavyr->Mode.load(), 0);
}

// A rack-set request reaches the rack hook only in IPMI linkage, and in full mode the receiver
// answers 0 and obeys nothing.
TEST_F(SubordinateReceiverTest, RackSetOnlyInAnIpmiLinkageModeAndFullModeIsNotTouched) {
  Learn();
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_RACK_SET_REQUEST, "\x01\x02\x03")), 1);
  EXPECT_EQ(g_rec.rack_calls, 0);
  pavyr->everythingCon = kLinkageIpmi;
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_RACK_SET_REQUEST, "\x01\x02\x03")), 1);
  EXPECT_EQ(g_rec.rack_calls, 1);
  pavyr->service = kServiceFull;
  EXPECT_EQ(Receive(Request("GRP1", PAVYR_M_REBOOT)), 0);
  EXPECT_TRUE(g_rec.statuses.empty());
}

}  // namespace
}  // namespace tarvex::test
