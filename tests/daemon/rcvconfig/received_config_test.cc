// Installation of received configuration: fixture trees in, expected trees
// out, including the backup directory and failed steps.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "pav_pc.h"
#include "received_config.h"
#include "temp_root.h"
#include "tree_compare.h"

namespace tarvex::test {
namespace {

// Checks GetRcvDataFile, which installs received .cfg files from data/RCVDATA over the working
// files under data. Each check writes a fixture tree into a fresh TempRoot and compares the whole
// tree afterwards. A table covers merging config.cfg, replacing files with a backup in
// RCVDATA/ORGBKDATA, and each name pair. Failure tests copy DefaultRcvFileOps, swap one operation
// for a failing function, pass it to SetRcvFileOps and clear it in TearDown. CopyRegularFile is
// also checked directly.
const char kConfig[] =
    "[Vesk]\n"
    "UpJob=0\n"
    "TraceMode=OFF\n"
    "SendPort=6000\n"
    "[Hux]\n"
    "Port=4000\n";

// before is written under the root. after is the whole tree expected afterwards, with directories
// as "<dir>" and .log files left out because ReadTree skips them.
struct Case {
  const char* name;
  Tree before;  // under the install root
  Tree after;
};

// UpJob=1 replaces UpJob=0 in place, and since config.cfg has no CondExpr, an empty one is added
// at the end of [Vesk]. CondExpr=TIM reaches config.vsk but NotMerged=5 never does, so only some
// keys are merged. A new backup overwrites the older one already in ORGBKDATA. Without config.cfg,
// no ORGBKDATA is made. veskinfo.cfg becomes .dat, yr_e_net.cfg becomes .ini, and the rest become
// .vsk. Only yr_e_net.ini had a working file, so it alone is backed up. Each installed .cfg leaves
// RCVDATA.
const Case kCases[] = {
    {"config.cfg with one key merges it and writes an empty CondExpr",
     {{"data/config.vsk", kConfig}, {"data/RCVDATA/config.cfg", "[Vesk]\nUpJob=1\n"}},
     {{"data", "<dir>"},
      {"data/config.vsk",
       "[Vesk]\nUpJob=1\nTraceMode=OFF\nSendPort=6000\nCondExpr=\n[Hux]\nPort=4000\n"},
      {"data/RCVDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA/config.vsk", kConfig}}},
    {"keys of every section, in their sections",
     {{"data/config.vsk", kConfig},
      {"data/RCVDATA/config.cfg",
       "[Hux]\nSendAddress=10.0.0.9\nPort=4001\n[Option]\nLanCheckInterval=30\n"
       "[Vesk]\nCondExpr=TIM\nNotMerged=5\n"}},
     {{"data", "<dir>"},
      {"data/config.vsk",
       "[Vesk]\nUpJob=0\nTraceMode=OFF\nSendPort=6000\nCondExpr=TIM\n[Hux]\nPort=4001\n"
       // A key added to the file's last section comes after a blank line
       // (the INI layer's append rule).
       "\nSendAddress=10.0.0.9\n[Option]\nLanCheckInterval=30\n"},
      {"data/RCVDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA/config.vsk", kConfig}}},
    {"received schedule replaces the working one and keeps it as backup",
     {{"data/config.vsk", kConfig},
      {"data/schedule.vsk", "OFF=2027/01/01-00:00\n"},
      {"data/RCVDATA/schedule.cfg", "OFF=2028/01/01-00:00\n"},
      {"data/RCVDATA/ORGBKDATA/schedule.vsk", "older generation\n"}},
     {{"data", "<dir>"},
      {"data/config.vsk", kConfig},
      {"data/schedule.vsk", "OFF=2028/01/01-00:00\n"},
      {"data/RCVDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA/schedule.vsk", "OFF=2027/01/01-00:00\n"}}},
    {"without config.cfg nothing of config.vsk is touched",
     {{"data/config.vsk", kConfig}, {"data/RCVDATA/other.txt", "x"}},
     {{"data", "<dir>"},
      {"data/config.vsk", kConfig},
      {"data/RCVDATA", "<dir>"},
      {"data/RCVDATA/other.txt", "x"}}},
    {"every pair; a received file without a working file is installed",
     {{"data/RCVDATA/veskinfo.cfg", "1"}, {"data/RCVDATA/schebase.cfg", "2"},
      {"data/RCVDATA/scheterm.cfg", "3"}, {"data/RCVDATA/downjob.cfg", "4"},
      {"data/RCVDATA/downjob2.cfg", "5"}, {"data/RCVDATA/upjob.cfg", "6"},
      {"data/RCVDATA/yr_e_net.cfg", "7"}, {"data/yr_e_net.ini", "old tree"}},
     {{"data", "<dir>"},
      {"data/veskinfo.dat", "1"}, {"data/schebase.vsk", "2"}, {"data/scheterm.vsk", "3"},
      {"data/downjob.vsk", "4"}, {"data/downjob2.vsk", "5"}, {"data/upjob.vsk", "6"},
      {"data/yr_e_net.ini", "7"},
      {"data/RCVDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA/yr_e_net.ini", "old tree"}}},
};

// GetRcvDataFile returns 1 in every case, including the one without config.cfg. SCOPED_TRACE names
// the failing case.
TEST(ReceivedConfig, FixtureTrees) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    WriteTree(root.path(), c.before);
    EXPECT_EQ(GetRcvDataFile(), 1);
    const Tree got = ReadTree(root.path());
    EXPECT_EQ(got, c.after) << Describe(got);
  }
}

// ---- failed steps ---------------------------------------------------------------

const char* g_fail_target = "";  // renames onto this name fail
// Fails with EIO only for destinations ending in g_fail_target, which here is any path whose last
// part is upjob.vsk. Every other rename goes to rename.
int FailingRename(const char* from, const char* to) {
  if (std::string(to).ends_with(g_fail_target)) {
    errno = EIO;
    return -1;
  }
  return rename(from, to);
}
// Fails every link with EXDEV, the error link gives across file systems, so the backup cannot be
// made as a link.
int NoLink(const char*, const char*) {
  errno = EXDEV;
  return -1;
}
// Fails every config write with EIO without writing anything.
bool FailingConfigWrite(const IniBatch&, const char*) {
  errno = EIO;
  return false;
}

class ReceivedConfigFailure : public ::testing::Test {
 protected:
  // Each test passes SetRcvFileOps the address of its local ops. Passing nullptr afterwards keeps
  // that pointer from outliving the test.
  void TearDown() override { daemon::SetRcvFileOps(nullptr); }
};

// Only the install rename onto upjob.vsk fails. The backup is still made, the working file keeps
// its content, upjob.cfg stays in RCVDATA and the failure is logged. downjob.cfg's rename is
// unaffected, so it is installed.
TEST_F(ReceivedConfigFailure, FailedInstallKeepsTheWorkingFile) {
  TempRoot root;
  WriteTree(root.path(), {{"data/upjob.vsk", "old jobs\n"},
                          {"data/RCVDATA/upjob.cfg", "new jobs\n"},
                          {"data/RCVDATA/downjob.cfg", "down\n"}});
  daemon::RcvFileOps ops = daemon::DefaultRcvFileOps();
  ops.rename = FailingRename;
  g_fail_target = "/upjob.vsk";
  daemon::SetRcvFileOps(&ops);
  GetRcvDataFile();
  const Tree expected = {{"data", "<dir>"},
                         {"data/upjob.vsk", "old jobs\n"},
                         {"data/downjob.vsk", "down\n"},
                         {"data/RCVDATA", "<dir>"},
                         {"data/RCVDATA/upjob.cfg", "new jobs\n"},
                         {"data/RCVDATA/ORGBKDATA", "<dir>"},
                         {"data/RCVDATA/ORGBKDATA/upjob.vsk", "old jobs\n"}};
  EXPECT_EQ(ReadTree(root.path()), expected) << Describe(ReadTree(root.path()));
  EXPECT_NE(root.Read("orvjob.log").find("file mv err"), std::string::npos);
}

// With link refused, the backup still holds the old content, so it is made by copying, and the
// install goes on.
TEST_F(ReceivedConfigFailure, BackupFallsBackToACopy) {
  TempRoot root;
  WriteTree(root.path(), {{"data/upjob.vsk", "old jobs\n"}, {"data/RCVDATA/upjob.cfg", "new\n"}});
  daemon::RcvFileOps ops = daemon::DefaultRcvFileOps();
  ops.link = NoLink;
  daemon::SetRcvFileOps(&ops);
  GetRcvDataFile();
  EXPECT_EQ(root.Read("data/upjob.vsk"), "new\n");
  EXPECT_EQ(root.Read("data/RCVDATA/ORGBKDATA/upjob.vsk"), "old jobs\n");
}

// The backup directory cannot be made (a file holds its name): the backup
// that needs it fails and is reported; the received file is installed.
TEST_F(ReceivedConfigFailure, BlockedBackupDirectoryIsReportedByTheBackup) {
  TempRoot root;
  WriteTree(root.path(), {{"data/schedule.vsk", "OFF=2027/01/01-00:00\n"},
                          {"data/RCVDATA/schedule.cfg", "OFF=2028/01/01-00:00\n"},
                          {"data/RCVDATA/ORGBKDATA", "not a directory"}});
  // ORGBKDATA is a regular file in the fixture. The log line names the working file whose backup
  // copy failed.
  GetRcvDataFile();
  EXPECT_EQ(root.Read("data/schedule.vsk"), "OFF=2028/01/01-00:00\n");
  const std::string log = root.Read("orvjob.log");
  EXPECT_NE(log.find("file copy err " + root.Path("data/schedule.vsk")), std::string::npos) << log;
}

// With the merge write refused, config.vsk keeps its content and config.cfg stays in RCVDATA. A
// successful merge, as in the first table case, removes it.
TEST_F(ReceivedConfigFailure, FailedMergeKeepsConfigAndTheReceivedKeys) {
  TempRoot root;
  WriteTree(root.path(),
            {{"data/config.vsk", kConfig}, {"data/RCVDATA/config.cfg", "[Vesk]\nUpJob=1\n"}});
  daemon::RcvFileOps ops = daemon::DefaultRcvFileOps();
  ops.write_config = FailingConfigWrite;
  daemon::SetRcvFileOps(&ops);
  GetRcvDataFile();
  EXPECT_EQ(root.Read("data/config.vsk"), kConfig);
  EXPECT_EQ(root.Read("data/RCVDATA/config.cfg"), "[Vesk]\nUpJob=1\n");
}

// CopyRegularFile returns 0 after a copy. For the directory data it returns -1 with EISDIR and
// leaves neither the target nor its .tmp. For a missing source it returns -1.
TEST(ReceivedConfigCopy, RegularFilesOnly) {
  TempRoot root;
  root.Write("a", "content");
  EXPECT_EQ(daemon::CopyRegularFile(root.Path("a").c_str(), root.Path("b").c_str()), 0);
  EXPECT_EQ(root.Read("b"), "content");
  EXPECT_EQ(daemon::CopyRegularFile(root.Path("data").c_str(), root.Path("c").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(root.Exists("c"));
  EXPECT_FALSE(root.Exists("c.tmp"));
  EXPECT_EQ(daemon::CopyRegularFile(root.Path("missing").c_str(), root.Path("d").c_str()), -1);
}

}  // namespace
}  // namespace tarvex::test
