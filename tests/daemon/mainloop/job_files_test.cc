// Job files: reading their lines, the command check, the shutdown runner's
// sequence and the start-up jobs, and what a job child inherits.
#include "job_files.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mainloop_fixture.h"

namespace {

using mainloop_test::g_script;
using mainloop_test::MainLoopTest;
using mainloop_test::Syslog;
using tarvex::daemon::ReadJobFile;

using JobFiles = MainLoopTest;

TEST_F(JobFiles, LinesLoseOnlyTheirLineEnd) {
  const std::string long_line(256, 'x');
  // Read as raw lines, this is "a b\r", "", "\r", "c\rd", 255 y's, 256 x's and "last" with no line
  // end. The two lines that end up empty are dropped, which leaves five.
  root_.Write("data/j.vsk", "a b\r\n\n\r\nc\rd\n" + std::string(255, 'y') + "\n" + long_line +
                                "\nlast");
  const auto file = ReadJobFile(root_.DataPath("j.vsk"));
  ASSERT_TRUE(file.opened);
  ASSERT_EQ(file.lines.size(), 5u);
  EXPECT_EQ(file.lines[0].text, "a b");
  // Only a CR at the line end is removed; one inside the line stays.
  EXPECT_EQ(file.lines[1].text, "c\rd");
  EXPECT_EQ(file.lines[2].text, std::string(255, 'y'));
  // 255 characters is the longest line kept as it is; at 256 the line is flagged too_long.
  EXPECT_FALSE(file.lines[2].too_long);
  EXPECT_TRUE(file.lines[3].too_long);
  EXPECT_EQ(file.lines[4].text, "last");  // no final line end: kept whole
}

TEST_F(JobFiles, OnlyTheFirst99LinesAreUsed) {
  std::string text;
  // 120 lines are written, but only the first 99 are returned.
  for (int i = 1; i <= 120; ++i) text += "echo " + std::to_string(i) + "\n";
  root_.Write("data/j.vsk", text);
  const auto file = ReadJobFile(root_.DataPath("j.vsk"));
  ASSERT_EQ(file.lines.size(), 99u);
  EXPECT_EQ(file.lines.back().text, "echo 99");
}

TEST_F(JobFiles, MissingFileIsTriedSixTimesASecondApart) {
  const auto file = ReadJobFile(root_.DataPath("none.vsk"));
  EXPECT_FALSE(file.opened);
  EXPECT_EQ(file.open_error, ENOENT);
  // Six open attempts with a 1000 ms sleep between each pair give five sleeps, so 5000 ms of
  // virtual time.
  EXPECT_EQ(clock_.slept_ms(), 5000);
}

TEST_F(JobFiles, CommandCheck) {
  root_.Write("bin/tool", "#!/bin/sh\n");
  chmod(root_.Path("bin/tool").c_str(), 0755);
  root_.Write("bin/plain", "not executable\n");
  struct Case {
    const char* name;
    std::string line;
    const char* kind;
    int result;
    std::string syslog;  // "" none
  } const cases[] = {
      {"found through PATH", "sh -c 'exit 0'", "END", 1, ""},
      {"leading blanks", "   true now", "START", 1, ""},
      {"absolute path", root_.Path("bin/tool") + " arg", "END", 1, ""},
      {"missing path", "/nonexistent/job -x", "END", 0, "ENDJOB_PATH_ERR [/nonexistent/job -x]\n"},
      {"not executable", root_.Path("bin/plain"), "START", 0,
       "STARTJOB_PATH_ERR [" + root_.Path("bin/plain") + "]\n"},
      {"not on PATH", "no-such-command-here", "START", 0, "STARTJOB_PATH_ERR [no-such-command-here]\n"},
      {"empty", "", "END", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script->syslog.clear();
    // A line passes when its first word, after leading blanks, is an executable found by path or
    // through PATH. Otherwise a PATH_ERR line with the kind prefixed and the whole line in
    // brackets goes to syslog, except for an empty line, which fails silently.
    EXPECT_EQ(CheckJobFile(c.line.c_str(), c.kind), c.result);
    EXPECT_EQ(Syslog(), c.syslog.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{c.syslog});
  }
}

TEST_F(JobFiles, CommandFoundThroughTheGivenPathOnly) {
  root_.Write("bin/tool", "#!/bin/sh\n");
  chmod(root_.Path("bin/tool").c_str(), 0755);
  const std::string saved = getenv("PATH");
  // PATH holds only a missing directory and the temporary bin, so tool is found but true is not.
  setenv("PATH", ("/nonexistent:" + root_.Path("bin")).c_str(), 1);
  EXPECT_EQ(CheckJobFile("tool x", "END"), 1);
  EXPECT_EQ(CheckJobFile("true", "END"), 0);
  unsetenv("PATH");
  EXPECT_EQ(CheckJobFile("tool", "END"), 0);  // bare name, current directory
  // PATH is restored from the copy taken at the start.
  setenv("PATH", saved.c_str(), 1);
}

TEST_F(JobFiles, ShutdownJobsRunOneAfterAnotherThenReportDone) {
  const std::string out = root_.Path("order");
  // The file has four lines: a slow job that must finish before the second echo, a missing path, a
  // 300-character line, and a second echo. The order file reads 1 then 2 only if the jobs run one
  // after another.
  root_.Write("data/downjob.vsk", "sleep 0.3; echo 1 >> " + out + "\n/nonexistent/x\n" +
                                      std::string(300, 'z') + "\necho 2 >> " + out + "\n");
  pavyr->EJ = 1;
  EXPECT_EQ(EndJob(1), 1);
  EXPECT_EQ(root_.Read("order"), "1\n2\n");
  EXPECT_EQ(pavyr->EndJobDone.load(), 1);
  // The normal runner sets EndJobDone only; the power-fail flag stays 0.
  EXPECT_EQ(tarvex::daemon::PowerFailEndJobDone.load(), 0);
  const std::string log = JobLog();
  EXPECT_EQ(Count(log, "EndJob: Job[/nonexistent/x] cannot execute..."), 1);
  EXPECT_EQ(Count(log, "waitpid end :echo 2 >> "), 1);
  EXPECT_EQ(Count(log, "EndJob: all job ended..."), 1);
  const auto lines = Syslog();
  ASSERT_EQ(lines.size(), 2u);  // the missing path and the over-long line
  // The over-long line is reported cut to its first 255 characters.
  EXPECT_EQ(lines[1], "ENDJOB_PATH_ERR [" + std::string(255, 'z') + "]\n");
}

TEST_F(JobFiles, ShutdownRunnerFailures) {
  struct Case {
    const char* name;
    int32_t ej;
    const char* content;  // nullptr: no file
    int result;
    std::vector<std::string> syslog;
  } const cases[] = {
      {"switched off", 0, "true\n", 1, {}},
      {"missing file", 1, nullptr, 0, {"ENDJOB_START_ERR...\n"}},
      {"empty file", 1, "\n\n", 1, {"ENDJOB_NO_ENTRY...\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script->syslog.clear();
    // Removes the file left by the previous case, so the missing-file case really has none.
    unlink(root_.DataPath("downjob.vsk").c_str());
    if (c.content != nullptr) root_.Write("data/downjob.vsk", c.content);
    pavyr->EJ = c.ej;
    pavyr->EndJobDone = 0;
    EXPECT_EQ(EndJob(1), c.result);
    EXPECT_EQ(Syslog(), c.syslog);
    EXPECT_EQ(pavyr->EndJobDone.load(), 0);  // the waiting thread runs to its time-out
  }
}

TEST_F(JobFiles, JobChildGetsItsOwnSessionNullStreamsAndNothingInherited) {
  // A descriptor the daemon forgot to mark close-on-exec, and a blocked signal.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // SIGTERM is blocked only around the spawn, so the child would inherit it. The script checks
  // that its blocked set is empty.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  const std::string out = root_.Path("child");
  // The child writes four things. It writes own-session when field 6 of its stat (the session id)
  // equals its pid, then its stdin target and closed when the leaked descriptor is gone. Its
  // SigBlk line comes last.
  const std::string script =
      "{ [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && echo own-session; "
      "readlink /proc/$$/fd/0; [ -e /proc/$$/fd/" + std::to_string(leaked) +
      " ] || echo closed; grep SigBlk /proc/self/status; } > " + out;
  const int pid = tarvex::daemon::SpawnJobChild(script);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(leaked);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // JobExitStatus must turn the raw waitpid status into the exit code, which is 0 here.
  EXPECT_EQ(tarvex::daemon::JobExitStatus(status), 0);
  EXPECT_EQ(root_.Read("child"), "own-session\n/dev/null\nclosed\nSigBlk:\t0000000000000000\n");
}

TEST_F(JobFiles, StartJobsStartOneASecondAndAreAllWaitedFor) {
  // Four lines give three one-second pauses. The missing path is logged but still takes its place,
  // and the exit 3 job is reported with its code.
  root_.Write("data/upjob.vsk", "touch " + root_.Path("s1") + "\n/nonexistent/y\nsh -c 'exit 3'\ntouch " +
                                    root_.Path("s2") + "\n");
  StartJob();
  EXPECT_TRUE(root_.Exists("s1"));
  EXPECT_TRUE(root_.Exists("s2"));
  EXPECT_EQ(clock_.slept_ms(), 3000);  // between the four lines
  const std::string log = JobLog();
  EXPECT_EQ(Count(log, "StartJob: Job[sh -c 'exit 3'] end(3)"), 1);
  EXPECT_EQ(Count(log, "StartJob: Job[/nonexistent/y] cannot execute..."), 1);
  EXPECT_EQ(Count(log, "StartJob: all job started..."), 1);
  EXPECT_EQ(Syslog(), std::vector<std::string>{"STARTJOB_PATH_ERR [/nonexistent/y]\n"});
}

TEST_F(JobFiles, StartJobsWithoutEntries) {
  StartJob();  // no file: six tries
  root_.Write("data/upjob.vsk", "\n");
  StartJob();
  // Both calls log STARTJOB_NO_ENTRY: first the missing file after its retries, then the file
  // holding only a blank line.
  EXPECT_EQ(Syslog(), (std::vector<std::string>{"STARTJOB_NO_ENTRY...\n", "STARTJOB_NO_ENTRY...\n"}));
  const std::string log = JobLog();
  EXPECT_EQ(Count(log, "StartJob: file not found..."), 1);
  EXPECT_EQ(Count(log, "StartJob: start job non..."), 1);
}

}  // namespace
