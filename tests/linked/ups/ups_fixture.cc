// ups_fixture.cc - the fake UPS library, the recording seams and the
// topology builders of the UPS tests.
#include "ups_fixture.h"

#include <cstdio>

#include "daemon_log.h"
#include "event_log.h"
#include "text_format.h"

namespace tarvex::test {
namespace {

using tarvex::FormatText;

// Owned by UpsTest, which creates it in its constructor and deletes it in its destructor; World()
// dereferences it, so every fake and seam below needs a live UpsTest.
FakeWorld* g_world = nullptr;
// Points at the fixture's own ups_table_ while a UpsTest exists; SeamUps hands this pointer to the
// code under test.
const UpsEntryTable* g_table = nullptr;


// Records the call, then takes the next scripted CardReading for this ip from World().Next and
// copies its fields into the outputs; the call's result is the reading's own result field.
int Detail2(char* ip, int* sts, int* involt, int* charge, int* run, int* temp, int* needs,
            int* cause) {
  World().calls.push_back(FormatText("GetUpsDetailStatusFromSnmp2(%s)", ip));
  const CardReading r = World().Next(ip);
  *sts = r.status;
  *involt = r.involt;
  *charge = r.charge;
  *run = r.battrun;
  *temp = r.temp;
  *needs = r.needs;
  *cause = r.cause;
  return r.result;
}

// Same as Detail2 but with fewer outputs: temp and needs from the reading are never written.
int Detail(char* ip, int* sts, int* involt, int* charge, int* run, int* cause) {
  World().calls.push_back(FormatText("GetUpsDetailStatusFromSnmp(%s)", ip));
  const CardReading r = World().Next(ip);
  *sts = r.status;
  *involt = r.involt;
  *charge = r.charge;
  *run = r.battrun;
  *cause = r.cause;
  return r.result;
}

// Writes sts only when sync_sts is set, copying at most 64 characters plus the terminator;
// otherwise the caller's buffer is left as it was.
int Detail3(char* ip, int* mgn, int* onoff, int* psd, int* rbco, int* n, char* sts) {
  World().calls.push_back(FormatText("GetUpsDetailStatusFromSnmp3(%s)", ip));
  FakeWorld& w = World();
  if (!w.sync_sts.empty()) snprintf(sts, 65, "%s", w.sync_sts.c_str());
  // With scg_answers off, the call fails and all five integer outputs stay untouched; otherwise
  // they take scg[0] to scg[4] in order.
  if (!w.scg_answers) return 0;
  *mgn = w.scg[0];
  *onoff = w.scg[1];
  *psd = w.scg[2];
  *rbco = w.scg[3];
  *n = w.scg[4];
  return 1;
}

int Off(char* ip, int mode) {
  World().calls.push_back(FormatText("SetUpsOffbySnmp(%s,%d)", ip, mode));
  // Each setter logs its arguments, then returns whatever World().Answer holds for that function
  // name.
  return World().Answer("SetUpsOffbySnmp");
}

int On(char* ip, int mode) {
  World().calls.push_back(FormatText("SetUpsOnbySnmp(%s,%d)", ip, mode));
  return World().Answer("SetUpsOnbySnmp");
}

int Sleep(char* ip, int mode, time_t seconds) {
  World().calls.push_back(
      FormatText("SetUpsSleepOffbySnmp(%s,%d,%ld)", ip, mode, static_cast<long>(seconds)));
  return World().Answer("SetUpsSleepOffbySnmp");
}

int PowerFailOff(char* ip) {
  World().calls.push_back(FormatText("SetUpsPowerFailOffbySnmp(%s)", ip));
  return World().Answer("SetUpsPowerFailOffbySnmp");
}

int SyncActive(char* ip, int value) {
  World().calls.push_back(FormatText("SetUpsSyncActivebySnmp(%s,%d)", ip, value));
  return World().Answer("SetUpsSyncActivebySnmp");
}

// ---- seams ------------------------------------------------------------------

const UpsEntryTable* SeamUps() { return g_table; }
// Reports no IPMI table at all.
const IpmiEntryTable* SeamIpmi() { return nullptr; }
// Records "ip:port " followed by two hex digits per byte, e.g. ip "h", port 7, bytes {1, 171} give
// "h:7 01ab"; every send reports success.
int SeamSend(int, const char* ip, int port, const void* data, int len) {
  std::string line = FormatText("%s:%d ", ip, port);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (int i = 0; i < len; ++i) line += FormatText("%02x", bytes[i]);
  World().frames.push_back(line);
  return 1;
}
void SeamSyslog(const char* line) { World().syslog.push_back(line); }
void SeamEvent(unsigned id, const char* text) {
  // A null text is recorded as empty, so the line is still "id:".
  World().events.push_back(FormatText("%u:%s", id, text != nullptr ? text : ""));
}

// ---- operations -------------------------------------------------------------

int OpRequest(int i, int code) {
  // The code is printed as two hex digits, e.g. 10 becomes 0x0a; the result comes from OpAnswer
  // for this name, with 1 passed alongside it.
  World().ops.push_back(FormatText("YrserverRequest(%d,0x%02x)", i, code));
  return World().OpAnswer("YrserverRequest", 1);
}
int OpRequestServers(const int* servers, int count, int code) {
  std::string list;
  // Joins the ids with single spaces: {2, 5} gives "[2 5]", and a count of 0 gives "[]".
  for (int j = 0; j < count; ++j) list += FormatText(j == 0 ? "%d" : " %d", servers[j]);
  World().ops.push_back(FormatText("YrserverRequestServers([%s],0x%02x)", list.c_str(), code));
  return World().OpAnswer("YrserverRequestServers", 1);
}
int OpRequestOne(int i, int code) {
  World().ops.push_back(FormatText("YrserverRequestOne(%d,0x%02x)", i, code));
  return World().OpAnswer("YrserverRequestOne", 1);
}
int OpOffRequest(int variant) {
  World().ops.push_back(FormatText("YrserverOffRequest(%d)", variant));
  // Not scripted: it always reports success.
  return 1;
}
void OpSetCode(const char* addr, int i, int verbose) {
  World().ops.push_back(FormatText("YRserverSetCodeToClient(%s,%d,%d)", addr, i, verbose));
}
void OpSetMyStatus(int status) {
  World().ops.push_back(FormatText("YRserverSetMyStatus(0x%02x)", status));
  // Also mirrors the status into this server's RunFlag, so code that reads netItem afterwards sees
  // the change.
  if (SelfInSet(netItem)) netItem.ServerList[netItem.myIndex].RunFlag = status;
}
int OpCheckCondition(int tim, int auc, int cd, int er, int net, const char*) {
  // Not recorded; the result is 1 when any of the five flags is nonzero, and the text is ignored.
  return (tim | auc | cd | er | net) != 0 ? 1 : 0;
}
int OpWatch(int k) {
  World().ops.push_back(FormatText("WatchMDisk(%d)", k));
  // Unlike the other disk operations, WatchMDisk passes 0 alongside its name instead of 1.
  return World().OpAnswer("WatchMDisk", 0);
}
int OpPowerOff(int k) {
  World().ops.push_back(FormatText("PowerOffMDisk(%d)", k));
  return World().OpAnswer("PowerOffMDisk", 1);
}
int OpPowerOn(int k) {
  World().ops.push_back(FormatText("PowerOnMDisk(%d)", k));
  return World().OpAnswer("PowerOnMDisk", 1);
}
int OpSleep(int k) {
  World().ops.push_back(FormatText("SleepMDisk(%d)", k));
  return World().OpAnswer("SleepMDisk", 1);
}

// Swapping empties the source, so each Take returns only what was recorded since the previous one.
std::vector<std::string> Take(std::vector<std::string>& v) {
  std::vector<std::string> out;
  out.swap(v);
  return out;
}

}  // namespace

FakeWorld& World() { return *g_world; }

UpsEntryTable FakeUpsTable() {
  // Value-initialised, so any entry not assigned below stays null.
  UpsEntryTable t{};
  t.GetUpsDetailStatusFromSnmp = Detail;
  t.GetUpsDetailStatusFromSnmp2 = Detail2;
  t.GetUpsDetailStatusFromSnmp3 = Detail3;
  t.SetUpsOffbySnmp = Off;
  t.SetUpsOnbySnmp = On;
  t.SetUpsSleepOffbySnmp = Sleep;
  t.SetUpsPowerFailOffbySnmp = PowerFailOff;
  t.SetUpsSyncActivebySnmp = SyncActive;
  return t;
}

UpsTest::UpsTest() : ups_table_(FakeUpsTable()) {
  // Created first so that any fake or seam called during the rest of setup has a world to record
  // into.
  g_world = new FakeWorld();
  // Catalogue texts read as their own keys, so a syslog line names its event.
  for (MessageTableEntry* e = MessageTable; !MessageTableIsEnd(*e); ++e) {
    snprintf(e->text, kSlogTextSize, "%s", e->key);
  }
  g_table = &ups_table_;
  StartCommonShareMem();
  // Cleared after StartCommonShareMem so each test starts from an empty topology.
  memset(&netItem, 0, sizeof netItem);
  memset(&netItem_a, 0, sizeof netItem_a);
  // Link slots get kNoItem because zero is a real index (AddServer and AddItem start at 0), so
  // zero-filled slots would look like links to the first entry.
  for (linked::NetItemIpmi& a : netItem_a.Ipmi) a.BoxID = a.SlotID = linked::kIpmiNotSet;
  for (linked::NetItemServer& s : netItem.ServerList) {
    for (int32_t& x : s.snmp) x = linked::kNoItem;
  }
  for (linked::NetItemSnmp& u : netItem.SnmpList) {
    for (int32_t& x : u.server) x = linked::kNoItem;
  }
  netItem.myIndex = linked::kNoItem;
  netItem.MasterIndex = linked::kNoItem;
  netItem.SnmpErrorTime = 60;
  pavyr->CPort = linked::kCPortSnmp;
  Sleep_or_Off_actionTime = 360;
  g_AdjustTimeP = 5;
  g_AdjustTimeM = 0;

  seams_.send = SeamSend;
  seams_.ups = SeamUps;
  seams_.ipmi = SeamIpmi;
  // Thread creation keeps its default; only the I/O seams are faked.
  seams_.create_thread = linked::DefaultLinkedSeams().create_thread;
  seams_.syslog_line = SeamSyslog;
  seams_.event = SeamEvent;
  linked::SetLinkedSeams(&seams_);

  ops_.request = OpRequest;
  ops_.request_servers = OpRequestServers;
  ops_.request_one = OpRequestOne;
  ops_.off_request = OpOffRequest;
  ops_.set_code_to_client = OpSetCode;
  ops_.set_my_status = OpSetMyStatus;
  ops_.check_condition = OpCheckCondition;
  ops_.watch_disk = OpWatch;
  ops_.power_off_disk = OpPowerOff;
  ops_.power_on_disk = OpPowerOn;
  ops_.sleep_disk = OpSleep;
  linked::SetActionOps(&ops_);
}

UpsTest::~UpsTest() {
  // Unhooks the ops and seams before freeing the world, so nothing left installed can record into
  // deleted memory.
  linked::SetActionOps(nullptr);
  linked::SetLinkedSeams(nullptr);
  g_table = nullptr;
  delete g_world;
  g_world = nullptr;
}

int UpsTest::AddServer(const char* name, const char* ip, int type, const char* folder) {
  // Appends at the next free index and returns it; with folder "g" and name "s1" the path becomes
  // "/grp/g/srv/s1".
  const int i = netItem.ServerCount++;
  linked::NetItemServer& s = netItem.ServerList[i];
  snprintf(s.name, sizeof s.name, "%s", name);
  snprintf(s.IpAddress, sizeof s.IpAddress, "%s", ip);
  snprintf(s.path, sizeof s.path, "/grp/%s/srv/%s", folder, name);
  snprintf(s.Code, sizeof s.Code, "code");
  s.type = type;
  s.RunFlag = kRunFlagNormal;
  s.disk_action = linked::kNoItem;
  return i;
}

int UpsTest::AddItem(const char* name, const char* ip, int type, const char* folder) {
  // Fills the item with fixed defaults that tests can override through the returned index; its
  // path follows the same pattern under "ups".
  const int k = netItem.SnmpCount++;
  linked::NetItemSnmp& u = netItem.SnmpList[k];
  snprintf(u.name, sizeof u.name, "%s", name);
  snprintf(u.IpAddress, sizeof u.IpAddress, "%s", ip);
  snprintf(u.path, sizeof u.path, "/grp/%s/ups/%s", folder, name);
  u.type = type;
  u.MinNeed = 1;
  u.Power_fail_wait = 60;
  u.ShutoffDelay = 90;
  u.LowBatteryRunTime = 120;
  u.LowTransferVolt = 85;
  u.HighTransferVolt = 108;
  u.HighTemp = 65;
  u.LowTemp = 0;
  u.SCGonoff = linked::kSyncMemberDisabled;
  u.status = linked::kUpsStatusOnLine;
  u.active = 1;
  u.onlineSeen = 2;
  return k;
}

void UpsTest::Feed(int item, int server) {
  linked::NetItemSnmp& u = netItem.SnmpList[item];
  linked::NetItemServer& s = netItem.ServerList[server];
  // Links in both directions, so the item lists the server and the server lists the item.
  u.server[u.serverCount++] = server;
  s.snmp[s.snmpCount++] = item;
}

void UpsTest::AddUser(int device, int server) {
  linked::NetItemSnmp& u = netItem.SnmpList[device];
  // One-way link: only the device's user list grows.
  u.user[u.userCount++] = server;
}

void UpsTest::AddPeer(int device, int other) {
  linked::NetItemSnmp& u = netItem.SnmpList[device];
  // One-way link: other is not given device as a peer in return.
  u.same[u.sameCount++] = other;
}

linked::MonitorSettings UpsTest::Settings() const {
  // Takes a snapshot of the globals, so later changes to them affect only later calls.
  linked::MonitorSettings s;
  s.now = Now();
  s.everythingCon = pavyr->everythingCon;
  s.TraceMode = pavyr->TraceMode;
  s.sleep_or_off = Sleep_or_Off_actionTime;
  s.adjust_pp = g_AdjustTimeP;
  s.adjust_mm = g_AdjustTimeM;
  return s;
}

linked::UpsEffects UpsTest::Read(int k, const linked::UpsReading& r) {
  // Copies the decision's syslog lines and events into the world in the same "id:text" form that
  // SeamEvent uses, so assertions see them alongside anything the seams recorded.
  linked::UpsEffects fx = linked::DecideUpsItem(netItem, netItem_a, k, r, Settings());
  for (const std::string& line : fx.syslog) World().syslog.push_back(line);
  for (const auto& ev : fx.events) {
    World().events.push_back(FormatText("%u:%s", ev.first, ev.second.c_str()));
  }
  return fx;
}

linked::UpsReading UpsTest::Reading(int status, int battrun, int involt, int temp) {
  linked::UpsReading r;
  // Marks the reading as answered; charge is fixed at 100 and cause at 0.
  r.result = 1;
  r.status = status;
  r.battrun = battrun;
  r.involt = involt;
  r.charge = 100;
  r.temp = temp;
  r.cause = 0;
  return r;
}

// Default-constructed, unlike Reading, which sets result to 1.
linked::UpsReading UpsTest::NoAnswer() { return linked::UpsReading{}; }

void UpsTest::UseRealRequests() {
  // Only the five request operations switch to the real ones; status, condition and disk
  // operations stay faked and recorded.
  const linked::ActionOps real = linked::DefaultActionOps();
  ops_.request = real.request;
  ops_.request_servers = real.request_servers;
  ops_.request_one = real.request_one;
  ops_.off_request = real.off_request;
  ops_.set_code_to_client = real.set_code_to_client;
}

// Events have no Take here; tests read World().events directly.
std::vector<std::string> UpsTest::TakeCalls() { return Take(World().calls); }
std::vector<std::string> UpsTest::TakeFrames() { return Take(World().frames); }
std::vector<std::string> UpsTest::TakeOps() { return Take(World().ops); }
std::vector<std::string> UpsTest::TakeSyslog() { return Take(World().syslog); }

}  // namespace tarvex::test
