// tarvexd -fconv1 over a fixture tree: the tree it leaves, with one working
// file that cannot be replaced (a directory stands in its place).
#include <gtest/gtest.h>

#include "process_runner.h"
#include "temp_root.h"
#include "tree_compare.h"

namespace tarvex::test {
namespace {

// Runs the daemon binary with -fconv1 over a fixture tree, then checks the tree it leaves and its
// job log. Received .cfg files under data/RCVDATA are installed over their working files, and the
// replaced files are backed up under RCVDATA/ORGBKDATA. downjob.vsk is a directory, so it cannot
// be replaced.
TEST(Fconv1, InstallsReceivedFilesAndKeepsWhatCannotBeReplaced) {
  TempRoot root;
  WriteTree(root.path(),
            {{"data/config.vsk", "[Vesk]\nUpJob=0\n"},
             {"data/RCVDATA/config.cfg", "[Vesk]\nUpJob=1\nDownJob=3\n"},
             {"data/schedule.vsk", "OFF=2027/01/01-00:00\n"},
             {"data/RCVDATA/schedule.cfg", "OFF=2028/01/01-00:00\n"},
             {"data/downjob.vsk/keep", "a directory where a file belongs"},
             {"data/RCVDATA/downjob.cfg", "job\n"},
             {"data/RCVDATA/upjob.cfg", "up\n"}});
  RunResult r = RunProgram({TarvexdPath(), "-fconv1"});
  ASSERT_EQ(r.rc, 0) << r.err;
  // config.cfg's UpJob=1 replaces UpJob=0, DownJob=3 is added, and then an empty CondExpr follows.
  // upjob.vsk gets no backup because no working file existed. downjob.cfg is the only file left in
  // RCVDATA.
  const Tree expected = {
      {"data", "<dir>"},
      {"data/config.vsk", "[Vesk]\nUpJob=1\nDownJob=3\nCondExpr=\n"},
      {"data/schedule.vsk", "OFF=2028/01/01-00:00\n"},
      {"data/upjob.vsk", "up\n"},
      {"data/downjob.vsk", "<dir>"},
      {"data/downjob.vsk/keep", "a directory where a file belongs"},
      {"data/RCVDATA", "<dir>"},
      {"data/RCVDATA/downjob.cfg", "job\n"},
      {"data/RCVDATA/ORGBKDATA", "<dir>"},
      {"data/RCVDATA/ORGBKDATA/config.vsk", "[Vesk]\nUpJob=0\n"},
      {"data/RCVDATA/ORGBKDATA/schedule.vsk", "OFF=2027/01/01-00:00\n"},
  };
  const Tree got = ReadTree(root.path());
  EXPECT_EQ(got, expected) << Describe(got);
  // ReadTree skips .log files, so the log is read separately. The run must reach its end and
  // report the failed move.
  const std::string joblog = root.Read("orvjob.log");
  EXPECT_NE(joblog.find("GetRcvDataFile end"), std::string::npos);
  EXPECT_NE(joblog.find("file mv err"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::test
