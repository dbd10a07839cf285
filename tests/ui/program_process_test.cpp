// The built program as a user starts it: a real X server (Xvfb), the xcb
// platform, the real language modules.
#include <signal.h>

#include "support/temp_dir.h"
#include "ui_fixture.h"
#include "x_session.h"

namespace zantor::test {
namespace {

constexpr char kTitle[] = "UpdateZantor";  // string 129 of the English module

TEST(ProgramProcess, OpensItsWindowCentredAndASecondStartLeavesOneWindow) {
  XvfbServer x(1920, 1080);
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  TempDir home;

  ProgramProcess first(x, home.path(), {}, "first");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << first.log();
  EXPECT_EQ(x.WindowsTitled(kTitle)[0], QRect(580, 272, 760, 536));

  ProgramProcess second(x, home.path(), {}, "second");
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.Wait(15000), 0) << "the second start ends by itself\n" << second.log();
  EXPECT_EQ(x.WindowsTitled(kTitle).size(), 1u);
  EXPECT_EQ(first.Wait(0), -1) << "the first runs on";
}

TEST(ProgramProcess, ALockLeftByAKilledProgramDoesNotBlockTheNextStart) {
  XvfbServer x;
  if (!x.ok()) GTEST_SKIP() << x.skipReason();
  TempDir home;
  {
    ProgramProcess killed(x, home.path(), {}, "killed");
    ASSERT_TRUE(x.WaitForWindows(kTitle, 1)) << killed.log();
    killed.Kill(SIGKILL);
  }
  ASSERT_TRUE(x.WaitForWindows(kTitle, 0));
  ProgramProcess next(x, home.path(), {}, "next");
  EXPECT_TRUE(x.WaitForWindows(kTitle, 1)) << next.log();
}

}  // namespace
}  // namespace zantor::test
