/*
 * Runs the daemon's start-up: daemon_start calls the steps in a fixed order, first in the command
 * process (duplicate check, INI mutex, message catalogue, banner) and, after the one fork, in the
 * child that becomes the daemon. The child sets up the state record behind pavyr before any step
 * reads it, fills its initial values and reads its configuration. It then binds libraries and
 * starts the worker threads, and ends in the main loop, which does not return. The pure decision
 * functions take the edition table and counts as arguments; the steps read pavyr and netItem and
 * pass those values in. A step that cannot go on either exits the process or sleeps for ever.
 */
#include "startup.h"

#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clock.h"
#include "command_line.h"
#include "config_read.h"
#include "daemon_log.h"
#include "esx_check.h"
#include "event_log.h"
#include "inifile_io.h"
#include "install_root.h"
#include "cluster_link.h"
#include "cluster_packets.h"
#include "job_files.h"
#include "main_loop.h"
#include "linked_control.h"
#include "net_item.h"
#include "net_item_message.h"
#include "pav_pc.h"
#include "power_off_decision.h"
#include "received_config.h"
#include "request_file.h"
#include "schedule.h"
#include "shutdown_jobs.h"
#include "stop_handler.h"
#include "trap_thread.h"
#include "udp_link.h"
#include "ups_action.h"
#include "ups_binding.h"

namespace tarvex::daemon {

using linked::kNoItem;

// ---- pure decisions ----------------------------------------------------------

ComputerNameResult ChooseComputerName(const std::string& nodename, const AliasLookup& aliases) {
  using Source = ComputerNameResult::Source;
  // Cuts at the first '.'. When there is none, find gives npos and substr keeps the whole name:
  // "alpha.example.lan" gives "alpha", and "alpha" stays "alpha".
  const std::string cut = nodename.substr(0, nodename.find('.'));
  // The result starts as the first 15 characters with source kNodeName. Later branches change only
  // the source, and the name only when an alias fits, so every other outcome still carries the
  // 15-character cut.
  ComputerNameResult r{cut.substr(0, 15), Source::kNodeName};
  // Only a cut name of 16 or more characters asks for aliases; one of exactly 15 is kept as it is.
  if (cut.size() <= 15) return r;
  std::vector<std::string> list;
  // An empty lookup function counts the same as a lookup that returned false.
  if (!aliases || !aliases(&list)) {
    r.source = Source::kLookupFailed;
    return r;
  }
  if (list.empty()) {
    r.source = Source::kNoAlias;
    return r;
  }
  for (const std::string& alias : list) {
    // The first alias of at most 15 characters wins, in the order the lookup gave them; a shorter
    // alias later in the list is not considered.
    if (alias.size() < 16) {
      r.name = alias;
      r.source = Source::kAlias;
      return r;
    }
  }
  // No alias fits, so the name stays the truncated cut.
  r.source = Source::kAliasesTooLong;
  return r;
}

// Returns kLinkageIpmi only when both hold: the library file exists and YRL or YRL_M is installed.
int32_t DecideEverythingCon(const int32_t installed[7], bool ipmi_library_present) {
  const bool linked_edition = installed[kEditionYRL] || installed[kEditionYRL_M];
  return ipmi_library_present && linked_edition ? kLinkageIpmi : kLinkageNone;
}

// The three rules run in order, so a later match overrides an earlier one. Example: YRB_E and
// YRL_M installed with snmp_count 3: the first rule gives kCPortLinked, and the third turns it
// into kCPortNone. With none of the listed editions, the incoming cport is returned unchanged.
int32_t DecideCPort(const int32_t installed[7], int32_t cport, int32_t snmp_count) {
  if (installed[kEditionYRB_E]) cport = snmp_count > 0 ? kCPortLinked : kCPortNone;
  if (installed[kEditionYR_E] && installed[kEditionYRL]) cport = kCPortLinked;
  if (installed[kEditionYR_M] || installed[kEditionYRL_M]) cport = kCPortNone;
  return cport;
}

bool OwnNameMissing(const int32_t installed[7], int32_t cport, int32_t my_index,
                    bool network_tree_exists) {
  // For YRB_E or YRL the own name counts as missing only when the network tree file exists, so
  // such a server with no tree yet still starts. Other editions judge by CPort instead.
  if (installed[kEditionYRB_E] || installed[kEditionYRL]) {
    return my_index == kNoItem && network_tree_exists;
  }
  return cport == kCPortLinked && my_index == kNoItem;
}

// own_type matters only after the index check passes; step 29 passes type 0 for an invalid index.
bool WantsUpsLibrary(int32_t my_index, int32_t own_type, int32_t snmp_count) {
  return linked::ValidIndex(my_index, linked::kMaxServers) &&
         own_type == linked::kServerTypeControl && snmp_count > 0;
}

bool StartNamedThread(void* (*body)(void*), const char* name, const char* log_format) {
  int err = 0;
  // A failed try sleeps 12 s, including after the tenth, so a thread that never starts holds the
  // caller about 120 s before it is reported.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    pthread_t tid;
    err = pthread_create(&tid, nullptr, body, nullptr);
    if (err == 0) {
      // The thread is detached, so its end needs no join; its id is logged cast to int.
      pthread_detach(tid);
      Logf(0, log_format, static_cast<int>(tid));
      return true;
    }
    SleepSeconds(12);
  }
  // err still holds the code of the last failed try.
  syslog(LOG_DAEMON | LOG_WARNING, "%s(%s)\n", YR_SLOG_SERVICE_FATAL_ERR, name);
  Logf(err, "%s pthread_create error...(%d) %s", name, err, strerror(err));
  return false;
}

namespace {

// Process name used by the duplicate check, the log lines and the stop handler; daemon_start
// replaces it with its argument before any step runs.
std::string g_name = "tarvexd";

// Copies the installed flag of each of the kEditionCount editions from the state record, so the
// decision functions can read it by edition index.
void Installed(int32_t out[7]) {
  for (int i = 0; i < kEditionCount; ++i) out[i] = pavyr->InstalledEditions[i].installed;
}

// Keeps the process alive with nothing more to do, in 60 s sleeps.
[[noreturn]] void SleepForever() {
  for (;;) SleepSeconds(60);
}

// ---- the steps, in order ---------------------------------------------------

void Step01ClearLinkState() {
  // Both start cleared: the cluster link is set only in step 30, and term_main only in step 37,
  // just before the stop handler is installed.
  huxapi_link = kClusterLinkNone;
  term_main = 0;
}

// True when another daemon of this name runs (seen three times, 1 s apart).
bool Step02AlreadyRunning() {
  // pidofproc giving -1 counts as no other daemon. Otherwise it is checked twice more 1 s apart,
  // and a single miss counts as not running, so a process that is just ending does not block this
  // start.
  if (pidofproc(g_name.c_str()) == -1) return false;
  Logf(0, "%s duplicate start action ? check again.", g_name.c_str());
  for (int i = 0; i < 2; ++i) {
    SleepSeconds(1);
    if (pidofproc(g_name.c_str()) == -1) return false;
  }
  Logf(0, "%s already started...", g_name.c_str());
  return true;
}

void Step03IniMutex() {
  // Up to 10 tries 1 s apart; when all fail, the step returns without a log line and start-up goes
  // on.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    if (pthread_mutex_init(&g_hLocalIniFileMutex, nullptr) == 0) {
      Logf(attempt, " INI File Mutex ok");
      return;
    }
    SleepSeconds(1);
  }
}

void Step04MessageCatalogue() { ReadEventMessages(); }

void Step05Banner() { Logf(0, "############### tarvexd start!! Ver%s #################", kDaemonVersion); }

// The parent reports the child and leaves; only the child returns.
void Step06Fork() {
  pid_t pid = -1;
  // Up to 20 forks 6 s apart, with no pause after the last one: about 114 s at most.
  for (int attempt = 1; attempt <= 20; ++attempt) {
    pid = fork();
    if (pid >= 0) break;
    if (attempt < 20) SleepSeconds(6);
  }
  if (pid < 0) {
    syslog(LOG_DAEMON | LOG_WARNING, "%s\n", YR_SLOG_SERVICE_FATAL_ERR);
    Logf(0, "can't fork first child... end.");
    exit(1);
  }
  // The parent logs the child's pid and exits 0; only the child, with pid 0, returns and runs the
  // remaining steps.
  if (pid > 0) {
    Logf(pid, "first_pid = %d", static_cast<int>(pid));
    exit(0);
  }
}

void Step07DaemonMutex() {
  // pavyr starts null here. Steps 9 on dereference it, and they are reached only when step 8
  // reports success.
  pavyr = nullptr;
  InitMyMutex();
}

void Step08StateRecord() {
  // Only a return of 1 counts as success; any other value logs and ends the daemon with exit code
  // 0.
  if (StartCommonShareMem() == 1) return;
  syslog(LOG_DAEMON | LOG_WARNING, "%s(share mem)\n", YR_SLOG_SERVICE_FATAL_ERR);
  Logf(0, "StartCommonShareMem end... end.");
  exit(0);
}

void Step09Editions() { GetInstallOwn(); }

void Step10InitialValues() {
  PavPc* pc = pavyr;
  // The guard area is filled before any field; CheckGuardArea checks it again at the marks m1 to
  // m5 between later steps.
  FillGuardArea(pc);
  pc->ConsoleOffReceived = 0;
  pc->Time = 0;
  pc->SchedReboot = 0;
  pc->Manual = 0;
  pc->PF = 0;
  pc->Reboot = 0;
  pc->ShutdownRequest = 0;
  pc->ShutdownRequest2 = 0;
  memset(pc->NextOnText, 0, sizeof pc->NextOnText);
  pc->StatusFrame = NetItemMessage{};
  pc->VmMainteFeature = 0;
  pc->VmMainteWord = 0;
  pc->UpsPowerFailWord = 0;
  pc->StorageWord = 0;
  snprintf(pc->VersionText, sizeof pc->VersionText, "%s", kDaemonVersion);
  snprintf(pc->InstallDir, sizeof pc->InstallDir, "%s", InstallRoot().c_str());
  pc->PavPcStatus = kPhaseStarting;
  pc->DecisionState = kStateStartUp;
  // Both shutdown-job guards start idle, so neither job thread is created until a request moves
  // its guard.
  pc->EJState = kGuardIdle;
  pc->PFJState = kGuardIdle;
  // Starts linked; step 27 may change it once the linked set is known.
  pc->CPort = kCPortLinked;
}

void Step11ComputerName() {
  using Source = ComputerNameResult::Source;
  uname(&pavyr->UtsInfo);
  const std::string node = pavyr->UtsInfo.nodename;
  // The lambda runs only when the decision asks for aliases, that is, when the cut name is longer
  // than 15 characters.
  ComputerNameResult r = ChooseComputerName(node, [](std::vector<std::string>* out) {
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // Start-up is single-threaded here, so the non-reentrant look-up is safe.
    hostent* h = gethostbyname(host);
    if (h == nullptr) return false;
    for (char** a = h->h_aliases; a != nullptr && *a != nullptr; ++a) out->push_back(*a);
    return true;
  });
  // CName first gets the 15-character cut and is overwritten below only when an alias was chosen.
  const std::string first15 = node.substr(0, node.find('.')).substr(0, 15);
  snprintf(pavyr->CName, sizeof pavyr->CName, "%s", first15.c_str());
  Logf(0, " CName=%s   hname=%s", pavyr->CName, node.c_str());
  Logf(0, "  nodename = %s", node.c_str());
  if (r.source == Source::kNodeName) return;
  Logf(0, " computer name length 15 over...");
  if (r.source == Source::kAlias) {
    snprintf(pavyr->CName, sizeof pavyr->CName, "%s", r.name.c_str());
    Logf(0, " alias name under 16! [%s]", pavyr->CName);
  } else if (r.source == Source::kNoAlias) {
    Logf(0, " alias name nothing...");
  } else if (r.source == Source::kLookupFailed) {
    Logf(0, " gethostbyname err...");
  }
}

void Step12ReceivedConfiguration() { GetRcvDataFile(); }

void Step13EarlyTreeSetup() { yre_snmp_init(); }

void Step14Configuration() { ReadInformationFromIniFile(); }

void Step15LogLevel() {
  bool missing = true;
  const int32_t level = ReadLogRecordLevel(&missing);
  // When the entry is missing, the level already in g_LogRecordLevel is kept.
  if (missing) return;
  g_LogRecordLevel = level;
  Logf(0, "LogRecordLevel = %d", level);
  // A level of 1000 or more turns logging off through LogRecordCancel.
  if (level > 999) {
    Logf(0, " g_LogRecordLevel >= 1000 : cannot logging... ");
    LogRecordCancel = 1;
  }
}

void Step16GuardCheck() { CheckGuardArea("m1"); }

void Step17RequestFile() {
  if (StartApiShareMem() == 1) return;
  syslog(LOG_DAEMON | LOG_WARNING, "%s(api share mem)\n", YR_SLOG_SERVICE_FATAL_ERR);
  Logf(0, "StartCommonShareMem end... end.");
  exit(0);
}

void Step18StatusFrame() {
  SetNetItemText(pavyr->StatusFrame.name, pavyr->CName);
  SetNetItemText(pavyr->StatusFrame.code, kSubordinateDefaultCode);
  pavyr->StatusFrame.type = kRunFlagStarting;
  CheckGuardArea("m2");
}

void Step19Sync() {
  // The 5 s pause and the sync come before any thread is created.
  SleepSeconds(5);
  Logf(0, " sync request...");
  sync();
  syslog(LOG_DAEMON | LOG_WARNING, "%s\n", YR_SLOG_START_SERVICE);
}

// Not a numbered step: the signal thread comes first of all threads, so
// the stop signals are blocked in every thread created after it.
void StartSignalHandling() {
  // Start-up goes on without the signal thread; the errno logged is whatever the failed call left.
  if (!StartSignalThread()) Logf(errno, "signal thread pthread_create error...");
}

void Step20ScheduleThread() {
  StartNamedThread(ScheduleProc, "ScheduleProc", "Schedule_tid(ScheduleProc) = %d");
}

void Step21StartJobThread() {
  // The start-job thread is created only when SJ is nonzero.
  if (pavyr->SJ == 0) return;
  StartNamedThread(StartJobProc, "StartJobProc", "StartJob_tid(StartJobProc) = %d");
}

// ifconfig's output into data/.ifconfig, run with an argument vector.
void Step22InterfaceList() {
  const std::string path = DataPath(".ifconfig");
  pid_t pid = -1;
  int err = 0;
  // Up to 10 forks with no pause between them; err keeps the errno of the last failure.
  for (int attempt = 0; attempt < 10 && pid < 0; ++attempt) {
    pid = fork();
    if (pid < 0) err = errno;
  }
  if (pid < 0) {
    syslog(LOG_DAEMON | LOG_WARNING, "%s(ifconfig)\n", YR_SLOG_SERVICE_FATAL_ERR);
    Logf(err, "ifconfig error...(%d) %s", err, strerror(err));
    return;
  }
  if (pid == 0) {
    RestoreChildSignals();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      if (fd > STDERR_FILENO) close(fd);  // ifconfig gets the file as 1 and 2 only
    }
    char* const args[] = {const_cast<char*>("ifconfig"), nullptr};
    // execvp searches PATH. If it returns, /sbin/ifconfig is tried; if that also fails, the child
    // writes one line into the file and leaves with _exit, which skips the parent's atexit
    // handlers and stdio buffers.
    execvp("ifconfig", args);
    execv("/sbin/ifconfig", args);
    dprintf(STDERR_FILENO, "ifconfig: not found\n");
    _exit(0);
  }
  int status = 0;
  // Waits for the child, trying again only when interrupted by a signal.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) Logf(0, "ifconfig = %d", WEXITSTATUS(status));
}

void Step23EsxFixup() { esx3_chk(); }

void Step24LinkageMode() {
  int32_t installed[7];
  Installed(installed);
  struct stat st;
  // Only the presence of the library file is tested here, not whether it loads.
  const bool ipmi = stat(InstallPath("libyripmi.so").c_str(), &st) == 0;
  pavyr->everythingCon = DecideEverythingCon(installed, ipmi);
  CheckGuardArea("m3a");
}

void Step25TreeConversion() {
  yre_snmp_setup();
  CheckGuardArea("m3b");
}

void Step26LinkedSetSetup() { YRserverSetup(); }

void Step27CPortFixup() {
  int32_t installed[7];
  Installed(installed);
  pavyr->CPort = DecideCPort(installed, pavyr->CPort, netItem.SnmpCount);
  CheckGuardArea("m3");
}

void Step28OwnNameCheck() {
  int32_t installed[7];
  Installed(installed);
  struct stat st;
  const bool tree = stat(DataPath("yr_e_net.ini").c_str(), &st) == 0;
  if (!OwnNameMissing(installed, pavyr->CPort, netItem.myIndex, tree)) return;
  Logf(0, "myname not found");
  VeskEventLog(1102, 0, nullptr, 0, "Not Found ComputerName", "Fail", nullptr);
  // A missing own name stops start-up for good: the process stays up, but no later thread starts
  // and the main loop is never entered.
  SleepForever();
}

}  // namespace

void Step29UpsLibrary() {
  const int32_t me = netItem.myIndex;
  // An invalid index gives type 0, which WantsUpsLibrary rejects.
  const int32_t type = linked::ValidIndex(me, linked::kMaxServers) ? netItem.ServerList[me].type : 0;
  if (!WantsUpsLibrary(me, type, netItem.SnmpCount)) return;
  // Binding is tried again every hour with no limit; start-up waits here until UpsLibHandle is
  // set.
  for (;;) {
    LinkSnmpLib();
    if (pavyr->UpsLibHandle != nullptr) break;
    Logf(0, "wait 1H...");
    SleepSeconds(3600);
  }
  const int32_t minutes = ReadStartupTimeMinutes();
  const int64_t start = WallSeconds();
  // Computed in 64 bits: 10 minutes from a start of 1000 gives 1600. It only decides when the
  // failure is reported; the waiting does not stop there.
  const int64_t end = start + int64_t{minutes} * 60;
  Logf(0, "SnmpWaitTime=%d", minutes);
  Logf(0, "StartTime=%d", static_cast<int>(start));
  Logf(0, "EndTime=%d", static_cast<int>(end));
  // A server whose own record has no SNMP devices skips the card wait.
  if (netItem.ServerList[me].snmpCount <= 0) return;
  // A build without the entry cannot say that a card answers: waiting for
  // it would hold start-up for ever, so go on as with a library that does
  // not ask to wait.
  auto wait_fn = pavyr->UpsEntry.WaitTrelStartUp;
  if (wait_fn == nullptr) {
    Logf(0, "WaitTrelStartUp not bound");
    return;
  }
  WarnWhenStartupWaitCannotEnd();
  bool reported = false;
  for (;;) {
    Logf(0, " WaitTrelStartUp start");
    // Only a return of 1 ends the wait.
    if (wait_fn(300) == 1) return;
    // Once past the end time, the failure is logged and sent as event 1102 a single time; after
    // that the loop keeps waiting silently.
    if (!reported && WallSeconds() > end) {
      reported = true;
      if (pavyr->DebugBits & kDebugBitTrace) {
        Logf(0, "NowTime=%d", static_cast<int>(WallSeconds()));
      }
      Logf(0, " SNMP UPS can't connection...-> retry");
      VeskEventLog(1102, 0, nullptr, 0, "SNMP ConnectionStatus", "Fail", nullptr);
      SleepSeconds(2);
    }
    // 3 s between calls, 5 s on the reporting pass.
    SleepSeconds(3);
  }
}

namespace {

void Step30ClusterLinkage() {
  if (pavyr->cluster != 0) {
    pavyr->ClusterLibLinked = 0;
    pavyr->ClusterLink = 0;
    pavyr->ClusterWaitCount = 0;
    // Only a return of 1 counts as bound; on failure the three fields keep the zeros set above and
    // step 35 starts no cluster threads.
    if (LinkHuxLib(&pavyr->HuxApi) == 1) {
      Logf(0, "LinkHuxLib Handle:[0x%x]",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(pavyr->ClusterLibHandle.load())));
      huxapi_link = kClusterLinkBound;
      pavyr->ClusterLibLinked = 1;
      pavyr->ClusterLink = 1;
    } else {
      syslog(LOG_DAEMON | LOG_WARNING, "%s\n", YR_SLOG_CL_CONNECT_ERR);
      Logf(0, "LinkHuxLib error...");
    }
  } else {
    Logf(0, "not Link HuxLib! (%d)", 0);
  }
  CheckGuardArea("m4");
}

void Step31Running() {
  // The running phase is set before the trap, IPMI, cluster and link threads start.
  pavyr->PavPcStatus = kPhaseRunning;
  MarkApiServiceRunning();
}

void Step32TrapThread() {
  StartNamedThread(KibVeskGetProc, "KibVeskGetProc",
                   "DevGet_tid(KibVeskGetProc) = %d");
}

void Step33ServerSettings() { YR_SnmpVeskDataRead(); }

void Step34IpmiMonitor() {
  // Both are cleared even when the IPMI monitor does not run.
  pavyr->IpmiRequestWord = 0;
  pavyr->IcmbPowerOff = 0;
  if (pavyr->everythingCon == kLinkageNone) return;
  pavyr->IpmiMonitorWord = 0;
  // Once the monitor is created, start-up polls each second until it reports step 2, with no
  // time-out; if creation fails, start-up goes on without it.
  if (!StartNamedThread(YrServerIPMIMonitor, "YrServerIPMIMonitor",
                        "IPMIMonitor_tid(YrServerIPMIMonitor) = %d")) {
    return;
  }
  while (pavyr->IpmiMonitorStep.load() < 2) SleepSeconds(1);
}

void Step35ClusterThreads() {
  // Cluster threads start only with cluster on and its library bound in step 30.
  if (pavyr->cluster == 0 || pavyr->ClusterLibLinked.load() == 0) return;
  StartNamedThread(ClusterServerPacketSendProc, "ClusterServerPacketSendProc",
                   "ClusterSend_tid(ClusterServerPacketSendProc) = %d");
  StartNamedThread(ClusterServerPacketRecvProc, "ClusterServerPacketRecvProc",
                   "ClusterRecv_tid(ClusterServerPacketRecvProc) = %d");
}

void Step36LinkThreads() {
  StartNamedThread(UDP_Serve, "UDP_Serve", "UdpServe_tid(UDP_Serve) = %d");
  StartNamedThread(UDP_Client, "UDP_Client", "UdpClient_tid(UDP_Client) = %d");
  // The report follows the worker's work: without its thread there is
  // none to follow, and the report's thread would wait for it for ever.
  if (StartNamedThread(YRServerCommunicationWorkman, "YRServerCommunicationWorkman",
                       "Workman_tid(YRServerCommunicationWorkman) = %d")) {
    StartNamedThread(YRserverReporter, "YRserverReporter", "Reporter_tid(YRserverReporter) = %d");
  }
}

void Step37StopHandler() {
  CheckGuardArea("m5");
  const int pid = static_cast<int>(getpid());
  Logf(pid, "local(main) pid = %d", pid);
  // term_main holds the daemon's pid from here on, just before the stop handler is installed.
  term_main = pid;
  InstallStopHandler(g_name.c_str());
}

[[noreturn]] void Step38MainLoop() { WatchShutdownConditionProc(); }

}  // namespace
}  // namespace tarvex::daemon

void daemon_start(const char* name) {
  using namespace tarvex::daemon;
  // Set before step 2, whose duplicate check looks the name up.
  g_name = name;
  Step01ClearLinkState();
  // The only return: another daemon of this name is running.
  if (Step02AlreadyRunning()) return;
  Step03IniMutex();
  Step04MessageCatalogue();
  Step05Banner();
  Step06Fork();
  // From here on: the daemon process.
  Step07DaemonMutex();
  Step08StateRecord();
  Step09Editions();
  Step10InitialValues();
  Step11ComputerName();
  Step12ReceivedConfiguration();
  Step13EarlyTreeSetup();
  Step14Configuration();
  Step15LogLevel();
  Step16GuardCheck();
  Step17RequestFile();
  Step18StatusFrame();
  Step19Sync();
  // Runs before step 20, so the signal thread exists before every other thread the daemon creates.
  StartSignalHandling();
  Step20ScheduleThread();
  Step21StartJobThread();
  Step22InterfaceList();
  Step23EsxFixup();
  Step24LinkageMode();
  Step25TreeConversion();
  Step26LinkedSetSetup();
  Step27CPortFixup();
  Step28OwnNameCheck();
  Step29UpsLibrary();
  Step30ClusterLinkage();
  Step31Running();
  Step32TrapThread();
  Step33ServerSettings();
  Step34IpmiMonitor();
  Step35ClusterThreads();
  Step36LinkThreads();
  Step37StopHandler();
  Step38MainLoop();
}
