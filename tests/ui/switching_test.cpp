// Choosing a function: the chooser makes the new view, shows the splash window
// while it prepares, and hands the frame over to it.
#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <cstdlib>

#include "ui/splash_window.h"
#include "ui_fixture.h"

namespace zantor::test {
namespace {

// What the chooser and the splash looked like while the view was prepared.
struct PrepareSeen {
  // The defaults are the opposite of what the splash test expects, so a field that PrepareView
  // never wrote fails the test instead of passing by chance.
  bool chooserEnabled = true;
  bool chooserCloseVisible = true;
  bool viewVisible = true;
  bool viewEnabled = true;
  int skipNextClick = -1;
  bool splashShown = false;
  QRect splashGeometry;
  QPixmap splashImage;
  Qt::CursorShape splashCursor = Qt::ArrowCursor;
};

// A function view that records the state around it at the moment it is prepared, then runs an
// optional hook of the test. That state is gone once the switch is over, so it cannot be checked
// from outside afterwards.
class PreparedView : public CParentView {
 public:
  PreparedView(ViewContext& context, QWidget* frame, CCheckTypeView& chooser,
               std::function<void(PreparedView&)> onPrepare)
      : CParentView(context, kFunctionViewId, frame),
        chooser_(chooser),
        onPrepare_(std::move(onPrepare)) {}

  // The snapshot is complete before the hook runs, so nothing the hook does can change what the
  // test reads from seen.
  void PrepareView() override {
    ++prepareCalls;
    seen.chooserEnabled = chooser_.isEnabled();
    seen.chooserCloseVisible = FindControl(&chooser_, kCloseButtonId)->isVisible();
    seen.viewVisible = isVisible();
    seen.viewEnabled = isEnabled();
    seen.skipNextClick = data().skipNextClick;
    // The splash is looked up by type among the top-level windows, as the view is given no pointer
    // to it. Its picture and geometry are copied here because the window no longer exists when the
    // test checks them.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      if (auto* splash = qobject_cast<CSplashWindow*>(top); splash && splash->isVisible()) {
        seen.splashShown = true;
        seen.splashGeometry = splash->frameGeometry();
        seen.splashImage = splash->grab();
        seen.splashCursor = splash->cursor().shape();
      }
    }
    if (onPrepare_) onPrepare_(*this);
  }

  int prepareCalls = 0;
  int presses = 0;
  PrepareSeen seen;

 protected:
  // Counts the presses that really reach the view; one that is dropped on the way leaves the count
  // as it was.
  void mousePressEvent(QMouseEvent* event) override {
    ++presses;
    CParentView::mousePressEvent(event);
  }

 private:
  CCheckTypeView& chooser_;
  std::function<void(PreparedView&)> onPrepare_;
};

struct Switch {
  // MakeViews runs before program exists, which works because it only builds the makers and calls
  // none of them.
  explicit Switch(UiEnvironment& env, std::function<void(PreparedView&)> onPrepare = {})
      : program(env, MakeViews(onPrepare)) {}

  FunctionViews MakeViews(std::function<void(PreparedView&)> onPrepare) {
    auto make = [this, onPrepare](ViewContext& context, QWidget* frame) -> CParentView* {
      view = new PreparedView(context, frame, *program.chooser, onPrepare);
      return view;
    };
    return FunctionViews{make, make, make, make};
  }

  // Declared before view, so it is built first and view is set to null afterwards. A view made
  // while program is still being constructed would be forgotten here.
  ProgramWindow program;
  PreparedView* view = nullptr;
};

// A hidden splash counts as well, so false means that the window was destroyed and not merely
// hidden.
bool AnySplashLeft() {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (qobject_cast<CSplashWindow*>(top) != nullptr) return true;
  }
  return false;
}

class SwitchingLanguages : public ::testing::TestWithParam<Language> {};

// One click runs the whole switch. The checks then come in two groups: what the view recorded
// while it was being prepared, and what the frame, chooser and view look like afterwards.
TEST_P(SwitchingLanguages, DeletionButtonPreparesTheViewUnderTheSplash) {
  UiEnvironment env(GetParam());
  env.AddMedium("ZT0000000001");
  Switch s(env);
  ClickControl(s.program.chooser, kDeleteButtonId);
  ProcessEvents();

  ASSERT_NE(s.view, nullptr);
  EXPECT_EQ(s.program.chooser->deleteView, s.view);
  EXPECT_EQ(s.view->objectName(), QString::number(kFunctionViewId));
  EXPECT_EQ(s.view->prepareCalls, 1);
  // While preparing.
  const PrepareSeen& seen = s.view->seen;
  EXPECT_FALSE(seen.chooserEnabled);
  EXPECT_FALSE(seen.chooserCloseVisible);
  EXPECT_FALSE(seen.viewVisible);
  EXPECT_FALSE(seen.viewEnabled);
  // One click is marked to be skipped already during the preparation, so a press made in that time
  // is covered.
  EXPECT_EQ(seen.skipNextClick, 1);
  ASSERT_TRUE(seen.splashShown) << "the splash window is up while the view prepares";
  const QPixmap picture = ModuleBitmap(env.data(), 141);
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(seen.splashGeometry.size(), picture.size()) << "outer size = bitmap 141";
  // Centred on the frame (to the pixel: an odd difference of sizes has no middle).
  const QRect frame = s.program.frame->frameGeometry();
  // Compares doubled centres to stay in whole numbers. With a frame at x 100 and 760 wide the
  // doubled centre is 960; a splash 401 wide gives 959 at x 279 and 961 at x 280, so a difference
  // of 1 is the best possible.
  EXPECT_LE(std::abs((2 * seen.splashGeometry.x() + seen.splashGeometry.width()) -
                     (2 * frame.x() + frame.width())),
            1);
  EXPECT_LE(std::abs((2 * seen.splashGeometry.y() + seen.splashGeometry.height()) -
                     (2 * frame.y() + frame.height())),
            1);
  EXPECT_EQ(seen.splashCursor, Qt::WaitCursor);
  SaveScreenshot(seen.splashImage, "splash", "shown", GetParam());

  // Afterwards.
  EXPECT_FALSE(AnySplashLeft());
  EXPECT_EQ(s.program.frame->GetActiveView(), s.view);
  EXPECT_TRUE(s.view->isVisible());
  EXPECT_TRUE(s.view->isEnabled());
  EXPECT_EQ(s.program.frame->focusWidget(), s.view);
  EXPECT_FALSE(s.program.chooser->isVisible());
  EXPECT_FALSE(s.program.chooser->isEnabled());
}

// The generator ends the test names in en or zh, so a failure shows its language.
INSTANTIATE_TEST_SUITE_P(Languages, SwitchingLanguages,
                         ::testing::Values(Language::English, Language::Chinese),
                         [](const auto& info) { return std::string(LanguageTag(info.param)); });

// A press the user made while the view was prepared waits in the queue; the
// frame drops the first one and only that one.
TEST(Switching, PressQueuedWhilePreparingIsSwallowedOnceAndOnlyOnce) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  Switch s(env, [](PreparedView& view) {
    // Two full clicks are posted, not sent: they only enter the queue and are delivered after this
    // hook has returned, as a user's early clicks would be.
    for (QPoint at : {QPoint(300, 100), QPoint(300, 300)}) {
      const QPoint global = view.mapToGlobal(at);
      QCoreApplication::postEvent(
          &view, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                 Qt::LeftButton, Qt::NoModifier));
      QCoreApplication::postEvent(
          &view, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                 Qt::NoButton, Qt::NoModifier));
    }
  });
  ClickControl(s.program.chooser, kOnlineButtonId);
  ASSERT_NE(s.view, nullptr);
  ProcessEvents();
  EXPECT_EQ(s.view->presses, 1) << "the first queued press is swallowed, the second arrives";
  // Back at 0, the skip is used up; the real click below therefore has to arrive and takes the
  // count from 1 to 2.
  EXPECT_EQ(env.data().skipNextClick, 0);

  QTest::mouseClick(s.view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 120));
  EXPECT_EQ(s.view->presses, 2);
}

// The local view takes a shorter path than the deletion view: PrepareView is not called, so there
// is no click to skip.
TEST(Switching, LocalButtonShowsTheViewAtOnce) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  Switch s(env);
  ClickControl(s.program.chooser, kLocalButtonId);
  ProcessEvents();
  ASSERT_NE(s.view, nullptr);
  EXPECT_EQ(s.program.chooser->localView, s.view);
  EXPECT_EQ(s.view->prepareCalls, 0);
  EXPECT_EQ(env.data().skipNextClick, 0);
  EXPECT_EQ(s.program.frame->GetActiveView(), s.view);
  EXPECT_TRUE(s.view->isVisible());
  EXPECT_EQ(s.program.frame->focusWidget(), s.view);
  EXPECT_FALSE(s.program.chooser->isVisible());
  EXPECT_TRUE(s.program.chooser->isEnabled()) << "the short path leaves the chooser enabled";
  EXPECT_FALSE(AnySplashLeft());
}

TEST(Switching, DeviceChangesGoToTheNewViewNotTheHiddenChooser) {
  UiEnvironment env;
  env.AddMedium("ZT0000000001");
  Switch s(env);
  ClickControl(s.program.chooser, kDeleteButtonId);
  ProcessEvents();
  // This changes only the folder and the list of roots. The program hears of it through
  // DeviceChanged below.
  env.RemoveMedium("ZT0000000001");
  s.program.frame->DeviceChanged();
  ProcessEvents();
  EXPECT_TRUE(s.program.chooser->statusText.isEmpty()) << "the hidden chooser did not rescan";
  // The list still holds the medium scanned when the window was built, although its folder is
  // gone: nothing has rescanned since.
  EXPECT_EQ(env.data().deviceList.size(), 1u);
}

}  // namespace
}  // namespace zantor::test
