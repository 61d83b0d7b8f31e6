// The shutdown road with real threads and the real clock: the loop starts
// the normal job thread, which starts the runner, whose job runs; the loop
// sees the guard finished and reaches the OS shutdown. Run under TSan too.
#include <gtest/gtest.h>

#include <memory>

#include "clock.h"
#include "main_loop.h"
#include "mainloop_fixture.h"

namespace {

using mainloop_test::Creation;
using mainloop_test::g_script;

TEST(RealThreads, NormalShutdownRoadReachesTheOsShutdown) {
  tarvex::test::TempRoot root;
  auto script = std::make_unique<mainloop_test::Script>();
  g_script = script.get();
  script->job_threads = Creation::kReal;
  script->runners = Creation::kReal;
  const tarvex::daemon::LoopSeams seams = mainloop_test::ScriptedSeams();
  tarvex::daemon::SetLoopSeams(&seams);
  mainloop_test::NameCatalogueTexts();
  StartCommonShareMem();
  pavyr->DecisionState = 2;
  pavyr->ControlMode = 1;
  pavyr->EJ = 1;
  pavyr->EJTimeout = 1;
  root.Write("data/downjob.vsk", "touch " + root.Path("job-ran") + "\n");
  pavyr->Ctrl = 1;

  tarvex::daemon::LoopState state = tarvex::daemon::FirstLoopState();
  int32_t decision = 0;
  // Bounded: the job and the thread's one-second polls take about 2 s.
  for (int pass = 0; pass < 200 && decision != 4; ++pass) {
    decision = tarvex::daemon::MainLoopPass(state);
    tarvex::SleepMs(50);
  }
  EXPECT_EQ(decision, 4);
  EXPECT_TRUE(root.Exists("job-ran"));
  EXPECT_EQ(pavyr->EJState.load(), 3);
  EXPECT_EQ(g_script->os_shutdowns, 1);
  // The runner thread ends right after it reports; give it a moment.
  tarvex::SleepMs(200);
  tarvex::daemon::SetLoopSeams(nullptr);
  g_script = nullptr;
}

}  // namespace
