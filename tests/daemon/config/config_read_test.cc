/*
 * Drives ReadInformationFromIniFile, which fills the shared PavPc record behind pavyr from
 * data/config.vsk and data/snmp.vsk under a private TempRoot. Along the way it writes defaults
 * back for many of the keys it finds missing, logs the values it settled on to tarvexd.log and
 * probes the HUX API library. The fixture points options_ at a library path that does not exist,
 * so cluster linkage stays off unless a test swaps the path. Tests that read more than once call
 * StartCommonShareMem before each further Read. The last test checks the kConfigKeys table through
 * DecideConfigNumber alone, without files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>

#include "config_read.h"
#include "pav_pc.h"
#include "temp_root.h"
#include "virtual_clock.h"

namespace {

using tarvex::test::TempRoot;

// config.vsk as the INI layer leaves it after a read on an empty data
// directory: the first write creates the file and its section, later keys of
// [Vesk] land before the [Hux] header that a [Hux] write appended.
const char kGoldenConfig[] =
    "\n"
    "[Vesk]\n"
    "TraceMode=OFF\n"
    "MutexTraceMode=OFF\n"
    "MutexMode=0\n"
    "UpJob=0\n"
    "DownJob=0\n"
    "DownJobTm=0a\n"
    "DownJobTm2=02\n"
    "StatusSendTimer=20\n"
    "SendPort=6000\n"
    "P0x=000000000000000000\n"
    "CondExpr=\n"
    "\n"
    "PavHuxDownSw=0\n"
    "PavHuxDownTm=2\n"
    "GroupControl=0\n"
    "GroupControlTm=0\n"
    "PowFailShutdownProgram=\n"
    "[Hux]\n"
    "Port=4000\n"
    "SendAddress=255.255.255.255\n";

// snmp.vsk after the same empty-directory read: only STARTUP_TIME is written, and its 2 is what
// ReadStartupTimeMinutes then returns.
const char kGoldenSnmp[] =
    "\n"
    "[SNMP]\n"
    "STARTUP_TIME=2\n";

class ConfigRead : public ::testing::Test {
 protected:
  void SetUp() override {
    StartCommonShareMem();
    // hux_library_path keeps only a pointer into no_library_, so that string must live as long as
    // options_; a test that swaps in another path keeps its own string alive for the whole test.
    options_.hux_library_path = no_library_.c_str();
  }
  void Read() { ReadInformationFromIniFile(options_); }

  // Members are built in declaration order, so root_ must stay above no_library_, whose path is
  // taken from it.
  TempRoot root_;
  std::string no_library_ = root_.Path("no-such-dir/libhuxapi4.so");
  ConfigReadOptions options_;
};

TEST_F(ConfigRead, EmptyDataDirectoryGivesDefaultsAndGoldenFiles) {
  Read();
  EXPECT_EQ(ReadStartupTimeMinutes(), 2);
  bool missing = false;
  EXPECT_EQ(ReadLogRecordLevel(&missing), 0);
  EXPECT_TRUE(missing);

  // Whole-file equality: any change in the keys written back, their default texts or their order
  // breaks this.
  EXPECT_EQ(root_.Read("data/config.vsk"), kGoldenConfig);
  EXPECT_EQ(root_.Read("data/snmp.vsk"), kGoldenSnmp);

  const PavPc& pc = *pavyr;
  EXPECT_EQ(pc.TraceMode, 0);
  EXPECT_EQ(pc.MutexTraceMode, 0);
  EXPECT_EQ(pc.MutexMode, 0);
  EXPECT_EQ(pc.SJ, 0);
  EXPECT_EQ(pc.EJ, 0);
  EXPECT_EQ(pc.PFJ, 0);
  // DownJobTm is hexadecimal: the default 10 is written back as 0a, and DownJobTm2's 2 as 02.
  EXPECT_EQ(pc.EJTimeout, 10);
  EXPECT_EQ(pc.PFJTimeout, 2);
  EXPECT_EQ(pc.StatusSendTimer, 20);
  EXPECT_EQ(pc.SendPort, 6000);
  EXPECT_EQ(pc.schedule, 0);
  // With no PavHuxSw key and no openable library, cluster is 0; PavHuxSw is not among the keys
  // written back, and neither is ControlMode, whose default is 1.
  EXPECT_EQ(pc.cluster, 0);
  EXPECT_EQ(pc.port, 4000);
  EXPECT_EQ(pc.pfail_cldown, 0);
  EXPECT_EQ(pc.cldown_timeout, 2);
  EXPECT_STREQ(pc.ClusterSendAddr, "255.255.255.255");
  EXPECT_EQ(pc.GroupControl, 0);
  EXPECT_EQ(pc.GroupControlTm, 0);
  EXPECT_EQ(pc.PFPFlag, 0);
  EXPECT_STREQ(pc.PFP, "");
  EXPECT_STREQ(pc.PFPP, "");
  EXPECT_EQ(pc.ControlMode, 1);
  EXPECT_STREQ(pc.ShutdownCommand, "");

  const std::string log = root_.Read("tarvexd.log");
  // find matches exact substrings, so the doubled blanks and the empty values after PFP= and PFPP=
  // are part of the expected text; the last line is the library open failing with the missing-file
  // error.
  for (const char* line : {"PFJ=0 PFJTimeout=2  EJ=0 EJTimeout=10  SJ=0 SJTimeout=0",
                           "status_send_timer=20  port=6000  schedule=0",
                           "cluster=0  port=4000  pfail_cldown=0  cldown_timeout=2",
                           "cluster addr=255.255.255.255", "GroupControl=0 TimeOut=0 min",
                           "PFPFlag=0 PFP= PFPP=", "ControlMode=1", "ShutdownCommand=",
                           "HUX-API open err:No such file or directory"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }

  // A second start finds every key and writes nothing more.
  StartCommonShareMem();
  Read();
  EXPECT_EQ(root_.Read("data/config.vsk"), kGoldenConfig);
  EXPECT_EQ(pavyr->EJTimeout, 10);
  EXPECT_EQ(pavyr->ControlMode, 1);
}

// Each case rewrites config.vsk whole, its [Vesk] lines then a [Hux] header and its [Hux] lines,
// and restarts the shared record before reading, so nothing carries over from the case before.
TEST_F(ConfigRead, FileValuesAndTheirRanges) {
  struct Case {
    const char* name;
    const char* vesk;  // lines of [Vesk]
    const char* hux;   // lines of [Hux]
    std::function<void(const PavPc&)> check;
  };
  // Values outside a key's range fall back to the default rather than being clamped: DownJobTm2=15
  // is hex 21, one past the accepted 0x14 = 20, so PFJTimeout stays 2, and Port=0 keeps 4000. Text
  // with no leading digits counts as 0 before the range check, so StatusSendTimer=abc gives 20,
  // while 600s is read as 600. ON and MutexMode=1 must match exactly, in case and with no trailing
  // blank. schedule is 1 for the exact P0x text with CondExpr TIM, 2 for that P0x alone, and 0
  // when P0x differs.
  const Case cases[] = {
      {"DownJob 3 runs both job kinds", "DownJob=3\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.EJ, 1); EXPECT_EQ(p.PFJ, 2); }},
      {"DownJob 5 runs none", "DownJob=5\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.EJ, 0); EXPECT_EQ(p.PFJ, 0); }},
      {"DownJob 2 power-fail only", "DownJob=2\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.EJ, 0); EXPECT_EQ(p.PFJ, 2); }},
      {"DownJobTm hexadecimal", "DownJobTm=1e\nDownJobTm2=14\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.EJTimeout, 30); EXPECT_EQ(p.PFJTimeout, 20); }},
      {"DownJobTm 0 and DownJobTm2 21 out of range", "DownJobTm=0\nDownJobTm2=15\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.EJTimeout, 10); EXPECT_EQ(p.PFJTimeout, 2); }},
      {"ON exact, on small letters, trailing blank", "TraceMode=ON\nMutexTraceMode=on\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.TraceMode, 1); EXPECT_EQ(p.MutexTraceMode, 0); }},
      {"ON with a trailing blank is not ON", "TraceMode=ON \n", "",
       [](const PavPc& p) { EXPECT_EQ(p.TraceMode, 0); }},
      {"MutexMode exactly 1", "MutexMode=1\nUpJob=1\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.MutexMode, 1); EXPECT_EQ(p.SJ, 1); }},
      {"MutexMode 01 and UpJob 2", "MutexMode=01\nUpJob=2\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.MutexMode, 0); EXPECT_EQ(p.SJ, 0); }},
      {"no leading number counts as 0, then the range", "StatusSendTimer=abc\nPavHuxDownTm=x\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.StatusSendTimer, 20); EXPECT_EQ(p.cldown_timeout, 2); }},
      {"leading number taken", "StatusSendTimer=600s\nSendPort=32767\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.StatusSendTimer, 600); EXPECT_EQ(p.SendPort, 32767); }},
      {"CondExpr TIM with the ON schedule", "P0x=080000000000000000\nCondExpr=TIM\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.schedule, 1); }},
      {"ON schedule only", "P0x=080000000000000000\nCondExpr=\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.schedule, 2); }},
      {"P0x not exact: no ON schedule", "P0x=080000000000000001\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.schedule, 0); }},
      {"PavHuxSw in and out of range", "PavHuxSw=4\nPavHuxDownSw=2\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.cluster, 4); EXPECT_EQ(p.pfail_cldown, 0); }},
      {"PavHuxSw above 4", "PavHuxSw=5\nPavHuxDownSw=1\n", "",
       [](const PavPc& p) { EXPECT_EQ(p.cluster, 0); EXPECT_EQ(p.pfail_cldown, 1); }},
      {"cluster port range", "", "Port=0\nSendAddress=10.0.0.255\n",
       [](const PavPc& p) { EXPECT_EQ(p.port, 4000); EXPECT_STREQ(p.ClusterSendAddr, "10.0.0.255"); }},
      {"any-number keys", "GroupControl=-3\nGroupControlTm=45\nPowFailShutdownProgramFlag=1\nControlMode=0\n", "",
       [](const PavPc& p) {
         // GroupControl takes -3 as it is; these keys show no range fallback.
         EXPECT_EQ(p.GroupControl, -3);
         EXPECT_EQ(p.GroupControlTm, 45);
         EXPECT_EQ(p.PFPFlag, 1);
         EXPECT_EQ(p.ControlMode, 0);
       }},
      {"program and parameters taken whole",
       "PowFailShutdownProgram=/opt/pf/run.sh\nPowFailShutdownProgramParam=-a 'x y' %s\n", "",
       [](const PavPc& p) {
         // The program and its parameters are copied whole, keeping blanks, quotes and the %s.
         EXPECT_STREQ(p.PFP, "/opt/pf/run.sh");
         EXPECT_STREQ(p.PFPP, "-a 'x y' %s");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.Write("data/config.vsk", std::string("[Vesk]\n") + c.vesk + "[Hux]\n" + c.hux);
    StartCommonShareMem();
    Read();
    c.check(*pavyr);
  }
}

// A rejected value affects only the record: SendPort 40000 gives 6000 in pavyr, yet the file keeps
// 40000 and no default is written over it or beside it.
TEST_F(ConfigRead, OutOfRangeValueStaysInTheFile) {
  root_.Write("data/config.vsk", "[Vesk]\nSendPort=40000\n");
  Read();
  EXPECT_EQ(pavyr->SendPort, 6000);
  EXPECT_NE(root_.Read("data/config.vsk").find("SendPort=40000\n"), std::string::npos);
  EXPECT_EQ(root_.Read("data/config.vsk").find("SendPort=6000"), std::string::npos);
}

// A CondExpr containing TIM without a P0x key gives schedule 3, and the missing P0x is written
// back with its default text.
TEST_F(ConfigRead, CondExprWithoutP0xWritesP0xBack) {
  root_.Write("data/config.vsk", "[Vesk]\nCondExpr=xTIMx\n");
  Read();
  EXPECT_EQ(pavyr->schedule, 3);
  EXPECT_NE(root_.Read("data/config.vsk").find("P0x=000000000000000000\n"), std::string::npos);
}

// Texts longer than their field are refused whole rather than truncated, leaving the default: 127
// characters are taken and 128 refused, and a 24-character SendAddress keeps the broadcast
// default. Each refusal is logged.
TEST_F(ConfigRead, OverLongTextsAreRefusedNotCut) {
  const std::string long_program = "/" + std::string(127, 'p');   // 128 characters
  const std::string fits_program = "/" + std::string(126, 'p');   // 127 characters
  const std::string long_address = std::string(24, '1');
  root_.Write("data/config.vsk", "[Vesk]\nPowFailShutdownProgram=" + long_program +
                                     "\nPowFailShutdownProgramParam=" + fits_program +
                                     "\n[Hux]\nSendAddress=" + long_address + "\n");
  Read();
  EXPECT_STREQ(pavyr->PFP, "");
  EXPECT_EQ(std::string(pavyr->PFPP), fits_program);
  EXPECT_STREQ(pavyr->ClusterSendAddr, "255.255.255.255");
  const std::string log = root_.Read("tarvexd.log");
  EXPECT_NE(log.find("PowFailShutdownProgram too long, refused"), std::string::npos);
  EXPECT_NE(log.find("cluster addr too long"), std::string::npos);
  // The file keeps what the operator wrote.
  EXPECT_NE(root_.Read("data/config.vsk").find(long_program), std::string::npos);

  root_.Write("data/config.vsk", "[Vesk]\nPowFailShutdownProgramParam=" + long_program + "\n");
  StartCommonShareMem();
  Read();
  EXPECT_STREQ(pavyr->PFPP, "");
  EXPECT_NE(root_.Read("tarvexd.log").find("PowFailShutdownProgramParam too long, refused"),
            std::string::npos);
}

TEST_F(ConfigRead, MissingClusterSwitchFollowsTheApiLibrary) {
  // Library present (openable read-write): linkage on, nothing written back.
  const std::string lib = root_.Path("libhuxapi4.so");
  // Three bytes of text are enough here: what counts is that the file opens read-write.
  root_.Write("libhuxapi4.so", "ELF");
  options_.hux_library_path = lib.c_str();
  Read();
  EXPECT_EQ(pavyr->cluster, 1);
  EXPECT_NE(root_.Read("tarvexd.log").find("HUX-API open:" + lib), std::string::npos);
  EXPECT_EQ(root_.Read("data/config.vsk").find("PavHuxSw"), std::string::npos);

  // An error other than "missing" is retried 12 times 1 s apart, then off.
  tarvex::test::VirtualClock clock;
  const std::string dir = root_.Path("libdir.so");
  // A directory under the library's name fails to open read-write with the is-a-directory error,
  // an error other than missing.
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  options_.hux_library_path = dir.c_str();
  StartCommonShareMem();
  Read();
  EXPECT_EQ(pavyr->cluster, 0);
  // Twelve attempts leave eleven 1000 ms pauses between them and none after the last, hence 11
  // sleeps and 11000 ms.
  EXPECT_EQ(clock.sleeps(), 11u);
  EXPECT_EQ(clock.slept_ms(), 11000);
  EXPECT_NE(root_.Read("tarvexd.log").find("HUX-API open err:Is a directory"), std::string::npos);
}

// With the YR_M edition flagged and no config.vsk, the read neither creates the file nor fills the
// record: SendPort and ControlMode stay 0, the cluster log line shows zeros and no ControlMode
// line is logged.
TEST_F(ConfigRead, SubordinateEditionWithoutConfigReadsNothing) {
  pavyr->InstalledEditions[kEditionYR_M].installed = 1;
  Read();
  EXPECT_FALSE(root_.Exists("data/config.vsk"));
  EXPECT_EQ(pavyr->SendPort, 0);
  EXPECT_EQ(pavyr->ControlMode, 0);
  const std::string log = root_.Read("tarvexd.log");
  EXPECT_NE(log.find("cluster=0  port=0  pfail_cldown=0  cldown_timeout=0"), std::string::npos);
  EXPECT_EQ(log.find("ControlMode="), std::string::npos);

  // With a readable file the edition reads as usual.
  root_.Write("data/config.vsk", "[Vesk]\nSendPort=7000\n");
  Read();
  EXPECT_EQ(pavyr->SendPort, 7000);
}

TEST(ConfigKeyTable, RangeRowsDecideInsideAndOutside) {
  // Every ranged row: both ends are taken, one past each end gives the default.
  for (const ConfigKeySpec& spec : kConfigKeys) {
    if (spec.rule != ConfigRule::kDecimalRange && spec.rule != ConfigRule::kHexRange) continue;
    SCOPED_TRACE(spec.key);
    // Hex rows are printed with %x so the text is what the hexadecimal parser expects, e.g. 20 as
    // 14.
    const char* fmt = spec.rule == ConfigRule::kHexRange ? "%x" : "%d";
    char text[32];
    for (int32_t v : {spec.min, spec.max}) {
      std::snprintf(text, sizeof text, fmt, v);
      EXPECT_EQ(DecideConfigNumber(spec, text), v);
    }
    for (int32_t v : {spec.min - 1, spec.max + 1}) {
      std::snprintf(text, sizeof text, fmt, v);
      // A negative value under %x prints as unsigned hex rather than with a minus sign, so such a
      // case is skipped.
      if (spec.rule == ConfigRule::kHexRange && v < 0) continue;
      EXPECT_EQ(DecideConfigNumber(spec, text), spec.def);
    }
    // The write-back text of a missing key reads back as the default.
    ASSERT_NE(spec.write_back, nullptr);
    // Each write_back text, the value put in the file for a missing key, must itself decide to
    // def, as DownJobTm's 0a decides to 10; otherwise a second start would read a different value
    // than the first.
    EXPECT_EQ(DecideConfigNumber(spec, spec.write_back), spec.def);
  }
}

}  // namespace
