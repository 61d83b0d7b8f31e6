// The sandbox every road runs in, where /tmp is itself an overlay (as in
// many containers): its /etc overlay must not put its layers there, since
// an overlay's upper layer cannot sit on another overlay. The test makes
// such a place in a mount namespace of its own and starts a sandbox whose
// state directory lies in it; the power-off programs still only record.
#include <gtest/gtest.h>

#include <string>

#include "process_runner.h"
#include "temp_root.h"

namespace tarvex::test {
namespace {

TEST(RoadSandbox, ComesUpWithItsStateOnAnOverlayAndRecordsThePowerOffPrograms) {
  TempRoot scratch;
  const std::string base = scratch.path();
  const std::string script =
      "set -e; b=" + base + "; mkdir -p $b/lower $b/upper $b/work $b/merged $b/root\n"
      "mount -t overlay overlay -o lowerdir=$b/lower,upperdir=$b/upper,workdir=$b/work $b/merged\n"
      "trap 'bash " + SandboxScript() + " stop --dir $b/merged/sb' EXIT\n"
      "bash " + SandboxScript() + " start --dir $b/merged/sb --root $b/root --hostname ovl >/dev/null\n"
      "bash " + SandboxScript() + " exec --dir $b/merged/sb -- sh -c "
      "'cat /etc/inittab; shutdown -h now; /usr/bin/systemctl poweroff'\n"
      "cat $b/merged/sb/shutdown.record\n";
  const RunResult r = RunProgram(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/bash", "-c", script});
  ASSERT_EQ(r.rc, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "id:3:initdefault:\nshutdown -h now\nsystemctl poweroff\n") << r.err;
}

}  // namespace
}  // namespace tarvex::test
